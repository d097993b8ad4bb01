/*
 * Exercises taking over a listening socket whose descriptor number comes from environment
 * variables. The tests open real sockets, describe them through a lookup function built from a
 * map, and pass that to `from_env`, so they need not change the process environment. One test
 * covers refusals caused by the settings, the other the socket itself: its address, its state and
 * what becomes of the inherited descriptor.
 */
#include "src/app/test_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

using vesk::test_listener::from_env;

namespace {

// A TCP socket bound to addr (port 0), listening when asked.
int make_socket(const char* addr, bool listen, int family = AF_INET) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    // Zeroed, so the port is 0 and the system picks a free one.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr, &sa.sin6_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  }
  if (listen) ::listen(fd, 4);
  return fd;
}

// The returned lookup owns a copy of the map, so it does not depend on the caller's. A missing
// name gives no value, which differs from a name set to an empty string.
vesk::test_listener::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string error_of(boost::asio::io_context& io, std::map<std::string, std::string> vars) {
  auto r = from_env(io.get_executor(), env_of(std::move(vars)));
  return r ? std::string("accepted") : r.error().display();
}

}  // namespace

// The first three cases pass a good descriptor, so the refusal comes from the switch, which
// neither `true` nor `01` turns on. -5 parses as an integer and is refused like 2, a leading blank
// is not skipped, and 1000000 passes the checks on the number and fails when it is duplicated, as
// no such descriptor is open.
TEST(TestListener, RefusesBadSettingsInOrder) {
  boost::asio::io_context io;
  int listening = make_socket("127.0.0.1", true);
  auto fd = std::to_string(listening);
  struct Case {
    std::map<std::string, std::string> env;
    const char* error;
  } cases[] = {
      {{{"VESK_TEST_LISTENER_FD", fd}}, "VESK_TEST_LISTENER_FD is available only with VESK_TEST=1"},
      {{{"VESK_TEST_LISTENER_FD", fd}, {"VESK_TEST", "true"}}, "VESK_TEST_LISTENER_FD is available only with VESK_TEST=1"},
      {{{"VESK_TEST_LISTENER_FD", fd}, {"VESK_TEST", "01"}}, "VESK_TEST_LISTENER_FD is available only with VESK_TEST=1"},
      {{{"VESK_TEST_LISTENER_FD", "2"}, {"VESK_TEST", "1"}}, "test listener must not use a standard stream descriptor"},
      {{{"VESK_TEST_LISTENER_FD", "-5"}, {"VESK_TEST", "1"}}, "test listener must not use a standard stream descriptor"},
      {{{"VESK_TEST_LISTENER_FD", " 7"}, {"VESK_TEST", "1"}},
       "listener descriptor is not an integer: invalid digit found in string"},
      {{{"VESK_TEST_LISTENER_FD", "99999999999"}, {"VESK_TEST", "1"}},
       "listener descriptor is not an integer: number too large to fit in target type"},
      {{{"VESK_TEST_LISTENER_FD", "\xff"}, {"VESK_TEST", "1"}}, "listener descriptor is not UTF-8"},
      {{{"VESK_TEST_LISTENER_FD", "1000000"}, {"VESK_TEST", "1"}}, "duplicate test listener: Bad file descriptor"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(io, c.env), c.error);
  // Two layers: the call itself succeeds, and the optional inside the result is empty.
  EXPECT_TRUE(from_env(io.get_executor(), env_of({}))->has_value() == false);  // unset: no listener
  ::close(listening);
}

TEST(TestListener, AcceptsOnlyListeningLoopbackSocketsAndNeverClosesTheInheritedOne) {
  boost::asio::io_context io;
  struct Case {
    const char* addr;
    int family;
    bool listen;
    bool accepted;
  } cases[] = {
      {"127.0.0.2", AF_INET, true, true},  {"::1", AF_INET6, true, true},
      {"127.0.0.1", AF_INET, false, false},  // bound, not listening
      {"0.0.0.0", AF_INET, true, false},     {"::ffff:127.0.0.1", AF_INET6, true, false},
  };
  for (const auto& c : cases) {
    int fd = make_socket(c.addr, c.listen, c.family);
    ASSERT_GE(fd, 0) << c.addr;
    ::fcntl(fd, F_SETFD, 0);  // as inherited: not close-on-exec
    auto r = from_env(io.get_executor(), env_of({{"VESK_TEST_LISTENER_FD", std::to_string(fd)}, {"VESK_TEST", "1"}}));
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << c.addr << ": " << r.error().display();
      ASSERT_TRUE(r->has_value());
      EXPECT_NE((*r)->native_handle(), fd);  // the server accepts on a duplicate
      // A duplicate refers to the same socket, so it reports the address bound above.
      EXPECT_EQ((*r)->local_endpoint().address().to_string(), c.addr);
    } else {
      ASSERT_FALSE(r.has_value()) << c.addr;
      EXPECT_EQ(r.error().display(), "test listener must be a listening loopback TCP socket");
    }
    // `F_GETFD` gives -1 on a closed descriptor. The close-on-exec flag, cleared above, must be
    // set again even when the socket was refused, so that programs executed later do not inherit
    // it.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "inherited descriptor closed";
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.addr;
    ::close(fd);
  }
}
