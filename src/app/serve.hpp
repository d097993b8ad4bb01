#pragma once
// The long-running server (`serve`): entered with the parsed option set, the
// relay owner's key already filled in; returns when the server has shut down.
#include <boost/asio/awaitable.hpp>

#include "platform/base/error.hpp"
#include "src/config/config.hpp"

namespace vesk::serve {

boost::asio::awaitable<platform::Result<void>> run(config::Config config);

}  // namespace vesk::serve
