// The second looks a killed run may have owed. A road that saves an event
// it judged earlier (a promotion, a re-admission, a client's or a synced
// event whose request came between its gate and its save) looks at it again
// once the save committed; a kill between the two leaves the event stored
// although an acknowledged request covers it. At start, before anything is
// served, the requests first seen since the last start whose looks went
// through are put again to what is stored of what they name.
//
// The watermark is this start's time, written once the looks are done:
// every request of the run that follows is first seen after it, and every
// look owed in that run is owed for such a request. Nothing at start runs
// beside this pass, so it owes no look of its own. It comes long after the
// start marked the data directories as a pair, and the pair check reads it
// so: a marked git data directory without it is one no start got past its
// marking on.
#include <algorithm>
#include <chrono>
#include <map>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <boost/json.hpp>

#include "platform/async/runtime.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/kinds.hpp"
#include "src/git/data_pair.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"
#include "src/util/atomic_file.hpp"
#include "src/util/progress.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace pn = platform::nostr;
namespace fs = std::filesystem;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::startup";
constexpr const char* kWatermarkKey = "looked_again_through";
// Requests first seen this long before the watermark are taken too: a wall
// clock set back a little must not hide one.
constexpr std::uint64_t kClockSlackSecs = 300;
constexpr std::size_t kIdsPerQuery = 256;

// None when the file is missing or unreadable: then every request is taken.
std::optional<std::uint64_t> read_watermark(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto through = platform::json::get_u64(parsed->as_object(), kWatermarkKey);
  if (!through) return std::nullopt;
  return *through;
}

platform::Result<void> write_watermark(const fs::path& file, std::uint64_t through) {
  boost::json::object o;
  o[kWatermarkKey] = through;
  return atomic_file::write(file, platform::json::pretty(o) + "\n");
}

}  // namespace

asio::awaitable<platform::Result<RequestLooksReport>> DeletionService::look_again_since(std::uint64_t since) {
  RequestLooksReport report;
  if (context_.config.deletion_request_disrespector || !context_.tombstones) co_return report;
  VESK_CO_TRY(auto records, co_await context_.tombstones->lifecycle_records_result());
  const auto now = unix_now();
  auto& db = *context_.database;
  std::set<pn::EventId> looked;
  // Through the door of a promoted save, as if a request was being applied
  // when the road judged the event: the gate decides, and a request that
  // covers the event is applied again.
  auto look = [&](const pn::Event& event) -> asio::awaitable<void> {
    if (Tombstones::is_request_kind(event.kind) || !looked.insert(event.id).second) co_return;
    ++report.events;
    auto removed = co_await after_judged_save(event, RequestTicket{.recorded = 0, .applying = true});
    if (removed) ++report.removed;
  };
  auto look_at_all = [&](pn::Filter filter) -> asio::awaitable<platform::Result<void>> {
    auto found = co_await db.query(std::move(filter));
    if (!found) co_return platform::fail(found.error().to_platform());
    for (const auto& event : *found) co_await look(event);
    co_return platform::Result<void>{};
  };

  // The ids the requests name, with the authors of those requests: only
  // its own author's request takes an event.
  std::map<pn::EventId, std::vector<pn::PublicKey>> named;
  for (const auto& record : records) {
    if (record.first_seen_at < since || record.classification != RequestClassification::LocallyActionable) continue;
    VESK_CO_TRY(bool expired, request_is_expired(context_.config, record, now));
    if (expired) continue;
    const auto& request = record.request;
    ++report.requests;
    if (request.kind == 62) {
      // What its author created up to it; the gate leaves the rest.
      pn::Filter authored;
      authored.add_author(request.pubkey).with_until(request.created_at);
      VESK_CO_TRY_VOID(co_await look_at_all(std::move(authored)));
      continue;
    }
    // Ids are looked up together below, most requests being by id.
    for (const auto& id : DeletionPolicy::e_tag_ids(request)) named[id].push_back(request.pubkey);
    for (const auto& value : DeletionPolicy::a_tag_coordinates(request)) {
      auto c = DeletionPolicy::parse_coordinate(value);
      if (!c || c->author != request.pubkey) continue;
      pn::Filter versions;
      versions.add_kind(c->kind).add_author(request.pubkey).with_until(request.created_at);
      if (pn::is_addressable(c->kind)) versions.add_tag('d', c->identifier);
      VESK_CO_TRY_VOID(co_await look_at_all(std::move(versions)));
      if (c->kind != 30617) continue;
      // The announcement's deletion takes the states and pull requests only
      // it anchored; one saved after that look goes the same way now.
      pn::Filter states;
      states.add_kind(30618).add_tag('d', c->identifier);
      VESK_CO_TRY_VOID(co_await look_at_all(std::move(states)));
      pn::Filter prs;
      prs.add_kind(1618).add_kind(1619).add_tag('a', value);
      VESK_CO_TRY_VOID(co_await look_at_all(std::move(prs)));
    }
  }
  for (auto it = named.begin(); it != named.end();) {
    pn::Filter ids;
    for (std::size_t n = 0; n < kIdsPerQuery && it != named.end(); ++n, ++it) ids.add_id(it->first);
    auto found = co_await db.query(std::move(ids));
    if (!found) co_return platform::fail(found.error().to_platform());
    for (const auto& event : *found) {
      auto asked = named.find(event.id);
      if (asked == named.end()) continue;
      const auto& authors = asked->second;
      if (std::find(authors.begin(), authors.end(), event.pubkey) != authors.end()) co_await look(event);
    }
  }
  co_return report;
}

asio::awaitable<void> DeletionService::run_startup_second_looks() {
  if (context_.config.database_backend == config::DatabaseBackend::Memory) co_return;
  const auto started_at = std::chrono::steady_clock::now();
  const std::uint64_t started = unix_now();
  const fs::path file = git::deletion_requests_watermark(context_.git_root());
  auto read = [file] { return read_watermark(file); };
  const auto through = co_await platform::async::run_blocking(std::move(read));
  const std::uint64_t since = through ? (*through > kClockSlackSecs ? *through - kClockSlackSecs : 0) : 0;
  auto report = co_await look_again_since(since);
  if (!report) {
    VESK_LOG_ERROR(kTarget, "Failed to apply recorded deletion requests again at startup",
                   field("error", report.error().display()));
    co_return;
  }
  VESK_LOG_INFO(kTarget, "Applied deletion requests recorded since the last start again to stored events",
                field("since", since), field("requests", report->requests), field("events", report->events),
                field("removed", report->removed),
                progress::duration_field(std::chrono::steady_clock::now() - started_at));
  auto write = [file, started] { return write_watermark(file, started); };
  auto written = co_await platform::async::run_blocking(std::move(write));
  if (!written)
    VESK_LOG_WARN(kTarget, "Failed to write the deletion-request watermark", field("path", file.string()),
                  field("error", written.error().display()));
}

}  // namespace vesk::nostr::lifecycle::deletion
