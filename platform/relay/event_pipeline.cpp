#include "platform/relay/event_pipeline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/async/unstranded.hpp"
#include "platform/base/log.hpp"
#include "platform/base/log_targets.hpp"
#include "platform/nostr/kinds.hpp"
#include "platform/relay/relay.hpp"
#include "platform/relay/relay_messages.hpp"
#include "platform/relay/session_sink.hpp"

namespace platform::relay {

namespace pn = platform::nostr;
using log::kRelayServerConnectionTarget;

struct EventPipeline::Item {
  pn::Event event;
  std::size_t bytes = 0;
  bool needs_admission = false;
  bool ordered = false;  // its save orders later admissions
  bool store = false;    // the policy accepted it for the store
  std::uint64_t epoch = 0;  // the policy's admission epoch before it was judged
  std::shared_ptr<AcceptHold> hold;  // the policy's, until the save and its recheck are over
  // Guarded by the pipeline's mu_.
  bool takes_out = false;              // in unsaved_takers_ until saved or not to be saved
  bool verified = false;
  bool decided = false;                // admission is over: store it, or answer text
  std::optional<std::string> invalid;  // why verification failed
  bool settled = false;                // text is the final answer
  bool broadcast = false;              // hand the event to live subscriptions before answering
  std::string text;
};

namespace {

// The OK answer for a store outcome of an event the policy accepted.
struct StoreAnswer {
  bool ok;
  std::string text;
  bool broadcast;
};

StoreAnswer answer_for(const corvex::SaveEventStatus& status) {
  if (status.is_success()) return {true, "", true};
  switch (*status.rejected_reason()) {
    case corvex::RejectedReason::Ephemeral: return {true, "", true};
    case corvex::RejectedReason::Duplicate: return {true, "duplicate: already have this event", false};
    case corvex::RejectedReason::Deleted: return {false, "blocked: this event was deleted", false};
    case corvex::RejectedReason::Expired: return {false, "invalid: event has expired", false};
    case corvex::RejectedReason::Replaced:
      return {false, "duplicate: a newer version of this event is already stored", false};
    case corvex::RejectedReason::InvalidDelete: return {false, "invalid: deletion request is not allowed", false};
    case corvex::RejectedReason::Vanished: return {false, "blocked: the author has requested to vanish", false};
    case corvex::RejectedReason::Other: break;
  }
  return {false, "error: the event could not be stored", false};
}

}  // namespace

EventPipeline::EventPipeline(std::shared_ptr<Relay> relay, std::shared_ptr<SessionSink> sink,
                             asio::ip::tcp::endpoint client, asio::any_io_executor session_ex,
                             std::function<bool()> has_subscriptions)
    : relay_(std::move(relay)),
      sink_(std::move(sink)),
      client_(client),
      session_ex_(std::move(session_ex)),
      verify_ex_(async::unstranded(session_ex_)),
      has_subscriptions_(std::move(has_subscriptions)) {}

void EventPipeline::start() {
  auto self = shared_from_this();
  auto admitter = [self]() -> asio::awaitable<void> { co_await self->admit_all(); };
  asio::co_spawn(session_ex_, std::move(admitter), asio::detached);
  auto answerer = [self]() -> asio::awaitable<void> { co_await self->answer_all(); };
  asio::co_spawn(session_ex_, std::move(answerer), asio::detached);
}

asio::awaitable<void> EventPipeline::submit(pn::Event event, std::size_t bytes) {
  auto item = std::make_shared<Item>();
  item->event = std::move(event);
  item->bytes = bytes;
  item->needs_admission = true;
  co_await enqueue(std::move(item));
}

asio::awaitable<void> EventPipeline::answer(std::string text) {
  auto item = std::make_shared<Item>();
  item->bytes = text.size();
  item->text = std::move(text);
  item->settled = true;
  co_await enqueue(std::move(item));
}

asio::awaitable<void> EventPipeline::enqueue(std::shared_ptr<Item> item) {
  // Only the reader adds items, so the room found here is still there below.
  co_await space_wait_.wait(mu_, [&] {
    return unanswered_.empty() ||
           (unanswered_.size() < kMaxEventsInFlight && bytes_ + item->bytes <= kMaxBytesInFlight);
  });
  std::unique_lock lock(mu_);
  unanswered_.push_back(item);
  bytes_ += item->bytes;
  if (!item->needs_admission) {
    if (unanswered_.front() == item) answer_wait_.notify_all(lock);
    co_return;
  }
  unadmitted_.push_back(item);
  lock.unlock();
  auto self = shared_from_this();
  auto verify = [self, item] {
    // Nobody touches the event until it is marked verified.
    auto v = item->event.verify();
    std::unique_lock lock(self->mu_);
    if (!v) item->invalid = "invalid: " + v.error().display();
    item->verified = true;
    if (self->unadmitted_.front() == item) self->admit_wait_.notify_all(lock);
  };
  asio::post(verify_ex_, std::move(verify));
}

asio::awaitable<void> EventPipeline::drain() {
  co_await space_wait_.wait(mu_, [&] { return unanswered_.empty(); });
}

asio::awaitable<void> EventPipeline::finish() {
  {
    std::unique_lock lock(mu_);
    finishing_ = true;
    admit_wait_.notify_all(lock);
  }
  co_await done_wait_.wait(mu_, [&] { return admitter_done_ && answerer_done_; });
}

asio::awaitable<void> EventPipeline::admit_all() {
  for (;;) {
    co_await admit_wait_.wait(mu_, [&] {
      return (!unadmitted_.empty() && unadmitted_.front()->verified) || (finishing_ && unadmitted_.empty());
    });
    std::shared_ptr<Item> item;
    {
      std::lock_guard lock(mu_);
      if (unadmitted_.empty()) break;
      item = unadmitted_.front();
      unadmitted_.pop_front();
    }
    co_await admit(std::move(item));
  }
  std::unique_lock lock(mu_);
  admitter_done_ = true;
  answer_wait_.notify_all(lock);
  lock.lock();
  done_wait_.notify_all(lock);
}

asio::awaitable<void> EventPipeline::admit(std::shared_ptr<Item> item) {
  const pn::Event& event = item->event;
  if (item->invalid) {
    item->text = messages::ok(event.id, false, *item->invalid);
    {
      std::lock_guard lock(mu_);
      item->decided = true;
      unsubmitted_.push_back(item);
    }
    submit_decided();
    co_return;
  }
  WritePolicy& policy = relay_->policy();
  const bool ahead = policy.admits_ahead_of_saves(event);
  const bool accepts_ahead = !ahead && policy.accepts_ahead_of_saves(event);
  item->ordered = policy.orders_later_admissions(event);
  // An event judged ahead (or accepted ahead) waits only for the events that
  // order later admissions; any other waits until everything before it is
  // stored.
  co_await saved_wait_.wait(mu_, [&] {
    return ahead || accepts_ahead ? unsubmitted_ordered_ == 0 && saving_ordered_ == 0
                                  : unsubmitted_.empty() && saving_ == 0;
  });
  bool tentative = false;
  PendingSaves earlier;
  {
    std::lock_guard lock(mu_);
    // With everything before it stored, admit_event's answer is final.
    tentative = accepts_ahead && !(unsubmitted_.empty() && saving_ == 0);
    // Taken before the policy reads the store: an earlier event missing
    // here was stored by then.
    if (tentative)
      for (const auto& taker : unsaved_takers_) earlier.add(taker->event);
    unsubmitted_.push_back(item);
    if (item->ordered) ++unsubmitted_ordered_;
    if (PendingSaves::takes_out(event)) {
      item->takes_out = true;
      unsaved_takers_.push_back(item);
    }
  }
  item->epoch = policy.admission_epoch();
  if (!ahead && !accepts_ahead) {
    co_await decide(std::move(item), false, {});
    co_return;
  }
  // Most are answered from what the policy holds, without a task of their own.
  if (auto answer = policy.admit_event_at_once(event, client_)) {
    decided(*item, std::move(*answer));
    submit_decided();
    co_return;
  }
  // Events judged ahead are judged side by side; their saves still start
  // in the order the events came (submit_decided).
  auto self = shared_from_this();
  auto deciding = [self, item, tentative, earlier = std::move(earlier)]() mutable -> asio::awaitable<void> {
    co_await self->decide(item, tentative, std::move(earlier));
  };
  asio::co_spawn(session_ex_, std::move(deciding), asio::detached);
}

asio::awaitable<void> EventPipeline::decide(std::shared_ptr<Item> item, bool tentative, PendingSaves earlier) {
  const pn::Event& event = item->event;
  std::optional<PolicyResult> early;
  if (tentative) early = co_await relay_->policy().admit_event_ahead(event, client_, earlier);
  if (tentative && !early) {
    // Not certain yet: judged as it would be one at a time, once every
    // earlier event of the session is saved. Those before it that are still
    // being judged keep it behind them in unsubmitted_.
    co_await saved_wait_.wait(mu_, [&] { return unsubmitted_.front() == item && saving_ == 0; });
  }
  PolicyResult decision;
  if (early) decision = std::move(*early);
  else decision = co_await relay_->policy().admit_event(event, client_);
  decided(*item, std::move(decision));
  submit_decided();
}

void EventPipeline::decided(Item& item, PolicyResult decision) {
  const pn::Event& event = item.event;
  if (auto* answer = std::get_if<PolicyAnswer>(&decision)) {
    item.text = messages::ok(event.id, answer->ok, messages::machine_readable(answer->prefix, answer->message));
  } else if (pn::is_ephemeral(event.kind)) {
    item.text = messages::ok(event.id, true, "");
    item.broadcast = true;
  } else {
    item.store = true;
    item.hold = std::move(std::get<PolicyAccept>(decision).hold);
  }
  std::lock_guard lock(mu_);
  item.decided = true;
}

void EventPipeline::submit_decided() {
  std::vector<std::shared_ptr<Item>> decided;
  {
    std::unique_lock lock(mu_);
    while (!unsubmitted_.empty() && unsubmitted_.front()->decided) {
      auto item = std::move(unsubmitted_.front());
      unsubmitted_.pop_front();
      if (item->ordered) --unsubmitted_ordered_;
      if (item->store) {
        ++saving_;
        if (item->ordered) ++saving_ordered_;
      } else if (item->takes_out) {
        no_longer_unsaved(*item);
      }
      decided.push_back(std::move(item));
    }
    if (decided.empty()) return;
    saved_wait_.notify_all(lock);
  }
  std::vector<std::shared_ptr<Item>> saves;
  for (auto& item : decided) {
    if (item->store) {
      saves.push_back(std::move(item));
      continue;
    }
    std::string text = std::move(item->text);
    settle(*item, std::move(text), item->broadcast);
  }
  if (saves.empty()) return;
  // The run goes to the store in one hand-over. Started from this strand one
  // run after another, each reaches the store's queue before it first waits,
  // so the store sees the session's events in the order they were sent.
  auto self = shared_from_this();
  auto saving = [self, saves = std::move(saves)]() mutable -> asio::awaitable<void> {
    co_await self->save(std::move(saves));
  };
  asio::co_spawn(session_ex_, std::move(saving), asio::detached);
}

asio::awaitable<void> EventPipeline::save(std::vector<std::shared_ptr<Item>> items) {
  std::vector<std::shared_ptr<const pn::Event>> events;
  events.reserve(items.size());
  // Each event is lent to the store with its item, not copied.
  for (const auto& item : items) events.emplace_back(item, &item->event);
  auto saved = co_await relay_->database()->save_events(std::move(events));
  WritePolicy& policy = relay_->policy();
  const std::uint64_t epoch = policy.saved_epoch();
  std::vector<StoreAnswer> answers;
  answers.reserve(items.size());
  std::size_t ordered = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const pn::Event& event = items[i]->event;
    if (items[i]->ordered) ++ordered;
    if (i < saved.size() && saved[i]) {
      StoreAnswer answer = answer_for(*saved[i]);
      // Overtaken while it was saved: the policy's second look decides, and
      // the answer is the one it would have given had it looked last. (A
      // duplicate may be the policy's own early save.)
      const bool stored = saved[i]->is_success() || saved[i]->rejected_reason() == corvex::RejectedReason::Duplicate;
      if (stored && items[i]->epoch != epoch)
        if (auto again = co_await policy.recheck_saved(event))
          if (auto* refused = std::get_if<PolicyAnswer>(&*again))
            answer = {refused->ok, messages::machine_readable(refused->prefix, refused->message), false};
      answer.text = messages::ok(event.id, answer.ok, answer.text);
      answers.push_back(std::move(answer));
      continue;
    }
    VESK_LOG_ERROR(kRelayServerConnectionTarget, "Failed to save event", log::field("event_id", event.id.hex()),
                   log::field("error", i < saved.size() ? saved[i].error().display() : std::string("no answer")));
    answers.push_back({false, messages::ok(event.id, false, "error: could not save the event"), false});
  }
  // Saved and looked at again: what the policy held for them goes before
  // the session's later events are admitted.
  for (const auto& item : items) item->hold.reset();
  std::unique_lock lock(mu_);
  saving_ -= items.size();
  saving_ordered_ -= ordered;
  for (const auto& item : items)
    if (item->takes_out) no_longer_unsaved(*item);
  saved_wait_.notify_all(lock);
  lock.lock();
  // The answers are final now, the whole run's at once.
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i]->text = std::move(answers[i].text);
    items[i]->broadcast = answers[i].broadcast;
    items[i]->settled = true;
  }
  if (unanswered_.front()->settled) answer_wait_.notify_all(lock);
}

void EventPipeline::no_longer_unsaved(const Item& item) {
  auto it = std::find_if(unsaved_takers_.begin(), unsaved_takers_.end(),
                         [&](const auto& taker) { return taker.get() == &item; });
  if (it != unsaved_takers_.end()) unsaved_takers_.erase(it);
}

void EventPipeline::settle(Item& item, std::string text, bool broadcast) {
  std::unique_lock lock(mu_);
  item.text = std::move(text);
  item.broadcast = broadcast;
  item.settled = true;
  if (unanswered_.front().get() == &item) answer_wait_.notify_all(lock);
}

asio::awaitable<void> EventPipeline::answer_all() {
  std::vector<std::shared_ptr<Item>> ready;
  for (;;) {
    co_await answer_wait_.wait(mu_, [&] {
      return (!unanswered_.empty() && unanswered_.front()->settled) || (admitter_done_ && unanswered_.empty());
    });
    {
      std::lock_guard lock(mu_);
      if (unanswered_.empty()) break;
      for (const auto& it : unanswered_) {
        if (!it->settled) break;
        ready.push_back(it);
      }
    }
    // Settled items are no longer written by anyone else. They leave the
    // queue only once their answers are queued, so a drained pipeline means
    // every answer is out.
    // One hand-over to the writer for the run; a broadcast to this session's
    // own subscriptions still comes before the event's OK.
    std::vector<std::string> texts;
    const bool own = has_subscriptions_();
    if (own) {
      for (auto& it : ready) {
        if (it->broadcast) {
          if (!texts.empty()) {
            sink_->push_all(texts);
            texts.clear();
          }
          relay_->broadcast(it->event);
        }
        texts.push_back(std::move(it->text));
      }
    } else {
      // Nothing of this session's own to keep in step with its OKs: the
      // run's events go to the others' subscriptions in one hand-over,
      // still before any of its OKs.
      std::vector<const pn::Event*> live;
      for (auto& it : ready) {
        if (it->broadcast) live.push_back(&it->event);
        texts.push_back(std::move(it->text));
      }
      if (!live.empty()) relay_->broadcast_all(live);
    }
    sink_->push_all(texts);
    std::unique_lock lock(mu_);
    for (std::size_t i = 0; i < ready.size(); ++i) {
      bytes_ -= unanswered_.front()->bytes;
      unanswered_.pop_front();
    }
    ready.clear();
    space_wait_.notify_all(lock);
  }
  std::unique_lock lock(mu_);
  answerer_done_ = true;
  done_wait_.notify_all(lock);
}

}  // namespace platform::relay
