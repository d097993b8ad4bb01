#pragma once
// Repository coordinates (owner npub, identifier): which are acceptable, how
// request paths map to them, and the directory each one lives in. These are
// the server's defence against path traversal through identifiers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::git {

// The owner must be an npub that re-encodes to exactly the same text, and the
// identifier must pass validate_repository_identifier.
bool validate_repository_coordinate(std::string_view owner_npub, std::string_view identifier);

struct GitUrl {
  std::string owner;       // npub, as written
  std::string identifier;  // percent-decoded, without ".git"
  std::string rest;        // the service path after "<id>.git/", may be empty
  friend bool operator==(const GitUrl&, const GitUrl&) = default;
};

struct RepositoryCoordinate {
  std::string owner;
  std::string identifier;
  friend bool operator==(const RepositoryCoordinate&, const RepositoryCoordinate&) = default;
};

// "/<npub>/<id>.git/<rest>" (the leading "/" optional).
std::optional<GitUrl> parse_git_url(std::string_view path);
// "/<npub>/<id>.git" exactly (no trailing "/").
std::optional<RepositoryCoordinate> parse_repository_root_url(std::string_view path);
// root / owner / "<identifier>.git", when the coordinate is acceptable and the
// result lies under root (component-wise, without touching the file system).
std::optional<std::filesystem::path> resolve_repo_path(const std::filesystem::path& root,
                                                       std::string_view owner_npub,
                                                       std::string_view identifier);

// Decodes %XX escapes; a "%" without two hex digits stays as it is, and a
// result that is not valid UTF-8 gives back the input unchanged.
std::string percent_decode(std::string_view text);
// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX.
std::string percent_encode(std::string_view text);

}  // namespace vesk::git
