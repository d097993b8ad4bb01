#include "platform/negentropy/server_session.hpp"

#include "platform/base/encoding.hpp"

namespace platform::negentropy {

namespace {

constexpr std::string_view kInvalidReason = "invalid: malformed negentropy message";

}  // namespace

Result<ServerSession> ServerSession::open(std::vector<Item> items, const ServerLimits& limits) {
  if (limits.max_items != 0 && items.size() > limits.max_items) {
    return fail(std::string(kTooBigReason), ErrorKind::Busy);
  }
  return ServerSession(Reconciler(Role::Responder, std::move(items), limits.frame_size_limit / 2));
}

Result<std::string> ServerSession::answer(std::string_view message_hex) {
  auto bytes = hex_decode(message_hex);
  if (!bytes) {
    return fail(Error("not hexadecimal", ErrorKind::InvalidInput).context(std::string(kInvalidReason)));
  }
  return answer_binary(*bytes);
}

Result<std::string> ServerSession::answer_binary(std::span<const std::uint8_t> message) {
  auto outcome = reconciler_.reconcile(message, nullptr, nullptr);
  if (!outcome) {
    return fail(Error(outcome.error().message(), ErrorKind::InvalidInput).context(std::string(kInvalidReason)));
  }
  return hex_encode(std::string_view(*outcome->reply));
}

}  // namespace platform::negentropy
