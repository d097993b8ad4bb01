#include "src/git/storage/push_quarantine.hpp"

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/base/log.hpp"

namespace vesk::git::storage {

namespace fs = std::filesystem;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

struct Writers {
  unsigned active = 0;
  // Raised by each push that starts writing into the directory.
  std::uint64_t epoch = 0;
};

// The receive-packs writing into each object directory, by its canonical
// path. An entry goes once its last writer has ended. Never destroyed: a
// push may still end while the process exits.
struct WriterTable {
  std::mutex mu;
  std::map<std::string, Writers, std::less<>> entries;  // guarded by mu
};

WriterTable& table() {
  static auto* t = new WriterTable;
  return *t;
}

bool is_real_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return fs::is_directory(entry.symlink_status(ec)) && !ec;
}

std::uintmax_t bytes_below(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    const auto size = it->file_size(sec);
    if (!sec) total += size;
  }
  return total;
}

std::string writer_key(const fs::path& objects) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(objects, ec);
  return (ec ? objects.lexically_normal() : canonical).string();
}

}  // namespace

std::vector<fs::path> incoming_quarantines(const fs::path& objects) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(kIncomingQuarantinePrefix) && is_real_directory(*it))
      out.push_back(it->path());
  return out;
}

void remove_quarantine(const fs::path& dir, RemovedQuarantines& removed) {
  const auto bytes = bytes_below(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    VESK_LOG_WARN(kTarget, "Failed to remove a push quarantine", field("path", dir.string()),
                  field("error", ec.message()));
    return;
  }
  ++removed.count;
  removed.bytes += bytes;
}

PushQuarantine::PushQuarantine(fs::path objects, std::string key, std::uint64_t epoch)
    : objects_(std::move(objects)), key_(std::move(key)), epoch_(epoch) {}

PushQuarantine::PushQuarantine(PushQuarantine&& other) noexcept
    : objects_(std::move(other.objects_)),
      key_(std::exchange(other.key_, {})),
      epoch_(other.epoch_),
      before_(std::move(other.before_)) {}

PushQuarantine PushQuarantine::begin(fs::path objects) {
  std::string key = writer_key(objects);
  std::uint64_t epoch = 0;
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    auto& w = t.entries[key];
    ++w.active;
    epoch = ++w.epoch;
  }
  PushQuarantine out(std::move(objects), std::move(key), epoch);
  // Listed after counting in: a quarantine that another push makes from
  // here on shows as that push having started since.
  for (const auto& dir : incoming_quarantines(out.objects_)) out.before_.insert(dir.filename().string());
  return out;
}

PushQuarantine::~PushQuarantine() {
  if (key_.empty()) return;
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(key_);
  if (it != t.entries.end() && --it->second.active == 0) t.entries.erase(it);
}

bool PushQuarantine::alone() const {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(key_);
  return it != t.entries.end() && it->second.active == 1 && it->second.epoch == epoch_;
}

RemovedQuarantines PushQuarantine::remove_left_behind() {
  RemovedQuarantines removed;
  if (key_.empty() || !alone()) return removed;
  auto now = incoming_quarantines(objects_);
  // Asked again after the listing: a push that started in between may have
  // a quarantine in it. One that starts later makes its own after it.
  if (!alone()) return removed;
  for (const auto& dir : now)
    if (!before_.contains(dir.filename().string())) remove_quarantine(dir, removed);
  return removed;
}

}  // namespace vesk::git::storage
