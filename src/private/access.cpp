#include "src/private/access.hpp"

#include <cstring>
#include <mutex>

namespace vesk::private_ {

std::size_t PublicKeyHash::operator()(const platform::nostr::PublicKey& k) const noexcept {
  // Keys are hashes of secrets already: their leading bytes are uniform.
  std::size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

PrivateAccess PrivateAccess::create(std::vector<platform::nostr::PublicKey> members) {
  auto s = std::make_shared<detail::AccessState>();
  s->members = MemberSet(members.begin(), members.end());
  return PrivateAccess(std::move(s));
}

bool PrivateAccess::replace(const std::vector<platform::nostr::PublicKey>& members) {
  return replace(MemberSet(members.begin(), members.end()));
}

bool PrivateAccess::replace(MemberSet members) {
  MemberSet old;
  {
    std::unique_lock lk(s_->mu);
    bool same = s_->members.size() == members.size();
    if (same) {
      for (const auto& k : s_->members) {
        if (!members.contains(k)) {
          same = false;
          break;
        }
      }
    }
    if (same) return false;
    old.swap(s_->members);
    s_->members.swap(members);
  }
  // After the lock is released, so that a woken receiver sees the new set.
  s_->changes.fetch_add(1);
  s_->notify.notify_all();
  return true;
}

std::size_t PrivateAccess::len() const {
  std::shared_lock lk(s_->mu);
  return s_->members.size();
}

bool PrivateAccess::contains(const platform::nostr::PublicKey& key) const {
  std::shared_lock lk(s_->mu);
  return s_->members.contains(key);
}

AccessChanges PrivateAccess::subscribe() const { return AccessChanges(s_, s_->changes.load()); }

std::uint64_t PrivateAccess::change_count() const { return s_->changes.load(); }

std::uint64_t AccessChanges::borrow_and_update() {
  seen_ = s_->changes.load();
  return seen_;
}

bool AccessChanges::has_changed() const { return s_->changes.load() != seen_; }

boost::asio::awaitable<void> AccessChanges::changed() {
  for (;;) {
    auto ticket = s_->notify.subscribe();
    if (has_changed()) {
      borrow_and_update();
      co_return;
    }
    co_await ticket.wait();
  }
}

}  // namespace vesk::private_
