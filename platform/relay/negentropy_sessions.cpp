#include "platform/relay/negentropy_sessions.hpp"

#include "platform/negentropy/server_session.hpp"
#include "platform/relay/relay_messages.hpp"

namespace platform::relay {
namespace {

// Longest NEG-MSG payload in hex characters; well inside a client's message
// limit, the rest follows in later rounds.
constexpr std::size_t kFrameSizeLimit = 1024 * 1024;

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
  std::vector<negentropy::Item> set;
  set.reserve(items.size());
  for (const auto& it : items) set.push_back(negentropy::Item{it.created_at, it.id.bytes});
  auto session = negentropy::ServerSession::open(std::move(set), {kFrameSizeLimit, max_items_});
  if (!session) return messages::neg_err(id, session.error().message());
  auto s = std::make_unique<negentropy::ServerSession>(std::move(*session));
  auto answer = s->answer(initial_hex);
  if (!answer) return messages::neg_err(id, answer.error().message());
  sessions_.emplace(id, std::move(s));
  return messages::neg_msg(id, *answer);
}

std::string NegentropySessions::message(const std::string& id, std::string_view hex) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return messages::neg_err(id, "closed: no open negentropy session with this id");
  auto answer = it->second->answer(hex);
  if (!answer) return messages::neg_err(id, answer.error().message());
  return messages::neg_msg(id, *answer);
}

void NegentropySessions::close(const std::string& id) { sessions_.erase(id); }

}  // namespace platform::relay
