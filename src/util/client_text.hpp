#pragma once
// Texts sent to clients (relay answers, HTTP error bodies, git's messages)
// never name a path of this server: errors gather context with paths in it,
// and git prints the paths it was given. Each transport passes its outgoing
// texts through for_client(), which takes the paths out and leaves the full
// text to the log.
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::client_text {

// What a path outside any repository is replaced with.
inline constexpr std::string_view kRedactedPath = "<server path>";

// Makes `root` (a data directory, the working directory) a known server
// directory: wherever it appears in a text, as given, absolute or with its
// links resolved, the path that starts with it is taken out, even when the
// directory's name holds spaces. The system's own top directories (/tmp,
// /home, /var, /srv, ...) are always known. "/" alone is ignored.
void add_server_root(const std::filesystem::path& root);

// `text` with every server path replaced: a path inside a repository view
// ("<root>/<npub>/<identifier>.git/...") by "<npub>/<identifier>", any other
// by kRedactedPath. Punctuation after a path (":", "." , quotes) stays.
std::string without_server_paths(std::string_view text);

// The boundary of each transport: the text a client is sent for `text`.
// When a path had to be taken out, the full text is logged at WARN level
// under `target`.
std::string for_client(std::string_view target, std::string_view text);

}  // namespace vesk::client_text
