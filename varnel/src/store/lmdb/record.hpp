#pragma once
// DatabaseEvent: the view of an event through which the LMDB store reads,
// indexes and writes its records. A view made from a Nostr event borrows from
// that event; a view decoded from a record borrows from the record's bytes
// (for a record read from LMDB, the read transaction's mapped memory, valid
// only while the transaction lives), or from an aligned copy of them that the
// view owns when the mapped bytes are not aligned for FlatBuffers' reads.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "platform/nostr/event.hpp"
#include "varnel/src/store/error.hpp"

namespace varnel::store::lmdb {

class DatabaseEvent {
 public:
  const std::uint8_t* id = nullptr;      // 32 bytes
  const std::uint8_t* pubkey = nullptr;  // 32 bytes
  std::uint64_t created_at = 0;
  std::uint16_t kind = 0;
  std::string_view content;
  const std::uint8_t* sig = nullptr;  // 64 bytes

  static DatabaseEvent from(const platform::nostr::Event& event);
  static StoreResult<DatabaseEvent> from_flatbuf(std::span<const std::uint8_t> bytes);
  // Decodes a record into this view, reusing its buffers: a query decodes
  // hundreds of records one after another, and allocating for each showed up
  // in every large one. On failure the view is left empty.
  StoreResult<void> assign_flatbuf(std::span<const std::uint8_t> bytes);

  // Resets the builder and returns the finished record, valid until the
  // builder's next use.
  std::span<const std::uint8_t> encode_flatbuf(flatbuffers::FlatBufferBuilder& builder) const;

  // An owned event with the view's values; id and signature are taken as stored.
  platform::nostr::Event into_owned() const;

  // The event's JSON, the same text as platform::nostr::Event::append_json
  // writes, without building the event.
  void append_json(std::string& out) const;

  // Whether the first "expiration" tag names a time strictly before now.
  bool is_expired_at(std::uint64_t now) const;

  std::size_t tag_count() const { return tag_ends_.size(); }
  // The strings of tag i, name first.
  std::span<const std::string_view> tag(std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : tag_ends_[i - 1];
    return std::span<const std::string_view>(strings_.data() + begin, tag_ends_[i] - begin);
  }
  // The value of the first tag with this name and at least one value.
  std::optional<std::string_view> first_tag_value(std::string_view name) const;

  void push_tag(std::span<const std::string_view> strings);

 private:
  std::vector<std::string_view> strings_;  // all tag strings, in order
  std::vector<std::uint32_t> tag_ends_;    // end offset into strings_ per tag
  std::shared_ptr<std::uint64_t[]> storage_;  // aligned copy of the record, when one was needed
  std::size_t storage_words_ = 0;             // its capacity
};

// NIP-40 as the store reads it: only the first "expiration" tag counts; its
// value is an unsigned decimal with an optional leading "+".
bool expired_at(std::optional<std::string_view> expiration, std::uint64_t now);

}  // namespace varnel::store::lmdb
