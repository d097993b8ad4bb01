#pragma once
// Reading what the event store knows about one repository identifier.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "corvex/corvex.hpp"
#include "src/authorization/repository_data.hpp"

namespace vesk::git::authorization {

// The stored announcements and state events whose "d" tag is the
// identifier, in the store's result order. A stored event that no longer
// parses is left out. Error: "Database query failed: <store error>".
boost::asio::awaitable<std::expected<RepositoryData, std::string>> fetch_repository_data_excluding_purgatory(
    corvex::Corvex& db, std::string identifier);

}  // namespace vesk::git::authorization
