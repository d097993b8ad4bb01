#include "src/http/landing/common.hpp"
#include "src/http/landing/landing.hpp"

namespace vesk::http::landing {

namespace {

std::string box_row(std::string_view label, std::string_view value) {
  return "<div class=\"row\"><span class=\"label\">" + std::string(label) + "</span><code>" + escape_html(value) +
         "</code></div>\n";
}

std::string back_link(const vesk::config::Config& config) {
  return "<a href=\"" + escape_html(config.public_path("/")) + "\">&larr; Back to " +
         escape_html(config.relay_name()) + "</a>\n";
}

}  // namespace

std::string get_404_html(const vesk::config::Config& config, std::string_view npub, std::string_view identifier) {
  std::string out = detail::page_head(config.relay_name(), detail::status_page_css());
  out += detail::theme_toggle();
  out += "<div class=\"status\">\n<div class=\"code\">404</div>\n<h1>Repository Not Found</h1>\n";
  out += "<p>This repository doesn't exist on this QUORL server.</p>\n";
  out += "<div class=\"card\">\n" + box_row("Owner", npub) + box_row("Repository", identifier) + "</div>\n";
  out += "<p class=\"hint\">The repository may not have been announced to this server, or the URL may be "
         "incorrect.</p>\n";
  out += back_link(config);
  out += "</div>\n";
  out += detail::page_end("");
  return out;
}

std::string get_generic_404_html(const vesk::config::Config& config, std::string_view path) {
  std::string out = detail::page_head(config.relay_name(), detail::status_page_css());
  out += detail::theme_toggle();
  out += "<div class=\"status\">\n<div class=\"code\">404</div>\n<h1>Page Not Found</h1>\n";
  out += "<p>The page you're looking for doesn't exist.</p>\n";
  out += "<div class=\"card\">\n" + box_row("Requested Path", path) + "</div>\n";
  out += back_link(config);
  out += "</div>\n";
  out += detail::page_end("");
  return out;
}

}  // namespace vesk::http::landing
