#pragma once
// How much of a request body this server takes from a client, in one place.
// A body over one of these is answered 413 and never reaches git.
#include <cstddef>
#include <cstdint>

namespace vesk::http::body_limits {

// A body a handler holds whole (a fetch negotiation: wants, haves, shallow
// lines), as received and after gzip is undone. A clone that wants every
// ref of a repository with half a million refs still fits.
inline constexpr std::size_t kMaxWholeBody = 32 * 1024 * 1024;

// The command section of a push (ref updates, capabilities, push options)
// before its pack: about 150,000 ref updates.
inline constexpr std::size_t kMaxCommandSection = 16 * 1024 * 1024;

// How many decoded bytes one compressed byte may become. gzip of pkt-lines
// and packs stays far below this (hex ids and already deflated objects);
// a run of zeros goes to about 1000.
inline constexpr std::uint64_t kMaxGzipRatio = 100;
// The ratio is judged only once this much is decoded, so that short, very
// repetitive bodies (a bare flush, a few "done" lines) are never refused.
inline constexpr std::uint64_t kGzipRatioFloor = 1024 * 1024;

}  // namespace vesk::http::body_limits
