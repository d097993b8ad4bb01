#include "src/http/landing/common.hpp"

#include <boost/json.hpp>

#include "src/http/landing/landing.hpp"

namespace vesk::http::landing::detail {

namespace {

constexpr std::string_view kPalette = R"CSS(
:root {
  --brand: #4434FF; --brand-light: #6b5fff; --bg: #0a0a0f; --surface: #12121a;
  --border: #1e1e2e; --text: #e4e4eb; --text-muted: #a8a8bd; --error: #ff4444;
  --success: #22c55e; --logo-bg: #4434FF; --logo-icon: white;
}
@media (prefers-color-scheme: light) {
  :root:not([data-theme="dark"]) {
    --brand: #4434FF; --brand-light: #3525cc; --bg: #f8f9fa; --surface: #ffffff;
    --border: #e1e4e8; --text: #1a1a2e; --text-muted: #586069; --error: #dc3545;
    --success: #28a745;
  }
}
:root[data-theme="light"] {
  --brand: #4434FF; --brand-light: #3525cc; --bg: #f8f9fa; --surface: #ffffff;
  --border: #e1e4e8; --text: #1a1a2e; --text-muted: #586069; --error: #dc3545;
  --success: #28a745;
}
* { box-sizing: border-box; margin: 0; padding: 0; }
body {
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
  background: var(--bg); color: var(--text); line-height: 1.6; min-height: 100vh;
}
a { color: var(--brand-light); text-decoration: none; }
a:hover { text-decoration: underline; }
code { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 0.9em; word-break: break-all; }
#theme-toggle {
  position: fixed; top: 1rem; right: 1rem; z-index: 10; width: 2.5rem; height: 2.5rem;
  border-radius: 50%; border: 1px solid var(--border); background: var(--surface);
  color: var(--text); cursor: pointer; display: flex; align-items: center; justify-content: center;
}
#theme-toggle svg { width: 1.25rem; height: 1.25rem; }
#theme-toggle .icon-sun { display: none; }
:root[data-theme="light"] #theme-toggle .icon-sun { display: block; }
:root[data-theme="light"] #theme-toggle .icon-moon { display: none; }
@media (prefers-color-scheme: light) {
  :root:not([data-theme="dark"]) #theme-toggle .icon-sun { display: block; }
  :root:not([data-theme="dark"]) #theme-toggle .icon-moon { display: none; }
}
.card { background: var(--surface); border: 1px solid var(--border); border-radius: 12px; padding: 1.25rem; }
.tag {
  display: inline-block; padding: 0.15rem 0.6rem; margin: 0.15rem; border-radius: 999px;
  font-size: 0.8rem; border: 1px solid var(--border); background: var(--surface); color: var(--text-muted);
}
.tag-quorl { border-color: var(--brand); color: var(--brand-light); }
footer { text-align: center; color: var(--text-muted); font-size: 0.85rem; padding: 2rem 1rem; }
)CSS";

constexpr std::string_view kThemeScript = R"JS(
(function () {
  var KEY = "quorl-theme";
  var root = document.documentElement;
  function saved() {
    try { var v = localStorage.getItem(KEY); return v === "light" || v === "dark" ? v : null; } catch (e) { return null; }
  }
  var initial = saved();
  if (initial) root.setAttribute("data-theme", initial);
  var button = document.getElementById("theme-toggle");
  if (!button) return;
  button.addEventListener("click", function () {
    var current = saved() ||
      (window.matchMedia && window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark");
    var next = current === "light" ? "dark" : "light";
    root.setAttribute("data-theme", next);
    try { localStorage.setItem(KEY, next); } catch (e) {}
  });
})();
)JS";

constexpr std::string_view kStatusCss = R"CSS(
.status { max-width: 560px; margin: 0 auto; padding: 4rem 1.5rem; text-align: center; }
.status .code { font-size: 5rem; font-weight: 800; color: var(--brand); line-height: 1; }
.status h1 { font-size: 1.75rem; margin: 1rem 0 0.5rem; }
.status p { color: var(--text-muted); }
.status .card { text-align: left; margin: 1.5rem 0; }
.status .row { display: flex; gap: 1rem; padding: 0.35rem 0; }
.status .row .label { color: var(--text-muted); min-width: 7rem; }
.status .hint { font-size: 0.9rem; margin-bottom: 1.5rem; }
)CSS";

}  // namespace

std::string page_head(std::string_view title, std::string_view page_css) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  out += escape_html(title);
  out += "</title>\n<style>";
  out += kPalette;
  out += page_css;
  out += "</style>\n</head>\n<body>\n";
  return out;
}

std::string theme_toggle() {
  return "<button id=\"theme-toggle\" type=\"button\" aria-label=\"Toggle theme\" title=\"Toggle light/dark mode\">"
         "<svg class=\"icon-sun\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\">"
         "<circle cx=\"12\" cy=\"12\" r=\"5\"/><path d=\"M12 1v2M12 21v2M4.2 4.2l1.4 1.4M18.4 18.4l1.4 1.4M1 12h2"
         "M21 12h2M4.2 19.8l1.4-1.4M18.4 5.6l1.4-1.4\"/></svg>"
         "<svg class=\"icon-moon\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\">"
         "<path d=\"M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z\"/></svg></button>\n";
}

std::string page_end(std::string_view page_script) {
  std::string out = "<script>";
  out += kThemeScript;
  out += page_script;
  out += "</script>\n</body>\n</html>\n";
  return out;
}

std::string relay_reference_script(const vesk::config::Config& config) {
  // The base path goes in as a JSON string; "<" is escaped so that no text
  // can close the script element.
  std::string base = boost::json::serialize(boost::json::string(config.base_path));
  std::string safe;
  for (char c : base) {
    if (c == '<') safe += "\\u003c";
    else safe += c;
  }
  return "\nvar basePath = " + safe +
         ";\n"
         "function relayRef() {\n"
         "  var https = location.protocol === \"https:\";\n"
         "  if (https && basePath === \"/\") return location.host;\n"
         "  var url = (https ? \"wss://\" : \"ws://\") + location.host + (basePath === \"/\" ? \"\" : basePath);\n"
         "  return encodeURIComponent(url);\n"
         "}\n";
}

std::string_view status_page_css() { return kStatusCss; }

}  // namespace vesk::http::landing::detail
