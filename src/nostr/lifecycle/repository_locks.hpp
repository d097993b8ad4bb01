#pragma once
// The per-repository locks that serialise deleting, recovering and
// re-creating one repository directory. A caller holds the returned guard
// for as long as it works on the directory.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace vesk::nostr::lifecycle {

class RepositoryLocks {
 public:
  virtual ~RepositoryLocks() = default;
  // Waits for the lock of <owner npub>/<identifier>.git; dropping the guard
  // releases it.
  virtual boost::asio::awaitable<std::shared_ptr<void>> lock_repository(std::string_view owner_npub,
                                                                        std::string_view identifier) = 0;
};

}  // namespace vesk::nostr::lifecycle
