#pragma once
// The identity of one shared object store: an object format and a repository
// identifier that passed the identifier rule.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vesk::git::storage {

class ObjectFormat {
 public:
  enum Value { Sha1, Sha256 };
  constexpr ObjectFormat(Value v) : v_(v) {}
  constexpr Value value() const { return v_; }
  // "sha1" or "sha256": used in messages and as a directory name.
  std::string_view text() const { return v_ == Sha1 ? "sha1" : "sha256"; }
  // Asks git (`rev-parse --show-object-format`) in the repository. Blocking.
  static platform::Result<ObjectFormat> detect(const std::filesystem::path& repo);
  friend constexpr bool operator==(ObjectFormat a, ObjectFormat b) { return a.v_ == b.v_; }

 private:
  Value v_;
};

class FamilyKey {
 public:
  // Fails with "invalid repository identifier \"...\"" for an identifier that
  // the identifier rule refuses.
  static platform::Result<FamilyKey> make(ObjectFormat format, std::string identifier);
  static platform::Result<FamilyKey> sha1(std::string identifier) {
    return make(ObjectFormat::Sha1, std::move(identifier));
  }

  const std::string& identifier() const { return identifier_; }
  ObjectFormat format() const { return format_; }
  friend bool operator==(const FamilyKey&, const FamilyKey&) = default;

 private:
  FamilyKey(std::string id, ObjectFormat f) : identifier_(std::move(id)), format_(f) {}
  std::string identifier_;
  ObjectFormat format_;
};

// A text in double quotes with escapes, the way messages show identifiers.
std::string debug_quoted(std::string_view text);

}  // namespace vesk::git::storage

template <>
struct std::hash<vesk::git::storage::FamilyKey> {
  std::size_t operator()(const vesk::git::storage::FamilyKey& k) const noexcept {
    return std::hash<std::string>{}(k.identifier()) * 31 + static_cast<std::size_t>(k.format().value());
  }
};
