#include "platform/base/error.hpp"

namespace platform {

namespace {
const std::string kEmpty;
}

const std::string& Error::message() const { return chain_.empty() ? kEmpty : chain_.front(); }

const std::string& Error::root_cause() const { return chain_.empty() ? kEmpty : chain_.back(); }

std::string Error::display() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < chain_.size(); ++i) {
      out += "\n    ";
      out += chain_[i];
    }
  }
  return out;
}

}  // namespace platform
