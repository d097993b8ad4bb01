#pragma once
// Places where the end-to-end tests hold the real server at a chosen moment
// (to race a second client against it, or to SIGKILL it there) or shorten a
// bound they would otherwise sleep through. All of it is read only with
// VESK_TEST=1, so an operator's environment can never reach it.
//
//   VESK_TEST_PAUSE_DIR=<dir>  VESK_TEST_PAUSE_AT=<name>[,<name>...]
//     At a listed pause point the server creates "<dir>/<name>.reached" and
//     waits until "<dir>/<name>.release" exists (at most two minutes), then
//     goes on. A test waits for the first file, does its work (or kills the
//     process), and creates the second.
//   VESK_TEST_<NAME>_MS=<digits>
//     A duration in milliseconds that replaces a built-in bound.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace vesk::test_seams {

// Reads the environment again (it is read once, at first use); for the unit
// tests of this file, before any other thread uses the seams.
void reload();

// True when VESK_TEST is exactly "1".
bool enabled();

// VESK_TEST_<name>_MS as milliseconds, or nothing when the seams are off or
// the value is not plain decimal digits.
std::optional<std::chrono::milliseconds> duration(std::string_view name);

// True when the pause point `name` is armed.
bool pause_armed(std::string_view name);

// Holds the calling thread at the pause point `name` when it is armed. For
// code that already runs on the blocking pool.
void pause_point(std::string_view name);

// The same for a coroutine: it waits on a timer, never blocking an I/O thread.
boost::asio::awaitable<void> pause_point_async(std::string_view name);

}  // namespace vesk::test_seams
