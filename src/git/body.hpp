#pragma once
// Response bodies of the git routes: a type-erased stream of data frames.
// Advertisements and other finished payloads are one frame (full_body); the
// transport streams git's output frame by frame through the same type.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace vesk::git {

class Body {
 public:
  virtual ~Body() = default;
  // The next data frame, or nothing once the body has ended.
  virtual boost::asio::awaitable<platform::Result<std::optional<std::string>>> next_frame() = 0;
  // The total length when known in advance.
  virtual std::optional<std::uint64_t> size_hint() const { return std::nullopt; }
};

using BoxBody = std::unique_ptr<Body>;

// The whole payload as one frame; an empty payload ends at once with no frame.
BoxBody full_body(std::string payload);
BoxBody full_body(const std::vector<std::uint8_t>& payload);

}  // namespace vesk::git
