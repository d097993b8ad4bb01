#pragma once
// Checks for the values that reach a git argument vector from outside: object
// ids and ref names. A value that passes cannot be read by git as an option or
// as a revision expression (such as "HEAD" or "main~1").
#include <string_view>

namespace vesk::git {

// 40 (SHA-1) or 64 (SHA-256) hexadecimal digits, either case.
bool is_object_id(std::string_view text);

// A full ref name under "refs/" that `git check-ref-format` accepts.
bool is_full_ref_name(std::string_view name);

}  // namespace vesk::git
