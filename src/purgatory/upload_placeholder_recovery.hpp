#pragma once
// The purgatory's restoration of an early-push placeholder at start-up: a
// pull-request tip pushed before its event, recorded in the staging
// registry, waits again for that event until the expiry.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/base/error.hpp"

namespace vesk::purgatory {

class Purgatory;

class UploadPlaceholderRecovery {
 public:
  virtual ~UploadPlaceholderRecovery() = default;
  // Blocking. `repository` is the staged view, `event_id` the pull-request
  // event id named by the pending ref, `commit` the pending tip's object id.
  virtual platform::Result<void> recover_upload_placeholder(const std::filesystem::path& repository,
                                                            std::string_view event_id, std::string_view commit,
                                                            std::chrono::system_clock::time_point expires_at) = 0;
};

// Recovery into the purgatory itself: the view's place below the git data
// directory tells an owner repository ("<npub>/<identifier>.git") from a
// contributor one ("prs/<submitter hex>/<identifier>.git").
class PurgatoryUploadRecovery final : public UploadPlaceholderRecovery {
 public:
  explicit PurgatoryUploadRecovery(Purgatory& purgatory) : purgatory_(purgatory) {}
  platform::Result<void> recover_upload_placeholder(const std::filesystem::path& repository, std::string_view event_id,
                                                    std::string_view commit,
                                                    std::chrono::system_clock::time_point expires_at) override;

 private:
  Purgatory& purgatory_;
};

}  // namespace vesk::purgatory
