// The synced-event pipeline on a temporary LMDB store with the real write
// policy, each figure beside its reference from the same run:
//   - an event already stored (Duplicate) against a bare event_by_id
//     (goal: at most 1.3 times its cost);
//   - a new accepted event (Saved) against admit_event plus the save alone
//     (goal: at most 1.1 times);
//   - a session's event processor draining a full 1000-item channel of new
//     events, in events per second.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/relay/relay.hpp"
#include "runner.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"
#include "src/nostr/policy/purgatory_held_events.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/sync/ingest/session_processor.hpp"
#include "src/sync/support/rejected_index.hpp"
#include "varnel/src/store/varnel.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;
namespace vs = vesk::sync;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Lookups alternate in short rounds so both sides see the same load.
constexpr std::size_t kLookups = 2000;
constexpr int kLookupRounds = 30;
// Also the number of events stored before the lookups. Being equal to kLookups, it makes one
// lookup pass touch each stored event exactly once.
constexpr std::size_t kSaves = 2000;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// State shared by all measurements, held through a shared_ptr that each coroutine takes by value.
// The owner key signs the one announcement, the author key signs the replies to it.
struct Rig {
  fs::path dir;
  corvex::SharedCorvex database;
  std::shared_ptr<vesk::purgatory::Purgatory> purgatory;
  std::shared_ptr<vesk::nostr::policy::Nip34WritePolicy> policy;
  vs::IngestHandles handles;
  pn::Keys owner = pn::Keys::generate();
  pn::Keys author = pn::Keys::generate();
  // Empty until make_rig fills it, so replies may only be called on a finished rig.
  std::string coordinate;
  // Runs on across calls and goes into both text and timestamp, so no two replies of a run share
  // an id. The first 2,000 replies use 0 to 1999, the next call starts at 2000.
  std::uint64_t next = 0;

  // Replies to the stored announcement: the related-event rule accepts them.
  std::vector<pn::Event> replies(std::size_t n) {
    std::vector<pn::Event> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i, ++next)
      out.push_back(*pn::EventBuilder(1, "reply " + std::to_string(next))
                         .tag(pn::Tag{"a", coordinate})
                         .created_at(1'700'000'000 + next)
                         .sign(author));
    return out;
  }
};

asio::awaitable<std::shared_ptr<Rig>> make_rig() {
  auto rig = std::make_shared<Rig>();
  std::random_device rd;
  rig->dir = fs::temp_directory_path() / ("vesk-bench-sync-pipeline-" + std::to_string(rd()));
  fs::create_directories(rig->dir / "git");
  varnel::store::VarnelBuilder b(rig->dir / "lmdb");
  // 4 GiB. In LMDB this is the upper limit for the database size, not space filled up front.
  b.map_size = std::size_t{1} << 32;
  auto opened = co_await varnel::store::Varnel::build(std::move(b));
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().display().c_str());
    std::exit(1);
  }
  rig->database = *opened;
  rig->purgatory = std::make_shared<vesk::purgatory::Purgatory>((rig->dir / "git").string());
  vesk::config::Config config;
  config.domain = "relay.test";
  vesk::nostr::policy::Nip34WritePolicy::Dependencies deps;
  deps.database = rig->database;
  deps.config = config;
  deps.git_data_path = (rig->dir / "git").string();
  deps.purgatory = vesk::nostr::policy::PurgatoryHeldEvents::create(*rig->purgatory);
  rig->policy = vesk::nostr::policy::Nip34WritePolicy::create(std::move(deps));
  // The same index goes to the policy and into the handles, so both work on one set of rejected
  // events.
  auto index = std::make_shared<vs::RejectedEventsIndex>(120s, 3600s);
  rig->policy->set_rejected_events_index(index);
  auto relay = platform::relay::Relay::create(rig->database, rig->policy);
  // Relay and policy refer to each other: the relay is created with the policy, so the policy can
  // only be given the relay afterwards.
  rig->policy->set_local_relay(relay);
  rig->handles = vs::IngestHandles{rig->database, rig->policy, relay, index, rig->purgatory, true};

  // The clone and relays tags name the same host as config.domain above. The event is written
  // straight to the database, without passing the policy.
  auto announcement = *pn::EventBuilder(30617, "")
                           .tags({{"d", "repo"},
                                  {"clone", "https://relay.test/" + pn::encode_npub(rig->owner.public_key()) + "/repo.git"},
                                  {"relays", "wss://relay.test"}})
                           .sign(rig->owner);
  auto saved = co_await rig->database->save_event(announcement);
  (void)saved;
  // Kind, owner key and d tag, joined by colons; it has to match the announcement, as the replies
  // point to it through their a tag.
  rig->coordinate = "30617:" + rig->owner.public_key().hex() + ":repo";
  co_return rig;
}

// Returns the mean seconds per lookup. duplicate_runs walks the same events in the same order, so
// the two means can be divided.
asio::awaitable<double> bare_lookups(std::shared_ptr<Rig> rig, std::shared_ptr<std::vector<pn::Event>> events) {
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < kLookups; ++i) {
    auto found = co_await rig->database->event_by_id((*events)[i % events->size()].id);
    (void)found;
  }
  co_return seconds_since(t0) / kLookups;
}

asio::awaitable<double> duplicate_runs(std::shared_ptr<Rig> rig, std::shared_ptr<std::vector<pn::Event>> events) {
  const std::string relay = "wss://source.test";
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < kLookups; ++i) {
    auto r = co_await vs::SyncManager::process_event_static(relay, (*events)[i % events->size()], rig->handles,
                                                            vs::PersistenceSource::RelaySync);
    (void)r;
  }
  co_return seconds_since(t0) / kLookups;
}

// Reference for saved_runs: the two policy steps called directly, with the same persistence
// source. The events must be new to the store, and the list must not be empty because the total is
// divided by its size.
asio::awaitable<double> admit_and_save(std::shared_ptr<Rig> rig, std::shared_ptr<std::vector<pn::Event>> events) {
  const asio::ip::tcp::endpoint synced(asio::ip::address_v4::loopback(), 0);
  const auto t0 = Clock::now();
  for (const auto& e : *events) {
    auto admitted = co_await rig->policy->admit_event(e, synced);
    (void)admitted;
    auto saved = co_await rig->policy->save_accepted_event(e, vs::PersistenceSource::RelaySync);
    (void)saved;
  }
  co_return seconds_since(t0) / events->size();
}

asio::awaitable<double> saved_runs(std::shared_ptr<Rig> rig, std::shared_ptr<std::vector<pn::Event>> events,
                                   bool verify) {
  const std::string relay = "wss://source.test";
  // A copy, so that changing road_verified leaves the rig's own handles as they are for the other
  // measurements.
  vs::IngestHandles handles = rig->handles;
  // With verify true the flag is false, which main prints as "verified at door"; with verify false
  // it prints "road verified".
  handles.road_verified = !verify;
  const auto t0 = Clock::now();
  for (const auto& e : *events) {
    auto r = co_await vs::SyncManager::process_event_static(relay, e, handles, vs::PersistenceSource::RelaySync);
    (void)r;
  }
  co_return seconds_since(t0) / events->size();
}

// 999 new events and an end of stored events fill the channel before the
// processor starts; the rate runs until the end reaches the manager channel.
asio::awaitable<double> processor_rate(std::shared_ptr<Rig> rig, std::shared_ptr<std::vector<pn::Event>> events,
                                       asio::any_io_executor ex) {
  auto [senders, receivers] = vs::make_sync_channels();
  vs::SessionProcessorContext ctx;
  ctx.ingest = rig->handles;
  ctx.pending_batches = std::make_shared<vs::RwLocked<vs::PendingBatches>>();
  ctx.eose_tx = senders.eose;
  ctx.disconnect_tx = senders.disconnect;
  auto [tx, rx] = platform::async::bounded_channel<vs::RelayEvent>(vs::RELAY_EVENT_CHANNEL_CAPACITY);
  // No one receives yet, so try_send is used and the events plus the final Eose must fit the
  // channel: 999 + 1 for a capacity of 1000. Copying the events also stays outside the timed part.
  for (const auto& e : *events) {
    vs::RelayEvent item{vs::RelayEvent::Event{"s", Clock::now(), std::make_shared<const pn::Event>(e)}};
    auto sent = tx.try_send(std::move(item));
    (void)sent;
  }
  vs::RelayEvent end{vs::RelayEvent::Eose{"s", Clock::now()}};
  auto sent = tx.try_send(std::move(end));
  (void)sent;
  const auto t0 = Clock::now();
  // The lambda is mutable because it moves its captures into the processor, which then owns the
  // context and the receiving end.
  auto task = [c = std::move(ctx), r = std::move(rx)]() mutable -> asio::awaitable<void> {
    std::string relay = "wss://source.test";
    co_await vs::run_session_processor(std::move(c), std::move(relay), std::move(r));
  };
  asio::co_spawn(ex, std::move(task), asio::detached);
  // The Eose was queued last, so its arrival here marks the end of the drain.
  auto eose = co_await receivers.eose.recv();
  (void)eose;
  // Taken before the shutdown below, which therefore does not count. Moving tx into a block that
  // ends at once drops the sender.
  const double secs = seconds_since(t0);
  { auto drop = std::move(tx); }
  // Waits for the processor's disconnect message, so its work does not run on into the next
  // measurement.
  auto gone = co_await receivers.disconnect.recv();
  (void)gone;
  // The Eose is not counted: 999 events in 0.05 s give 19,980 events per second.
  co_return static_cast<double>(events->size()) / secs;
}

}  // namespace

int main() {
  bench::Runner runner(4);
  auto ex = runner.context().get_executor();
  auto rig = runner.run(make_rig());

  auto stored = std::make_shared<std::vector<pn::Event>>(rig->replies(kSaves));
  // These must be in the store before the lookup rounds, since duplicate_runs measures events that
  // are already there.
  for (const auto& e : *stored) {
    auto saved = runner.run(rig->database->save_event(e));
    (void)saved;
  }
  // Times start far above any real result because the minimum is kept; the rate starts at 0
  // because the maximum is kept.
  double bare = 1e9, dup = 1e9, reference = 1e9, pipeline = 1e9, verified = 1e9, rate = 0;
  for (int i = 0; i < kLookupRounds; ++i) {
    bare = std::min(bare, runner.run(bare_lookups(rig, stored)));
    dup = std::min(dup, runner.run(duplicate_runs(rig, stored)));
  }
  for (int i = 0; i < kRounds; ++i) {
    // Each measurement gets its own new events, as an event saved by one would be a duplicate in
    // the next. One round uses 3 * 2,000 + 999 = 6,999 replies.
    auto fresh_a = std::make_shared<std::vector<pn::Event>>(rig->replies(kSaves));
    auto fresh_b = std::make_shared<std::vector<pn::Event>>(rig->replies(kSaves));
    auto fresh_c = std::make_shared<std::vector<pn::Event>>(rig->replies(kSaves));
    reference = std::min(reference, runner.run(admit_and_save(rig, fresh_a)));
    pipeline = std::min(pipeline, runner.run(saved_runs(rig, fresh_b, false)));
    verified = std::min(verified, runner.run(saved_runs(rig, fresh_c, true)));
    auto queued = std::make_shared<std::vector<pn::Event>>(rig->replies(vs::RELAY_EVENT_CHANNEL_CAPACITY - 1));
    rate = std::max(rate, runner.run(processor_rate(rig, queued, ex)));
  }
  auto us = [](double s) { return s * 1e6; };
  std::printf("sync_pipeline: LMDB store, real write policy, best of %d rounds (lookups: %d) (%s)\n", kRounds,
              kLookupRounds, bench::load_average().c_str());
  std::printf("  bare event_by_id                    %8.2f us\n", us(bare));
  // Each side is its own best round, not necessarily the same one. 5.2 us against 4.0 us would
  // give 1.30, just within the goal.
  std::printf("  pipeline, already stored            %8.2f us   ratio %5.2f (goal <= 1.30)\n", us(dup), dup / bare);
  std::printf("  admit_event + save_accepted_event   %8.2f us\n", us(reference));
  std::printf("  pipeline, saved (road verified)     %8.2f us   ratio %5.2f (goal <= 1.10)\n", us(pipeline),
              pipeline / reference);
  std::printf("  pipeline, saved (verified at door)  %8.2f us   ratio %5.2f\n", us(verified), verified / reference);
  std::printf("  session processor, full channel     %8.0f events/s\n", rate);
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  fs::remove_all(rig->dir, ec);
  return 0;
}
