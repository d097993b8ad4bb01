// The synthesised empty repository of a contributor who has pushed nothing:
// how it is made, what upload-pack answers from it, and that it leaves
// nothing behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/nostr/keys.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/http/prs/fetch.hpp"
#include "tests/src/git/git_fixture.hpp"

namespace fs = std::filesystem;
namespace fetch = vesk::quorl06::fetch;
using vesk::git::storage::FamilyKey;
using vesk::git::storage::LocalGitStorage;
using vesk::testing::git;
using vesk::testing::TempDir;

namespace {

// Points the temporary directory at a fresh one for the test's duration.
class ScopedTmpdir {
 public:
  ScopedTmpdir() {
    // The value is copied before setenv() replaces it, as the pointer from getenv() need not
    // survive that. An optional keeps an unset variable apart from an empty one.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path.c_str(), 1);
  }
  ~ScopedTmpdir() {
    // A variable that was unset before is removed again; setting it to an empty string would leave
    // a different environment for later tests in this process.
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  bool empty() const { return fs::is_empty(dir_.path); }

 private:
  // Members are built before the constructor's body runs, so this directory is created while
  // TMPDIR still has its old value, and it is destroyed after the destructor's body has put that
  // value back.
  TempDir dir_;
  std::optional<std::string> old_;
};

std::string pkt(std::string_view payload) { return vesk::git::protocol::PktLine::data(payload).encode(); }

// A protocol-v2 ls-refs request.
const std::string kLsRefs = pkt("command=ls-refs\n") + "0001" + pkt("peel\n") + "0000";

}  // namespace

TEST(InitEmptyBareRepo, IsAThinViewOnlyWhenTheFamilyExistsAndGoesWithItsValue) {
  TempDir dir;  // before the temporary directory moves
  ScopedTmpdir tmp;
  LocalGitStorage storage(dir.path / "git");
  const auto family = *FamilyKey::sha1("demo");
  fs::path made_path;
  {
    // The family has not been created yet, so there is no object store to borrow from and the
    // repository has to stand alone, without an alternates file.
    auto plain = fetch::init_empty_bare_repo(storage, family);
    ASSERT_TRUE(plain) << plain.error().display();
    // The path is copied out because the repository value ends with this block, and the check
    // behind it is that the directory went with it.
    made_path = plain->path();
    EXPECT_TRUE(fs::exists(made_path / "HEAD"));
    EXPECT_FALSE(fs::exists(made_path / "objects" / "info" / "alternates"));
    EXPECT_EQ(git(made_path, {"for-each-ref"}), "");
  }
  EXPECT_FALSE(fs::exists(made_path));

  // The same call now gives a thin view: what decides is whether the family exists in storage, not
  // an argument.
  ASSERT_TRUE(storage.ensure_family(family));
  auto thin = fetch::init_empty_bare_repo(storage, family);
  ASSERT_TRUE(thin) << thin.error().display();
  EXPECT_TRUE(storage.is_thin_view(family, thin->path()));
  // Removed by hand this time; the value is destroyed later all the same, so its destructor meets
  // a directory that is already gone.
  thin->remove();
  EXPECT_TRUE(tmp.empty());
  // The empty repository belongs in the temporary directory, so the storage must not have gained a
  // prs directory.
  EXPECT_FALSE(fs::exists(dir.path / "git" / "prs"));
}

TEST(UploadPackBuffered, AnswersGitsOutputOrItsRefusal) {
  TempDir dir;  // before the temporary directory moves
  ScopedTmpdir tmp;
  LocalGitStorage storage(dir.path / "git");
  auto repo = fetch::init_empty_bare_repo(storage, *FamilyKey::sha1("demo"));
  ASSERT_TRUE(repo);
  platform::async::Runtime rt(2);

  // The request body is in protocol version 2 form, with 0001 dividing the command from its
  // arguments, so the version has to be passed along with it.
  auto listed = rt.block_on(fetch::handle_prs_upload_pack_buffered(repo->path(), kLsRefs, "version=2"));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(listed->git_succeeded);
  EXPECT_EQ(listed->response.status, boost::beast::http::status::ok);
  EXPECT_EQ(listed->response.headers[boost::beast::http::field::content_type], "application/x-git-upload-pack-result");
  EXPECT_EQ(listed->response.body, "0000");  // no refs

  // A request git cannot read: its message comes back as an ERR packet.
  auto refused = rt.block_on(fetch::handle_prs_upload_pack_buffered(repo->path(), "garbage", "version=2"));
  ASSERT_TRUE(refused) << refused.error().display();
  // A refusal by git is still a value with HTTP status 200. git_succeeded is what tells the two
  // answers apart, and neither the status nor the result's own truth does.
  EXPECT_FALSE(refused->git_succeeded);
  EXPECT_EQ(refused->response.status, boost::beast::http::status::ok);
  EXPECT_NE(refused->response.body.find("ERR "), std::string::npos) << refused->response.body;
}

TEST(PrsUploadPack, AnAbsentRepositoryIsServedEmptyAndNothingStays) {
  TempDir dir;  // before the temporary directory moves
  ScopedTmpdir tmp;
  const fs::path root = dir.path / "git";
  platform::async::Runtime rt(2);
  // The key is freshly generated and the storage root does not even exist, so no repository can be
  // found for this address.
  vesk::quorl06::endpoint::PrsUrl url{"demo", "git-upload-pack", platform::nostr::Keys::generate().public_key()};
  auto answer = rt.block_on(fetch::handle_prs_upload_pack(root, url, kLsRefs, "version=2", std::nullopt));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->body, "0000");
  // Serving a read must not create the contributor's repository as a side effect.
  EXPECT_FALSE(fs::exists(root / "prs"));
  EXPECT_TRUE(tmp.empty());

  auto refs = rt.block_on(fetch::handle_prs_info_refs(root, url, vesk::git::protocol::GitService::UploadPack,
                                                      std::nullopt, std::nullopt));
  ASSERT_TRUE(refs) << refs.error().display();
  // 001e is 30: 4 for the length word and 26 for the service line with its newline. Just the start
  // is compared, since the advertisement that follows comes from git and may vary with its
  // version.
  EXPECT_TRUE(refs->body.starts_with("001e# service=git-upload-pack\n0000")) << refs->body;
  EXPECT_FALSE(fs::exists(root / "prs"));
  EXPECT_TRUE(tmp.empty());
}
