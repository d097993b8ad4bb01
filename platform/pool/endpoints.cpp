#include "platform/pool/endpoints.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/pool/connect_errors.hpp"

namespace platform::pool {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<std::vector<tcp::endpoint>>> connection_endpoints(
    asio::any_io_executor executor, const std::string& host, std::uint16_t port,
    const std::vector<asio::ip::address>& pinned, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds limit, std::string_view what) {
  std::vector<tcp::endpoint> endpoints;
  if (!pinned.empty()) {
    // Vetted by the caller: exactly these, no second lookup.
    for (const auto& a : pinned) endpoints.emplace_back(a, port);
    co_return endpoints;
  }
  // The lookup races its deadline on one strand: the two branches of `||`
  // and the cancellation of the loser must not run on two threads at once.
  auto strand = asio::make_strand(executor);
  const std::string service = std::to_string(port);
  auto race = [strand, &host, &service, deadline]() -> asio::awaitable<
                   std::variant<std::tuple<boost::system::error_code, tcp::resolver::results_type>,
                                std::tuple<boost::system::error_code>>> {
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    tcp::resolver resolver(strand);
    asio::steady_timer timer(strand, deadline);
    auto first = co_await (resolver.async_resolve(host, service, tuple_awaitable) || timer.async_wait(tuple_awaitable));
    co_return first;
  };
  auto raced = co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
  if (raced.index() == 1)
    co_return fail(connect_errors::timed_out(limit, "looking up " + std::string(what)), ErrorKind::Timeout);
  auto [ec, results] = std::get<0>(std::move(raced));
  if (ec) co_return fail(connect_errors::lookup_failed(ec), ErrorKind::NotFound);
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  co_return endpoints;
}

}  // namespace platform::pool
