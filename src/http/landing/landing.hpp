#pragma once
// The server-rendered HTML pages: the landing page, the page of one
// repository and the two not-found pages. Every page is one complete
// document with its styles and scripts inline (no outside resources), and
// every inserted text is escaped.
#include <string>
#include <string_view>

#include "src/config/config.hpp"

namespace vesk::http::landing {

// Fixed external links of the pages.
inline constexpr std::string_view kKestrelbookUrl = "https://kestrelbook.app";
inline constexpr std::string_view kClientInstallCommand = "cargo install quorl-remote";

// "&" first (so existing entities are escaped again), then < > " '.
std::string escape_html(std::string_view text);

std::string get_html(const vesk::config::Config& config);
std::string get_repo_html(const vesk::config::Config& config, std::string_view npub, std::string_view identifier);
std::string get_404_html(const vesk::config::Config& config, std::string_view npub, std::string_view identifier);
std::string get_generic_404_html(const vesk::config::Config& config, std::string_view path);

// The relay reference used in clone URLs and client links when the page is
// read over https: the bare service host with the base path "/", else the
// percent-encoded "wss://" URL of host and base path. The pages' script
// recomputes it from the browser's location.
std::string default_relay_reference(const vesk::config::Config& config);

}  // namespace vesk::http::landing
