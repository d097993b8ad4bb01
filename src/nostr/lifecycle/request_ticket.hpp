#pragma once
// What a road that saves an event it judged earlier (a held event promoted,
// a refused one admitted again) knows of the deletion and vanish requests
// as it judges: how many were recorded, and whether one was being applied.
// A request recorded since then, or one still being applied then, may have
// looked for the event before it was saved; only then does the saved event
// need a second look.
#include <cstdint>
#include <memory>
#include <utility>

namespace vesk::nostr::lifecycle {

struct RequestTicket {
  std::uint64_t recorded = 0;
  bool applying = false;
};

// Such a save under way, from the look at the requests right before it
// until it has committed: a request recorded meanwhile waits for it to end
// before it looks at the store, so that it finds what the save wrote.
// Dropping it ends the section.
class SaveSection {
 public:
  struct Held {
    virtual ~Held() = default;
  };
  SaveSection() = default;
  explicit SaveSection(std::unique_ptr<Held> held) : held_(std::move(held)) {}
  SaveSection(SaveSection&&) noexcept = default;
  SaveSection& operator=(SaveSection&&) noexcept = default;

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace vesk::nostr::lifecycle
