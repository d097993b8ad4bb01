#include "src/git/storage/alternates.hpp"

#include <fstream>
#include <string_view>

namespace vesk::git::storage {

namespace {

// One line per object directory: far below this.
constexpr std::size_t kMaxAlternatesBytes = 64 * 1024;

}  // namespace

std::vector<std::string> alternates_of(const std::filesystem::path& repo) {
  std::vector<std::string> out;
  std::ifstream in(repo / "objects" / "info" / "alternates", std::ios::binary);
  if (!in) return out;
  std::string text(kMaxAlternatesBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    out.emplace_back(line);
  }
  return out;
}

}  // namespace vesk::git::storage
