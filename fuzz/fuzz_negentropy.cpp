// Negentropy messages from a peer: neither side crashes or reads past the
// message on any input, and every answer we write is a message the other
// side accepts, within the frame size limit when there is one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.hpp"
#include "platform/negentropy/reconciler.hpp"

namespace neg = platform::negentropy;

namespace {

// 400 items on crowded timestamps, and a set that differs from it in both
// directions.
std::vector<neg::Item> make_set(std::uint64_t seed, std::size_t n) {
  std::vector<neg::Item> items;
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    neg::Item it;
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    it.created_at = 1000 + (x >> 60);
    for (auto& b : it.id) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(x >> 56);
    }
    items.push_back(it);
  }
  return items;
}

struct Sides {
  neg::Reconciler responder, initiator;
};

Sides make_sides(std::size_t limit) {
  auto b = make_set(1, 350);
  auto extra = make_set(2, 60);
  b.insert(b.end(), extra.begin(), extra.end());
  return Sides{neg::Reconciler(neg::Role::Responder, make_set(1, 400), limit),
               neg::Reconciler(neg::Role::Initiator, std::move(b), limit)};
}

// Reconcilers keep no state between messages, so shared ones will do.
const Sides& sides(bool limited) {
  static const Sides unlimited = make_sides(0);
  static const Sides small = make_sides(neg::kMinFrameSizeLimit);
  return limited ? small : unlimited;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool limited = data[0] & 1;
  const std::size_t limit = limited ? neg::kMinFrameSizeLimit : 0;
  std::span<const std::uint8_t> message(data + 1, size - 1);
  const Sides& s = sides(limited);
  std::vector<neg::Id> have, need;

  auto answer = s.responder.reconcile(message, nullptr, nullptr);
  if (answer) {
    FUZZ_CHECK(answer->reply.has_value());
    FUZZ_CHECK(limit == 0 || answer->reply->size() <= limit);
    auto next = s.initiator.reconcile(bytes(*answer->reply), &have, &need);
    FUZZ_CHECK(next.has_value());
    if (next->reply) FUZZ_CHECK(limit == 0 || next->reply->size() <= limit);
  }

  auto reply = s.initiator.reconcile(message, &have, &need);
  if (reply && reply->reply) {
    FUZZ_CHECK(limit == 0 || reply->reply->size() <= limit);
    FUZZ_CHECK(s.responder.reconcile(bytes(*reply->reply), nullptr, nullptr).has_value());
  }
  return 0;
}
