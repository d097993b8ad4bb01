#include <cstdio>

#include "src/http/landing/common.hpp"
#include "src/http/landing/landing.hpp"
#include "src/http/nip11/document.hpp"

namespace vesk::http::landing {

namespace {

constexpr std::string_view kLandingCss = R"CSS(
.hero { min-height: 100vh; display: flex; flex-direction: column; align-items: center; justify-content: center;
  text-align: center; padding: 3rem 1.5rem; position: relative; }
.hero img { width: 112px; height: 112px; border-radius: 24px; background: var(--logo-bg); margin-bottom: 1.5rem; }
.hero h1 { font-size: 2.5rem; line-height: 1.2; margin-bottom: 0.5rem; word-break: break-word; }
.hero .subtitle { color: var(--text-muted); font-size: 1.15rem; margin-bottom: 1.5rem; }
.button { display: inline-block; background: var(--brand); color: white; padding: 0.7rem 1.4rem; border-radius: 10px;
  font-weight: 600; margin-bottom: 1.5rem; }
.button:hover { text-decoration: none; background: var(--brand-light); }
.facts { max-width: 640px; margin-bottom: 1.5rem; }
.facts p { margin: 0.3rem 0; }
.facts .label { color: var(--text-muted); }
.powered { max-width: 520px; font-size: 0.9rem; color: var(--text-muted); }
.scroll { position: absolute; bottom: 1.5rem; font-size: 1.5rem; color: var(--text-muted); }
main { max-width: 960px; margin: 0 auto; padding: 2rem 1.5rem; }
section { margin-bottom: 3rem; }
section h2 { font-size: 1.5rem; margin-bottom: 1rem; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(220px, 1fr)); gap: 1rem; }
.badge { display: inline-block; background: var(--brand); color: white; border-radius: 6px; padding: 0.1rem 0.5rem;
  font-size: 0.8rem; font-weight: 700; margin-bottom: 0.5rem; }
.card h3 { font-size: 1.05rem; margin-bottom: 0.25rem; }
.card p { color: var(--text-muted); font-size: 0.9rem; }
table { width: 100%; border-collapse: collapse; background: var(--surface); border: 1px solid var(--border);
  border-radius: 12px; overflow: hidden; }
th, td { text-align: left; padding: 0.6rem 0.9rem; border-bottom: 1px solid var(--border); vertical-align: top; }
th { color: var(--text-muted); font-weight: 600; width: 14rem; }
)CSS";

struct NipInfo {
  std::uint16_t number;
  std::string_view title;
  std::string_view description;  // empty: badge and title only
};

constexpr NipInfo kNips[] = {
    {1, "Basic Protocol", "Core Nostr protocol flow and event structure"},
    {5, "DNS Identity", ""},
    {9, "Event Deletion", ""},
    {11, "Relay Information", "Relay metadata and capabilities document"},
    {34, "Git Events", "Repository announcements and state tracking"},
    {42, "Authentication", ""},
    {62, "Request to Vanish", ""},
    {77, "Negentropy Sync", "Efficient set reconciliation protocol"},
    {98, "HTTP Auth", ""},
};

std::string nip_label(std::uint16_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "NIP-%02u", static_cast<unsigned>(n));
  return buf;
}

std::string nip_card(std::uint16_t n) {
  std::string title = nip_label(n);
  std::string_view description;
  for (const auto& info : kNips)
    if (info.number == n) {
      title = info.title;
      description = info.description;
    }
  std::string out = "<div class=\"card\"><span class=\"badge\">" + nip_label(n) + "</span><h3>" +
                    escape_html(title) + "</h3>";
  if (!description.empty()) out += "<p>" + escape_html(description) + "</p>";
  return out + "</div>\n";
}

std::string row(std::string_view key, const std::string& cell_html) {
  return "<tr><th>" + std::string(key) + "</th><td>" + cell_html + "</td></tr>\n";
}

std::string link(const std::string& url) {
  const std::string e = escape_html(url);
  return "<a href=\"" + e + "\">" + e + "</a>";
}

template <class List, class Fn>
std::string joined(const List& list, Fn fn) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    out += fn(item);
  }
  return out;
}

}  // namespace

std::string get_html(const vesk::config::Config& config) {
  const auto doc = nip11::RelayInformationDocument::from_config(config);
  const std::string name = escape_html(doc.name);
  std::string out = detail::page_head(doc.name, kLandingCss);
  out += detail::theme_toggle();

  out += "<header class=\"hero\">\n";
  if (doc.icon) out += "<img src=\"" + escape_html(*doc.icon) + "\" alt=\"Relay Icon\">\n";
  out += "<h1>" + name + "</h1>\n";
  out += "<p class=\"subtitle\">A Nostr relay and git server for QUORL repositories</p>\n";
  out += "<a class=\"button\" id=\"browse-link\" href=\"" + escape_html(std::string(kKestrelbookUrl)) + "/relay/" +
         escape_html(default_relay_reference(config)) + "\">Browse repositories on kestrelbook</a>\n";
  out += "<div class=\"facts\">\n";
  out += "<p><span class=\"label\">Curation:</span> " + escape_html(doc.curation.value_or("None")) + "</p>\n";
  out += "<p><span class=\"label\">Repo Acceptance Criteria:</span> " + escape_html(doc.repo_acceptance_criteria) +
         "</p>\n";
  out += "<p><span class=\"label\">Supports:</span> ";
  for (const auto& q : doc.supported_quorls) out += "<span class=\"tag tag-quorl\">" + escape_html(q) + "</span>";
  for (auto n : doc.supported_nips) out += "<span class=\"tag\">" + nip_label(n) + "</span>";
  out += "</p>\n</div>\n";
  out += "<div class=\"card powered\"><p>Powered by <a href=\"" + escape_html(doc.software) +
         "\">Quorl Server</a> vesk-quorl (" + escape_html(doc.version) +
         ")</p><p>Git hosting distributed across relays using Nostr for authorization.</p></div>\n";
  out += "<a class=\"scroll\" href=\"#content\" aria-label=\"Scroll to content\">&#8595;</a>\n";
  out += "</header>\n";

  out += "<main id=\"content\">\n<section>\n<h2>Supported QUORLs</h2>\n<div class=\"grid\">\n";
  for (const auto& q : doc.supported_quorls)
    out += "<div class=\"card\"><span class=\"badge\">" + escape_html(q) + "</span></div>\n";
  out += "</div>\n</section>\n<section>\n<h2>Supported NIPs</h2>\n<div class=\"grid\">\n";
  for (auto n : doc.supported_nips) out += nip_card(n);
  out += "</div>\n</section>\n<section>\n<h2>Relay Information Document</h2>\n<table>\n";
  out += row("name", escape_html(doc.name));
  out += row("description", escape_html(doc.description));
  if (doc.pubkey) out += row("pubkey", "<code>" + escape_html(*doc.pubkey) + "</code>");
  if (doc.contact) out += row("contact", escape_html(*doc.contact));
  out += row("supported_nips", joined(doc.supported_nips, [](auto n) { return std::to_string(n); }));
  out += row("software", link(doc.software));
  out += row("version", escape_html(doc.version));
  if (doc.icon) out += row("icon", link(*doc.icon));
  out += row("supported_quorls", joined(doc.supported_quorls, [](const auto& q) { return escape_html(q); }));
  out += row("repo_acceptance_criteria", escape_html(doc.repo_acceptance_criteria));
  if (doc.curation) out += row("curation", escape_html(*doc.curation));
  out += "</table>\n</section>\n</main>\n";
  out += "<footer>" + name + " &middot; <span id=\"footer-host\">" + escape_html(config.service_address()) +
         "</span></footer>\n";

  std::string script = detail::relay_reference_script(config);
  script += "var browse = document.getElementById(\"browse-link\");\n"
            "if (browse) browse.href = \"" + std::string(kKestrelbookUrl) + "/relay/\" + relayRef();\n";
  out += detail::page_end(script);
  return out;
}

}  // namespace vesk::http::landing
