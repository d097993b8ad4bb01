#include "src/git/data_pair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/encoding.hpp"
#include "src/git/storage/data_home.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/util/atomic_file.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::git {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMarkBytes = 16;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool has_events(const fs::path& relay_root) { return is_file(relay_root / "data.mdb"); }

bool has_storage_version(const fs::path& git_root) {
  return is_file(storage::LocalGitStorage(git_root).storage_version_path());
}

// What makes a directory a relay data directory: its event store, or a mark
// a server gave it.
bool holds_relay_store(const fs::path& dir) {
  return has_events(dir) || is_file(relay_pair_mark(dir)) || is_file(pending_relay_pair_mark(dir));
}

bool holds_git_store(const fs::path& dir) { return has_storage_version(dir) || is_file(git_pair_mark(dir)); }

enum class Kind { Relay, Git };

bool holds_store(const fs::path& dir, Kind kind) {
  return kind == Kind::Relay ? holds_relay_store(dir) : holds_git_store(dir);
}

const char* kind_name(Kind kind) { return kind == Kind::Relay ? "relay data directory" : "git data directory"; }

// Whether the entry `name` of a store belongs to the store itself, so that
// no other store may lie there: the relay's event stores and their files,
// the git data's own folders (.quorl, .archive, .lifecycle-locks and the
// staging folders all start with a dot), its contributor repositories, its
// owner folders and its state files.
bool kept_by(Kind kind, std::string_view name) {
  if (kind == Kind::Relay) {
    static constexpr std::array<std::string_view, 8> kRelayOwn{
        "data.mdb", "lock.mdb", "data-pair", "data-pair.pending", "server.lock",
        "holding",  "tombstones", "replaceable-history"};
    return std::find(kRelayOwn.begin(), kRelayOwn.end(), name) != kRelayOwn.end();
  }
  return name.starts_with('.') || name == "prs" || name.starts_with("npub1") || name.ends_with(".json");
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

struct Store {
  fs::path dir;
  Kind kind;
};

// The nearest store above `path` in whose own entries `path` lies. `other`
// is the pair's other path, a store of its kind whether it holds one yet or
// not.
std::optional<Store> keeper_above(const fs::path& path, const std::optional<Store>& other) {
  for (auto dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const auto below = *path.lexically_relative(dir).begin();
    const std::string name = below.string();
    for (const auto kind : {Kind::Relay, Kind::Git}) {
      const bool store = (other && other->kind == kind && other->dir == dir) || holds_store(dir, kind);
      if (store && kept_by(kind, name)) return Store{dir, kind};
    }
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

// A store of `kind` directly inside `dir`, which holds none itself: the
// parent of a data directory given by mistake.
std::optional<fs::path> store_inside(const fs::path& dir, Kind kind) {
  if (holds_store(dir, kind)) return std::nullopt;
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec)) && !sec && holds_store(it->path(), kind)) found.push_back(it->path());
  }
  // The first by name, so that every refusal names the same one.
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

platform::Error refused(std::string text) { return platform::Error(std::move(text), platform::ErrorKind::InvalidInput); }

// What a mark file holds.
struct Mark {
  enum State { Missing, Present, Damaged } state = Missing;
  std::string value;
  bool present() const { return state == Present; }
};

platform::Result<Mark> read_mark(const fs::path& file) {
  std::error_code ec;
  const auto type = fs::symlink_status(file, ec).type();
  if (type == fs::file_type::not_found) return Mark{};
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return platform::fail(refused("Failed to read the pair mark " + file.string()));
  if (text.ends_with('\n')) text.pop_back();
  const bool hex = text.size() == 2 * kMarkBytes && std::all_of(text.begin(), text.end(), [](unsigned char c) {
                     return std::isdigit(c) || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return Mark{Mark::Damaged, {}};
  return Mark{Mark::Present, std::move(text)};
}

std::string new_mark() {
  std::array<std::uint8_t, kMarkBytes> bytes{};
  platform::random_bytes(bytes);
  return platform::hex_encode(bytes);
}

// The three mark files of a pair, read, and what tells a first marking cut
// off after the git mark from a relay directory that lost its mark.
struct PairMarks {
  fs::path relay_file, git_file, pending_file;
  Mark relay, git, pending;
  bool relay_events = false;
  // Whether a start on the git data directory got past its marking.
  bool git_served = false;

  // The relay side's mark: its own; the pending one of a marking cut off
  // after the git mark (the same random mark on both sides); or the git
  // mark itself beside an unmarked event store when no start has got past
  // the marking on the git data directory: a version that marked without a
  // pending mark wrote the git mark first and was cut off before the relay
  // mark. Such a git data directory has served no relay data as a marked
  // pair, so it takes the relay data an unmarked one would.
  std::optional<std::string> relay_side() const {
    if (relay.present()) return relay.value;
    if (pending.present() && git.present() && pending.value == git.value) return pending.value;
    if (git.present() && !git_served && relay_events && !pending.present()) return git.value;
    return std::nullopt;
  }
  std::optional<std::string> git_side() const {
    return git.present() ? std::optional<std::string>(git.value) : std::nullopt;
  }
};

platform::Error damaged(const fs::path& file, const fs::path& other, const Mark& other_mark) {
  return refused(fmt::format("The pair mark {} is damaged: it holds no mark ({})", file.string(),
                             other_mark.present()
                                 ? fmt::format("copy {} over it if the two directories are one server's pair",
                                               other.string())
                                 : std::string("delete it; the next `serve` marks the pair again")));
}

// `dir`, a data directory of `kind`, lacks its mark beside the marked other
// one: restored from a copy made before the marks, or not its pair at all.
platform::Error mark_missing(Kind kind, const fs::path& dir, const fs::path& file, const fs::path& other,
                             const fs::path& other_file) {
  const bool relay = kind == Kind::Relay;
  const std::string own = relay ? "relay data" : "git data";
  const std::string theirs = relay ? "git data" : "relay data";
  return refused(fmt::format("{} data directory {} has no pair mark {} beside the marked {} directory {}: if it is "
                             "that {}'s {} (restored from a copy made before the marks), copy {} to {}; otherwise "
                             "check {}",
                             relay ? "Relay" : "Git", dir.string(), file.string(), theirs, other.string(), theirs,
                             own, other_file.string(), file.string(),
                             relay ? "--relay-data-path" : "--git-data-path"));
}

platform::Result<PairMarks> read_marks(const fs::path& relay_root, const fs::path& git_root) {
  PairMarks m{relay_pair_mark(relay_root), git_pair_mark(git_root), pending_relay_pair_mark(relay_root), {}, {}, {}};
  VESK_TRY(m.relay, read_mark(m.relay_file));
  VESK_TRY(m.git, read_mark(m.git_file));
  if (m.relay.state == Mark::Damaged) return platform::fail(damaged(m.relay_file, m.git_file, m.git));
  if (m.git.state == Mark::Damaged) return platform::fail(damaged(m.git_file, m.relay_file, m.relay));
  // The pending mark is the server's own scratch: a damaged one counts as none.
  VESK_TRY(m.pending, read_mark(m.pending_file));
  m.relay_events = has_events(relay_root);
  m.git_served = is_file(deletion_requests_watermark(git_root));
  return m;
}

platform::Result<void> write_mark(const fs::path& file, const std::string& mark) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (auto written = atomic_file::write(file, mark + "\n"); !written)
    return platform::fail(std::move(written).error().context("write the pair mark " + file.string()));
  return {};
}

void remove_stale(const fs::path& pending) {
  std::error_code ec;
  fs::remove(pending, ec);
}

}  // namespace

fs::path git_pair_mark(const fs::path& git_root) { return git_root / ".quorl" / "data-pair"; }

fs::path relay_pair_mark(const fs::path& relay_root) { return relay_root / "data-pair"; }

fs::path pending_relay_pair_mark(const fs::path& relay_root) { return relay_root / "data-pair.pending"; }

fs::path deletion_requests_watermark(const fs::path& git_root) { return git_root / "deletion-requests-applied.json"; }

platform::Result<void> check_data_layout(const std::optional<fs::path>& relay_root, const fs::path& git_root) {
  const auto git = resolved(git_root);
  if (relay_root) {
    const auto& given = *relay_root;
    const auto relay = resolved(given);
    if (relay == git)
      return platform::fail(refused(fmt::format("Relay data directory {} and git data directory {} are one directory: "
                                                "each needs its own (check --relay-data-path and --git-data-path)",
                                                given.string(), git_root.string())));
    if (auto outer = keeper_above(relay, Store{git, Kind::Git}))
      return platform::fail(refused(fmt::format("Relay data directory {} lies inside the {} {}: give a relay data "
                                                "directory itself (check --relay-data-path)",
                                                given.string(), kind_name(outer->kind), outer->dir.string())));
    if (holds_git_store(given))
      return platform::fail(refused(fmt::format("Relay data directory {} holds a git data directory (it has "
                                                ".quorl/storage-version) (check --relay-data-path)",
                                                given.string())));
    if (auto inner = store_inside(given, Kind::Relay))
      return platform::fail(refused(fmt::format("Relay data directory {} holds the relay data directory {} "
                                                "(check --relay-data-path)",
                                                given.string(), inner->string())));
  }
  const auto relay = relay_root ? std::optional<Store>(Store{resolved(*relay_root), Kind::Relay}) : std::nullopt;
  if (auto outer = keeper_above(git, relay))
    return platform::fail(refused(fmt::format("Git data directory {} lies inside the {} {} (check --git-data-path)",
                                              git_root.string(), kind_name(outer->kind), outer->dir.string())));
  if (holds_relay_store(git_root))
    return platform::fail(refused(fmt::format("Git data directory {} holds a relay event store (it has data.mdb) "
                                              "(check --git-data-path)",
                                              git_root.string())));
  if (auto inner = store_inside(git_root, Kind::Git))
    return platform::fail(refused(fmt::format("Git data directory {} holds the git data directory {} "
                                              "(check --git-data-path)",
                                              git_root.string(), inner->string())));
  // Before anything reads the views: a moved directory's repositories would
  // look for their objects at the old place.
  if (auto made = storage::made_elsewhere(git_root))
    return platform::fail(refused(fmt::format("Git data directory {} was made at {}, and its repositories find "
                                              "their objects by that path; {} (check --git-data-path)",
                                              git_root.string(), made->at.string(),
                                              made->leads_here ? "give that path" : "move it back there")));
  return {};
}

platform::Result<void> check_data_pair(const fs::path& relay_root, const fs::path& git_root, DataUse use) {
  VESK_TRY(auto marks, read_marks(relay_root, git_root));
  const auto relay_mark = marks.relay_side();
  const auto git_mark = marks.git_side();
  const auto both = fmt::format("Relay data directory {} and git data directory {}", relay_root.string(),
                                git_root.string());
  auto relay_unmarked = [&] {
    return platform::fail(mark_missing(Kind::Relay, relay_root, marks.relay_file, git_root, marks.git_file));
  };
  auto git_unmarked = [&] {
    if (!has_storage_version(git_root))
      return platform::fail(refused(fmt::format(
          "Git data directory {} holds no git data (no .quorl/storage-version) beside the relay data directory {}, "
          "whose mark {} pairs it with other git data: check --git-data-path (to start the git data over, delete {} "
          "first)",
          git_root.string(), relay_root.string(), marks.relay_file.string(), marks.relay_file.string())));
    return platform::fail(mark_missing(Kind::Git, git_root, marks.git_file, relay_root, marks.relay_file));
  };
  if (relay_mark && git_mark) {
    if (*relay_mark == *git_mark) return {};
    return platform::fail(refused(fmt::format("{} are not one server's pair: their pair marks {} and {} differ "
                                              "(check --relay-data-path and --git-data-path)",
                                              both, marks.relay_file.string(), marks.git_file.string())));
  }
  if (use == DataUse::Command) {
    if (git_mark) return relay_unmarked();
    if (relay_mark) return git_unmarked();
    return platform::fail(refused(fmt::format("{} are not marked as one server's pair yet (neither {} nor {} "
                                              "exists): a `serve` on both marks them first",
                                              both, marks.relay_file.string(), marks.git_file.string())));
  }
  // Neither marked: a fresh install, or the first start after an upgrade.
  if (!relay_mark && !git_mark) return {};
  // A relay directory without events takes the mark of the git data beside it.
  if (git_mark) return marks.relay_events ? relay_unmarked() : platform::Result<void>{};
  // The relay's events belong to another git data directory: a new one here
  // is most likely a mistyped path.
  if (marks.relay_events || has_storage_version(git_root)) return git_unmarked();
  return {};
}

platform::Result<void> mark_data_pair(const fs::path& relay_root, const fs::path& git_root) {
  VESK_TRY_VOID(check_data_pair(relay_root, git_root, DataUse::Serve));
  VESK_TRY(auto marks, read_marks(relay_root, git_root));
  if (marks.relay.present()) {
    if (!marks.git.present()) VESK_TRY_VOID(write_mark(marks.git_file, marks.relay.value));
    if (marks.pending.state != Mark::Missing) remove_stale(marks.pending_file);
    return {};
  }
  if (!marks.git.present()) {
    // Neither side marked: the pending mark first, so that whatever moment
    // a kill cuts this short, the next start finds either no git mark yet
    // or the git mark beside its own pending copy.
    if (!marks.pending.present()) {
      marks.pending = Mark{Mark::Present, new_mark()};
      VESK_TRY_VOID(write_mark(marks.pending_file, marks.pending.value));
    }
    test_seams::pause_point("pair_mark_pending_written");
    VESK_TRY_VOID(write_mark(marks.git_file, marks.pending.value));
    marks.git = marks.pending;
    test_seams::pause_point("pair_mark_git_written");
  }
  if (marks.pending.present() && marks.pending.value == marks.git.value) {
    std::error_code ec;
    fs::rename(marks.pending_file, marks.relay_file, ec);
    if (ec)
      return platform::fail(platform::Error(ec.message(), platform::ErrorKind::Io)
                                .context("write the pair mark " + marks.relay_file.string()));
    return atomic_file::sync_directory(relay_root);
  }
  // The git mark alone: a new relay directory beside it, or the first
  // marking of a version without the pending mark, cut off after the git
  // mark. The same state until the write is whole.
  VESK_TRY_VOID(write_mark(marks.relay_file, marks.git.value));
  if (marks.pending.state != Mark::Missing) remove_stale(marks.pending_file);
  return {};
}

}  // namespace vesk::git
