// The self-subscriber on a real relay over a memory store: what it reports
// at start and per window, how it reads announcements and root events, and
// that it starts over when its own-relay session ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "pellam/memory_database.hpp"
#include "platform/pool/in_process_transport.hpp"
#include "platform/pool/pool_fixture.hpp"
#include "platform/relay/relay.hpp"
#include "platform/relay/write_policy.hpp"
#include "src/sync/manager/self_subscriber.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/eventually.hpp"

namespace vesk::sync {
namespace {

using namespace std::chrono_literals;
using pool_test::run_async;
using testing::eventually;
namespace asio = boost::asio;
namespace pa = platform::async;
namespace pn = platform::nostr;
namespace pp = platform::pool;
namespace pr = platform::relay;

// The content is empty, so whatever the subscriber learns from such an event comes from its kind,
// its tags and the signing key.
pn::Event sign(const pn::Keys& keys, pn::Kind kind, pn::Tags tags) {
  auto event = pn::EventBuilder(kind, "").tags(std::move(tags)).sign(keys);
  EXPECT_TRUE(event) << event.error().display();
  return *event;
}

// Builds the string that serves both as the key of the repository index and as the value of an "a"
// tag, for example "30617:<64 hex digits>:repo". extract_repo_id must yield the same form, or the
// lookups below would miss.
std::string coordinate(const pn::Keys& keys, const std::string& d) { return "30617:" + keys.public_key().hex() + ":" + d; }

// VESK_TEST for the length of a test.
struct TestMode {
  // A null value removes the variable, which keeps "unset" apart from "set but empty". The last
  // argument of setenv makes a new value replace one that is already there.
  explicit TestMode(const char* value) {
    if (value) ::setenv("VESK_TEST", value, 1);
    else ::unsetenv("VESK_TEST");
  }
  // Removes the variable instead of restoring an earlier value. The environment belongs to the
  // whole process, so the object has to outlive the code that reads it; the tests declare it
  // before run_async for that reason.
  ~TestMode() { ::unsetenv("VESK_TEST"); }
};

// A relay over a memory store, the shared indexes and the manager's end of
// the AddFilters channel.
struct Fixture {
  // The relay below is built from this pointer, so db has to stay declared before it. The same
  // store goes into parts(), so events added through the relay are there for the subscriber to
  // load at start.
  std::shared_ptr<pellam::MemoryDatabase> db =
      std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
  std::shared_ptr<pr::Relay> relay = pr::Relay::create(db, std::make_shared<pr::AcceptAllPolicy>());
  SharedRepositoryIndex repos = std::make_shared<RwLocked<RepoSyncIndex>>();
  SharedRootEventIndex roots = std::make_shared<RwLocked<RootEventIndex>>();
  std::shared_ptr<pa::Notify> wake = std::make_shared<pa::Notify>();
  // The subscriber gets the sending end; the tests read the receiving end in the manager's place
  // and close it to imitate the manager going away.
  std::pair<pa::Sender<AddFilters>, pa::Receiver<AddFilters>> channel = pa::bounded_channel<AddFilters>(100);
  // Empty until start() fills it. The sender is kept here so that a test can still send the signal
  // after start() has returned.
  std::optional<pa::BroadcastSender<ShutdownSignal>> shutdown;

  // Returns a new value on each call, so a test can replace a member such as the transport before
  // passing it to start(). The indexes, the store and the channel behind it are still the
  // fixture's own.
  SelfSubscriber::Parts parts() {
    return SelfSubscriber::Parts{relay, "ws://127.0.0.1:7777/", "localhost", repos, roots,
                                 LoopSender<AddFilters>(channel.first, wake), db, {}, 50ms, 200ms};
  }
  // Adds the event through the relay and not directly to the store, because the live steps of the
  // tests need the relay's open subscriptions to hear of it.
  asio::awaitable<void> store(const pn::Event& e) {
    auto saved = co_await relay->add_event(e);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
  }
  // The relays of the next n AddFilters, in arrival order.
  asio::awaitable<std::vector<std::string>> next_relays(std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      // Waits up to 20 seconds for each item, not for the whole list. On a timeout or a closed
      // channel the loop ends with a shorter list, so the caller's comparison fails instead of the
      // test hanging.
      auto got = co_await channel.second.recv_for(20s);
      if (!got) break;
      // The subscriber names only a relay; the filters and items of its messages stay empty.
      EXPECT_TRUE(got->filters.empty() && got->items.empty());
      out.push_back(got->relay_url);
    }
    co_return out;
  }
  // Starts the subscriber; the flag turns true when it has stopped.
  std::shared_ptr<std::atomic<bool>> start(asio::any_io_executor ex, SelfSubscriber::Parts p) {
    auto [tx, rx] = pa::broadcast_channel<ShutdownSignal>(1);
    shutdown.emplace(std::move(tx));
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto subscriber = std::make_shared<SelfSubscriber>(std::move(p));
    // The shutdown receiver is created in the capture list, before start() returns, and not when
    // the coroutine first runs. The lambda also holds a shared pointer to the subscriber, which
    // keeps it alive while run() is suspended.
    asio::co_spawn(
        ex,
        [subscriber, rx = shutdown->subscribe(), done]() mutable -> asio::awaitable<void> {
          co_await SelfSubscriber::run(subscriber, std::move(rx));
          *done = true;
        },
        asio::detached);
    // Returned while the subscriber may not have done anything yet. It turns true only after run()
    // has returned, so tests poll it with eventually.
    return done;
  }
};

// Used where the order of relays within one flush does not matter. Duplicates collapse, so two
// equal reports would give a set of one and fail a comparison with two relays.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(SelfSubscriber, StoredAnnouncementIsReportedOncePerRelayAtStartThenLiveOnesPerWindow) {
  // Selects the 200 ms batch window; at the normal 5000 ms each expected report would take far
  // longer to arrive.
  TestMode test_mode("1");
  vesk::testing::LogCapture logs;
  run_async([&logs](asio::any_io_executor ex) -> asio::awaitable<void> {
    Fixture f;
    const auto owner = pn::Keys::generate();
    const auto announcement = sign(owner, 30617,
                                   {{"d", "repo"},
                                    {"clone", "https://git.example/npub/repo.git"},
                                    {"relays", "wss://relay.one"}});
    // Signed by a key other than the owner's, so the "a" tag is the only link between this event
    // and the repository.
    const auto issue = sign(pn::Keys::generate(), 1621, {{"a", coordinate(owner, "repo")}});
    co_await f.store(announcement);
    co_await f.store(issue);

    auto done = f.start(ex, f.parts());
    // The first flush, from the store, before any notification is handled;
    // then the same relays once more, as the subscription replays what is
    // stored.
    auto first = co_await f.next_relays(2);
    EXPECT_EQ(as_set(first), (std::set<std::string>{"wss://git.example", "wss://relay.one"}));
    auto replayed = co_await f.next_relays(2);
    EXPECT_EQ(as_set(replayed), as_set(first));
    {
      // The subscriber is running at the same time, so the entry may be used only while this guard
      // lives. The block ends before the next wait for a report; a read lock held across that wait
      // would keep the subscriber from updating the index.
      auto guard = co_await f.repos->lock.read();
      auto& entry = f.repos->value.at(coordinate(owner, "repo"));
      EXPECT_EQ(entry.relays, (RelayUrlSet{"wss://git.example", "wss://relay.one"}));
      EXPECT_TRUE(entry.root_event_ids.contains(issue.id));
    }
    {
      auto guard = co_await f.roots->lock.read();
      // Leaves the coroutine when the event is missing, before at() could throw. The CO_ form is
      // needed because the plain gtest ASSERT macros use return, which a coroutine may not
      // contain.
      CO_ASSERT_TRUE(f.roots->value.contains(issue.id));
      EXPECT_EQ(f.roots->value.at(issue.id).repo_ref, coordinate(owner, "repo"));
    }

    // A live announcement: the next report names its relay and nothing of
    // the first one's.
    const auto other = pn::Keys::generate();
    // There is no clone tag, so exactly one relay should be reported. A new key and a new d value
    // make this a separate index entry.
    const auto second = sign(other, 30617, {{"d", "two"}, {"relays", "wss://relay.three"}});
    co_await f.store(second);
    auto got1 = co_await f.next_relays(1);
    EXPECT_EQ(got1, std::vector<std::string>{"wss://relay.three"});

    // A root event of a repository already indexed is recorded at once; the
    // next flush reports every relay of that repository.
    const auto patch = sign(pn::Keys::generate(), 1617, {{"a", coordinate(other, "two")}});
    co_await f.store(patch);
    auto got2 = co_await f.next_relays(1);
    // The relay was already reported for the announcement and comes again here: a flush reports
    // the relays of each repository touched in its window, whether or not they changed.
    EXPECT_EQ(got2, std::vector<std::string>{"wss://relay.three"});
    {
      auto guard = co_await f.repos->lock.read();
      EXPECT_TRUE(f.repos->value.at(coordinate(other, "two")).root_event_ids.contains(patch.id));
    }
    // One for a repository nobody announced is dropped.
    const auto stray = sign(pn::Keys::generate(), 1621, {{"a", "30617:" + std::string(64, 'a') + ":none"}});
    co_await f.store(stray);
    // A dropped event produces no AddFilters to wait for, so the log line is the sign that it was
    // handled. Without this wait the check below could pass merely because the event had not
    // arrived yet.
    CO_ASSERT_TRUE(co_await eventually([&] { return logs.count("Root event references unknown repo") == 1; }));
    {
      auto guard = co_await f.roots->lock.read();
      EXPECT_FALSE(f.roots->value.contains(stray.id));
    }

    f.shutdown->send(ShutdownSignal{});
    CO_ASSERT_TRUE(co_await eventually([&] { return done->load(); }));
    EXPECT_TRUE(logs.has_message("SelfSubscriber received shutdown signal"));
    EXPECT_TRUE(logs.has_message("SelfSubscriber stopped"));
    EXPECT_EQ(logs.count("SelfSubscriber stopped unexpectedly"), 0u);
  });
}

TEST(SelfSubscriber, FlushReportsEachRelayOnceIncludingRelaysAnAnnouncementDropped) {
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    Fixture f;
    // No run() and no relay session here: process_batch is called directly, so the outcome does
    // not depend on windows or timing.
    SelfSubscriber subscriber(f.parts());
    const std::string x = "30617:" + std::string(64, 'b') + ":x", y = "30617:" + std::string(64, 'c') + ":y";
    {
      auto guard = co_await f.repos->lock.write();
      // The entry starts with purgatory_only set and with a relay that the new announcement leaves
      // out, so that the batch has to change both.
      f.repos->value[x] = RepoSyncNeeds{{"wss://dropped", "wss://kept"}, {}, true};
    }
    pn::EventId root;
    root.bytes[0] = 7;
    // A burst in one window: two announcements of x (the later wins), one
    // of y sharing a relay, and a root event of x whose relays lose to the
    // announcement's.
    PendingUpdates pending;
    pending.replace_announcement_relays(x, {"wss://early"});
    pending.replace_announcement_relays(x, {"wss://kept", "wss://shared"});
    pending.replace_announcement_relays(y, {"wss://shared", "wss://y"});
    pending.add_root_event(x, {"wss://from-root"}, root);

    // False means that the channel is still open and the subscriber may carry on. The batch also
    // empties pending, which is why the same object can be used again below.
    EXPECT_FALSE(co_await subscriber.process_batch(pending));
    EXPECT_TRUE(pending.empty());
    auto sent = co_await f.next_relays(4);
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_EQ(as_set(sent), (std::set<std::string>{"wss://dropped", "wss://kept", "wss://shared", "wss://y"}));
    EXPECT_EQ(f.channel.second.size(), 0u);
    {
      auto guard = co_await f.repos->lock.read();
      const auto& entry = f.repos->value.at(x);
      EXPECT_EQ(entry.relays, (RelayUrlSet{"wss://kept", "wss://shared"}));
      EXPECT_TRUE(entry.root_event_ids.contains(root));
      EXPECT_FALSE(entry.purgatory_only);
    }

    // Nothing pending: nothing sent. A closed channel ends the batch.
    EXPECT_FALSE(co_await subscriber.process_batch(pending));
    EXPECT_EQ(f.channel.second.size(), 0u);
    // The batch needs something to send, since an empty one sends nothing, as just shown. With the
    // receiver closed the result is true, which tells the caller to stop.
    pending.replace_announcement_relays(y, {"wss://y"});
    f.channel.second.close();
    EXPECT_TRUE(co_await subscriber.process_batch(pending));
  });
}

TEST(SelfSubscriber, ReadsRelaysCoordinatesAndRepositoryReferencesFromTags) {
  const auto keys = pn::Keys::generate();
  const std::string hex = keys.public_key().hex();
  struct Case {
    const char* name;
    pn::Kind kind;
    pn::Tags tags;
    std::optional<std::string> repo_id;
    std::optional<std::string> repo_ref;
    RelayUrlSet relays;
  };
  const std::vector<Case> cases = {
      {"clone schemes and relays",
       30617,
       {{"d", "r"},
        {"clone", "http://h1/x.git", "https://h2:8443/a/b", "ftp://h3/x", "HTTP://h4/x", "https://user@h5",
         "git@h6:x", "https://h2:8443/other"},
        {"relays", "wss://r1", "ws://r2/", "wss://r1"}},
       "30617:" + hex + ":r",
       std::nullopt,
       {"ws://h1", "wss://h2:8443", "wss://user@h5", "wss://r1", "ws://r2/"}},
      {"no d tag", 30617, {{"relays", "wss://r"}}, std::nullopt, std::nullopt, {"wss://r"}},
      {"d without a value", 30617, {{"d"}, {"clone"}}, std::nullopt, std::nullopt, {}},
      {"empty d value", 30617, {{"d", ""}}, "30617:" + hex + ":", std::nullopt, {}},
      {"first d tag wins", 30617, {{"d", "one"}, {"d", "two"}}, "30617:" + hex + ":one", std::nullopt, {}},
      {"another kind", 1621, {{"d", "x"}, {"a", "30617:k:x"}}, std::nullopt, "30617:k:x", {}},
      {"empty a value passed over", 1617, {{"a", ""}, {"a"}, {"a", "30617:k:y"}}, std::nullopt, "30617:k:y", {}},
      {"no usable a tag", 1618, {{"a", ""}, {"e", "x"}}, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases are signed with the same key, because the expected ids contain its hex form.
    const auto event = sign(keys, c.kind, c.tags);
    EXPECT_EQ(extract_repo_id(event), c.repo_id);
    EXPECT_EQ(root_event_repo_ref(event), c.repo_ref);
    EXPECT_EQ(extract_relay_urls(event), c.relays);
  }
}

TEST(SelfSubscriber, BatchWindowIsShortOnlyWhenTestModeIsExactlyOne) {
  // "10" catches a comparison of the first character only, and "true" catches a general reading as
  // a boolean. Empty and unset both give the normal window.
  const std::vector<std::pair<const char*, std::chrono::milliseconds>> cases = {
      {"1", 200ms}, {"true", 5000ms}, {"10", 5000ms}, {"", 5000ms}, {nullptr, 5000ms}};
  for (const auto& [value, window] : cases) {
    TestMode mode(value);
    EXPECT_EQ(get_batch_window(), window) << (value ? value : "(unset)");
  }
}

// The in-process transport, with a way to cut every open session.
class CuttableTransport final : public pp::Transport {
 public:
  explicit CuttableTransport(std::shared_ptr<pr::Relay> relay) : inner_(relay) {}
  bool support_ping() const override { return false; }
  asio::awaitable<platform::Result<std::unique_ptr<pp::WsConnection>>> connect(asio::any_io_executor ex,
                                                                               const pp::WsUrl& url,
                                                                               const pp::ConnectOptions& o) override {
    // A failed connect is passed on unchanged, so only sessions that really opened are tracked and
    // counted.
    auto c = co_await inner_.connect(ex, url, o);
    if (!c) co_return c;
    auto tracked = std::make_unique<Tracked>(std::move(*c), registry_);
    ++registry_->connects;
    co_return std::unique_ptr<pp::WsConnection>(std::move(tracked));
  }
  // Each abort is posted to its connection's own executor instead of being called here. The
  // connection may be destroyed before the posted task runs, so the task looks the pointer up in
  // live again under mu. ~Tracked takes the same mutex, so the object cannot vanish between that
  // check and abort(). For the same reason abort() must not destroy the connection before it
  // returns.
  void cut() {
    std::lock_guard lock(registry_->mu);
    for (auto* c : registry_->live) {
      auto registry = registry_;
      asio::post(c->executor(), [registry, c] {
        std::lock_guard inner(registry->mu);
        if (registry->live.contains(c)) c->abort();
      });
    }
  }
  int connects() const { return registry_->connects.load(); }

 private:
  // Owned jointly by the transport, its connections and the posted aborts, so it stays valid
  // whichever of them goes last. connects is atomic because it is read without mu.
  struct Registry {
    std::mutex mu;
    std::set<pp::WsConnection*> live;  // guarded by mu
    std::atomic<int> connects{0};
  };
  struct Tracked final : pp::WsConnection {
    Tracked(std::unique_ptr<pp::WsConnection> c, std::shared_ptr<Registry> r) : inner(std::move(c)), registry(r) {
      std::lock_guard lock(registry->mu);
      registry->live.insert(this);
    }
    // This body runs before the members are destroyed, so inner still exists for as long as the
    // pointer can be found in live.
    ~Tracked() override {
      std::lock_guard lock(registry->mu);
      registry->live.erase(this);
    }
    asio::any_io_executor executor() override { return inner->executor(); }
    asio::awaitable<platform::Result<void>> send(pp::WsMessage m) override { return inner->send(std::move(m)); }
    asio::awaitable<platform::Result<std::optional<pp::WsMessage>>> receive() override { return inner->receive(); }
    std::optional<pp::CloseFrame> closed_by_peer() const override { return inner->closed_by_peer(); }
    void abort() override { inner->abort(); }
    std::unique_ptr<pp::WsConnection> inner;
    std::shared_ptr<Registry> registry;
  };
  pp::InProcessRelayTransport inner_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

TEST(SelfSubscriber, StartsOverWithAFullReloadWhenItsOwnRelaySessionEnds) {
  TestMode test_mode("1");
  vesk::testing::LogCapture logs;
  run_async([&logs](asio::any_io_executor ex) -> asio::awaitable<void> {
    Fixture f;
    const auto owner = pn::Keys::generate();
    const auto stored = sign(owner, 30617, {{"d", "repo"}, {"relays", "wss://relay.one"}});
    co_await f.store(stored);
    auto transport = std::make_shared<CuttableTransport>(f.relay);
    auto parts = f.parts();
    // The factory hands out the same transport every time, so the connect count and the live set
    // carry over from one start to the next.
    parts.transport = [transport] { return transport; };
    auto done = f.start(ex, std::move(parts));
    auto got3 = co_await f.next_relays(2);
    // One relay, reported twice: first by the flush from the store, then by the replay of the new
    // subscription.
    EXPECT_EQ(got3, (std::vector<std::string>{"wss://relay.one", "wss://relay.one"}));
    CO_ASSERT_EQ(transport->connects(), 1);

    transport->cut();
    // The reload reports the stored announcement's relay again (and the new
    // subscription's replay once more).
    auto got4 = co_await f.next_relays(2);
    EXPECT_EQ(got4, (std::vector<std::string>{"wss://relay.one", "wss://relay.one"}));
    EXPECT_EQ(transport->connects(), 2);
    // Together with the second "started" line this shows one complete new start, and not just a
    // new connection under the old run.
    EXPECT_EQ(logs.count("SelfSubscriber stopped unexpectedly; restarting cause=own relay session ended"), 1u);
    EXPECT_EQ(logs.count("SelfSubscriber started"), 2u);

    // The new session is live.
    const auto fresh = sign(pn::Keys::generate(), 30617, {{"d", "new"}, {"relays", "wss://relay.two"}});
    co_await f.store(fresh);
    auto got5 = co_await f.next_relays(1);
    EXPECT_EQ(got5, std::vector<std::string>{"wss://relay.two"});

    // The manager's loop going away ends it for good.
    f.channel.second.close();
    // The channel is closed first, so that the run meets a closed channel when its session is cut
    // and has nobody left to report to.
    transport->cut();
    CO_ASSERT_TRUE(co_await eventually([&] { return done->load(); }));
    EXPECT_TRUE(logs.has_message("SelfSubscriber action consumer stopped"));
    // Still the one from the first cut: ending because the manager is gone is not logged as a
    // restart.
    EXPECT_EQ(logs.count("SelfSubscriber stopped unexpectedly"), 1u);
  });
}

}  // namespace
}  // namespace vesk::sync
