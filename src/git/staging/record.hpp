#pragma once
// The content of one staging registry record: which view it belongs to, the
// signed tips whose history the family still owes, and the pushed
// pull-request tips that wait for their event. Stored as compact JSON.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace vesk::git::staging {

struct Tip {
  std::string reference;  // full ref name
  std::string oid;        // 40 or 64 hex digits

  static Tip make(std::string_view reference, std::string_view oid) {
    return Tip{std::string(reference), std::string(oid)};
  }
  friend bool operator==(const Tip&, const Tip&) = default;
};

struct PendingUpload {
  Tip tip;
  std::chrono::system_clock::time_point expires_at;
  friend bool operator==(const PendingUpload&, const PendingUpload&) = default;
};

// How long a pushed pull-request tip waits for its event.
inline constexpr std::chrono::seconds kPendingUploadLifetime{1800};

struct Record {
  std::string view;  // relative to the canonical git data root, e.g. "<npub>/<id>.git"
  std::vector<Tip> owed;
  std::vector<PendingUpload> pending;
  friend bool operator==(const Record&, const Record&) = default;
};

// Keys "view", "owed", "pending" in that order, no trailing newline. Fails
// for an expiry before 1970.
platform::Result<std::string> serialize_record(const Record& record);
// "view" is required; "owed" and "pending" default to empty; a key given
// twice is an error; unknown keys are ignored.
platform::Result<Record> parse_record(std::string_view text);

}  // namespace vesk::git::staging
