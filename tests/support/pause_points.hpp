#pragma once
// The test side of the server's pause points (src/util/test_seams.hpp): the
// environment that arms them, and waiting for one to be reached and letting
// it go on.
//
//   PausePoints pauses;
//   server.start({.env = pauses.env({"deletion_before_remove"})});
//   ASSERT_TRUE(pauses.wait_reached("deletion_before_remove"));
//   ... race a second client, or SIGKILL the server ...
//   pauses.release("deletion_before_remove");
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/server_fixture.hpp"

namespace vesk::testing {

class PausePoints {
 public:
  PausePoints() : dir_("vesk-pauses") {}

  // VESK_TEST=1 with the named points armed; merge into ServerOptions::env.
  std::map<std::string, std::string> env(const std::vector<std::string>& names) const {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ",") + n;
    return {{"VESK_TEST", "1"}, {"VESK_TEST_PAUSE_DIR", dir_.path().string()}, {"VESK_TEST_PAUSE_AT", list}};
  }

  bool reached(const std::string& name) const { return std::filesystem::exists(dir_.path() / (name + ".reached")); }

  bool wait_reached(const std::string& name, std::chrono::milliseconds within = std::chrono::seconds(30)) const {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!reached(name)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void release(const std::string& name) const { std::ofstream(dir_.path() / (name + ".release")).put('\n'); }

  // Arms the point again for its next pass (a point stays released once its
  // release file exists).
  void reset(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(dir_.path() / (name + ".reached"), ec);
    std::filesystem::remove(dir_.path() / (name + ".release"), ec);
  }

 private:
  TempDir dir_;
};

}  // namespace vesk::testing
