// The plan's asynchronous side: reading git's report-status from
// receive-pack's standard output, and letting go of its ref locks.
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/runtime.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "src/http/git/git_messages.hpp"
#include "src/http/git/push/plan.hpp"

namespace vesk::git::receive_pack_plan {

namespace asio = boost::asio;
using platform::ErrorKind;
using protocol::PktLine;

namespace {

// Reads exactly buf.size() bytes; the count actually read.
asio::awaitable<std::pair<std::size_t, boost::system::error_code>> read_exact(platform::process::Pipe& out,
                                                                             std::string& buf) {
  // redirect_error puts a failure in ec instead of throwing, so a short read still returns how
  // many bytes arrived. The callers need both values to tell a clean end of output from a cut
  // packet.
  boost::system::error_code ec;
  std::size_t n = co_await asio::async_read(out, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  co_return std::make_pair(n, ec);
}

// The buffer must be packets up to one flush and nothing after it.
platform::Result<void> check_complete(std::string_view status) {
  std::string_view rest = status;
  while (true) {
    // Each turn takes one packet off the front, until a flush. Under side-band the report's own
    // flush travels inside channel 1, so the flush that ends the outer stream does not prove that
    // the report is whole; this parse does.
    auto parsed = PktLine::parse(rest);
    if (!parsed) return platform::fail("incomplete Git status report", ErrorKind::Io);
    rest = std::string_view(reinterpret_cast<const char*>(parsed->rest.data()), parsed->rest.size());
    if (parsed->line.is_flush()) break;
  }
  if (!rest.empty()) return platform::fail("trailing Git status data");
  return {};
}

}  // namespace

asio::awaitable<platform::Result<void>> ReceivePackPlan::pump(platform::process::Pipe& out,
                                                              const handlers::FrameSender& tx, std::string& status,
                                                              bool& output_sent) const {
  const std::size_t budget = status_budget();
  while (true) {
    std::string word(4, '\0');
    auto [got, ec] = co_await read_exact(out, word);
    // End of output on a packet boundary is still a failure, because the flush is the only good
    // ending. One to three bytes mean that the length word itself was cut, which the next check
    // answers.
    if (got == 0 && ec == asio::error::eof) co_return platform::fail("Git status ended before flush", ErrorKind::Io);
    if (got < 4) {
      co_return platform::fail(ec == asio::error::eof ? "unexpected end of Git status" : "Failed to read Git status: " + ec.message(),
                               ErrorKind::Io);
    }
    auto len = protocol::length_word_value(word, true);
    if (!len) co_return platform::fail("invalid Git status framing");
    if (*len == 0) {
      // Without side-band this flush belongs to the report, so it is put back for check_complete
      // to find. With side-band it only closes the outer stream, and adding it would count as
      // trailing data.
      if (!side_band_64k_) status += "0000";
      co_return check_complete(status);
    }
    // The length counts its own four bytes: "000a" announces 6 bytes of payload. Refusing 4 and
    // less keeps the subtraction below from wrapping and leaves payload[0] a real byte; the upper
    // bound holds before the buffer is allocated.
    if (*len <= 4 || *len > kMaxStatusPacket) co_return platform::fail("invalid Git status packet length");

    std::string payload(*len - 4, '\0');
    auto [pgot, pec] = co_await read_exact(out, payload);
    if (pgot < payload.size()) {
      co_return platform::fail(pec == asio::error::eof ? "unexpected end of Git status" : "Failed to read Git status: " + pec.message(),
                               ErrorKind::Io);
    }
    if (side_band_64k_) {
      if (payload[0] == '\x01') {
        // Starts at index 1 to drop the channel byte. A report packet may be split over several
        // side-band packets, so the pieces are only joined here and parsed at the end.
        status.append(payload, 1);
      } else {
        // Progress and error messages reach the client as git sent them,
        // less the server's paths.
        auto sent = co_await handlers::send_body_bytes(tx, PktLine::data(handlers::client_packet_payload(payload)).encode());
        if (!sent) co_return platform::fail("push client disconnected", ErrorKind::Closed);
        output_sent = true;
      }
    } else {
      // The length word was consumed above, so the payload is encoded again; check_complete parses
      // whole packets.
      status += PktLine::data(payload).encode();
    }
    // Checked after the append, so the buffer can pass the budget by at most the last packet. Two
    // commands allow 2 * 4096 + 65536 = 73728 bytes. Forwarded progress does not count.
    if (status.size() > budget) co_return platform::fail("Git status report exceeds command budget");
  }
}

asio::awaitable<void> ReceivePackPlan::release_ref_locks() {
  if (!ref_locks_) co_return;
  auto job = [locks = std::move(*ref_locks_)]() mutable { return locks.release(); };
  // A moved-from optional still has a value. The reset before the wait makes holds_ref_locks()
  // false at once and a second call return early.
  ref_locks_.reset();
  const RefLockEnd end = co_await platform::async::run_blocking(std::move(job));
  if (end.left_locks) lock_git_killed_ = true;
  if (end.held) co_return;
  ref_locks_lost_ = true;
  // Only refs that passed verification are downgraded; a Failed one keeps its verdict, and
  // commands that went to git are not touched.
  for (auto& c : commands_)
    if (c.already_applied && c.verification == Verification::Verified) c.verification = Verification::Lost;
}

}  // namespace vesk::git::receive_pack_plan
