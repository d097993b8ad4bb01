// The refused-events cache through the real binary: a prepared
// "rejected-events-cache.json" is restored at start, its sizes show on
// /metrics, a record whose event was tampered with is dropped, a bad file
// is reported with its position, and the shutdown saves what was restored.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "support/server_fixture.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bj = boost::json;
namespace pn = platform::nostr;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;

namespace {

// Makes one HTTP/1.1 request (11 is Beast's form of version 1.1) on a new connection and returns
// the body alone. The overloads used here take no error_code, so a failed connect, write or read
// throws and fails the calling test.
std::string get_metrics(unsigned short port) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.expires_after(std::chrono::seconds(30));
  bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/metrics", 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  bhttp::write(stream, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buf, res);
  return res.body();
}

std::filesystem::path cache_path(const ServerProcess& server) {
  return server.dir() / "git" / "rejected-events-cache.json";
}

// Creates the parent directory first, since the tests write before the server has run. The
// temporary stream closes at the end of its statement, so the whole text is on disk before start()
// is called.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Carries the whole signed event, unlike cold_record, which keeps only fields about it. That is
// why tampering can be tested on a hot entry.
bj::object hot_record(const pn::Event& e) {
  return {{"event", e.to_json_value()}, {"pubkey", e.pubkey.hex()}, {"identifier", "repo"},
          {"event_type", "Announcement"}, {"reason", "MaintainerNotYetValid"}, {"cached_at_offset_secs", 3}};
}

bj::object cold_record(const pn::Event& e) {
  return {{"pubkey", e.pubkey.hex()}, {"identifier", "repo"}, {"event_type", "State"},
          {"relay_hints", bj::array{"wss://relay.example"}}, {"reason", "MaintainerNotYetValid"},
          {"rejected_at_offset_secs", 30}};
}

// Stamps the state with the current time. The record offsets, 3 and 30 seconds, are small against
// the expiries of 120 and 604800 seconds (a week), so entries are still live when the server loads
// them moments later.
bj::object state_file(bj::object hot, bj::object cold) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Boost.JSON reads a braced list as an object only when every element is a pair that starts with
  // a string; keep that shape when adding fields.
  return {{"version", 1},
          {"saved_at",
           {{"secs_since_epoch", std::chrono::duration_cast<std::chrono::seconds>(now).count()},
            {"nanos_since_epoch", 0}}},
          {"hot_cache", {{"expiry_duration_secs", 120}, {"entries", std::move(hot)}}},
          {"cold_index", {{"expiry_duration_secs", 604800}, {"entries", std::move(cold)}}}};
}

ServerOptions test_options() { return {.env = {{"VESK_TEST", "1"}}}; }

}  // namespace

TEST(RejectedCacheFile, RestoredAtStartShownOnMetricsAndSavedAtShutdown) {
  const auto keys = pn::Keys::generate();
  // The "d" tag matches the records' identifier. Key and tag are the same for all events, so the
  // differing content is what keeps ids of one kind distinct, even within the same second; the ids
  // are the map keys below.
  auto sign = [&](pn::Kind kind, std::string content) {
    return *pn::EventBuilder(kind, std::move(content)).tag(pn::Tag{"d", "repo"}).sign(keys);
  };
  auto a1 = sign(30617, "one"), a2 = sign(30617, "two"), tampered = sign(30617, "three");
  auto s1 = sign(30618, "s1"), s2 = sign(30618, "s2"), s3 = sign(30618, "s3");
  auto forged = hot_record(tampered);
  // The id and signature stay those of the original content, so the event no longer matches them.
  // The entry is still filed under the original id.
  forged["event"].as_object()["content"] = "changed after signing";
  bj::object hot{{a1.id.hex(), hot_record(a1)}, {a2.id.hex(), hot_record(a2)}, {tampered.id.hex(), forged}};
  bj::object cold{{s1.id.hex(), cold_record(s1)}, {s2.id.hex(), cold_record(s2)}, {s3.id.hex(), cold_record(s3)}};

  ServerProcess server;
  write_file(cache_path(server), bj::serialize(state_file(hot, cold)));
  ASSERT_TRUE(server.start(test_options())) << server.output();
  EXPECT_NE(server.output().find("Restored rejected events index from disk"), std::string::npos) << server.output();

  const auto metrics = get_metrics(server.port());
  // Both labels are expected to show the size of the whole cache: the hot entries are all
  // announcements, yet "state" reads 2 as well, and the cold ones are all states, yet
  // "announcement" reads 3. Hot is 2 because the forged record is dropped from three. The newline
  // in the pattern stops 2 from matching 20.
  for (const char* label : {"announcement", "state"}) {
    SCOPED_TRACE(label);
    EXPECT_NE(metrics.find(std::string("vesk_sync_rejected_hot_cache_current{event_type=\"") + label + "\"} 2\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find(std::string("vesk_sync_rejected_cold_index_current{event_type=\"") + label + "\"} 3\n"),
              std::string::npos);
  }
  // Pins the type as gauge, although the _total ending is by convention that of a counter.
  EXPECT_NE(metrics.find("# TYPE vesk_sync_relays_tracked_total gauge"), std::string::npos);

  // The save happens at shutdown, so the server must be stopped before the file is read back.
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_NE(server.output().find("Rejected events cache saved to disk"), std::string::npos);
  auto saved = bj::parse(read_file(cache_path(server))).as_object();
  const auto& saved_hot = saved.at("hot_cache").at("entries").as_object();
  // The prepared file had three hot entries, so two here also shows that the file was rewritten
  // and not just left in place.
  EXPECT_EQ(saved_hot.size(), 2u);
  EXPECT_FALSE(saved_hot.contains(tampered.id.hex()));
  EXPECT_EQ(saved.at("cold_index").at("entries").as_object().size(), 3u);
}

TEST(RejectedCacheFile, AFileWithoutTheHotCacheWarnsWithItsPosition) {
  ServerProcess server;
  auto state = state_file({}, {});
  // The text remains well-formed JSON, so the failure comes from the absent field and not from
  // syntax. The server must still start.
  state.erase("hot_cache");
  write_file(cache_path(server), bj::serialize(state));
  ASSERT_TRUE(server.start(test_options())) << server.output();
  const auto& out = server.output();
  // The line is 1 because serialize() writes no line breaks. The column is left open, as it
  // depends on the serialized text.
  auto at = out.find("Failed to restore rejected events index: missing field `hot_cache` at line 1 column ");
  ASSERT_NE(at, std::string::npos) << out;
  // Searching from the warning's position ties this ending to that message or later output.
  EXPECT_NE(out.find(", starting empty", at), std::string::npos);
  EXPECT_EQ(out.find("Restored rejected events index from disk"), std::string::npos);
  // The gauge is expected with the value 0, not left out, when nothing was restored.
  EXPECT_NE(get_metrics(server.port()).find("vesk_sync_rejected_hot_cache_current{event_type=\"announcement\"} 0\n"),
            std::string::npos);
  EXPECT_EQ(server.stop(), 0) << server.output();
}
