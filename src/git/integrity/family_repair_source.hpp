#pragma once
// Where the integrity repair gets what a damaged family lacks: the missing
// objects, fetched from a clone URL, and the clone URLs that accepted
// announcements of an identifier list. The purgatory sync context
// implements it.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace vesk::git::integrity {

class FamilyRepairSource {
 public:
  virtual ~FamilyRepairSource() = default;
  // The ids now present in the repository, or why the fetch failed. Waits
  // out budget deferrals itself.
  virtual boost::asio::awaitable<platform::Result<std::vector<std::string>>> fetch_missing_oids(
      std::filesystem::path repo_path, std::string clone_url, std::vector<std::string> oids) = 0;
  // Sorted, without repeats.
  virtual boost::asio::awaitable<platform::Result<std::vector<std::string>>> accepted_clone_urls(
      std::string identifier) = 0;
};

}  // namespace vesk::git::integrity
