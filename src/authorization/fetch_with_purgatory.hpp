#pragma once
// Repository data widened with the announcements purgatory holds, and the
// lookup of one pull-request event by id.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "corvex/corvex.hpp"
#include "src/authorization/repository_data.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::git::authorization {

// The database's data plus purgatory's announcements of the identifier
// (read before and after the query, so one entering or leaving meanwhile is
// still seen), merged per (author, identifier): greater created_at wins, at
// equal times the lower id. States stay the database's.
boost::asio::awaitable<std::expected<RepositoryData, std::string>> fetch_repository_data_with_purgatory(
    corvex::Corvex& db, const purgatory::Purgatory& purgatory, std::string identifier);

// A stored pull-request event (kind 1618 or 1619) by id.
// Error: "Database query failed: <store error>".
boost::asio::awaitable<std::expected<std::optional<platform::nostr::Event>, std::string>> get_pr_event_by_id(
    corvex::Corvex& db, platform::nostr::EventId id);

}  // namespace vesk::git::authorization
