#pragma once
// Small helpers for store tests: events with chosen ids and authors (the
// stores check neither id nor signature), and a temporary directory.
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"

namespace store_test {

namespace pn = platform::nostr;

// 32 bytes, all b, except the first byte which is hi (so ids order by hi, then b).
inline pn::EventId id_of(std::uint8_t b, std::uint8_t hi = 0) {
  pn::EventId id;
  id.bytes.fill(b);
  id.bytes[0] = hi ? hi : b;
  return id;
}
inline pn::PublicKey key_of(std::uint8_t b) {
  pn::PublicKey k;
  k.bytes.fill(b);
  return k;
}

inline pn::Event make_event(std::uint8_t id, std::uint8_t author, std::uint64_t created_at, std::uint16_t kind,
                            pn::Tags tags = {}, std::string content = "") {
  pn::Event e;
  e.id = id_of(id);
  e.pubkey = key_of(author);
  e.created_at = created_at;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.sig.bytes.fill(0x5A);
  return e;
}

inline std::vector<pn::EventId> ids(const std::vector<pn::Event>& events) {
  std::vector<pn::EventId> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("vesk-store-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace store_test
