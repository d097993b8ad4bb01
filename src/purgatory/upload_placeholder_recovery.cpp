/*
 * Works out from a staged view's place below the git data directory whose repository it is, and
 * passes that key, the identifier and the expiry to Purgatory. Both paths are resolved first, so
 * that locations are compared and not spellings. The number of components then selects the layout,
 * and Purgatory is called only once the event id, the key and the identifier have been accepted.
 */
#include "src/purgatory/upload_placeholder_recovery.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/encoding.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::purgatory {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::fail;

namespace {

// The size test refuses a bare ".git", which would leave an empty identifier; "x.git" gives "x".
std::optional<std::string> identifier_of(const std::string& name) {
  if (name.size() <= 4 || !name.ends_with(".git")) return std::nullopt;
  return name.substr(0, name.size() - 4);
}

}  // namespace

platform::Result<void> PurgatoryUploadRecovery::recover_upload_placeholder(const fs::path& repository,
                                                                           std::string_view event_id,
                                                                           std::string_view commit,
                                                                           std::chrono::system_clock::time_point expires_at) {
  if (!platform::is_lower_hex(event_id, 64)) return fail("pending ref does not name an event id");
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(purgatory_.git_data_path(), ec), ec);
  const fs::path view = fs::weakly_canonical(fs::absolute(repository, ec), ec);
  if (ec) return fail("cannot resolve staged view path: " + ec.message());
  const fs::path rel = view.lexically_relative(root);
  std::vector<std::string> parts;
  // A view at <root>/prs/<hex>/x.git gives "prs", the hex and "x.git". The root itself gives the
  // single part ".", which fits neither layout below.
  for (const auto& p : rel) parts.push_back(p.string());
  if (parts.empty() || parts[0] == "..") return fail("staged view lies outside the git data directory");

  if (parts.size() == 2) {
    auto identifier = identifier_of(parts[1]);
    auto owner = pn::decode_npub(parts[0]);
    if (!identifier || !owner) return fail("unsupported staged view path");
    purgatory_.recover_upload_placeholder(event_id, commit, *owner, *identifier, false, expires_at);
    return {};
  }
  if (parts.size() == 3 && parts[0] == "prs") {
    auto identifier = identifier_of(parts[2]);
    auto submitter = pn::PublicKey::from_hex(parts[1]);
    // The lower-case test leaves one accepted spelling for each submitter directory, whatever
    // from_hex takes.
    if (!identifier || !submitter || !platform::is_lower_hex(parts[1], 64))
      return fail("unsupported staged view path");
    purgatory_.recover_upload_placeholder(event_id, commit, *submitter, *identifier, true, expires_at);
    return {};
  }
  return fail("unsupported staged view path");
}

}  // namespace vesk::purgatory
