// The status pump, the plain pump and the keepalive, fed through real pipes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <thread>

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/process/spawn.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "src/http/git/push/plan.hpp"
#include "src/http/git/push/receive_pack_keepalive.hpp"
#include "src/http/git/push/receive_pack_output.hpp"

namespace {

namespace asio = boost::asio;
namespace gh = vesk::git::handlers;
namespace pa = platform::async;
using vesk::git::protocol::PktLine;
using vesk::git::receive_pack_plan::ReceivePackPlan;

const std::string A(40, 'a'), B(40, 'b');

std::string pkt(std::string_view payload) { return PktLine::data(payload).encode(); }

// A pipe whose reading end is a descriptor on `ex`, already holding `bytes`
// and then closed by the writer (written from a thread: it may exceed the
// pipe buffer).
struct FedPipe {
  platform::process::Pipe read;
  std::thread writer;
  FedPipe(asio::any_io_executor ex, std::string bytes) : read(ex) {
    // A pump that fails early closes its end while the thread may still be writing. With SIGPIPE
    // ignored, write() then returns an error and the loop ends; otherwise the signal would kill
    // the whole test process.
    platform::process::ignore_sigpipe();
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read.assign(fds[0]);
    // The descriptor and the bytes go into the thread by value, because the constructor's locals
    // are gone while it still runs. Closing the descriptor at the end is what gives the pump its
    // end of file.
    writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
      std::size_t at = 0;
      while (at < bytes.size()) {
        // write() may take just part of the data, so the loop goes on from the offset reached.
        auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  // The reading end has to be closed before the join: a writer blocked on a full pipe that nobody
  // reads would never return, and the destructor would hang.
  ~FedPipe() {
    boost::system::error_code ec;
    read.close(ec);
    writer.join();
  }
};

// Takes what is queued and does not wait for more. An error frame becomes an "error: ..." string,
// so it shows up in the comparison of frames.
std::vector<std::string> drain(gh::FrameReceiver& rx) {
  std::vector<std::string> frames;
  while (auto f = rx.try_recv()) frames.push_back(*f ? **f : "error: " + f->error().display());
  return frames;
}

struct StatusRun {
  platform::Result<void> result;
  std::string status;
  bool output_sent = false;
  std::vector<std::string> frames;
};

// Feeds the output to the pump of a plan with one command, which also fixes the size budget of the
// report. The frames are read after the pump has returned, so a case should queue no more than the
// 64 that the channel holds.
StatusRun run_status_pump(const std::string& caps, std::string output) {
  pa::Runtime rt(2);
  auto plan = ReceivePackPlan::prepare(pkt(A + " " + B + " refs/heads/main" + '\0' + caps + "\n") + "0000", {});
  EXPECT_TRUE(plan);
  auto [tx, rx] = pa::bounded_channel<gh::BodyFrame>(64);
  FedPipe pipe(rt.executor(), std::move(output));
  StatusRun run;
  // The coroutine reaches its captures through the lambda object. That temporary lives until the
  // end of this full expression, and block_on() returns before then.
  run.result = rt.block_on([&]() -> asio::awaitable<platform::Result<void>> {
    auto r = co_await plan->pump(pipe.read, tx, run.status, run.output_sent);
    co_return r;
  }());
  run.frames = drain(rx);
  return run;
}

TEST(StatusPump, SidebandReportIsCollectedAndProgressForwarded) {
  const std::string inner = pkt("unpack ok\n") + pkt("ok refs/heads/main\n") + "0000";
  const std::string progress = pkt("\x02Resolving deltas: 100%\n");
  // Two flushes are at work: the one inside the channel 1 payload ends the report, the last one
  // ends the side-band stream.
  auto run = run_status_pump("report-status side-band-64k", progress + pkt("\x01" + inner) + "0000");
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(run.status, inner);
  EXPECT_TRUE(run.output_sent);
  // The progress packet is passed on whole, with its length word and channel byte, while the
  // report stays back in status.
  EXPECT_EQ(run.frames, std::vector<std::string>{progress});

  // Without side-band the status lines arrive bare; the same bytes are collected and nothing is
  // forwarded.
  auto plain = run_status_pump("report-status", pkt("unpack ok\n") + pkt("ok refs/heads/main\n") + "0000");
  ASSERT_TRUE(plain.result) << plain.result.error().display();
  EXPECT_EQ(plain.status, inner);
  EXPECT_FALSE(plain.output_sent);
}

TEST(StatusPump, MalformedStatusOutputFails) {
  const std::string inner = pkt("unpack ok\n") + pkt("ok refs/heads/main\n") + "0000";
  struct Case {
    const char* name;
    std::string output;
    std::string error;
  };
  // The numbers in the cases: 0010 announces 16 bytes, 4 of them the length word, so 12 should
  // follow and 6 do; fff1 is 65521, one above the limit; 0003 is shorter than the length word
  // itself, and 0004 leaves no payload.
  const std::vector<Case> cases = {
      {"nothing at all", "", "Git status ended before flush"},
      {"ends inside a length word", "00", "unexpected end of Git status"},
      {"ends inside a payload", "0010unpack", "unexpected end of Git status"},
      {"length word not hex", "00zz", "invalid Git status framing"},
      {"length 3", "0003", "invalid Git status packet length"},
      {"length 4", "0004", "invalid Git status packet length"},
      {"above 65520", "fff1", "invalid Git status packet length"},
      {"trailing data after the flush", pkt("\x01" + inner + pkt("ok refs/heads/x\n")) + "0000",
       "trailing Git status data"},
      {"report without its flush", pkt("\x01" + pkt("unpack ok\n")) + "0000", "incomplete Git status report"},
  };
  for (const auto& c : cases) {
    const std::string& output = c.output;
    auto run = run_status_pump("report-status side-band-64k", output);
    ASSERT_FALSE(run.result) << c.name;
    EXPECT_EQ(run.result.error().display(), c.error) << c.name;
  }
}

TEST(StatusPump, ReportsBeyondTheCommandBudgetFail) {
  // One command: 4096 + 65536 bytes of budget.
  std::string flood;
  // The 40 payloads hold 80000 bytes against a budget of 69632, which the 35th passes at 70000.
  // The x bytes are no valid packets either, so the expected error also pins that size is judged
  // before the report's framing.
  for (int i = 0; i < 40; ++i) flood += pkt("\x01" + std::string(2000, 'x'));
  auto run = run_status_pump("report-status side-band-64k", flood + "0000");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().display(), "Git status report exceeds command budget");
}

TEST(PlainPump, TrailingFlushIsHeldForTheEnd) {
  struct Case {
    const char* name;
    std::string output;
    std::string forwarded;
    std::optional<std::string> final_bytes;
  };
  // The bytes are not framed as packets: what matters to this pump is whether the last four are a
  // flush. In "00ab" the tail merely begins like one and has to be forwarded once the output ends.
  const std::string big(20000, 'p');
  const std::vector<Case> cases = {
      {"ends in a flush", pkt("\x02progress\n") + big + "0000", pkt("\x02progress\n") + big, "0000"},
      {"only a flush", "0000", "", "0000"},
      {"no trailing flush", big + "00ab", big + "00ab", std::nullopt},
      {"short output", "abc", "abc", std::nullopt},
      {"nothing", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    pa::Runtime rt(2);
    auto [tx, rx] = pa::bounded_channel<gh::BodyFrame>(1000);
    FedPipe pipe(rt.executor(), c.output);
    // On a strand, as the push task runs it: the pump races the response's
    // closing.
    auto pump = [&]() -> asio::awaitable<platform::Result<gh::PlainPumpOutcome>> {
      auto o = co_await gh::pump_receive_pack_stdout_to_channel(pipe.read, tx);
      co_return o;
    };
    auto r = rt.block_on(asio::co_spawn(asio::make_strand(rt.executor()), pump(), asio::use_awaitable));
    ASSERT_TRUE(r) << c.name;
    std::string joined;
    // How the output is cut into frames depends on the reads, so the joined bytes are compared.
    for (const auto& f : drain(rx)) joined += f;
    EXPECT_EQ(joined, c.forwarded) << c.name;
    EXPECT_EQ(r->final_bytes, c.final_bytes) << c.name;
    // A flush that was held back does not count as sent output: with "0000" alone this is false.
    EXPECT_EQ(r->output_sent, !c.forwarded.empty()) << c.name;
  }
}

TEST(Keepalive, LinesComeEveryPeriodAndNeverAfterStop) {
  const std::string line = gh::receive_pack_keepalive_pktline();
  // 0022 is 34: 4 for the length word, 1 for channel 2 and 29 for the text with its newline.
  EXPECT_EQ(line, std::string("0022\x02QUORL is finalizing the push\n"));

  pa::Runtime rt(2);
  auto [tx, rx] = pa::bounded_channel<gh::BodyFrame>(100);
  auto [slow_tx, slow_rx] = pa::bounded_channel<gh::BodyFrame>(100);
  std::size_t before_stop = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    // An hour is far longer than the test, so a single line on this channel would mean that one is
    // sent at the start.
    auto slow = gh::ReceivePackKeepalive::spawn(rt.executor(), slow_tx, std::chrono::hours(1));
    auto fast = gh::ReceivePackKeepalive::spawn(rt.executor(), tx, std::chrono::milliseconds(100));
    // Wait (generously) until the fast one has sent two lines.
    for (int i = 0; i < 500 && rx.size() < 2; ++i) co_await pa::sleep_for(std::chrono::milliseconds(20));
    // The count is taken after stop() has been awaited; a line sent while stopping would otherwise
    // look like one sent afterwards.
    co_await fast.stop();
    co_await slow.stop();
    before_stop = rx.size();
    // Three periods of the fast keepalive, time enough for a timer that survived stop() to show
    // itself.
    co_await pa::sleep_for(std::chrono::milliseconds(300));
  }());
  // Two is the lower bound, as a third line may come between the last look at the queue and the
  // stop.
  EXPECT_GE(before_stop, 2u);
  // The first line waits a whole period.
  EXPECT_EQ(slow_rx.size(), 0u);
  auto frames = drain(rx);
  // Nothing arrived after stop, and every frame is the keepalive line.
  EXPECT_EQ(frames.size(), before_stop);
  for (const auto& f : frames) EXPECT_EQ(f, line);
}

}  // namespace
