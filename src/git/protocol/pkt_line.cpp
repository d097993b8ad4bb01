#include "src/git/protocol/pkt_line.hpp"

#include <cstdio>

namespace vesk::git::protocol {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<unsigned> length_word_value(std::string_view word, bool allow_sign) {
  if (word.size() != 4) return std::nullopt;
  std::size_t i = allow_sign && word[0] == '+' ? 1 : 0;
  unsigned v = 0;
  for (; i < 4; ++i) {
    int d = hex_value(word[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

std::optional<RawPacket> data_packet_at(std::string_view bytes, std::size_t pos) {
  if (pos > bytes.size() || bytes.size() - pos < 4) return std::nullopt;
  auto len = length_word_value(bytes.substr(pos, 4), false);
  if (!len || *len < 4 || *len > bytes.size() - pos) return std::nullopt;
  return RawPacket{bytes.substr(pos + 4, *len - 4), pos + *len};
}

PktLine PktLine::data(std::string_view payload) {
  return PktLine{Data{std::vector<std::uint8_t>(payload.begin(), payload.end())}};
}

std::expected<PktLine::Parsed, PktLine::ParseError> PktLine::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::unexpected(ParseError::Incomplete);
  auto len = length_word_value(std::string_view(reinterpret_cast<const char*>(bytes.data()), 4), true);
  if (!len) return std::unexpected(ParseError::Invalid);
  if (*len == 0) return Parsed{flush(), bytes.subspan(4)};
  if (*len < 4) return std::unexpected(ParseError::Invalid);
  if (bytes.size() < *len) return std::unexpected(ParseError::Incomplete);
  auto payload = bytes.subspan(4, *len - 4);
  return Parsed{PktLine{Data{std::vector<std::uint8_t>(payload.begin(), payload.end())}}, bytes.subspan(*len)};
}

std::expected<PktLine::Parsed, PktLine::ParseError> PktLine::parse(std::string_view bytes) {
  return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::size_t> leading_packets_end(std::string_view bytes) { return LeadingPacketsScan().end(bytes); }

std::optional<std::size_t> LeadingPacketsScan::end(std::string_view bytes) {
  if (end_) return end_;
  // The rules of PktLine::parse, without copying payloads.
  while (bytes.size() - pos_ >= 4) {
    auto len = length_word_value(bytes.substr(pos_, 4), true);
    if (!len || (*len != 0 && *len < 4)) return end_ = pos_;
    if (*len == 0) return end_ = pos_ + 4;
    if (bytes.size() - pos_ < *len) return std::nullopt;
    pos_ += *len;
  }
  return std::nullopt;
}

std::string PktLine::encode() const {
  const Data* d = as_data();
  if (!d) return "0000";
  char word[16];
  std::snprintf(word, sizeof word, "%04zx", d->payload.size() + 4);
  std::string out(word);
  out.append(d->payload.begin(), d->payload.end());
  return out;
}

std::string_view subcommand(GitService s) {
  return s == GitService::UploadPack ? "upload-pack" : "receive-pack";
}
std::string_view service_name(GitService s) {
  return s == GitService::UploadPack ? "git-upload-pack" : "git-receive-pack";
}
std::string_view advertisement_content_type(GitService s) {
  return s == GitService::UploadPack ? "application/x-git-upload-pack-advertisement"
                                     : "application/x-git-receive-pack-advertisement";
}
std::string_view result_content_type(GitService s) {
  return s == GitService::UploadPack ? "application/x-git-upload-pack-result"
                                     : "application/x-git-receive-pack-result";
}
std::string_view debug_name(GitService s) { return s == GitService::UploadPack ? "UploadPack" : "ReceivePack"; }

std::optional<GitService> service_from_name(std::string_view name) {
  if (name == "git-upload-pack") return GitService::UploadPack;
  if (name == "git-receive-pack") return GitService::ReceivePack;
  return std::nullopt;
}

}  // namespace vesk::git::protocol
