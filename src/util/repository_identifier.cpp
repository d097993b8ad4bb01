#include "src/util/repository_identifier.hpp"

#include <filesystem>

namespace vesk::git {

bool validate_repository_identifier(std::string_view identifier) {
  if (identifier.empty() || identifier == "." || identifier == "..") return false;
  for (char c : identifier)
    if (c == '/' || c == '\\' || c == '\0') return false;
  // Read as a path it must be exactly one component, the whole text.
  std::filesystem::path p{std::string(identifier)};
  auto it = p.begin();
  if (it == p.end() || it->native() != identifier) return false;
  return ++it == p.end();
}

}  // namespace vesk::git
