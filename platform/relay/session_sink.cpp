#include "platform/relay/session_sink.hpp"

namespace platform::relay {

bool SessionSink::push(std::string text) {
  std::unique_lock lock(mu_);
  if (closing_ || cut_) return false;
  if (bytes_ + text.size() > max_bytes_ && !queue_.empty()) {
    cut_ = true;
    writer_wait_.notify_all(lock);
    lock.lock();
    space_wait_.notify_all(lock);
    return false;
  }
  bytes_ += text.size();
  queue_.push_back(std::move(text));
  writer_wait_.notify_all(lock);
  return true;
}

asio::awaitable<void> SessionSink::wait_below(std::size_t bytes) {
  co_await space_wait_.wait(mu_, [&] { return bytes_ <= bytes || cut_ || writer_done_; });
}

asio::awaitable<void> SessionSink::run_writer(MessageTransport& transport) {
  for (;;) {
    co_await writer_wait_.wait(mu_, [&] { return !queue_.empty() || closing_ || cut_; });
    std::unique_lock lock(mu_);
    if (cut_) break;
    if (queue_.empty()) break;  // closing and drained
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= text.size();
    space_wait_.notify_all(lock);
    // A named message: g++ 12 destroys a braced temporary in a co_await
    // operand twice.
    Message message{std::move(text), false, false};
    auto r = co_await transport.write(std::move(message));
    if (!r) {
      lock.lock();
      cut_ = true;
      break;
    }
  }
  std::unique_lock lock(mu_);
  const bool abort = cut_;
  writer_done_ = true;
  queue_.clear();
  bytes_ = 0;
  space_wait_.notify_all(lock);
  lock.lock();
  done_wait_.notify_all(lock);
  if (abort) transport.abort();
}

void SessionSink::close() {
  std::unique_lock lock(mu_);
  closing_ = true;
  writer_wait_.notify_all(lock);
}

void SessionSink::cut_off() {
  std::unique_lock lock(mu_);
  cut_ = true;
  writer_wait_.notify_all(lock);
  lock.lock();
  space_wait_.notify_all(lock);
}

bool SessionSink::is_cut_off() const {
  std::lock_guard lock(mu_);
  return cut_;
}

asio::awaitable<void> SessionSink::wait_writer_done() {
  co_await done_wait_.wait(mu_, [&] { return writer_done_; });
}

}  // namespace platform::relay
