#include "src/http/time_limits.hpp"

#include "src/util/test_seams.hpp"

namespace vesk::http::time_limits {

namespace {

std::chrono::milliseconds in_force(const char* seam, std::chrono::milliseconds bound) {
  return test_seams::duration(seam).value_or(bound);
}

}  // namespace

// Read once: the environment does not change while the server runs.
std::chrono::milliseconds request_header() {
  static const auto bound = in_force("http_request_header", kRequestHeader);
  return bound;
}

std::chrono::milliseconds keep_alive_idle() {
  static const auto bound = in_force("http_keep_alive_idle", kKeepAliveIdle);
  return bound;
}

std::chrono::milliseconds body_idle() {
  static const auto bound = in_force("http_body_idle", kBodyIdle);
  return bound;
}

std::chrono::milliseconds git_output_idle() {
  static const auto bound = in_force("http_git_output_idle", kGitOutputIdle);
  return bound;
}

}  // namespace vesk::http::time_limits
