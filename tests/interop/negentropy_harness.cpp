// Drives our negentropy server sessions from a line protocol on standard
// input, so that a client written in another language can reconcile against
// them. One command per line:
//   add <created_at> <id hex>   adds an item to the set (no answer)
//   clear                       empties the set
//   limit <n>                   frame size limit (hex characters) of later sessions
//   open <hex>                  starts a session over the set with an initial message
//   msg <hex>                   the next message of the session
// `open` and `msg` answer with one line: "msg <hex>" or "err <reason>"; a bad
// command answers "err ...".
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/negentropy/server_session.hpp"

namespace neg = platform::negentropy;

namespace {

void answer(const platform::Result<std::string>& r) {
  if (r) {
    std::cout << "msg " << *r << '\n';
  } else {
    std::cout << "err " << r.error().display() << '\n';
  }
  std::cout.flush();
}

void error(std::string_view text) {
  std::cout << "err " << text << '\n';
  std::cout.flush();
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::vector<neg::Item> items;
  neg::ServerLimits limits;
  std::optional<neg::ServerSession> session;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string_view l(line);
    auto space = l.find(' ');
    std::string_view cmd = l.substr(0, space);
    std::string_view arg = space == std::string_view::npos ? std::string_view{} : l.substr(space + 1);
    if (cmd == "add") {
      auto sep = arg.find(' ');
      auto ts = number(arg.substr(0, sep));
      auto item = ts && sep != std::string_view::npos ? neg::make_item(*ts, arg.substr(sep + 1))
                                                      : platform::Result<neg::Item>(platform::fail("bad add"));
      if (!item) {
        error("bad item: " + std::string(arg));
        continue;
      }
      items.push_back(*item);
    } else if (cmd == "clear") {
      items.clear();
    } else if (cmd == "limit") {
      auto n = number(arg);
      if (!n) {
        error("bad limit");
        continue;
      }
      limits.frame_size_limit = static_cast<std::size_t>(*n);
    } else if (cmd == "open") {
      auto s = neg::ServerSession::open(items, limits);
      if (!s) {
        answer(platform::fail(s.error()));
        continue;
      }
      session.emplace(std::move(*s));
      answer(session->answer(arg));
    } else if (cmd == "msg") {
      if (!session) {
        error("no session");
        continue;
      }
      answer(session->answer(arg));
    } else {
      error("unknown command");
    }
  }
  return 0;
}
