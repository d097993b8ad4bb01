#include "src/git/data_pair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/base/encoding.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/util/atomic_file.hpp"

namespace vesk::git {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMarkBytes = 16;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// What makes a directory a relay data directory: its event store, or the
// mark a server gave it.
bool holds_relay_store(const fs::path& dir) { return is_file(dir / "data.mdb") || is_file(relay_pair_mark(dir)); }

bool holds_git_store(const fs::path& dir) {
  return is_file(storage::LocalGitStorage(dir).storage_version_path()) || is_file(git_pair_mark(dir));
}

// The path as the commands will use it, followed through symbolic links as
// far as it exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  auto canonical = fs::weakly_canonical(abs, ec);
  auto out = ec ? abs.lexically_normal() : canonical;
  // "relay/" is "relay".
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// The nearest directory above `p` that is a data directory, with what kind.
struct Enclosing {
  fs::path dir;
  const char* kind;
};

std::optional<Enclosing> enclosing_store(const fs::path& p) {
  const auto path = resolved(p);
  for (auto dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (holds_relay_store(dir)) return Enclosing{dir, "relay data directory"};
    if (holds_git_store(dir)) return Enclosing{dir, "git data directory"};
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

// Whether `inner` lies below `outer`.
bool lies_below(const fs::path& inner, const fs::path& outer) {
  const auto [end, at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return end == outer.end() && at != inner.end();
}

platform::Error refused(std::string text) { return platform::Error(std::move(text), platform::ErrorKind::InvalidInput); }

// The mark in `file`; nothing when there is none.
platform::Result<std::optional<std::string>> read_mark(const fs::path& file) {
  std::error_code ec;
  const auto type = fs::symlink_status(file, ec).type();
  if (type == fs::file_type::not_found) return std::optional<std::string>{};
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return platform::fail(refused("Failed to read the pair mark " + file.string()));
  if (text.ends_with('\n')) text.pop_back();
  const bool hex = text.size() == 2 * kMarkBytes && std::all_of(text.begin(), text.end(), [](unsigned char c) {
                     return std::isdigit(c) || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return platform::fail(refused("The pair mark " + file.string() + " is damaged: it holds no mark"));
  return std::optional<std::string>(std::move(text));
}

std::string new_mark() {
  std::array<std::uint8_t, kMarkBytes> bytes{};
  platform::random_bytes(bytes);
  return platform::hex_encode(bytes);
}

}  // namespace

fs::path git_pair_mark(const fs::path& git_root) { return git_root / ".quorl" / "data-pair"; }

fs::path relay_pair_mark(const fs::path& relay_root) { return relay_root / "data-pair"; }

platform::Result<void> check_data_layout(const std::optional<fs::path>& relay_root, const fs::path& git_root,
                                         DataUse use) {
  if (relay_root) {
    const auto& relay = *relay_root;
    if (resolved(relay) == resolved(git_root))
      return platform::fail(refused(fmt::format("Relay data directory {} and git data directory {} are one directory: "
                                                "each needs its own (check --relay-data-path and --git-data-path)",
                                                relay.string(), git_root.string())));
    // One inside the other where neither holds a store yet, which serve
    // would make; a command finds no store of the kind it needs there.
    if (use == DataUse::Serve && lies_below(resolved(relay), resolved(git_root)))
      return platform::fail(refused(fmt::format("Relay data directory {} lies inside the git data directory {}: give "
                                                "a relay data directory itself (check --relay-data-path)",
                                                relay.string(), git_root.string())));
    if (use == DataUse::Serve && lies_below(resolved(git_root), resolved(relay)))
      return platform::fail(refused(fmt::format("Git data directory {} lies inside the relay data directory {} "
                                                "(check --git-data-path)",
                                                git_root.string(), relay.string())));
    if (auto outer = enclosing_store(relay))
      return platform::fail(refused(fmt::format("Relay data directory {} lies inside the {} {}: give a relay data "
                                                "directory itself (check --relay-data-path)",
                                                relay.string(), outer->kind, outer->dir.string())));
    if (holds_git_store(relay))
      return platform::fail(refused(fmt::format("Relay data directory {} holds a git data directory (it has "
                                                ".quorl/storage-version) (check --relay-data-path)",
                                                relay.string())));
  }
  if (auto outer = enclosing_store(git_root))
    return platform::fail(refused(fmt::format("Git data directory {} lies inside the {} {} (check --git-data-path)",
                                              git_root.string(), outer->kind, outer->dir.string())));
  if (holds_relay_store(git_root))
    return platform::fail(refused(fmt::format("Git data directory {} holds a relay event store (it has data.mdb) "
                                              "(check --git-data-path)",
                                              git_root.string())));
  return {};
}

platform::Result<void> check_data_pair(const fs::path& relay_root, const fs::path& git_root, DataUse use) {
  VESK_TRY(auto relay_mark, read_mark(relay_pair_mark(relay_root)));
  VESK_TRY(auto git_mark, read_mark(git_pair_mark(git_root)));
  auto differ = [&] {
    return platform::fail(refused(fmt::format("Relay data directory {} and git data directory {} are not one "
                                              "server's pair: their pair marks differ (check --relay-data-path and "
                                              "--git-data-path)",
                                              relay_root.string(), git_root.string())));
  };
  if (relay_mark && git_mark) {
    if (*relay_mark == *git_mark) return {};
    return differ();
  }
  if (use == DataUse::Command) {
    if (relay_mark || git_mark) return differ();
    return platform::fail(refused(fmt::format("Relay data directory {} and git data directory {} are not marked as "
                                              "one server's pair yet: a `serve` on both marks them first",
                                              relay_root.string(), git_root.string())));
  }
  // Neither marked: a fresh install, or the first start after an upgrade.
  if (!relay_mark && !git_mark) return {};
  const bool relay_has_events = is_file(relay_root / "data.mdb");
  // A relay directory without events takes the mark of the git data beside it.
  if (git_mark) return relay_has_events ? differ() : platform::Result<void>{};
  // The relay's events belong to another git data directory: a new one here
  // is most likely a mistyped path.
  if (relay_has_events || is_file(storage::LocalGitStorage(git_root).storage_version_path())) return differ();
  return {};
}

platform::Result<void> mark_data_pair(const fs::path& relay_root, const fs::path& git_root) {
  VESK_TRY_VOID(check_data_pair(relay_root, git_root, DataUse::Serve));
  VESK_TRY(auto relay_mark, read_mark(relay_pair_mark(relay_root)));
  VESK_TRY(auto git_mark, read_mark(git_pair_mark(git_root)));
  const std::string mark = git_mark ? *git_mark : relay_mark ? *relay_mark : new_mark();
  // The git side first: a start cut off between the two leaves a relay
  // directory to pair by copying that file (as after a restore of a relay
  // directory from a copy without its mark).
  if (!git_mark) {
    std::error_code ec;
    fs::create_directories(git_pair_mark(git_root).parent_path(), ec);
    if (auto written = atomic_file::write(git_pair_mark(git_root), mark + "\n"); !written)
      return platform::fail(std::move(written).error().context("write the pair mark " + git_pair_mark(git_root).string()));
  }
  if (!relay_mark)
    if (auto written = atomic_file::write(relay_pair_mark(relay_root), mark + "\n"); !written)
      return platform::fail(
          std::move(written).error().context("write the pair mark " + relay_pair_mark(relay_root).string()));
  return {};
}

}  // namespace vesk::git
