#pragma once
// The parsed push: its commands, which of them the repository already
// satisfies (a retried push, or an update another path applied), the request
// that git receive-pack gets without those, ref locks that hold them still
// while git runs, and the report the client expects, rebuilt from git's own
// report and the plan's verdicts. git is always asked for a report so that
// the rebuilt one can be complete.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/process/child.hpp"
#include "src/http/git/push/ref_locks.hpp"
#include "src/http/git/streaming.hpp"

namespace vesk::git::receive_pack_plan {

inline constexpr std::string_view kZeroOid = "0000000000000000000000000000000000000000";

// Lost: verified, but the git that locked the ref had gone before the
// push's end (something killed it), so the ref went unguarded.
enum class Verification { NotVerified, Verified, Failed, Lost };

struct CommandRef {
  std::string old_oid;
  std::string new_oid;
  std::string ref_name;
  bool already_applied = false;
  Verification verification = Verification::NotVerified;
};

using RefMap = std::map<std::string, std::string>;  // ref name -> object id

// The largest status packet git sends (its LARGE_PACKET_MAX) and the
// largest piece of a rebuilt report in one side-band packet.
inline constexpr std::size_t kMaxStatusPacket = 65520;
inline constexpr std::size_t kMaxSidebandPiece = 65515;

class ReceivePackPlan {
 public:
  // Nothing when the body does not start with a well-formed command section.
  static std::optional<ReceivePackPlan> prepare(std::string_view body, const RefMap& current_refs);

  // Blocking: verifies (and for an atomic push keeps locked) the refs of the
  // already-applied commands.
  void verify(const std::filesystem::path& repo);

  // The bytes for the client, from git's report (after side-band
  // demultiplexing; empty when git gave none); sets the push-failed mark.
  // Built once the ref locks are released: a ref whose lock did not hold
  // is answered "ng <ref> ref lock lost", and an atomic push then has no
  // "ok" but for what git reported it changed.
  std::string response(std::string_view git_status);

  // Reads git's report from its standard output up to the closing flush:
  // channel-1 payloads (or, without side-band, the packets themselves) go
  // into `status`; progress and error channels go to the client at once and
  // set `output_sent`.
  boost::asio::awaitable<platform::Result<void>> pump(platform::process::Pipe& out, const handlers::FrameSender& tx,
                                                      std::string& status, bool& output_sent) const;

  // The status buffer's budget: 4096 per command plus 65536.
  std::size_t status_budget() const;

  const std::vector<CommandRef>& commands() const { return commands_; }
  const std::string& effective_command_section() const { return effective_command_section_; }
  const std::string& git_request() const { return git_request_; }
  std::string take_git_request() { return std::move(git_request_); }
  bool client_asked_for_report() const { return client_asked_for_report_; }
  bool side_band_64k() const { return side_band_64k_; }
  bool atomic() const { return atomic_; }
  bool verification_failed() const { return verification_failed_; }
  bool push_failed() const { return push_failed_; }
  bool holds_ref_locks() const { return ref_locks_.has_value(); }
  // Whether the held ref locks still hold, from any thread (none held: null).
  std::shared_ptr<const RefLockWatch> ref_lock_watch() const;
  // True when some command goes to git.
  bool sends_commands_to_git() const;
  // Lets go of the ref locks of an atomic push (git aborts their
  // transaction) and waits, on the blocking pool, until they are gone.
  // A lock git that had gone before marks the refs it held Lost.
  boost::asio::awaitable<void> release_ref_locks();
  // The held locks did not hold to the end.
  bool ref_locks_lost() const { return ref_locks_lost_; }
  // A lock git ended by a signal (or killed past its bound): its lock
  // files may be left in the repository, for the caller to remove.
  bool lock_git_killed() const { return lock_git_killed_; }

 private:
  std::vector<CommandRef> commands_;
  std::string effective_command_section_;
  std::string git_request_;
  std::optional<RefLocks> ref_locks_;
  bool client_asked_for_report_ = false;
  bool side_band_64k_ = false;
  bool atomic_ = false;
  bool verification_failed_ = false;
  bool push_failed_ = false;
  bool ref_locks_lost_ = false;
  bool lock_git_killed_ = false;
};

}  // namespace vesk::git::receive_pack_plan
