#pragma once
// The binary message format of negentropy protocol version 1: a version
// byte, then ranges of (upper bound, mode, payload). Numbers are base-128
// varints, most significant group first; bound timestamps are written as
// 1 + the difference to the previous bound of the same message, 0 meaning
// infinity.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/base/error.hpp"
#include "platform/negentropy/fingerprint.hpp"
#include "platform/negentropy/item.hpp"

namespace platform::negentropy {

inline constexpr std::uint8_t kProtocolVersion = 0x61;

enum class Mode : std::uint64_t { Skip = 0, Fingerprint = 1, IdList = 2 };

void append_varint(std::string& out, std::uint64_t value);

// Builds one outgoing message; bound timestamps are delta-encoded against
// the previous bound written.
class MessageWriter {
 public:
  MessageWriter() { out_.push_back(static_cast<char>(kProtocolVersion)); }

  void skip(const Bound& bound);
  void fingerprint(const Bound& bound, const Fingerprint& fp);
  // A range that lists the ids of the given items.
  void id_list(const Bound& bound, std::span<const Item> items);

  std::size_t size() const { return out_.size(); }
  // True when nothing but the version byte was written.
  bool empty() const { return out_.size() == 1; }
  std::string take() { return std::move(out_); }

 private:
  void bound(const Bound& b);

  std::string out_;
  std::uint64_t last_timestamp_ = 0;
};

// Reads one incoming message. Every read checks the remaining length, so a
// truncated or hostile message is an error, never an over-read.
class MessageReader {
 public:
  explicit MessageReader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool done() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  Result<std::uint8_t> byte();
  Result<std::uint64_t> varint();
  Result<Bound> bound();
  Result<Mode> mode();
  Result<std::span<const std::uint8_t>> bytes(std::size_t n);

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t last_timestamp_ = 0;
};

}  // namespace platform::negentropy
