#include "corvex/known_events.hpp"

#include "platform/nostr/kinds.hpp"
#include "platform/nostr/tags.hpp"

namespace corvex {

namespace pn = platform::nostr;
namespace asio = boost::asio;

KnownEvents::KnownEvents(SharedCorvex inner, std::size_t capacity)
    : inner_(std::move(inner)), per_shard_(std::max<std::size_t>(16, capacity / kShards)) {}

std::string KnownEvents::fmt() const { return "KnownEvents { " + inner_->fmt() + " }"; }

std::string KnownEvents::address_key(pn::Kind kind, const pn::PublicKey& author, std::string_view identifier) {
  std::string key;
  key.reserve(2 + 32 + identifier.size());
  key.push_back(static_cast<char>(kind >> 8));
  key.push_back(static_cast<char>(kind & 0xff));
  key.append(reinterpret_cast<const char*>(author.data()), 32);
  key.append(identifier);
  return key;
}

bool KnownEvents::holds_event(const pn::EventId& id) const {
  Shard& s = shard_of(id);
  std::lock_guard lock(s.mu);
  return s.ids.contains(id);
}

bool KnownEvents::holds_address(pn::Kind kind, const pn::PublicKey& author, std::string_view identifier) const {
  if (!pn::is_addressable(kind)) return false;
  const std::string key = address_key(kind, author, identifier);
  Shard& s = shard_of(key);
  std::lock_guard lock(s.mu);
  return s.addresses.contains(key);
}

void KnownEvents::found(const pn::Event& event, std::uint64_t seen) {
  // The check of the generation and the insertion happen under the shard's
  // lock, which forget_all() takes after moving the generation on: either
  // the insertion comes first and is cleared, or it sees the new generation.
  if (pn::is_regular(event.kind)) {
    Shard& s = shard_of(event.id);
    std::lock_guard lock(s.mu);
    if (generation() == seen) s.ids.insert(event.id, per_shard_);
    return;
  }
  if (!pn::is_addressable(event.kind)) return;
  auto identifier = pn::identifier(event);
  if (!identifier) return;
  std::string key = address_key(event.kind, event.pubkey, *identifier);
  Shard& s = shard_of(key);
  std::lock_guard lock(s.mu);
  if (generation() == seen) s.addresses.insert(std::move(key), per_shard_);
}

void KnownEvents::forget_all() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    s.ids.clear();
    s.addresses.clear();
  }
}

// The store behind may delete what a request names when it saves it.
bool KnownEvents::is_request(const pn::Event& event) {
  return event.kind == pn::kinds::kDeletion || event.kind == pn::kinds::kRequestToVanish;
}

void KnownEvents::saved(const pn::Event& event, const Result<SaveEventStatus>& status, std::uint64_t seen) {
  if (is_request(event)) forget_all();
  else if (status && (status->is_success() || status->rejected_reason() == RejectedReason::Duplicate))
    found(event, seen);
}

asio::awaitable<Result<SaveEventStatus>> KnownEvents::save_event(const pn::Event& event) {
  if (is_request(event)) forget_all();
  const auto seen = generation();
  auto status = co_await inner_->save_event(event);
  saved(event, status, seen);
  co_return status;
}

asio::awaitable<std::vector<Result<SaveEventStatus>>> KnownEvents::save_events(
    std::vector<std::shared_ptr<const pn::Event>> events) {
  for (const auto& e : events)
    if (is_request(*e)) {
      forget_all();
      break;
    }
  const auto seen = generation();
  auto shared = events;
  auto statuses = co_await inner_->save_events(std::move(events));
  for (std::size_t i = 0; i < shared.size() && i < statuses.size(); ++i) saved(*shared[i], statuses[i], seen);
  co_return statuses;
}

asio::awaitable<Result<DatabaseEventStatus>> KnownEvents::check_id(const pn::EventId& id) {
  auto r = co_await inner_->check_id(id);
  co_return r;
}

asio::awaitable<Result<std::optional<pn::Event>>> KnownEvents::event_by_id(const pn::EventId& id) {
  auto r = co_await inner_->event_by_id(id);
  co_return r;
}

asio::awaitable<Result<std::size_t>> KnownEvents::count(pn::Filter filter) {
  auto r = co_await inner_->count(std::move(filter));
  co_return r;
}

asio::awaitable<Result<Events>> KnownEvents::query(pn::Filter filter) {
  auto r = co_await inner_->query(std::move(filter));
  co_return r;
}

asio::awaitable<Result<void>> KnownEvents::query_encoded(pn::Filter filter, std::string prefix, EncodedEvents& out) {
  auto r = co_await inner_->query_encoded(std::move(filter), std::move(prefix), out);
  co_return r;
}

asio::awaitable<Result<std::vector<NegentropyItem>>> KnownEvents::negentropy_items(pn::Filter filter) {
  auto r = co_await inner_->negentropy_items(std::move(filter));
  co_return r;
}

asio::awaitable<Result<void>> KnownEvents::delete_events(pn::Filter filter) {
  // Before, so that no yes is given for what is going; after, so that a read
  // that overlapped the delete remembers nothing it found.
  forget_all();
  auto r = co_await inner_->delete_events(std::move(filter));
  forget_all();
  co_return r;
}

asio::awaitable<Result<void>> KnownEvents::wipe() {
  forget_all();
  auto r = co_await inner_->wipe();
  forget_all();
  co_return r;
}

}  // namespace corvex
