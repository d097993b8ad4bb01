#pragma once
// The EVENT messages of one session on their way through verification,
// admission and the store. The session keeps reading while its events are
// verified (in parallel, on the server's threads) and saved (the store's
// writer batches what every session has in flight), yet what the client
// sees is what handling the events one at a time gives:
//   - every event gets its OK, in the order the events came;
//   - an OK is sent only once its answer is final (a stored event is
//     committed);
//   - admission starts in order and waits for earlier events as the write
//     policy asks (a deletion request is stored before the event it deletes
//     is judged); events the policy can judge ahead are judged side by side,
//     and so are those it can accept ahead (an acceptance that what comes
//     before cannot undo, told what the earlier events not stored yet could
//     take out): when it cannot, they are judged in order;
//   - the store receives the saves in the order they were sent.
// The session drains the pipeline before it handles any other message, so a
// REQ or COUNT sent after an EVENT sees the event.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/relay/pending_saves.hpp"
#include "platform/relay/wait_list.hpp"
#include "platform/relay/write_policy.hpp"

namespace platform::relay {

class Relay;
class SessionSink;

// What one session may have in flight before it stops reading.
inline constexpr std::size_t kMaxEventsInFlight = 256;
inline constexpr std::size_t kMaxBytesInFlight = 4 * 1024 * 1024;

class EventPipeline : public std::enable_shared_from_this<EventPipeline> {
 public:
  // `session_ex` is the session's strand: admission, saves and answers run
  // there; verification runs on the executor beneath it.
  // `has_subscriptions` (called on the strand) tells whether the session has
  // live subscriptions, which a broadcast may feed ahead of queued OKs.
  EventPipeline(std::shared_ptr<Relay> relay, std::shared_ptr<SessionSink> sink, asio::ip::tcp::endpoint client,
                asio::any_io_executor session_ex, std::function<bool()> has_subscriptions);

  // Starts the admitting and answering tasks.
  void start();

  // Queues an event that passed the checks made while reading (shape, size,
  // rate); `bytes` is the size of its message. Waits while the session is
  // at its in-flight bound.
  asio::awaitable<void> submit(nostr::Event event, std::size_t bytes);
  // Queues an answer known at once (a refusal made while reading), so that
  // it is sent after the answers of earlier events.
  asio::awaitable<void> answer(std::string text);

  // Waits until every queued event is answered.
  asio::awaitable<void> drain();
  // Answers what is queued, then ends both tasks and waits for them.
  asio::awaitable<void> finish();

 private:
  struct Item;

  asio::awaitable<void> admit_all();
  asio::awaitable<void> admit(std::shared_ptr<Item> item);
  // `tentative`: the event may be accepted ahead of earlier saves, and is
  // judged in order when it is not; `earlier` tells what those saves could
  // take out of the store.
  asio::awaitable<void> decide(std::shared_ptr<Item> item, bool tentative, PendingSaves earlier);
  // Records the policy's answer; the caller then calls submit_decided.
  void decided(Item& item, PolicyResult decision);
  void submit_decided();
  // A run of accepted events, in order, in one hand-over to the store.
  asio::awaitable<void> save(std::vector<std::shared_ptr<Item>> items);
  asio::awaitable<void> answer_all();
  asio::awaitable<void> enqueue(std::shared_ptr<Item> item);
  void settle(Item& item, std::string text, bool broadcast);
  // The item will not be saved, or its save is answered (mu_ held).
  void no_longer_unsaved(const Item& item);

  std::shared_ptr<Relay> relay_;
  std::shared_ptr<SessionSink> sink_;
  asio::ip::tcp::endpoint client_;
  asio::any_io_executor session_ex_;
  asio::any_io_executor verify_ex_;
  std::function<bool()> has_subscriptions_;

  std::mutex mu_;
  std::deque<std::shared_ptr<Item>> unanswered_;  // guarded by mu_; every item until its OK is queued
  std::deque<std::shared_ptr<Item>> unadmitted_;  // guarded by mu_; events waiting for admission
  std::size_t bytes_ = 0;                         // guarded by mu_; of the unanswered items
  std::deque<std::shared_ptr<Item>> unsubmitted_;  // guarded by mu_; admitted, in order, save not yet started
  std::size_t unsubmitted_ordered_ = 0;            // guarded by mu_; those of them that order later admissions
  std::size_t saving_ = 0;                        // guarded by mu_; saves not yet answered by the store
  std::size_t saving_ordered_ = 0;                // guarded by mu_; those of them that order later admissions
  // Guarded by mu_; the admitted events not stored yet whose saves can take
  // out a stored event (PendingSaves::takes_out), in order.
  std::vector<std::shared_ptr<Item>> unsaved_takers_;
  bool finishing_ = false;                        // guarded by mu_
  bool admitter_done_ = false;                    // guarded by mu_
  bool answerer_done_ = false;                    // guarded by mu_
  WaitList admit_wait_;   // the admitter: the next event verified, or finishing
  WaitList saved_wait_;   // the admitter: earlier admissions over and saves answered
  WaitList answer_wait_;  // the answerer: the oldest item settled, or done
  WaitList space_wait_;   // the reader: room under the bound, or drained
  WaitList done_wait_;    // finish(): both tasks ended
};

}  // namespace platform::relay
