#include "src/serve.hpp"

namespace vesk::serve {

boost::asio::awaitable<platform::Result<void>> run(config::Config) {
  co_return platform::fail("serve is not available in this build", platform::ErrorKind::Unsupported);
}

}  // namespace vesk::serve
