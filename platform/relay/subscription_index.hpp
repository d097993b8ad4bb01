#pragma once
// Live subscriptions, indexed so that a new event is tested only against the
// filters that could match it. Each filter is filed under one key it
// requires: an id, else an author, else a tag value, else a kind; filters
// without any of these are tested against every event.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"

namespace platform::relay {

class SessionSink;

struct LiveSubscription {
  std::uint64_t session = 0;
  std::string id;
  std::vector<nostr::Filter> filters;
  std::weak_ptr<SessionSink> sink;

  // Until the stored events and EOSE are sent, live events wait here so
  // that none is lost between the query and going live, and none jumps
  // ahead of EOSE.
  std::mutex mu;
  bool live = false;                  // guarded by mu
  std::vector<nostr::Event> pending;  // guarded by mu
};

// Not synchronised: the relay guards it with its own lock.
class SubscriptionIndex {
 public:
  // Adds or replaces the session's subscription of that id.
  void add(std::shared_ptr<LiveSubscription> sub);
  // False when there was no such subscription.
  bool remove(std::uint64_t session, const std::string& id);
  void remove_session(std::uint64_t session);
  std::size_t count(std::uint64_t session) const;
  std::size_t size() const { return subs_.size(); }

  // The subscriptions of which at least one filter matches the event, each
  // once.
  std::vector<std::shared_ptr<LiveSubscription>> matching(const nostr::Event& event) const;

 private:
  struct Posting {
    LiveSubscription* sub;
    std::uint32_t filter;
  };
  enum class Dimension { None, Id, Author, Tag, Kind, Scan };

  static Dimension choose(const nostr::Filter& f, char* tag_letter);
  void file(LiveSubscription* sub, std::uint32_t i, bool insert);
  void erase(std::map<std::pair<std::uint64_t, std::string>, std::shared_ptr<LiveSubscription>>::iterator it);

  std::map<std::pair<std::uint64_t, std::string>, std::shared_ptr<LiveSubscription>> subs_;
  std::unordered_map<std::uint64_t, std::size_t> per_session_;
  std::unordered_map<nostr::EventId, std::vector<Posting>> by_id_;
  std::unordered_map<nostr::PublicKey, std::vector<Posting>> by_author_;
  std::unordered_map<std::string, std::vector<Posting>> by_tag_;  // letter followed by the value
  std::unordered_map<nostr::Kind, std::vector<Posting>> by_kind_;
  std::vector<Posting> scan_;
};

}  // namespace platform::relay
