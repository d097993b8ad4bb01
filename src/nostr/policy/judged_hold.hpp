#pragma once
// What the write policy keeps for a repository event it accepted after it
// wrote refs for it (a state aligned, a pull request's refs/nostr/<id>),
// until the road that stores the event has saved it and looked again: its
// place in the order of its identifier beside the deletion requests, the
// ticket of the requests seen before it was judged, and the save section
// its door opened.
#include "platform/relay/write_policy.hpp"
#include "src/nostr/lifecycle/repository_lifecycle.hpp"
#include "src/nostr/lifecycle/request_ticket.hpp"

namespace vesk::nostr::policy {

struct JudgedHold final : platform::relay::AcceptHold {
  lifecycle::PromotionMark place;
  lifecycle::RequestTicket ticket;
  lifecycle::SaveSection section;
};

}  // namespace vesk::nostr::policy
