#include "src/git/storage/family_key.hpp"

#include <fmt/format.h>

#include "platform/process/run.hpp"
#include "src/git/git_command.hpp"
#include "src/git/storage/run_git.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::git::storage {

namespace pp = platform::process;

std::string debug_quoted(std::string_view text) {
  auto s = pp::lossy_utf8(text);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

platform::Result<FamilyKey> FamilyKey::make(ObjectFormat format, std::string identifier) {
  if (!validate_repository_identifier(identifier))
    return platform::fail("invalid repository identifier " + debug_quoted(identifier), platform::ErrorKind::InvalidInput);
  return FamilyKey(std::move(identifier), format);
}

platform::Result<ObjectFormat> ObjectFormat::detect(const std::filesystem::path& repo) {
  pp::Command cmd = git_command({"rev-parse", "--show-object-format"});
  cmd.cwd = repo;
  auto r = pp::run_capture(cmd);
  if (!r) return platform::fail(std::move(r).error().context("discover object format for " + repo.string()));
  if (!r->status.success())
    return platform::fail(fmt::format("git rev-parse --show-object-format failed for {}: {}", repo.string(),
                                      trimmed(pp::lossy_utf8(r->stderr_data))));
  auto text = trimmed(pp::lossy_utf8(r->stdout_data));
  if (text == "sha1") return ObjectFormat(Sha1);
  if (text == "sha256") return ObjectFormat(Sha256);
  return platform::fail("unsupported Git object format " + debug_quoted(text), platform::ErrorKind::Unsupported);
}

}  // namespace vesk::git::storage
