/*
 * Adopts a listening TCP socket that a parent process passed down by descriptor number, for test
 * runs only. from_env reads the number through the supplied lookup, checks the gate variable, then
 * works on a private duplicate of the descriptor. The duplicate must prove to be a listening
 * loopback stream socket before an acceptor takes it over. No variable at all is a success with an
 * empty optional, while a bad value is an error.
 */
#include "src/app/test_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vesk::test_listener {

namespace {

using platform::Error;
using platform::fail;

// Strict decoder: the lead byte gives the sequence length, and each further byte must have the
// form 10xxxxxx. An empty string is valid.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
      // 0xE9. C0 80 yields 0, which the two-byte minimum of 0x80 below rejects.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

// Reads errno, so call it directly after the failing system call, with nothing in between that
// could overwrite it.
std::unexpected<Error> os_fail(std::string message) {
  Error e(std::strerror(errno), platform::ErrorKind::Io);
  return fail(std::move(e).context(std::move(message)));
}

// Accepts one optional sign followed by decimal digits only, within the 32-bit range. "+7" gives 7
// and "-5" gives -5, which from_env then refuses as below 3; "7 " fails because of the trailing
// space.
platform::Result<int> parse_fd(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  // from_chars takes a leading minus itself, so after the sign is stripped "--3" would still parse
  // here. The check on the remaining first character below rejects it.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  std::string cause;
  if (s.empty()) cause = "cannot parse integer from empty string";
  else if (r.ec == std::errc::result_out_of_range) cause = "number too large to fit in target type";
  else if (r.ec != std::errc() || r.ptr != s.data() + s.size() || (!s.empty() && (s.front() == '+' || s.front() == '-')))
    cause = "invalid digit found in string";
  if (cause.empty()) {
    // Cannot overflow: the sign was stripped, so v is at most the 64-bit maximum.
    if (negative) v = -v;
    if (v > std::numeric_limits<std::int32_t>::max()) cause = "number too large to fit in target type";
    else if (v < std::numeric_limits<std::int32_t>::min()) cause = "number too small to fit in target type";
  }
  if (!cause.empty())
    return fail(Error(cause, platform::ErrorKind::InvalidInput).context("listener descriptor is not an integer"));
  return static_cast<int>(v);
}

const char* kNotLoopbackListener = "test listener must be a listening loopback TCP socket";

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The gate variable is checked before the number is parsed, so without it no descriptor is
// touched.
platform::Result<std::optional<boost::asio::ip::tcp::acceptor>> from_env(boost::asio::any_io_executor ex,
                                                                         const EnvLookup& env) {
  auto fd_text = env("VESK_TEST_LISTENER_FD");
  if (!fd_text) return std::optional<boost::asio::ip::tcp::acceptor>{};
  auto test = env("VESK_TEST");
  if (!test || !valid_utf8(*test) || *test != "1")
    return fail("VESK_TEST_LISTENER_FD is available only with VESK_TEST=1", platform::ErrorKind::PermissionDenied);
  if (!valid_utf8(*fd_text)) return fail("listener descriptor is not UTF-8", platform::ErrorKind::InvalidInput);
  VESK_TRY(int inherited, parse_fd(*fd_text));
  if (inherited < 3)
    return fail("test listener must not use a standard stream descriptor", platform::ErrorKind::InvalidInput);

  // The 3 is the lowest number the duplicate may get, which keeps it clear of the standard
  // streams.
  int fd = ::fcntl(inherited, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return os_fail("duplicate test listener");
  // Closes the duplicate on every failure from here on; the inherited
  // descriptor is never closed.
  struct CloseOnFailure {
    // A reference, not a copy, so that setting fd to -1 at the end disarms the guard.
    int& fd;
    ~CloseOnFailure() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};

  // The inherited descriptor stays open, so it is marked close-on-exec too; otherwise programs
  // started later would hold the listening socket.
  int flags = ::fcntl(inherited, F_GETFD);
  if (flags < 0 || ::fcntl(inherited, F_SETFD, flags | FD_CLOEXEC) != 0) return os_fail("protect test listener from exec");
  flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return os_fail("protect test listener from exec");

  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) return os_fail("inspect test listener");
  if (!listening) return fail(kNotLoopbackListener, platform::ErrorKind::InvalidInput);
  int type = 0;
  // getsockopt overwrites len with the size it returned, so it is set again before the second
  // call.
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return os_fail("inspect test listener");
  if (type != SOCK_STREAM) return fail(kNotLoopbackListener, platform::ErrorKind::InvalidInput);

  sockaddr_storage addr{};
  socklen_t alen = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
    return fail(Error(std::strerror(errno), platform::ErrorKind::Io));
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) return fail(kNotLoopbackListener, platform::ErrorKind::InvalidInput);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return fail(kNotLoopbackListener, platform::ErrorKind::InvalidInput);
    protocol = boost::asio::ip::tcp::v6();
  } else {
    return fail(kNotLoopbackListener, platform::ErrorKind::InvalidInput);
  }

  // O_NONBLOCK belongs to the open file description, which duplicates share, so the inherited
  // descriptor becomes non-blocking as well.
  flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(Error(std::strerror(errno), platform::ErrorKind::Io));
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor acceptor(ex);
  // The protocol has to match the socket's family found above. If assign fails, the acceptor has
  // not taken fd and the guard still closes it.
  acceptor.assign(protocol, fd, ec);
  if (ec) return fail(Error(ec.message(), platform::ErrorKind::Io).context("adopt test listener"));
  fd = -1;  // the acceptor owns it now
  return std::optional<boost::asio::ip::tcp::acceptor>(std::move(acceptor));
}

}  // namespace vesk::test_listener
