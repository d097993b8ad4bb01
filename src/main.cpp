#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "src/app/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<platform::async::Runtime> runtime;
  try {
    runtime = std::make_unique<platform::async::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  return runtime->block_on(vesk::entry::run(std::move(args)));
}
