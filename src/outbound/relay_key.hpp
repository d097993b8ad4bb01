#pragma once
// The canonical relay key: one text per remote relay, however its URL was
// written, that keys every per-relay map of the sync engine and labels the
// per-relay metrics and log lines.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/error.hpp"

namespace vesk::sync {

// "wss://" is put in front of a text without "wss://" or "ws://"; the URL is
// read the way browsers read it and written back normalised, ending in "/"
// exactly when the given text did, except that a bare host keeps no root
// slash ("wss://relay.example"). Refused: a second "://", a scheme other
// than ws or wss, user information (the key is logged everywhere, so a
// password in it would be too), and whatever the URL reader refuses (its
// reason is the message).
platform::Result<std::string> canonical_relay_key(std::string_view url);

// The key of each URL, or the URL itself where it has none, read once per
// distinct text: target derivation meets the same few relay URLs in
// thousands of announcements on every pass. Keys are interned: one key is
// one string object, so callers may count and compare them by address.
class RelayKeyMemo {
 public:
  const std::string& key_or_text(const std::string& url) {
    auto it = by_url_.find(url);
    if (it == by_url_.end()) {
      auto key = canonical_relay_key(url);
      const std::string& interned = *keys_.insert(key ? std::move(*key) : url).first;
      it = by_url_.emplace(url, &interned).first;
    }
    return *it->second;
  }

 private:
  std::unordered_map<std::string, const std::string*> by_url_;
  std::unordered_set<std::string> keys_;  // node-based: addresses stay put
};

}  // namespace vesk::sync
