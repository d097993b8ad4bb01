#include "src/git/names.hpp"

#include "platform/nostr/nip19.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::git {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else return false;
    if (i + len > n) return false;
    for (std::size_t j = 1; j < len; ++j) {
      unsigned char cc = p[i + j];
      if (cc < (j == 1 ? lo : 0x80u) || cc > (j == 1 ? hi : 0xBFu)) return false;
    }
    i += len;
  }
  return true;
}

// The decoded "<id>.git" piece without its suffix, if it has one.
std::optional<std::string> identifier_of(std::string_view piece) {
  auto decoded = percent_decode(piece);
  if (decoded.size() < 4 || !decoded.ends_with(".git")) return std::nullopt;
  decoded.resize(decoded.size() - 4);
  return decoded;
}

}  // namespace

bool validate_repository_coordinate(std::string_view owner_npub, std::string_view identifier) {
  if (!owner_npub.starts_with("npub1")) return false;
  auto key = platform::nostr::decode_npub(owner_npub);
  if (!key) return false;
  if (platform::nostr::encode_npub(*key) != owner_npub) return false;
  return validate_repository_identifier(identifier);
}

std::optional<GitUrl> parse_git_url(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = path.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  GitUrl url;
  url.owner = std::string(path.substr(0, first));
  auto id = identifier_of(path.substr(first + 1, second - first - 1));
  if (!id) return std::nullopt;
  url.identifier = std::move(*id);
  url.rest = std::string(path.substr(second + 1));
  if (!validate_repository_coordinate(url.owner, url.identifier)) return std::nullopt;
  return url;
}

std::optional<RepositoryCoordinate> parse_repository_root_url(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (path.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  RepositoryCoordinate c;
  c.owner = std::string(path.substr(0, slash));
  auto id = identifier_of(path.substr(slash + 1));
  if (!id) return std::nullopt;
  c.identifier = std::move(*id);
  if (!validate_repository_coordinate(c.owner, c.identifier)) return std::nullopt;
  return c;
}

std::optional<std::filesystem::path> resolve_repo_path(const std::filesystem::path& root,
                                                       std::string_view owner_npub,
                                                       std::string_view identifier) {
  if (!validate_repository_coordinate(owner_npub, identifier)) return std::nullopt;
  auto dir = root / std::string(owner_npub) / (std::string(identifier) + ".git");
  // Component-wise containment, no canonicalisation.
  auto r = root.begin();
  auto d = dir.begin();
  for (; r != root.end(); ++r, ++d) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing "/" of root
    if (d == dir.end() || *r != *d) return std::nullopt;
  }
  for (; d != dir.end(); ++d)
    if (*d == ".." || *d == ".") return std::nullopt;
  return dir;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  if (!valid_utf8(out)) return std::string(text);
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace vesk::git
