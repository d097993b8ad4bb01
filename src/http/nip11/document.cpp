#include "src/http/nip11/document.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "platform/base/json.hpp"
#include "src/metrics/build_info.hpp"

namespace vesk::http::nip11 {

namespace bj = boost::json;

std::string version_string() {
  std::string_view commit = vesk::metrics::build_commit();
  return std::string(vesk::metrics::build_version()) + "-" + std::string(commit.substr(0, 8));
}

RelayInformationDocument RelayInformationDocument::from_config(const vesk::config::Config& config) {
  const auto archive = config.archive_config();
  const bool archive_active = archive.archive_all || !archive.whitelist.empty() || !archive.services.empty();
  const bool read_only = archive.read_only;

  RelayInformationDocument doc;
  doc.name = config.relay_name();
  doc.description = config.relay_description;
  if (auto key = config.relay_owner_pubkey_hex()) doc.pubkey = std::move(*key);

  doc.supported_quorls.push_back("QUORL-01");
  if (archive_active) doc.supported_quorls.push_back("QUORL-05");
  doc.supported_quorls.push_back("QUORL-02");
  if (config.sync_plus_enabled) doc.supported_quorls.push_back("QUORL-03");
  if (config.quorl06_enable) doc.supported_quorls.push_back("QUORL-06");
  if (config.private_mode) doc.supported_quorls.push_back("QUORL-08");

  const bool whitelist = !config.repository_config().whitelist.empty();
  if (read_only) {
    if (archive.archive_all)
      doc.curation = "Read-only sync of all repositories found on network";
    else if (!archive.whitelist.empty())
      doc.curation = "Read-only sync of whitelisted repositories and maintainers";
  } else if (whitelist) {
    doc.curation = archive_active ? "Accepts whitelisted repositories (with or without service listing) and "
                                    "whitelisted repositories that list this service"
                                  : "Accepts only whitelisted repositories and maintainers that list this service";
  }

  doc.supported_nips = {1, 11, 34, 77};
  if (config.base_path == "/") doc.supported_nips.push_back(5);
  if (!config.deletion_request_disrespector) {
    doc.supported_nips.push_back(9);
    doc.supported_nips.push_back(62);
  }
  if (config.private_mode) {
    doc.supported_nips.push_back(42);
    doc.supported_nips.push_back(98);
  }
  std::sort(doc.supported_nips.begin(), doc.supported_nips.end());

  doc.software = kSoftwareUrl;
  doc.version = version_string();
  doc.icon = "https://" + config.service_address() + "/icon.png";
  doc.limitation.max_subscriptions = config.relay_max_subscriptions;
  doc.limitation.max_limit = config.relay_filter_limit;
  doc.limitation.default_limit = config.relay_filter_limit;
  doc.repo_acceptance_criteria = "None";
  return doc;
}

platform::Result<std::string> RelayInformationDocument::to_json() const {
  bj::object o;
  o["name"] = name;
  o["description"] = description;
  if (pubkey) o["pubkey"] = *pubkey;
  if (contact) o["contact"] = *contact;
  bj::array nips;
  for (auto n : supported_nips) nips.push_back(static_cast<std::uint64_t>(n));
  o["supported_nips"] = std::move(nips);
  o["software"] = software;
  o["version"] = version;
  if (icon) o["icon"] = *icon;
  bj::object lim;
  lim["max_message_length"] = limitation.max_message_length;
  lim["max_subscriptions"] = limitation.max_subscriptions;
  lim["max_limit"] = limitation.max_limit;
  lim["max_subid_length"] = limitation.max_subid_length;
  lim["default_limit"] = limitation.default_limit;
  lim["restricted_writes"] = limitation.restricted_writes;
  o["limitation"] = std::move(lim);
  bj::array quorls;
  for (const auto& q : supported_quorls) quorls.push_back(bj::string(q));
  o["supported_quorls"] = std::move(quorls);
  o["repo_acceptance_criteria"] = repo_acceptance_criteria;
  if (curation) o["curation"] = *curation;
  return platform::json::pretty(o);
}

}  // namespace vesk::http::nip11
