#pragma once
// NIP-98 authorization of git and repository-page requests in private mode,
// and this relay's own credential for peers that run a private service.
// One signed event (kind 27235) names the repository root URL and the method
// "GET" and serves every git request to that repository while its time lies
// within 60 seconds of the server's clock.
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/nostr/keys.hpp"
#include "src/config/config.hpp"
#include "src/http/body.hpp"
#include "src/private/access.hpp"

namespace vesk::private_::nip98 {

inline constexpr platform::nostr::Kind kHttpAuthKind = 27235;
inline constexpr std::int64_t kMaxClockSkewSeconds = 60;

enum class Nip98Outcome { MissingHeader, Malformed, InvalidEvent, NotMember, Valid };

// The URL a request's event must name: the configured public origin, or a
// scheme derived from the domain ("http" for loopback hosts) with the
// domain, followed by the path up to and including its last ".git". Nothing
// when the path holds no ".git".
std::optional<std::string> canonical_repository_url(const config::Config& config, std::string_view full_path);

// Checks the first Authorization header against the expected URL and the
// member set, at the current time.
Nip98Outcome validate_request(const boost::beast::http::fields& headers, std::string_view expected_url,
                              const PrivateAccess& access);
// The same at a given time in Unix seconds; nothing means the clock is
// before the epoch.
Nip98Outcome validate_request_at(const boost::beast::http::fields& headers, std::string_view expected_url,
                                 const PrivateAccess& access, std::optional<std::int64_t> now);

// 401 with `WWW-Authenticate: Nostr realm="<service address>", method="GET"`,
// the CORS headers and an empty body.
http::Response unauthorized_response(const config::Config& config);

// The prefix of a clone URL up to and including its last ".git".
std::optional<std::string> repository_root_from_fetch_url(std::string_view url);

// "Nostr " + base64 of a fresh signed event naming the repository root URL.
platform::Result<std::string> repository_credential_header(const platform::nostr::Keys& keys,
                                                           std::string_view repository_root_url);

}  // namespace vesk::private_::nip98
