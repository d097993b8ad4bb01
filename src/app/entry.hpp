#pragma once
// The program's entry on the runtime: the hidden tooling arguments, `.env`,
// the default subcommand, parsing and dispatch. It writes the program's
// output and error report itself and returns the exit status.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace vesk::entry {

// args: the argument vector, program name first.
boost::asio::awaitable<int> run(std::vector<std::string> args);

}  // namespace vesk::entry
