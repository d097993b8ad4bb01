#include "src/server_assembly.hpp"

namespace vesk::server {

boost::asio::awaitable<platform::Result<void>> assemble(RelayServer&) {
  co_return platform::fail("the relay server is not assembled in this build", platform::ErrorKind::Unsupported);
}

}  // namespace vesk::server
