#include "src/util/client_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"

namespace vesk::client_text {

namespace fs = std::filesystem;

namespace {

// Top directories of the usual system layouts: a path under one of them is
// a server path wherever it comes from (git's own messages, temporary
// files), while URL paths of this server ("/prs/", "/.well-known/") are not.
constexpr std::array<std::string_view, 27> kSystemDirs = {
    "bin",  "boot", "data", "dev",  "etc",  "home", "lib",  "lib32", "lib64",   "libx32", "media",   "mnt",   "nix", "opt",
    "proc", "root", "run",  "sbin", "snap", "srv",  "sys",  "tmp",   "usr",     "var",    "Users",   "Volumes", "private"};

std::shared_mutex roots_mu;
std::vector<std::string> roots;  // guarded by roots_mu; longest first

bool word_char(unsigned char c) {
  return std::isalnum(c) || c >= 0x80 || c == '.' || c == '_' || c == '~' || c == '-' || c == '+' || c == '%' ||
         c == '@' || c == '/';
}

// A path may start here: not inside a word, a URL or another path.
bool at_boundary(std::string_view text, std::size_t i) {
  return i == 0 || !word_char(static_cast<unsigned char>(text[i - 1]));
}

// Ends a path: white space, control characters, quotes, closing brackets
// and list separators.
bool ends_path(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == ')' || c == ']' || c == '>' ||
         c == '}' || c == ',' || c == ';';
}

// True when text[at] may follow the end of a directory name.
bool after_directory(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  auto c = static_cast<unsigned char>(text[at]);
  return c == '/' || c == ':' || c == '.' || ends_path(c);
}

// The end of a path known to start at `start` and to run at least to `from`.
std::size_t path_end(std::string_view text, std::size_t start, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && !ends_path(static_cast<unsigned char>(text[end]))) ++end;
  // A sentence or a message goes on after the path: "at /x/y: No such file".
  while (end > from && end > start + 1 && (text[end - 1] == ':' || text[end - 1] == '.')) --end;
  return end;
}

// The length of the path that starts at text[i], or 0 when none does.
std::size_t path_at(std::string_view text, std::size_t i, const std::vector<std::string>& known) {
  if (!at_boundary(text, i)) return 0;
  std::string_view rest = text.substr(i);
  for (const auto& root : known)
    if (rest.starts_with(root) && after_directory(text, i + root.size()))
      return path_end(text, i, i + root.size()) - i;
  if (rest.empty() || rest[0] != '/') return 0;
  const std::size_t n = path_end(text, i, i + 1) - i;
  std::string_view path = rest.substr(0, n);
  std::string_view top = path.substr(1, path.find('/', 1) - 1);
  if (std::find(kSystemDirs.begin(), kSystemDirs.end(), top) == kSystemDirs.end()) return 0;
  return n;
}

// "<npub>/<identifier>" for a path inside a repository view, else the
// redaction mark.
std::string replacement(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= path.size();) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    std::string_view owner = parts[k];
    std::string_view repo = parts[k + 1];
    if (!owner.starts_with("npub1") || !repo.ends_with(".git") || repo.size() <= 4) continue;
    if (!platform::nostr::decode_npub(owner)) continue;
    repo.remove_suffix(4);
    return std::string(owner) + "/" + std::string(repo);
  }
  return std::string(kRedactedPath);
}

void add_root_text(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // A relative name without a slash ("git") is also a plain word of the
  // texts; its absolute form is known instead.
  if (text.empty() || text == "/" || text.find('/') == std::string::npos) return;
  std::unique_lock lock(roots_mu);
  if (std::find(roots.begin(), roots.end(), text) != roots.end()) return;
  roots.push_back(std::move(text));
  std::stable_sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

}  // namespace

void add_server_root(const fs::path& root) {
  if (root.empty()) return;
  add_root_text(root.string());
  std::error_code ec;
  auto absolute = fs::absolute(root, ec);
  if (!ec) add_root_text(absolute.lexically_normal().string());
  auto resolved = fs::weakly_canonical(root, ec);
  if (!ec) add_root_text(resolved.string());
}

std::string without_server_paths(std::string_view text) {
  // Every path has a slash in it.
  if (text.find('/') == std::string_view::npos) return std::string(text);
  std::shared_lock lock(roots_mu);
  const std::vector<std::string>& known = roots;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto n = path_at(text, i, known)) {
      out += replacement(text.substr(i, n));
      i += n;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string for_client(std::string_view target, std::string_view text) {
  std::string sent = without_server_paths(text);
  if (sent != text)
    VESK_LOG_WARN(target, "Took a server path out of an answer to a client", platform::log::field("answer", text),
                  platform::log::field("sent", sent));
  return sent;
}

}  // namespace vesk::client_text
