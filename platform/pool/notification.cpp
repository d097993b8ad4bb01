#include "platform/pool/notification.hpp"

#include "platform/base/log.hpp"
#include "platform/base/log_targets.hpp"

namespace platform::pool {

asio::awaitable<Result<std::optional<Notification>>> NotificationStream::next_until(
    detail::Clock::time_point deadline) {
  bool timed_out = false;
  auto n = co_await q_->pop_until(deadline, timed_out);
  if (timed_out) co_return fail("timed out waiting for a relay notification", ErrorKind::Timeout);
  co_return n;
}

NotificationHub::~NotificationHub() { close_all(); }

NotificationStream NotificationHub::subscribe() { return subscribe(limits_); }

NotificationStream NotificationHub::subscribe(detail::QueueLimits limits) {
  auto q = std::make_shared<NotificationStream::Queue>(ex_, limits);
  std::lock_guard lk(mu_);
  if (closed_) {
    q->close();
  } else {
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    streams_.push_back(q);
  }
  return NotificationStream(std::move(q));
}

void NotificationHub::publish(const Notification& n) {
  std::vector<std::shared_ptr<NotificationStream::Queue>> live;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    live.reserve(streams_.size());
    for (auto& w : streams_)
      if (auto q = w.lock()) live.push_back(std::move(q));
  }
  const std::size_t weight = notification_weight(n);
  for (auto& q : live) {
    if (q->push(n, weight) == NotificationStream::Queue::Push::Overflowed) {
      VESK_LOG_WARN(platform::log::kRelayPoolRelayTarget,
                    "Notification stream fell too far behind and was ended",
                    platform::log::field("relay", n.relay_url));
    }
  }
}

void NotificationHub::close_all() {
  std::vector<std::weak_ptr<NotificationStream::Queue>> streams;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    streams.swap(streams_);
  }
  for (auto& w : streams)
    if (auto q = w.lock()) q->close();
}

std::size_t notification_weight(const Notification& n) {
  std::size_t w = 64 + n.relay_url.size();
  if (const auto* e = std::get_if<Notification::Event>(&n.value)) {
    w += e->subscription_id.size() + (e->event ? e->event->json_size() : 0);
  } else if (const auto* m = std::get_if<Notification::Message>(&n.value)) {
    std::visit([&w](const auto& r) {
      using R = std::decay_t<decltype(r)>;
      if constexpr (requires { r.message; }) w += r.message.size();
      if constexpr (requires { r.subscription_id; }) w += r.subscription_id.size();
      if constexpr (std::is_same_v<R, RelayAuth>) w += r.challenge.size();
    }, m->message);
  }
  return w;
}

}  // namespace platform::pool
