#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"

namespace vesk::nostr::lifecycle {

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

struct ReadHeld final : LifecycleReadGuard::Held {
  explicit ReadHeld(platform::async::AsyncRwLock::ReadGuard g) : guard(std::move(g)) {}
  platform::async::AsyncRwLock::ReadGuard guard;
};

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

LifecycleWriteGuard& LifecycleWriteGuard::operator=(LifecycleWriteGuard&& o) noexcept {
  if (this != &o) {
    release();
    permit_ = std::move(o.permit_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void LifecycleWriteGuard::release() {
  permit_.unlock();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));  // closing releases the file lock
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

std::shared_ptr<platform::async::AsyncRwLock> RepositoryLifecycleLocks::lock_for(const RepositoryScope& scope) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[Key{scope.owner_hex, scope.identifier}];
  if (!slot) slot = std::make_shared<platform::async::AsyncRwLock>();
  return slot;
}

asio::awaitable<LifecycleReadGuard> RepositoryLifecycleLocks::read_repository(RepositoryScope scope) {
  auto rw = lock_for(scope);
  auto guard = co_await rw->read();
  co_return LifecycleReadGuard(std::make_unique<ReadHeld>(std::move(guard)));
}

asio::awaitable<int> RepositoryLifecycleLocks::lock_file(const RepositoryScope& scope) {
  if (!lock_dir_) co_return -1;
  const std::filesystem::path dir = *lock_dir_;
  const std::filesystem::path path = dir / lock_file_name(scope);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    VESK_LOG_WARN(kTarget, "Failed to create lifecycle lock directory", field("path", dir.string()),
                  field("error", ec.message()));
    co_return -1;
  }
  for (;;) {
    auto attempt = [path]() -> std::pair<Attempt, std::string> {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return {Attempt{-2, false}, std::strerror(errno)};
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {Attempt{fd, false}, {}};
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return {Attempt{-1, true}, {}};
      return {Attempt{-3, false}, std::strerror(err)};
    };
    auto [result, error] = co_await platform::async::run_blocking(std::move(attempt));
    if (result.fd >= 0) co_return result.fd;
    if (result.would_block) {
      asio::steady_timer timer(co_await asio::this_coro::executor, kRetry);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    const char* message = result.fd == -2 ? "Failed to open lifecycle lock file; continuing with in-process lock only"
                                          : "Failed to lock lifecycle lock file; continuing with in-process lock only";
    VESK_LOG_WARN(kTarget, message, field("owner", scope.owner_hex), field("identifier", scope.identifier),
                  field("path", path.string()), field("error", error));
    co_return -1;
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
    auto rw = lock_for(scope);
    auto permit = co_await rw->write();
    const int fd = co_await lock_file(scope);
    guards.emplace_back(std::move(permit), fd);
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
