#include "src/git/migration/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/base/encoding.hpp"
#include "platform/base/json.hpp"
#include "platform/process/run.hpp"
#include "platform/process/spawn.hpp"
#include "src/util/atomic_file.hpp"

namespace vesk::git::migration {

namespace fs = std::filesystem;
namespace bj = boost::json;
using platform::Error;
using platform::Result;

namespace {

std::unexpected<Error> errno_error(int err, std::string outer) {
  return platform::fail(Error(platform::process::system_error_text(err), platform::ErrorKind::Io).context(std::move(outer)));
}

// Closes a raw descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(Error(platform::process::system_error_text(errno), platform::ErrorKind::Io));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string_view journal_state_text(JournalState state) {
  switch (state) {
    case JournalState::Prepared: return "prepared";
    case JournalState::BackedUp: return "backed_up";
    case JournalState::ViewInstalled: return "view_installed";
    case JournalState::Complete: return "complete";
    case JournalState::Retired: return "retired";
  }
  return "prepared";
}

std::optional<JournalState> parse_journal_state(std::string_view text) {
  for (auto s : {JournalState::Prepared, JournalState::BackedUp, JournalState::ViewInstalled, JournalState::Complete,
                 JournalState::Retired})
    if (journal_state_text(s) == text) return s;
  return std::nullopt;
}

fs::path migration_root(const fs::path& root) { return root / ".quorl" / "migration"; }
fs::path backup_root(const fs::path& root) { return migration_root(root) / "backups"; }
fs::path journal_dir(const fs::path& root) { return migration_root(root) / "journal"; }

std::string journal_name(const fs::path& relative_path) {
  return platform::hex_encode(platform::sha256(platform::process::lossy_utf8(relative_path.string())));
}

fs::path journal_path_for(const fs::path& root, const fs::path& relative_path) {
  return journal_dir(root) / (journal_name(relative_path) + ".json");
}

Result<void> fsync_directory(const fs::path& dir) { return atomic_file::sync_directory(dir); }

Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
  auto parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return platform::fail("atomic migration file has no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return platform::fail(Error(ec.message(), platform::ErrorKind::Io).context("create directory " + parent.string()));
  auto pending = parent / fmt::format(".{}.pending-{}", platform::process::lossy_utf8(path.filename().string()), ::getpid());
  {
    Fd f{::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return errno_error(errno, "create " + pending.string());
    if (auto w = write_all(f.fd, bytes); !w) return platform::fail(std::move(w).error().context("write " + pending.string()));
    if (::fsync(f.fd) != 0) return errno_error(errno, "fsync " + pending.string());
  }
  if (::rename(pending.c_str(), path.c_str()) != 0)
    return errno_error(errno, "rename " + pending.string() + " to " + path.string());
  return fsync_directory(parent);
}

std::optional<long> pending_writer_pid(std::string_view file_name) {
  constexpr std::string_view kMarker = ".pending-";
  const auto at = file_name.rfind(kMarker);
  if (!file_name.starts_with('.') || at == std::string_view::npos || at < 2) return std::nullopt;
  const auto digits = file_name.substr(at + kMarker.size());
  long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string serialize_journal(const ViewJournal& j) {
  bj::object refs;
  for (const auto& [name, snap] : j.refs) {
    bj::object r;
    r["oid"] = snap.oid;
    if (snap.symbolic_target)
      r["symbolic_target"] = *snap.symbolic_target;
    else
      r["symbolic_target"] = nullptr;
    refs[name] = std::move(r);
  }
  bj::array head;
  for (unsigned char c : j.head) head.push_back(static_cast<std::uint64_t>(c));
  bj::object o;
  o["version"] = static_cast<std::uint64_t>(j.version);
  o["relative_path"] = j.relative_path;
  o["object_format"] = j.object_format;
  o["identifier"] = j.identifier;
  o["refs"] = std::move(refs);
  o["head"] = std::move(head);
  o["state"] = std::string(journal_state_text(j.state));
  o["shallow"] = j.shallow;
  return platform::json::pretty(o);
}

Result<ViewJournal> parse_journal(std::string_view text) {
  VESK_TRY(auto value, platform::json::parse(text));
  if (!value.is_object()) return platform::fail("migration journal is not a JSON object", platform::ErrorKind::InvalidInput);
  const auto& o = value.as_object();
  ViewJournal j;
  VESK_TRY(auto version, platform::json::get_u64(o, "version"));
  if (version > 0xffffffffu) return platform::fail("journal version out of range", platform::ErrorKind::InvalidInput);
  j.version = static_cast<std::uint32_t>(version);
  VESK_TRY(j.relative_path, platform::json::get_string(o, "relative_path"));
  VESK_TRY(j.object_format, platform::json::get_string(o, "object_format"));
  VESK_TRY(j.identifier, platform::json::get_string(o, "identifier"));
  VESK_TRY(auto refs, platform::json::member(o, "refs"));
  if (!refs->is_object()) return platform::fail("journal refs is not an object", platform::ErrorKind::InvalidInput);
  for (const auto& kv : refs->as_object()) {
    if (!kv.value().is_object())
      return platform::fail("journal ref snapshot is not an object", platform::ErrorKind::InvalidInput);
    const auto& r = kv.value().as_object();
    RefSnapshot snap;
    VESK_TRY(snap.oid, platform::json::get_string(r, "oid"));
    VESK_TRY(auto target, platform::json::member(r, "symbolic_target"));
    if (target->is_string())
      snap.symbolic_target = std::string(target->as_string());
    else if (!target->is_null())
      return platform::fail("journal symbolic_target is neither text nor null", platform::ErrorKind::InvalidInput);
    j.refs.emplace(std::string(kv.key()), std::move(snap));
  }
  VESK_TRY(auto head, platform::json::member(o, "head"));
  if (!head->is_array()) return platform::fail("journal head is not an array", platform::ErrorKind::InvalidInput);
  for (const auto& b : head->as_array()) {
    auto v = platform::json::as_u64(b);
    if (!v || *v > 255) return platform::fail("journal head holds a value that is not a byte", platform::ErrorKind::InvalidInput);
    j.head.push_back(static_cast<char>(static_cast<unsigned char>(*v)));
  }
  VESK_TRY(auto state, platform::json::get_string(o, "state"));
  auto parsed = parse_journal_state(state);
  if (!parsed) return platform::fail("unknown journal state " + state, platform::ErrorKind::InvalidInput);
  j.state = *parsed;
  VESK_TRY(j.shallow, platform::json::get_bool(o, "shallow"));
  return j;
}

Result<void> write_journal(const fs::path& path, const ViewJournal& journal) {
  return platform::ctx(write_atomic(path, serialize_journal(journal)), "write migration journal " + path.string());
}

Result<void> remove_journal(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return platform::fail(Error(ec.message(), platform::ErrorKind::Io).context("remove migration journal " + path.string()));
  return platform::ctx(fsync_directory(path.parent_path()), "remove migration journal " + path.string());
}

Result<std::string> read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::fail(Error(std::strerror(errno), platform::ErrorKind::Io).context("read " + path.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return platform::fail(Error("read failed", platform::ErrorKind::Io).context("read " + path.string()));
  return ss.str();
}

Result<std::vector<LoadedJournal>> load_journals(const fs::path& root) {
  std::vector<LoadedJournal> out;
  std::error_code ec;
  fs::directory_iterator it(journal_dir(root), ec);
  if (ec) return out;  // no journal directory: no journals
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code tec;
    if (!entry.is_regular_file(tec) || entry.path().extension() != ".json") continue;
    VESK_TRY(auto text, read_file_bytes(entry.path()));
    auto journal = parse_journal(text);
    if (!journal) return platform::fail(std::move(journal).error().context("parse migration journal " + entry.path().string()));
    out.emplace_back(entry.path(), std::move(*journal));
  }
  if (ec) return platform::fail(Error(ec.message(), platform::ErrorKind::Io).context("list migration journals"));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace vesk::git::migration
