#include "src/git/ids.hpp"

namespace vesk::git {

bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_full_ref_name(std::string_view name) {
  if (!name.starts_with("refs/")) return false;
  if (name.ends_with('/') || name.ends_with('.')) return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos)
    return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\':
        return false;
      default: break;
    }
  }
  // No component may begin with a dot or end with ".lock".
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    auto comp = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (comp.empty() || comp.front() == '.' || comp.ends_with(".lock")) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace vesk::git
