#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/notify.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/metrics/lifecycle.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::nostr::lifecycle {

namespace detail {

using Key = std::pair<std::string, std::string>;

// Orders keys by owner, then identifier, and finds one without a copy.
struct KeyLess {
  using is_transparent = void;
  using View = std::pair<std::string_view, std::string_view>;
  static View view(const Key& k) { return {k.first, k.second}; }
  static View view(const View& v) { return v; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};

struct LockEntry {
  platform::async::AsyncRwLock lock;
  std::size_t shares = 0;    // guarded by the table's mu
  const Key* key = nullptr;  // the table's own copy
};

using Entries = std::map<Key, LockEntry, KeyLess>;

// Entries that left the table, kept for the next ones: every git request
// makes one and drops it, and this spares it the allocations. Their locks
// are free: an entry leaves only without holders or waiters.
constexpr std::size_t kSpareEntries = 64;

// One identifier's order: its promotions under way and the deletion
// requests in line for it.
struct IdentifierOrder {
  std::size_t promotions = 0;
  std::size_t requests = 0;
};

struct LockTable {
  mutable std::mutex mu;
  Entries entries;                        // guarded by mu; an entry is there while it has shares
  std::vector<Entries::node_type> spare;  // guarded by mu; at most kSpareEntries
  // By identifier, there while either count is above zero. Guarded by mu.
  std::map<std::string, IdentifierOrder, std::less<>> order;
  // Requests in line, of every identifier: changed under mu, read without
  // it for the answer "none", which spares a push or an event the lock.
  std::atomic<std::size_t> in_line{0};
  // Notified whenever an identifier's last promotion mark goes, and
  // whenever a request leaves the line.
  platform::async::Notify changed;
};

}  // namespace detail

namespace asio = boost::asio;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::nostr::lifecycle::repository_locks";
constexpr std::chrono::milliseconds kRetry{25};

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The outcome of one attempt on the lock file.
struct Attempt {
  int fd = -1;
  bool would_block = false;
};

// Attempts that find the file gone under their lock before they wait again.
constexpr int kReopens = 16;

// One promotion of `identifier`, counted in the table's order by whoever
// made it, until it goes.
struct PromotionHeld final : LifecycleReadGuard::Held {
  PromotionHeld(std::shared_ptr<detail::LockTable> t, std::string id) : table(std::move(t)), identifier(std::move(id)) {}
  ~PromotionHeld() override {
    bool last = false;
    {
      std::lock_guard lock(table->mu);
      auto it = table->order.find(identifier);
      if (it != table->order.end() && it->second.promotions > 0) {
        last = --it->second.promotions == 0;
        if (last && it->second.requests == 0) table->order.erase(it);
      }
    }
    if (last) table->changed.notify_all();
  }
  std::shared_ptr<detail::LockTable> table;
  std::string identifier;
};

// A mark made without a wait: by a push, under its read lock.
std::unique_ptr<LifecycleReadGuard::Held> counted_mark(const std::shared_ptr<detail::LockTable>& table,
                                                       std::string identifier) {
  {
    std::lock_guard lock(table->mu);
    ++table->order[identifier].promotions;
  }
  return std::make_unique<PromotionHeld>(table, std::move(identifier));
}

struct ReadHeld final : LifecycleReadGuard::Held {
  ReadHeld(LockShare s, platform::async::AsyncRwLock::ReadGuard g) : share(std::move(s)), guard(std::move(g)) {}
  std::unique_ptr<Held> mark_promotion() const override { return counted_mark(share.table(), share.identifier()); }
  LockShare share;  // leaves the table after the permit is released
  platform::async::AsyncRwLock::ReadGuard guard;
};

// Whether `path` still names the file open at `fd`: a writer removes its
// file before it lets go of it, so a lock taken on a file that was opened
// just before that locks a file no one else opens.
enum class Named { Yes, No, Unknown };
Named names_open_file(int fd, const std::filesystem::path& path) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0) return Named::Unknown;
  if (::stat(path.c_str(), &named) != 0) return errno == ENOENT ? Named::No : Named::Unknown;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? Named::Yes : Named::No;
}

// "<16 lowercase hex digits>.lock", the only names the lock directory holds.
bool is_lock_file_name(std::string_view name) {
  if (name.size() != 21 || !name.ends_with(".lock")) return false;
  return std::all_of(name.begin(), name.begin() + 16,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
    v3 ^= m;
    for (int r = 0; r < c; ++r) round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (int b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
  v3 ^= last;
  for (int r = 0; r < c; ++r) round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

LockShare& LockShare::operator=(LockShare&& o) noexcept {
  if (this != &o) {
    release();
    table_ = std::move(o.table_);
    entry_ = std::exchange(o.entry_, nullptr);
  }
  return *this;
}

platform::async::AsyncRwLock& LockShare::lock() const { return entry_->lock; }

const std::string& LockShare::identifier() const { return entry_->key->second; }

void LockShare::release() {
  if (!entry_) return;
  {
    std::lock_guard lock(table_->mu);
    if (--entry_->shares == 0) {
      auto node = table_->entries.extract(table_->entries.find(*entry_->key));
      if (table_->spare.size() < detail::kSpareEntries) table_->spare.push_back(std::move(node));
      metrics::record_repository_lock_entries(-1);
    }
  }
  entry_ = nullptr;
  table_.reset();
}

LifecycleWriteGuard& LifecycleWriteGuard::operator=(LifecycleWriteGuard&& o) noexcept {
  if (this != &o) {
    release();
    share_ = std::move(o.share_);
    permit_ = std::move(o.permit_);
    fd_ = std::exchange(o.fd_, -1);
    file_ = std::move(o.file_);
  }
  return *this;
}

void LifecycleWriteGuard::release() {
  permit_.unlock();
  if (fd_ >= 0) {
    // Removed while still locked: see the header.
    (void)::unlink(file_.c_str());
    ::close(std::exchange(fd_, -1));  // closing releases the file lock
  }
  share_.release();
}

RepositoryLifecycleLocks::RepositoryLifecycleLocks(std::optional<std::filesystem::path> lock_dir)
    : lock_dir_(std::move(lock_dir)), table_(std::make_shared<detail::LockTable>()) {
  metrics::record_repository_lock_entries(0);
}

std::shared_ptr<RepositoryLifecycleLocks> RepositoryLifecycleLocks::for_git_data_path(
    const std::filesystem::path& git_data_path) {
  return std::make_shared<RepositoryLifecycleLocks>(git_data_path / ".lifecycle-locks");
}

std::shared_ptr<RepositoryLifecycleLocks> RepositoryLifecycleLocks::in_memory() {
  return std::make_shared<RepositoryLifecycleLocks>(std::nullopt);
}

std::string RepositoryLifecycleLocks::lock_file_name(const RepositoryScope& scope) {
  std::string data = scope.owner_hex;
  data += '\xff';
  data += scope.identifier;
  data += '\xff';
  return fmt::format("{:016x}.lock", siphash(1, 3, 0, 0, data));
}

LockShare RepositoryLifecycleLocks::lock_for(const RepositoryScope& scope) {
  std::lock_guard lock(table_->mu);
  auto& entries = table_->entries;
  auto it = entries.find(detail::KeyLess::View{scope.owner_hex, scope.identifier});
  if (it == entries.end()) {
    if (auto& spare = table_->spare; !spare.empty()) {
      auto node = std::move(spare.back());
      spare.pop_back();
      node.key().first.assign(scope.owner_hex);
      node.key().second.assign(scope.identifier);
      it = entries.insert(std::move(node)).position;
    } else {
      it = entries.try_emplace(detail::Key{scope.owner_hex, scope.identifier}).first;
    }
    it->second.key = &it->first;
    metrics::record_repository_lock_entries(1);
  }
  ++it->second.shares;
  return LockShare(table_, &it->second);
}

bool RepositoryLifecycleLocks::in_use(const RepositoryScope& scope) const {
  std::lock_guard lock(table_->mu);
  return table_->entries.contains(detail::KeyLess::View{scope.owner_hex, scope.identifier});
}

PromotionMark RepositoryLifecycleLocks::mark_promotion(std::string identifier) {
  return PromotionMark(counted_mark(table_, std::move(identifier)));
}

asio::awaitable<PromotionMark> RepositoryLifecycleLocks::begin_promotion(std::string identifier,
                                                                        PromotionStart start) {
  // Counted under the table's lock unless a request in line holds it back.
  auto begun = [&] {
    std::lock_guard lock(table_->mu);
    auto it = table_->order.find(identifier);
    const bool waits = it != table_->order.end() && it->second.requests > 0 &&
                       !(start == PromotionStart::BesidePromotions && it->second.promotions > 0);
    if (!waits) ++table_->order[identifier].promotions;
    return !waits;
  };
  bool logged = false;
  for (;;) {
    if (begun()) break;
    // Registered before the look again, so that a request leaving in
    // between wakes it.
    auto ticket = table_->changed.subscribe();
    if (begun()) break;
    if (!std::exchange(logged, true))
      VESK_LOG_INFO(kTarget, "Promotion waits for a deletion request of its repository", field("identifier", identifier));
    co_await ticket.wait();
  }
  co_return PromotionMark(std::make_unique<PromotionHeld>(table_, std::move(identifier)));
}

RepositoryLifecycleLocks::RequestInLine& RepositoryLifecycleLocks::RequestInLine::operator=(
    RequestInLine&& o) noexcept {
  if (this != &o) {
    leave();
    table_ = std::move(o.table_);
    identifiers_ = std::move(o.identifiers_);
  }
  return *this;
}

void RepositoryLifecycleLocks::RequestInLine::leave() {
  if (!table_) return;
  {
    std::lock_guard lock(table_->mu);
    for (const auto& identifier : identifiers_) {
      auto it = table_->order.find(identifier);
      if (it == table_->order.end() || it->second.requests == 0) continue;
      if (--it->second.requests == 0 && it->second.promotions == 0) table_->order.erase(it);
    }
    table_->in_line.fetch_sub(1, std::memory_order_relaxed);
  }
  table_->changed.notify_all();
  table_.reset();
}

RepositoryLifecycleLocks::RequestInLine RepositoryLifecycleLocks::line_up(std::set<std::string> identifiers) {
  if (identifiers.empty()) return RequestInLine();
  {
    std::lock_guard lock(table_->mu);
    for (const auto& identifier : identifiers) ++table_->order[identifier].requests;
    table_->in_line.fetch_add(1, std::memory_order_relaxed);
  }
  return RequestInLine(table_, std::move(identifiers));
}

bool RepositoryLifecycleLocks::request_in_line(std::string_view identifier) const {
  if (table_->in_line.load(std::memory_order_relaxed) == 0) return false;
  if (identifier.empty()) return true;
  std::lock_guard lock(table_->mu);
  auto it = table_->order.find(identifier);
  return it != table_->order.end() && it->second.requests > 0;
}

asio::awaitable<void> RepositoryLifecycleLocks::requests_in_line_ended(std::string identifier) {
  // Most pushes find no request in line: one read of a counter.
  if (!request_in_line(identifier)) co_return;
  bool logged = false;
  for (;;) {
    auto ticket = table_->changed.subscribe();
    if (!request_in_line(identifier)) co_return;
    if (!std::exchange(logged, true))
      VESK_LOG_INFO(kTarget, "Push waits for a deletion request of its repository", field("identifier", identifier));
    co_await ticket.wait();
  }
}

bool RepositoryLifecycleLocks::promotion_under_way(const std::set<std::string>& identifiers) const {
  std::lock_guard lock(table_->mu);
  return std::any_of(identifiers.begin(), identifiers.end(), [&](const std::string& id) {
    auto it = table_->order.find(id);
    return it != table_->order.end() && it->second.promotions > 0;
  });
}

asio::awaitable<void> RepositoryLifecycleLocks::promotions_ended(std::set<std::string> identifiers) const {
  for (;;) {
    // Registered before the look, so that a mark ending in between wakes it.
    auto ticket = table_->changed.subscribe();
    if (!promotion_under_way(identifiers)) co_return;
    co_await ticket.wait();
  }
}

std::size_t RepositoryLifecycleLocks::size() const {
  std::lock_guard lock(table_->mu);
  return table_->entries.size();
}

asio::awaitable<LifecycleReadGuard> RepositoryLifecycleLocks::read_repository(RepositoryScope scope) {
  auto share = lock_for(scope);
  auto guard = co_await share.lock().read();
  co_return LifecycleReadGuard(std::make_unique<ReadHeld>(std::move(share), std::move(guard)));
}

std::size_t RepositoryLifecycleLocks::remove_unused_lock_files() const {
  if (!lock_dir_) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(*lock_dir_, ec);
  std::size_t removed = 0;
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    if (!is_lock_file_name(path.filename().string())) continue;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A file someone holds stays; so does one that is not the name's any more.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        names_open_file(fd, path) == Named::Yes && ::unlink(path.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  if (removed > 0)
    VESK_LOG_INFO(kTarget, "Removed unused lifecycle lock files", field("path", lock_dir_->string()),
                  field("count", removed));
  return removed;
}

asio::awaitable<std::pair<int, std::filesystem::path>> RepositoryLifecycleLocks::lock_file(
    const RepositoryScope& scope) {
  if (!lock_dir_) co_return std::pair{-1, std::filesystem::path()};
  const std::filesystem::path dir = *lock_dir_;
  const std::filesystem::path path = dir / lock_file_name(scope);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    VESK_LOG_WARN(kTarget, "Failed to create lifecycle lock directory", field("path", dir.string()),
                  field("error", ec.message()));
    co_return std::pair{-1, std::filesystem::path()};
  }
  for (;;) {
    auto attempt = [path]() -> std::pair<Attempt, std::string> {
      for (int i = 0; i < kReopens; ++i) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return {Attempt{-2, false}, std::strerror(errno)};
        // Opened, not locked yet: where the tests remove the file under it.
        test_seams::pause_point("lifecycle_lock_file_opened");
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          const int err = errno;
          ::close(fd);
          if (err == EWOULDBLOCK) return {Attempt{-1, true}, {}};
          return {Attempt{-3, false}, std::strerror(err)};
        }
        const Named named = names_open_file(fd, path);
        if (named == Named::Yes) return {Attempt{fd, false}, {}};
        const int err = errno;
        ::close(fd);
        if (named == Named::Unknown) return {Attempt{-3, false}, std::strerror(err)};
        // Removed by the writer before us: its name leads elsewhere now.
      }
      return {Attempt{-1, true}, {}};
    };
    auto [result, error] = co_await platform::async::run_blocking(std::move(attempt));
    if (result.fd >= 0) co_return std::pair{result.fd, path};
    if (result.would_block) {
      asio::steady_timer timer(co_await asio::this_coro::executor, kRetry);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    const char* message = result.fd == -2 ? "Failed to open lifecycle lock file; continuing with in-process lock only"
                                          : "Failed to lock lifecycle lock file; continuing with in-process lock only";
    VESK_LOG_WARN(kTarget, message, field("owner", scope.owner_hex), field("identifier", scope.identifier),
                  field("path", path.string()), field("error", error));
    co_return std::pair{-1, std::filesystem::path()};
  }
}

asio::awaitable<std::vector<LifecycleWriteGuard>> RepositoryLifecycleLocks::write_repositories(
    std::vector<RepositoryScope> scopes) {
  auto key = [](const RepositoryScope& s) { return std::tie(s.owner_hex, s.identifier); };
  std::stable_sort(scopes.begin(), scopes.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  scopes.erase(std::unique(scopes.begin(), scopes.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
               scopes.end());
  std::vector<LifecycleWriteGuard> guards;
  for (const auto& scope : scopes) {
    auto share = lock_for(scope);
    auto permit = co_await share.lock().write();
    auto [fd, file] = co_await lock_file(scope);
    guards.emplace_back(std::move(share), std::move(permit), fd, std::move(file));
  }
  co_return guards;
}

asio::awaitable<LifecycleWriteGuard> RepositoryLifecycleLocks::write_repository(RepositoryScope scope) {
  std::vector<RepositoryScope> one;
  one.push_back(std::move(scope));
  auto guards = co_await write_repositories(std::move(one));
  LifecycleWriteGuard guard = std::move(guards.front());
  co_return guard;
}

asio::awaitable<std::shared_ptr<void>> RepositoryLifecycleLocks::lock_repository(std::string_view owner_npub,
                                                                                 std::string_view identifier) {
  RepositoryScope scope;
  auto key = platform::nostr::decode_npub(owner_npub);
  scope.owner_hex = key ? key->hex() : std::string(owner_npub);
  scope.identifier = std::string(identifier);
  auto guard = co_await write_repository(std::move(scope));
  auto held = std::make_shared<LifecycleWriteGuard>(std::move(guard));
  co_return std::shared_ptr<void>(held);
}

}  // namespace vesk::nostr::lifecycle
