#pragma once
// Pieces shared by all pages: head with the style sheet, theme toggle,
// theme and relay-reference scripts, footer.
#include <string>
#include <string_view>

#include "src/config/config.hpp"

namespace vesk::http::landing::detail {

// "<!DOCTYPE html>" up to and including "<body>".
std::string page_head(std::string_view title, std::string_view page_css);
std::string theme_toggle();
// Closes the body: the theme script and, when given, page scripts.
std::string page_end(std::string_view page_script);
// A script prelude defining relayRef(): the relay reference for the
// browser's location under the configured base path.
std::string relay_reference_script(const vesk::config::Config& config);
// The shared style of the small status pages (404).
std::string_view status_page_css();

}  // namespace vesk::http::landing::detail
