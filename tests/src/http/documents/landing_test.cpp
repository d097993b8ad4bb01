#include "src/http/landing/landing.hpp"

#include <gtest/gtest.h>

#include "src/git/names.hpp"
#include "tests/src/config/test_keys.hpp"
#include "tests/src/http/documents/fixture.hpp"

using namespace vesk::http::landing;
using documents_test::base_config;

namespace {

bool has(const std::string& page, std::string_view text) { return page.find(text) != std::string::npos; }

}  // namespace

TEST(EscapeHtml, EscapesEveryMarkupCharacterOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a &amp; b", "a &amp;amp; b"},
      {"<script>alert(\"x\")</script>", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
      {"it's", "it&#39;s"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_html(in), want) << in;
}

// Texts from the configuration and the path never reach a page as markup.
TEST(Pages, InsertedTextIsShownLiterally) {
  auto c = base_config();
  c.relay_name_override = "<b>Evil</b> & co";
  c.relay_description = "<script>alert('x')</script>";
  const std::string npub = vesk::config::testing::npub(1);
  const std::string id = "<img src=x onerror=\"alert(1)\">";
  const std::string pages[] = {get_html(c), get_repo_html(c, npub, id), get_404_html(c, npub, id),
                               get_generic_404_html(c, "/<script>alert(1)</script>")};
  for (const auto& page : pages) {
    EXPECT_FALSE(has(page, "<b>Evil</b>"));
    EXPECT_TRUE(has(page, "<title>&lt;b&gt;Evil&lt;/b&gt; &amp; co</title>"));
    EXPECT_FALSE(has(page, "<img src=x"));
    EXPECT_FALSE(has(page, "<script>alert"));
    EXPECT_TRUE(has(page, "id=\"theme-toggle\""));
    EXPECT_TRUE(has(page, "quorl-theme"));
  }
  EXPECT_TRUE(has(pages[0], "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"));
  EXPECT_TRUE(has(pages[1], "<h1>&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</h1>"));
  EXPECT_TRUE(has(pages[2], "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"));
  EXPECT_TRUE(has(pages[3], "/&lt;script&gt;alert(1)&lt;/script&gt;"));
}

TEST(Pages, NotFoundPagesCarryTheirTexts) {
  auto c = base_config();
  const std::string npub = vesk::config::testing::npub(1);
  auto repo = get_404_html(c, npub, "tools");
  for (std::string_view text :
       {"404", "<h1>Repository Not Found</h1>", "This repository doesn&#39;t exist on this QUORL server.",
        "The repository may not have been announced to this server, or the URL may be incorrect.",
        "&larr; Back to relay.example quorl relay"}) {
    // The apostrophe is written plainly in the page.
    std::string want(text);
    if (auto p = want.find("&#39;"); p != std::string::npos) want.replace(p, 5, "'");
    EXPECT_TRUE(has(repo, want)) << text;
  }
  EXPECT_TRUE(has(repo, npub));
  EXPECT_TRUE(has(repo, "Owner"));
  EXPECT_TRUE(has(repo, "Repository"));
  EXPECT_FALSE(has(repo, "Page Not Found"));

  auto generic = get_generic_404_html(c, "/nowhere");
  EXPECT_TRUE(has(generic, "<h1>Page Not Found</h1>"));
  EXPECT_TRUE(has(generic, "The page you're looking for doesn't exist."));
  EXPECT_TRUE(has(generic, "Requested Path"));
  EXPECT_TRUE(has(generic, "<code>/nowhere</code>"));
  EXPECT_FALSE(has(generic, "Repository Not Found"));
}

TEST(RepositoryPage, RelayReferenceFollowsTheBasePath) {
  const std::string npub = vesk::config::testing::npub(1);
  auto c = base_config();
  auto root = get_repo_html(c, npub, "my tools");
  EXPECT_TRUE(has(root, "git clone nostr://" + npub + "/relay.example/my%20tools"));
  EXPECT_TRUE(has(root, "var basePath = \"/\";"));
  EXPECT_TRUE(has(root, ">&larr; relay.example quorl relay</a>"));
  EXPECT_TRUE(has(root, "href=\"/\""));
  EXPECT_TRUE(has(root, "Browse Repository"));
  EXPECT_TRUE(has(root, kClientInstallCommand));

  c.base_path = "/relay";
  auto below = get_repo_html(c, npub, "tools");
  EXPECT_TRUE(has(below, "git clone nostr://" + npub + "/wss%3A%2F%2Frelay.example%2Frelay/tools"));
  EXPECT_TRUE(has(below, "var basePath = \"/relay\";"));
  EXPECT_TRUE(has(below, "href=\"/relay\""));

  // A base path can never end the script element early.
  c.base_path = "/</script><b>";
  EXPECT_FALSE(has(get_repo_html(c, npub, "tools"), "</script><b>"));
}

TEST(LandingPage, ShowsTheDocument) {
  auto c = base_config();
  auto page = get_html(c);
  EXPECT_TRUE(has(page, "<span class=\"label\">Curation:</span> None"));
  EXPECT_TRUE(has(page, "<span class=\"label\">Repo Acceptance Criteria:</span> None"));
  EXPECT_TRUE(has(page, "<span class=\"tag tag-quorl\">QUORL-01</span><span class=\"tag tag-quorl\">QUORL-02</span>"));
  EXPECT_TRUE(has(page, "<span class=\"tag\">NIP-01</span><span class=\"tag\">NIP-05</span>"));
  EXPECT_TRUE(has(page, "alt=\"Relay Icon\""));
  EXPECT_TRUE(has(page, "Quorl Server"));
  EXPECT_TRUE(has(page, "Git hosting distributed across relays using Nostr for authorization."));
  EXPECT_TRUE(has(page, "Efficient set reconciliation protocol"));
  EXPECT_TRUE(has(page, "<th>pubkey</th><td><code>" + std::string(documents_test::kOwnerPubkeyHex)));
  EXPECT_TRUE(has(page, "href=\"#content\""));
  EXPECT_FALSE(has(page, "<th>curation</th>"));
  EXPECT_FALSE(has(page, "<th>contact</th>"));
  // Nothing is loaded from elsewhere.
  EXPECT_FALSE(has(page, "<link"));
  EXPECT_FALSE(has(page, "<script src"));

  c.relay_owner_nsec.reset();
  c.repository_whitelist = "tools";
  auto keyless = get_html(c);
  EXPECT_FALSE(has(keyless, "<th>pubkey</th>"));
  EXPECT_TRUE(has(keyless, "<th>curation</th>"));
}
