#pragma once
// What purgatory expiry needs of the contributor endpoint: removing the
// "refs/nostr/<id>" ref of an early push whose pull-request event never came.
// The endpoint implements it over its per-repository path locks.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::quorl06::receive {

class ExpiredRefCleanup {
 public:
  virtual ~ExpiredRefCleanup() = default;
  // Blocking. Holding the repository's path lock: deletes `ref_name` and,
  // when that worked, removes the repository if it has no ref left. On
  // failure, the text of the failed deletion.
  virtual std::expected<void, std::string> delete_ref_and_remove_if_idle(const std::filesystem::path& repo,
                                                                         std::string_view ref_name) = 0;
};

}  // namespace vesk::quorl06::receive
