#pragma once
// The executor beneath any strands: a coroutine that runs on a strand (each
// task of a TaskGroup does) and makes a strand for work of its own should
// make it on the threads, not on its own strand, or every such strand is
// serialised with it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace platform::async {

inline boost::asio::any_io_executor unstranded(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  for (;;) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      asio::any_io_executor inner = s->get_inner_executor();
      ex = std::move(inner);
      continue;
    }
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    return ex;
  }
}

}  // namespace platform::async
