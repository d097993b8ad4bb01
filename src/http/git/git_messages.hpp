#pragma once
// git's own messages in the output it streams to a client: progress and
// errors on side-band channels 2 and 3 and "ERR" packets. They name the
// paths git was given, so they pass the client-text boundary on the way out;
// the pack and the reports pass unchanged.
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::git::handlers {

// The payload of one packet as the client may see it: a message on channel
// 2 or 3, or an "ERR" packet, freed of server paths (and kept within one
// packet); any other payload unchanged.
std::string client_packet_payload(std::string_view payload);

// Rewrites git's output stream packet by packet with
// client_packet_payload(). The pack data on channel 1 is passed on as it
// comes, without being held. At the first bytes that are not a packet (the
// raw pack of a fetch without side-band) the filter steps aside and passes
// everything after unchanged.
class GitMessageFilter {
 public:
  // The bytes that may go to the client now; a message packet or a length
  // word cut between two reads is held until it is whole.
  std::string feed(std::string bytes);
  // What is still held at the end of the output, unchanged.
  std::string finish();

 private:
  std::string held_;          // a length word being read, or a whole message packet being gathered
  std::size_t pass_ = 0;      // payload bytes of the current data packet still to pass on
  std::size_t gather_ = 0;    // payload bytes of the current message packet still to gather
  bool payload_start_ = false;  // the next byte is the first of a payload of `gather_` bytes
  bool raw_ = false;          // the stream is no longer packets
};

}  // namespace vesk::git::handlers
