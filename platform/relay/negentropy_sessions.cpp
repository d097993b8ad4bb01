#include "platform/relay/negentropy_sessions.hpp"

#include "platform/base/encoding.hpp"
#include "platform/negentropy/reconciler.hpp"
#include "platform/relay/relay_messages.hpp"

namespace platform::relay {
namespace {

// Largest binary reply; its hex form stays well inside a client's message
// limit.
constexpr std::size_t kFrameSizeLimit = 512 * 1024;

std::string reply_or_error(const std::string& id, negentropy::Reconciler& r, std::string_view hex) {
  auto bytes = hex_decode(hex);
  if (!bytes) return messages::neg_err(id, "invalid: message is not hexadecimal");
  auto outcome = r.reconcile(*bytes, nullptr, nullptr);
  if (!outcome) return messages::neg_err(id, "invalid: " + outcome.error().display());
  return messages::neg_msg(id, hex_encode(outcome->reply.value_or(std::string())));
}

}  // namespace

NegentropySessions::NegentropySessions(const RelayLimits& limits)
    : max_sessions_(limits.max_negentropy_subscriptions), max_items_(limits.max_negentropy_items) {}

NegentropySessions::~NegentropySessions() = default;

bool NegentropySessions::can_open(const std::string& id) const {
  return sessions_.contains(id) || sessions_.size() < max_sessions_;
}

std::string NegentropySessions::open(const std::string& id, const std::vector<corvex::NegentropyItem>& items,
                                     std::string_view initial_hex) {
  sessions_.erase(id);
  if (items.size() > max_items_)
    return messages::neg_err(id, "blocked: too many events to reconcile (" + std::to_string(items.size()) +
                                     ", limit " + std::to_string(max_items_) + ")");
  std::vector<negentropy::Item> set;
  set.reserve(items.size());
  for (const auto& it : items) set.push_back(negentropy::Item{it.created_at, it.id.bytes});
  auto r = std::make_unique<negentropy::Reconciler>(negentropy::Role::Responder, std::move(set), kFrameSizeLimit);
  std::string answer = reply_or_error(id, *r, initial_hex);
  if (answer.starts_with("[\"NEG-MSG\"")) sessions_.emplace(id, std::move(r));
  return answer;
}

std::string NegentropySessions::message(const std::string& id, std::string_view hex) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return messages::neg_err(id, "closed: no open negentropy session with this id");
  std::string answer = reply_or_error(id, *it->second, hex);
  if (!answer.starts_with("[\"NEG-MSG\"")) sessions_.erase(it);
  return answer;
}

void NegentropySessions::close(const std::string& id) { sessions_.erase(id); }

}  // namespace platform::relay
