#pragma once
// The identifier rule: every path built from a repository identifier taken
// from an event, a URL or a file relies on it.
#include <string_view>

namespace vesk::git {

// True when the identifier is one normal path component: not empty, not "."
// or "..", and without "/", "\" or NUL. Nothing else is restricted.
bool validate_repository_identifier(std::string_view identifier);

}  // namespace vesk::git
