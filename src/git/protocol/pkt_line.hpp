#pragma once
// git's pkt-line framing and the two smart-HTTP services.
//
// A packet is four lower-case hex digits giving the payload length plus four,
// then the payload; "0000" is a flush. Only the v0 framing is read here: the
// lengths 1, 2 and 3 (v2's delimiter and response-end packets) are invalid,
// so v2 request bodies must never pass through this reader.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::git::protocol {

struct PktLine {
  struct Flush {
    friend bool operator==(const Flush&, const Flush&) = default;
  };
  struct Data {
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Data&, const Data&) = default;
  };

  enum class ParseError { Incomplete, Invalid };
  struct Parsed;

  std::variant<Flush, Data> value;

  static PktLine flush() { return PktLine{Flush{}}; }
  static PktLine data(std::string_view payload);

  bool is_flush() const { return std::holds_alternative<Flush>(value); }
  const Data* as_data() const { return std::get_if<Data>(&value); }

  // One packet from the front of `bytes` and the unread rest.
  static std::expected<Parsed, ParseError> parse(std::span<const std::uint8_t> bytes);
  static std::expected<Parsed, ParseError> parse(std::string_view bytes);
  // The wire form. The payload length is not checked: callers keep payloads
  // below kMaxPayload.
  std::string encode() const;

  friend bool operator==(const PktLine&, const PktLine&) = default;
};

struct PktLine::Parsed {
  PktLine line;
  std::span<const std::uint8_t> rest;
};

// The value of a four-character length word in hexadecimal, either case.
// git's own readers also take a "+" in front of three digits; `allow_sign`
// says whether this one does. Nothing for anything else.
std::optional<unsigned> length_word_value(std::string_view word, bool allow_sign);

// A data packet read in place: its payload and where the next packet starts.
struct RawPacket {
  std::string_view payload;
  std::size_t end = 0;
};
// The data packet that starts at `pos` (strict length word, no sign), or
// nothing at a flush, a bad length word, a length below 4 or a packet that
// runs past the end of `bytes`: where a hand-read command section ends.
std::optional<RawPacket> data_packet_at(std::string_view bytes, std::size_t pos);

// The length of the run of packets at the front of `bytes` up to and
// including its first flush; a packet that is not valid ends the run where
// it starts. Nothing while `bytes` ends inside the run: more must be read.
std::optional<std::size_t> leading_packets_end(std::string_view bytes);

// leading_packets_end over a buffer that grows at its end while it is read:
// each call goes on from the last whole packet, so a run read in many
// pieces is scanned once.
class LeadingPacketsScan {
 public:
  // `bytes` must begin with the bytes of the previous call.
  std::optional<std::size_t> end(std::string_view bytes);

 private:
  std::size_t pos_ = 0;  // where the first packet not yet passed starts
  std::optional<std::size_t> end_;
};

// The largest payload one packet can carry (65535 minus the length word).
inline constexpr std::size_t kMaxPayload = 65535 - 4;

enum class GitService { UploadPack, ReceivePack };

std::string_view subcommand(GitService s);           // "upload-pack"
std::string_view service_name(GitService s);         // "git-upload-pack"
std::string_view advertisement_content_type(GitService s);
std::string_view result_content_type(GitService s);
std::string_view debug_name(GitService s);           // "UploadPack"
// The service of a "git-upload-pack" / "git-receive-pack" name.
std::optional<GitService> service_from_name(std::string_view name);

}  // namespace vesk::git::protocol
