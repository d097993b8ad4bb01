#include "platform/negentropy/reconciler.hpp"

#include <algorithm>

#include "platform/negentropy/fingerprint.hpp"

namespace platform::negentropy {

namespace {

// A range is split into this many fingerprinted parts, or listed in full when
// it holds fewer than twice as many items.
constexpr std::size_t kBuckets = 16;

// Room kept free under the frame size limit: the largest single range a split
// can add (an id list of 31 ids or 16 fingerprints with 32-byte prefixes),
// plus a pending skip and the closing fingerprint of the rest.
constexpr std::size_t kFrameReserve = 1200;

// Room a compact answer must leave: one more entry (a bound of up to 43 bytes
// and a fingerprint) now, and the closing fingerprint or run after it.
constexpr std::size_t kCompactRoom = 200;

std::string version_only() { return std::string(1, static_cast<char>(kProtocolVersion)); }

}  // namespace

Reconciler::Reconciler(Role role, std::vector<Item> items, std::size_t frame_size_limit)
    : role_(role), items_(std::move(items)), frame_size_limit_(frame_size_limit) {
  if (frame_size_limit_ != 0 && frame_size_limit_ < kMinFrameSizeLimit) frame_size_limit_ = kMinFrameSizeLimit;
  normalize(items_);
  // The largest timestamp is the protocol's infinity: an item there lies in
  // no range and cannot be reconciled.
  while (!items_.empty() && items_.back().created_at == kInfinity) items_.pop_back();
  fingerprints_ = RangeFingerprints(items_);
}

bool Reconciler::over_budget(std::size_t size) const {
  return frame_size_limit_ != 0 && size > frame_size_limit_ - kFrameReserve;
}

std::size_t Reconciler::find_upper(std::size_t lower, const Bound& bound) const {
  auto it = std::partition_point(items_.begin() + static_cast<std::ptrdiff_t>(lower), items_.end(),
                                 [&](const Item& item) { return below(item, bound); });
  return static_cast<std::size_t>(it - items_.begin());
}

void Reconciler::split(MessageWriter& out, std::size_t lower, std::size_t upper, const Bound& upper_bound) const {
  std::span<const Item> all(items_);
  std::size_t n = upper - lower;
  if (n < kBuckets * 2) {
    out.id_list(upper_bound, all.subspan(lower, n));
    return;
  }
  std::size_t per_bucket = n / kBuckets;
  std::size_t with_extra = n % kBuckets;
  std::size_t cur = lower;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    std::size_t size = per_bucket + (i < with_extra ? 1 : 0);
    Fingerprint fp = fingerprints_.of(all, cur, cur + size);
    cur += size;
    Bound next = cur == upper ? upper_bound : Bound::between(items_[cur - 1], items_[cur]);
    out.fingerprint(next, fp);
  }
}

std::string Reconciler::initiate() {
  MessageWriter out;
  split(out, 0, items_.size(), Bound::infinity());
  return out.take();
}

Result<Reconciler::Outcome> Reconciler::reconcile(std::span<const std::uint8_t> message, std::vector<Id>* have,
                                                  std::vector<Id>* need) const {
  MessageReader in(message);
  VESK_TRY(std::uint8_t version, in.byte());
  if (role_ == Role::Responder) {
    if (version < 0x60 || version > 0x6f) {
      return fail("invalid protocol version byte", ErrorKind::Protocol);
    }
    // An unknown version is answered with the one we speak, which lets the
    // initiator fall back or give up.
    if (version != kProtocolVersion) return Outcome{version_only()};
  } else if (version != kProtocolVersion) {
    return fail("unsupported protocol version " + std::to_string(version), ErrorKind::Unsupported);
  }

  MessageWriter out;
  std::span<const Item> all(items_);
  Bound prev_bound;  // the lower end of the next range: zero
  std::size_t prev_index = 0;
  // Consecutive ranges that need no answer are merged into one skip, written
  // only when something follows it.
  bool skip = false;
  // Out of room for full answers: the rest of the message is answered
  // compactly, each run of ranges that still differ by one fingerprint and
  // each run of settled ranges by one skip, so settled ranges stay settled.
  bool compact = false;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t pending = kNone;  // start of the open fingerprint run, up to prev_bound
  bool closed = false;

  auto flush_skip = [&] {
    if (skip) {
      skip = false;
      out.skip(prev_bound);
    }
  };
  auto flush_pending = [&] {
    if (pending != kNone) {
      out.fingerprint(prev_bound, fingerprints_.of(all, pending, prev_index));
      pending = kNone;
    }
  };

  while (!in.done()) {
    VESK_TRY(Bound bound, in.bound());
    VESK_TRY(Mode mode, in.mode());
    if (bound_less(bound, prev_bound)) return fail("range bounds out of order", ErrorKind::Protocol);
    std::size_t lower = prev_index;
    std::size_t upper = find_upper(lower, bound);

    // Whether the range is settled, read off its payload.
    bool settled = false;
    switch (mode) {
      case Mode::Skip:
        settled = true;
        break;
      case Mode::Fingerprint: {
        VESK_TRY(auto theirs, in.bytes(16));
        Fingerprint ours = fingerprints_.of(all, lower, upper);
        settled = std::equal(ours.begin(), ours.end(), theirs.begin());
        break;
      }
      case Mode::IdList: {
        VESK_TRY(std::uint64_t count, in.varint());
        if (count > in.remaining() / 32) return fail("id list longer than the message", ErrorKind::Protocol);
        if (role_ == Role::Initiator) {
          // The peer's full list of the range settles it for us.
          std::vector<Id> theirs(static_cast<std::size_t>(count));
          for (auto& id : theirs) {
            VESK_TRY(auto raw, in.bytes(32));
            std::copy(raw.begin(), raw.end(), id.begin());
          }
          std::sort(theirs.begin(), theirs.end());
          theirs.erase(std::unique(theirs.begin(), theirs.end()), theirs.end());
          std::vector<Id> ours;
          ours.reserve(upper - lower);
          for (std::size_t i = lower; i < upper; ++i) ours.push_back(items_[i].id);
          std::sort(ours.begin(), ours.end());
          if (have) std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(*have));
          if (need) std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(*need));
          settled = true;
        } else {
          // The responder answers with its own list; the initiator's ids
          // need no look.
          VESK_TRY_VOID(in.bytes(static_cast<std::size_t>(count) * 32));
        }
        break;
      }
    }

    if (compact) {
      if (frame_size_limit_ != 0 && out.size() + kCompactRoom > frame_size_limit_) {
        // No room even for compact answers: one fingerprint for all the rest.
        std::size_t from = pending != kNone ? pending : lower;
        pending = kNone;
        flush_skip();
        out.fingerprint(Bound::infinity(), fingerprints_.of(all, from, items_.size()));
        closed = true;
        break;
      }
      if (settled) {
        flush_pending();
        skip = true;
      } else if (pending == kNone) {
        flush_skip();
        pending = lower;
      }
      prev_bound = bound;
      prev_index = upper;
      continue;
    }

    if (settled) {
      skip = true;
    } else if (mode == Mode::IdList) {
      flush_skip();
      std::size_t end = upper;
      Bound end_bound = bound;
      if (frame_size_limit_ != 0) {
        // Header of the range: at most 10 + 1 + 32 (bound) + 1 (mode) + 10 (count).
        std::size_t size = out.size() + 54;
        for (std::size_t i = lower; i < upper; ++i) {
          if (over_budget(size + 32)) {
            end = i;
            end_bound = i > lower ? Bound::between(items_[i - 1], items_[i]) : Bound::at(items_[i]);
            break;
          }
          size += 32;
        }
      }
      out.id_list(end_bound, all.subspan(lower, end - lower));
      if (end != upper) {
        // The rest of this range opens the first fingerprint run.
        compact = true;
        pending = end;
      }
    } else {
      flush_skip();
      split(out, lower, upper, bound);
    }
    prev_bound = bound;
    prev_index = upper;
    if (over_budget(out.size())) compact = true;
  }
  if (!closed) flush_pending();

  if (role_ == Role::Initiator && out.empty()) return Outcome{std::nullopt};
  return Outcome{out.take()};
}

}  // namespace platform::negentropy
