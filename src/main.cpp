#include <openssl/crypto.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "src/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // OpenSSL initialises itself and loads its configuration on first use.
  // Left to the first random key hash on a blocking-pool thread, that leaves
  // state behind which is never freed at exit; done here, on the main thread
  // before any other thread exists, it is not.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  std::unique_ptr<platform::async::Runtime> runtime;
  try {
    runtime = std::make_unique<platform::async::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  return runtime->block_on(vesk::entry::run(std::move(args)));
}
