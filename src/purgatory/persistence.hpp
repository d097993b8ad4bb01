#pragma once
// Turning the snapshot's whole-second offsets back into monotonic instants.
#include <chrono>

#include "src/purgatory/entries.hpp"

namespace vesk::purgatory::persistence {

// The instant `offset` after the save, less the time the server was down
// (wall clock minus `saved_at`, none when the clock went back), never
// earlier than `now`. Reads the wall clock.
MonoTime offset_to_instant(std::chrono::seconds offset, std::chrono::system_clock::time_point saved_at, MonoTime now);
// The same with the wall clock given.
MonoTime offset_to_instant(std::chrono::seconds offset, std::chrono::system_clock::time_point saved_at, MonoTime now,
                           std::chrono::system_clock::time_point wall_now);

}  // namespace vesk::purgatory::persistence
