#include "platform/negentropy/client.hpp"

#include <algorithm>

#include "platform/base/encoding.hpp"

namespace platform::negentropy {

Client::Client(std::vector<Item> inventory, ClientOptions options)
    : reconciler_(Role::Initiator, std::move(inventory), options.frame_size_limit / 2), options_(options) {}

std::string Client::initiate() {
  state_ = State::Waiting;
  summary_ = Summary{};
  return hex_encode(std::string_view(reconciler_.initiate()));
}

Result<std::optional<std::string>> Client::reconcile(std::string_view reply_hex) {
  if (state_ != State::Waiting) {
    return fail(state_ == State::Fresh ? "negentropy reply before the initial message"
                                       : "negentropy reply after the reconciliation finished",
                ErrorKind::Protocol);
  }
  if (options_.max_rounds != 0 && summary_.rounds >= options_.max_rounds) {
    return fail("negentropy reconciliation did not finish within " + std::to_string(options_.max_rounds) +
                    " rounds",
                ErrorKind::Protocol);
  }
  auto bytes = hex_decode(reply_hex);
  if (!bytes) return fail("negentropy reply is not hexadecimal", ErrorKind::Protocol);
  auto outcome = reconciler_.reconcile(*bytes, &summary_.have, &summary_.need);
  if (!outcome) {
    Error e = std::move(outcome).error();
    ErrorKind kind = e.kind();
    return fail(std::move(e).context("bad negentropy reply").with_kind(kind));
  }
  ++summary_.rounds;
  if (!outcome->reply) {
    state_ = State::Done;
    // A peer that cut an answer short re-opens ranges we had settled, so an
    // id can be learned twice; report each once.
    for (auto* ids : {&summary_.have, &summary_.need}) {
      std::sort(ids->begin(), ids->end());
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    }
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(hex_encode(std::string_view(*outcome->reply)));
}

Result<Summary> reconcile(std::vector<Item> inventory, const Transport& transport, ClientOptions options) {
  Client client(std::move(inventory), options);
  std::string message = client.initiate();
  Step step = Step::Open;
  for (;;) {
    VESK_TRY(std::string reply, transport(step, message));
    VESK_TRY(auto next, client.reconcile(reply));
    if (!next) return client.take_summary();
    message = std::move(*next);
    step = Step::Message;
  }
}

}  // namespace platform::negentropy
