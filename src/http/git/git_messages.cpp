/*
 * Reads git's streamed output as pkt-lines, wherever the reads happen to cut it, and rewrites the
 * packets that carry messages. feed() either passes a payload on as it arrives, counted down in
 * `pass_`, or collects it in `held_` until `gather_` reaches zero and gives it to
 * client_packet_payload(). The length word waits in `held_` until the payload's first byte decides
 * between the two. Reads must be fed in order, with finish() after the last one, or held bytes are
 * lost.
 */
#include "src/http/git/git_messages.hpp"

#include <algorithm>
#include <utility>

#include "src/git/protocol/pkt_line.hpp"
#include "src/util/client_text.hpp"

namespace vesk::git::handlers {

namespace {

constexpr std::string_view kTarget = "vesk_quorl::git";

// A payload that may be one of git's messages, judged by its first byte.
bool may_be_message(unsigned char first) { return first == 0x02 || first == 0x03 || first == 'E'; }

}  // namespace

std::string client_packet_payload(std::string_view payload) {
  std::string out;
  if (!payload.empty() && (payload[0] == '\x02' || payload[0] == '\x03')) {
    out.push_back(payload[0]);
    out += client_text::for_client(kTarget, payload.substr(1));
  } else if (payload.starts_with("ERR ")) {
    out = "ERR " + client_text::for_client(kTarget, payload.substr(4));
  } else {
    return std::string(payload);
  }
  if (out.size() > protocol::kMaxPayload) out.resize(protocol::kMaxPayload);
  return out;
}

std::string GitMessageFilter::feed(std::string bytes) {
  // Most of a fetch is pack data: it goes on without a copy.
  if (raw_) return bytes;
  // The length word has gone out already and this read ends within the payload, so it goes on
  // whole. Bytes in `held_` would have to leave first.
  if (pass_ >= bytes.size() && held_.empty()) {
    pass_ -= bytes.size();
    return bytes;
  }
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::string_view rest = std::string_view(bytes).substr(pos);
    if (raw_) {
      out.append(rest);
      break;
    }
    if (pass_ > 0) {
      const auto n = std::min(pass_, rest.size());
      out.append(rest.substr(0, n));
      pass_ -= n;
      pos += n;
      continue;
    }
    if (payload_start_) {
      payload_start_ = false;
      if (!may_be_message(static_cast<unsigned char>(rest[0]))) {
        out += held_;
        held_.clear();
        pass_ = std::exchange(gather_, 0);
        continue;
      }
    }
    if (gather_ > 0) {
      const auto n = std::min(gather_, rest.size());
      held_.append(rest.substr(0, n));
      gather_ -= n;
      pos += n;
      if (gather_ == 0) {
        // The rewritten text may differ in length, so the packet gets a new length word instead of
        // the four held bytes.
        out += protocol::PktLine::data(client_packet_payload(std::string_view(held_).substr(4))).encode();
        held_.clear();
      }
      continue;
    }
    const auto n = std::min<std::size_t>(4 - held_.size(), rest.size());
    held_.append(rest.substr(0, n));
    pos += n;
    if (held_.size() < 4) break;
    const auto length = protocol::length_word_value(held_, false);
    if (!length) {
      raw_ = true;
      out += held_;
      held_.clear();
      continue;
    }
    if (*length <= 4) {  // flush, delimiter, response end, an empty packet
      out += held_;
      held_.clear();
      continue;
    }
    // The word counts its own four bytes: "0009" leaves 5 payload bytes.
    gather_ = *length - 4;
    payload_start_ = true;
  }
  return out;
}

std::string GitMessageFilter::finish() {
  pass_ = gather_ = 0;
  payload_start_ = false;
  return std::exchange(held_, {});
}

}  // namespace vesk::git::handlers
