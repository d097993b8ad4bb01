# Precompiled headers: the standard, Asio and project headers that nearly
# every file of the application and of the tests includes are parsed once
# per build instead of once per file. -DVESK_PCH=OFF builds without them, to
# see that each file includes what it uses.
option(VESK_PCH "Precompile the headers most files include" ON)

set(VESK_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <set> <sstream> <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h>
  [["platform/base/error.hpp"]] [["platform/base/log.hpp"]] [["platform/nostr/event.hpp"]]
  [["platform/nostr/filter.hpp"]] [["corvex/corvex.hpp"]])

# The tests add GoogleTest and the threads their rigs start.
set(VESK_TEST_PCH_HEADERS ${VESK_PCH_HEADERS} <gtest/gtest.h> <thread> [["platform/nostr/keys.hpp"]]
  [["platform/async/runtime.hpp"]])
