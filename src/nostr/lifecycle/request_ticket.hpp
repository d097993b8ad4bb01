#pragma once
// What a road that saves an event it judged earlier (a held event promoted,
// a refused one admitted again) knows of the deletion and vanish requests
// as it judges: how many were recorded, and whether one was being applied.
// A request recorded since then, or one still being applied then, may have
// looked for the event before it was saved; only then does the saved event
// need a second look.
#include <cstdint>

namespace vesk::nostr::lifecycle {

struct RequestTicket {
  std::uint64_t recorded = 0;
  bool applying = false;
};

}  // namespace vesk::nostr::lifecycle
