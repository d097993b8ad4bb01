/*
 * Checks that text meant for a client loses the server's file system paths and keeps the rest
 * unchanged. A table of messages goes through the plain replacement, after two extra data
 * directories have been registered as roots. A second test goes through the logging wrapper, which
 * returns the cleaned text and records the full one in the log.
 */
#include "src/util/client_text.hpp"

#include <gtest/gtest.h>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/log_capture.hpp"

namespace vesk::client_text {
namespace {

// Generated once and then reused, so that the input and the expected text of a case hold the same
// valid key.
const std::string& npub() {
  static const std::string n = platform::nostr::encode_npub(platform::nostr::Keys::generate().public_key());
  return n;
}

TEST(ClientText, TakesServerPathsOutAndLeavesEverythingElse) {
  // Data directories outside the system's usual top directories, one with
  // a space in its name, one given relative.
  add_server_root("/quorl-test-root/My Data/git");
  add_server_root("./quorl-test-rel/git");
  const std::string n = npub();
  // Longer than the 255 bytes that common file systems allow for a name, as in a real "File name
  // too long" error; the path must go however long it is.
  const std::string long_id(300, 'a');
  struct Case {
    std::string text, sent;
  };
  // A path that leads into a repository below an npub shrinks to "npub/repo", without ".git" or
  // anything deeper, so the client still sees which repository is meant. Any other server path
  // becomes "<server path>". Punctuation after a path survives: "/r.git." gives "/r.", and quotes,
  // colons and brackets stay. A root matches whole components only, so "/tmpfoo/x" stays despite
  // "/tmp", and "My Database" does not match the root "My Data". Paths inside a URL are left alone
  // too.
  const std::vector<Case> cases = {
      // Our own context messages.
      {"error: install family inventory at /tmp/vesk-serve-1/git/.quorl/families/sha1/" + long_id +
           ".git: File name too long",
       "error: install family inventory at <server path>: File name too long"},
      {"error: create view directory /quorl-test-root/My Data/git/" + n + "/repo.git/objects/info: Permission denied",
       "error: create view directory " + n + "/repo: Permission denied"},
      {"error: refusing to replace existing repository view ./quorl-test-rel/git/" + n + "/r.git.",
       "error: refusing to replace existing repository view " + n + "/r."},
      {"Git storage error: family object directory is missing: /quorl-test-root/My Data/git/.quorl/families/sha1/x.git/objects",
       "Git storage error: family object directory is missing: <server path>"},
      // git's own messages.
      {"fatal: '/var/lib/quorl/git/" + n + "/repo.git' does not appear to be a git repository",
       "fatal: '" + n + "/repo' does not appear to be a git repository"},
      {"error: cannot lock ref 'refs/heads/main': Unable to create '/home/q/git/" + n +
           "/repo.git/refs/heads/main.lock': File exists.\n",
       "error: cannot lock ref 'refs/heads/main': Unable to create '" + n + "/repo': File exists.\n"},
      {"error: object file /srv/g/objects/ab/cdef is empty\rfatal: loose object abcdef (stored in /srv/g/objects/ab/cdef) is corrupt\n",
       "error: object file <server path> is empty\rfatal: loose object abcdef (stored in <server path>) is corrupt\n"},
      {"copy failed (/tmp): No space left on device, /usr/bin/git; /data/x", "copy failed (<server path>): No space left on device, <server path>; <server path>"},
      {"no room in /tmp: disk full, see /var/log.", "no room in <server path>: disk full, see <server path>."},
      // Texts that hold no server path stay as they are.
      {"invalid: clone tag names this relay's /prs/ endpoint", "invalid: clone tag names this relay's /prs/ endpoint"},
      {"has no `clone` tag naming this relay's /prs/" + n + "/r.git endpoint",
       "has no `clone` tag naming this relay's /prs/" + n + "/r.git endpoint"},
      {"clone https://relay.example/tmp/" + n + "/r.git and wss://relay.example/var",
       "clone https://relay.example/tmp/" + n + "/r.git and wss://relay.example/var"},
      {"ng refs/heads/main non-fast-forward", "ng refs/heads/main non-fast-forward"},
      {"Counting objects: 100% (3/3), done.\r", "Counting objects: 100% (3/3), done.\r"},
      {"/tmpfoo/x and /quorl-test-root/My Database and metadata/tmp/x and /metrics",
       "/tmpfoo/x and /quorl-test-root/My Database and metadata/tmp/x and /metrics"},
      {"rate-limited: slow down, too many events", "rate-limited: slow down, too many events"},
      {"", ""},
  };
  // The input is printed on a mismatch, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(without_server_paths(c.text), c.sent) << c.text;
}

TEST(ClientText, TheBoundaryLogsWhatItTookOut) {
  // Installed before the calls so that it sees the warning for the first one.
  testing::LogCapture log;
  const std::string full = "error: install family inventory at /tmp/q/git/.quorl/families/sha1/x.git: File name too long";
  EXPECT_EQ(for_client("vesk_quorl::test", full), "error: install family inventory at <server path>: File name too long");
  auto warned = log.matching("WARN Took a server path out of an answer to a client");
  ASSERT_EQ(warned.size(), 1u);
  // The operator's log keeps the complete message, because the path removed for the client is what
  // helps to find the problem.
  EXPECT_NE(warned[0].find(full), std::string::npos) << warned[0];

  EXPECT_EQ(for_client("vesk_quorl::test", "blocked: nothing here"), "blocked: nothing here");
  // Still the one line from before: a text that needed no change passes through without a log
  // entry.
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace vesk::client_text
