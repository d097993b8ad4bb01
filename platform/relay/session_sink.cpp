#include "platform/relay/session_sink.hpp"

namespace platform::relay {

namespace {
constexpr std::size_t kBatchBytes = 256 * 1024;
}  // namespace

bool SessionSink::push(std::string text) {
  std::vector<std::string> one;
  one.push_back(std::move(text));
  return push_all(one);
}

bool SessionSink::push_all(std::vector<std::string>& texts) {
  std::unique_lock lock(mu_);
  if (closing_ || cut_) return false;
  for (auto& text : texts) {
    if (bytes_ + text.size() > max_bytes_ && !queue_.empty()) {
      cut_ = true;
      writer_wait_.notify_all(lock);
      lock.lock();
      space_wait_.notify_all(lock);
      return false;
    }
    bytes_ += text.size();
    queue_.push_back(std::move(text));
  }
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
    // Everything queued goes out in one run of writes, up to a bound so
    // that the queue's byte limit still means something.
    std::vector<std::string> batch;
    std::size_t taken = 0;
    while (!queue_.empty() && (batch.empty() || taken + queue_.front().size() <= kBatchBytes)) {
      taken += queue_.front().size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    bytes_ -= taken;
    space_wait_.notify_all(lock);
    auto r = co_await transport.write_texts(std::move(batch));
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
