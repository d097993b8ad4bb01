#pragma once
// Between the live purgatory and the records of its snapshot file, with
// the clocks given, so that offsets and downtimes are exact.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

#include "src/nostr/lifecycle/deletion_gate.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/purgatory/snapshot_format.hpp"

namespace vesk::purgatory::snapshot {

// Copies every entry (soft-expired announcements left out) with offsets
// counted from `mono_now`; `wall_now` becomes saved_at.
Document capture(const Purgatory& purgatory, std::chrono::system_clock::time_point wall_now, MonoTime mono_now);

struct RestoreCounts {
  std::size_t skipped_announcements = 0;
};

// The saved file, parsed, of the version this build reads. The one reader of
// the file: the server's restore and the offline commands go through it.
platform::Result<Document> read_document(const std::filesystem::path& path);

// Merges a parsed document into the maps. `mono_now` is the restore time;
// `wall_clock` is read for every conversion.
RestoreCounts apply(Purgatory& purgatory, const Document& doc, MonoTime mono_now,
                    const std::function<std::chrono::system_clock::time_point()>& wall_clock);

// Takes out of the document every held announcement, state and pull request
// that the deletion gate refuses, as it refuses an incoming copy: the file
// may be older than a request that removed them (a kill before the next
// checkpoint), and the request survived in its own store. A look that
// fails refuses too, as the gate does. Placeholders carry no event and
// stay. Returns how many went.
boost::asio::awaitable<std::size_t> leave_out_refused(Document& doc, nostr::lifecycle::DeletionGate& gate);

// The server's restore at start: the file read, what `gate` refuses left
// out (nothing when there is no gate), the rest merged into the maps; on
// any error nothing changed.
boost::asio::awaitable<platform::Result<void>> restore_admitted(Purgatory& purgatory, std::filesystem::path path,
                                                                nostr::lifecycle::DeletionGate* gate);

}  // namespace vesk::purgatory::snapshot
