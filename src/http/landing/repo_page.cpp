#include "src/git/names.hpp"
#include "src/http/landing/common.hpp"
#include "src/http/landing/landing.hpp"

namespace vesk::http::landing {

namespace {

constexpr std::string_view kRepoCss = R"CSS(
.repo { max-width: 760px; margin: 0 auto; padding: 4rem 1.5rem 2rem; }
.back { display: inline-block; margin-bottom: 2rem; color: var(--text-muted); }
.repo h1 { font-size: 2.25rem; line-height: 1.2; word-break: break-word; }
.repo .subtitle { color: var(--text-muted); margin: 0.25rem 0 1rem; word-break: break-all; }
.repo .hosted { margin-bottom: 1.5rem; }
.button { display: inline-block; background: var(--brand); color: white; padding: 0.7rem 1.4rem; border-radius: 10px;
  font-weight: 600; margin-bottom: 2rem; }
.button:hover { text-decoration: none; background: var(--brand-light); }
.card h2 { font-size: 1.15rem; margin-bottom: 0.75rem; }
.cmd { display: block; background: var(--bg); border: 1px solid var(--border); border-radius: 8px;
  padding: 0.6rem 0.8rem; margin: 0.5rem 0; overflow-x: auto; white-space: pre-wrap; }
)CSS";

}  // namespace

std::string get_repo_html(const vesk::config::Config& config, std::string_view npub, std::string_view identifier) {
  const std::string owner_seg = vesk::git::percent_encode(npub);
  const std::string id_seg = vesk::git::percent_encode(identifier);
  const std::string reference = default_relay_reference(config);
  const std::string browse = std::string(kKestrelbookUrl) + "/" + owner_seg + "/" + reference + "/" + id_seg;

  std::string out = detail::page_head(config.relay_name(), kRepoCss);
  out += detail::theme_toggle();
  out += "<div class=\"repo\">\n";
  out += "<a class=\"back\" href=\"" + escape_html(config.public_path("/")) + "\">&larr; " +
         escape_html(config.relay_name()) + "</a>\n";
  out += "<h1>" + escape_html(identifier) + "</h1>\n";
  out += "<p class=\"subtitle\">by " + escape_html(npub) + "</p>\n";
  out += "<p class=\"hosted\">This repository is hosted on this server using the Quorl protocol.</p>\n";
  out += "<a class=\"button\" id=\"browse-link\" href=\"" + escape_html(browse) + "\">Browse Repository</a>\n";
  out += "<div class=\"card\">\n<h2>Clone</h2>\n";
  out += "<code class=\"cmd\">" + escape_html(kClientInstallCommand) + "</code>\n";
  out += "<code class=\"cmd\" id=\"clone-command\">git clone nostr://" + escape_html(owner_seg) + "/" +
         escape_html(reference) + "/" + escape_html(id_seg) + "</code>\n";
  out += "</div>\n</div>\n";
  out += "<footer>" + escape_html(config.relay_name()) + " &middot; <span id=\"footer-host\">" +
         escape_html(config.service_address()) + "</span></footer>\n";

  // The owner and identifier segments are percent-encoded, so they hold no
  // quote or markup characters.
  std::string script = detail::relay_reference_script(config);
  script += "var ref = relayRef();\n"
            "var owner = \"" + owner_seg + "\";\nvar ident = \"" + id_seg + "\";\n"
            "document.getElementById(\"clone-command\").textContent = \"git clone nostr://\" + owner + \"/\" + ref + "
            "\"/\" + ident;\n"
            "document.getElementById(\"browse-link\").href = \"" + std::string(kKestrelbookUrl) +
            "/\" + owner + \"/\" + ref + \"/\" + ident;\n"
            "document.getElementById(\"footer-host\").textContent = decodeURIComponent(ref);\n";
  out += detail::page_end(script);
  return out;
}

}  // namespace vesk::http::landing
