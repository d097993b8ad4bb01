// The relay owner's key: where it is found, how a fresh one is stored, and
// the accessors that turn the stored text into keys. The secret text never
// goes into a message or a log event; only its source does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/base/encoding.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/config/config.hpp"
#include "src/config/text.hpp"
#include "src/util/secret_file.hpp"

namespace vesk::config {

namespace {

using secret_file::Fd;
using secret_file::read_all;
using secret_file::sys_error;

constexpr std::string_view kTarget = "vesk_quorl::config";
constexpr std::string_view kEnvName = kRelayOwnerKeyEnv;
constexpr std::string_view kKeyFile = kRelayOwnerKeyFile;
constexpr std::string_view kCredentialName = kRelayOwnerCredentialName;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

platform::Result<std::string> load_credential(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return platform::fail(sys_error(errno).context("stat relay owner credential '" + path + "'"));
  if (!S_ISREG(st.st_mode))
    return platform::fail("Relay owner credential '" + path + "' is not a regular file",
                          platform::ErrorKind::InvalidInput);
  // O_NONBLOCK: a FIFO swapped in after the stat must not hang the start.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return platform::fail(sys_error(errno).context("read relay owner credential '" + path + "'"));
  struct stat fst {};
  if (::fstat(f.fd, &fst) != 0 || !S_ISREG(fst.st_mode))
    return platform::fail("Relay owner credential '" + path + "' is not a regular file",
                          platform::ErrorKind::InvalidInput);
  auto content = read_all(f.fd);
  if (!content) return platform::fail(std::move(content).error().context("read relay owner credential '" + path + "'"));
  auto trimmed = std::string(text::trim(*content));
  if (trimmed.empty())
    return platform::fail("Relay owner credential '" + path + "' is empty", platform::ErrorKind::InvalidInput);
  VESK_TRY_VOID(Config::validate_relay_owner_nsec(trimmed, "relay_owner_nsec credential"));
  VESK_LOG_INFO(kTarget, "Loaded relay owner key", platform::log::field("credential", kCredentialName));
  return trimmed;
}

platform::Result<std::string> load_key_file(const std::string& path) {
  auto f = secret_file::open_owner_only(path);
  if (!f) return platform::fail(std::move(f).error().context("Failed to secure relay owner key file " + path));
  auto content = read_all(f->fd);
  if (!content) return platform::fail(std::move(content).error().context("Failed to read relay owner key file"));
  auto trimmed = std::string(text::trim(*content));
  VESK_TRY_VOID(Config::validate_relay_owner_nsec(trimmed, "relay owner key file " + path));
  VESK_LOG_INFO(kTarget, "Loaded relay owner key from " + path);
  return trimmed;
}

platform::Result<void> publish_key_file(const std::string& path, std::string_view nsec) {
  auto published = secret_file::publish(path, nsec);
  if (!published) return platform::fail(std::move(published).error().context("Failed to write relay owner key file"));
  return {};
}

}  // namespace

platform::Result<void> Config::validate_relay_owner_nsec(std::string_view text, std::string_view label) {
  auto keys = platform::nostr::Keys::parse(text);
  if (!keys)
    return platform::fail(std::move(keys).error().context("Invalid relay owner nsec in " + std::string(label)));
  return {};
}

platform::Result<std::string> Config::load_relay_owner_key() {
  if (const char* dir = std::getenv(std::string(kCredentialsDirectoryEnv).c_str())) {
    auto path = (std::filesystem::path(dir) / kCredentialName).string();
    struct stat st {};
    // Only a missing credential lets the search go on; any other failure to
    // look at it stops the start.
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return load_credential(path);
  }
  if (const char* env = std::getenv(std::string(kEnvName).c_str()); env && valid_utf8(env)) {
    auto trimmed = std::string(text::trim(env));
    if (trimmed.empty())
      return platform::fail(std::string(kEnvName) + " is set but empty; unset it to load/generate " +
                                std::string(kKeyFile) + ", or provide a valid nsec",
                            platform::ErrorKind::InvalidInput);
    VESK_TRY_VOID(validate_relay_owner_nsec(trimmed, kEnvName));
    VESK_LOG_INFO(kTarget, "Loaded relay owner key", platform::log::field("env", kEnvName));
    return trimmed;
  }
  return load_or_generate_relay_owner_key();
}

platform::Result<std::string> Config::load_or_generate_relay_owner_key() {
  const std::string path(kKeyFile);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return load_key_file(path);
  if (errno != ENOENT)
    return platform::fail(sys_error(errno)
                              .context("Failed to inspect secret file " + path)
                              .context("Failed to secure relay owner key file " + path));
  auto keys = platform::nostr::Keys::generate();
  auto nsec = platform::nostr::encode_nsec(keys.secret_key());
  VESK_TRY_VOID(publish_key_file(path, nsec));
  VESK_LOG_INFO(kTarget, "Generated new relay owner key and saved to " + path);
  return nsec;
}

platform::Result<platform::nostr::Keys> Config::relay_owner_keys() const {
  if (!relay_owner_nsec)
    return platform::fail("relay_owner_nsec not set (should be set by Config::load())", platform::ErrorKind::InvalidInput);
  auto keys = platform::nostr::Keys::parse(*relay_owner_nsec);
  if (!keys) return platform::fail(std::move(keys).error().context("Invalid relay_owner_nsec"));
  return std::move(*keys);
}

platform::Result<std::string> Config::relay_owner_pubkey_hex() const {
  VESK_TRY(auto keys, relay_owner_keys());
  return platform::hex_encode(keys.public_key().bytes);
}

}  // namespace vesk::config
