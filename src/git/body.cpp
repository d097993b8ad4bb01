#include "src/git/body.hpp"

namespace vesk::git {

namespace {

class FullBody final : public Body {
 public:
  explicit FullBody(std::string payload) : payload_(std::move(payload)), size_(payload_->size()) {
    if (payload_->empty()) payload_.reset();
  }
  boost::asio::awaitable<platform::Result<std::optional<std::string>>> next_frame() override {
    auto frame = std::exchange(payload_, std::nullopt);
    co_return frame;
  }
  std::optional<std::uint64_t> size_hint() const override { return size_; }

 private:
  std::optional<std::string> payload_;
  std::uint64_t size_;
};

}  // namespace

BoxBody full_body(std::string payload) { return std::make_unique<FullBody>(std::move(payload)); }

BoxBody full_body(const std::vector<std::uint8_t>& payload) {
  return full_body(std::string(payload.begin(), payload.end()));
}

}  // namespace vesk::git
