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

namespace vesk::config {

namespace {

constexpr std::string_view kTarget = "vesk_quorl::config";
constexpr std::string_view kEnvName = "VESK_RELAY_OWNER_NSEC";
constexpr std::string_view kKeyFile = ".relay-owner.nsec";
constexpr std::string_view kCredentialName = "relay_owner_nsec";

platform::Error sys_error(int err) {
  return platform::Error(std::strerror(err), err == ENOENT ? platform::ErrorKind::NotFound : platform::ErrorKind::Io);
}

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

// Reads the whole file behind an open descriptor.
platform::Result<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(sys_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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
  // The key file is opened without following a symbolic link, so a link
  // planted in the working directory cannot redirect the chmod or the read.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  auto secure = [&]() -> platform::Result<void> {
    if (f.fd < 0) return platform::fail(sys_error(errno).context("Failed to inspect secret file " + path));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return platform::fail(sys_error(errno).context("Failed to inspect secret file " + path));
    if (!S_ISREG(st.st_mode))
      return platform::fail(platform::Error("not a regular file").context("Failed to inspect secret file " + path));
    if ((st.st_mode & 0777) != 0600 && ::fchmod(f.fd, 0600) != 0)
      return platform::fail(sys_error(errno).context("Failed to restrict secret file " + path + " to mode 0600"));
    return {};
  };
  if (auto r = secure(); !r)
    return platform::fail(std::move(r).error().context("Failed to secure relay owner key file " + path));
  auto content = read_all(f.fd);
  if (!content) return platform::fail(std::move(content).error().context("Failed to read relay owner key file"));
  auto trimmed = std::string(text::trim(*content));
  VESK_TRY_VOID(Config::validate_relay_owner_nsec(trimmed, "relay owner key file " + path));
  VESK_LOG_INFO(kTarget, "Loaded relay owner key from " + path);
  return trimmed;
}

platform::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(sys_error(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes the new key under a temporary name (0600, exclusive, no links
// followed), syncs it and then links it into place, so the key file appears
// complete or not at all, and an existing file is never replaced.
platform::Result<void> publish_key_file(const std::string& path, std::string_view nsec) {
  auto context = [](platform::Error e) { return platform::fail(std::move(e).context("Failed to write relay owner key file")); };
  auto parent = std::filesystem::path(path).parent_path();
  std::string tmp;
  Fd f;
  for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
    tmp = (parent / (".tmp" + platform::random_alnum(6))).string();
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f.fd < 0 && errno != EEXIST) return context(sys_error(errno));
  }
  if (f.fd < 0) return context(sys_error(EEXIST));
  auto fail_and_remove = [&](platform::Error e) {
    ::unlink(tmp.c_str());
    return context(std::move(e));
  };
  if (auto w = write_all(f.fd, nsec); !w) return fail_and_remove(w.error());
  if (::fsync(f.fd) != 0) return fail_and_remove(sys_error(errno));
  if (::link(tmp.c_str(), path.c_str()) != 0) return fail_and_remove(sys_error(errno));
  ::unlink(tmp.c_str());
  Fd dir{::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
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
  if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY")) {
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
