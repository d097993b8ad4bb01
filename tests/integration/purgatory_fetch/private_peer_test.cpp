// A fetch from a private peer: server A runs in private mode with this
// relay's owner among its members; the purgatory fetch signs its requests
// for A only once A is a confirmed peer, and A serves them then.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/commands.hpp"
#include "src/git/names.hpp"
#include "src/private/nip98.hpp"
#include "src/private/peers.hpp"
#include "src/purgatory/sync/context.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"
#include "tests/platform/relay/test_store.hpp"

namespace pn = platform::nostr;
using vesk::testing::sign;
namespace ps = vesk::purgatory::sync;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using Client = vesk::testing::RelayClient;

TEST(PurgatoryPrivatePeer, TheFetchCarriesTheOwnersCredentialOnlyToAConfirmedPeer) {
  const auto owner = pn::Keys::generate();  // this relay's owner, a member of A
  const std::string npub = pn::encode_npub(owner.public_key());
  ServerProcess a;
  ServerOptions options;
  // An empty domain makes A's service address its bound address, which the
  // signed repository address then names.
  options.env = {{"VESK_DOMAIN", ""}, {"VESK_PRIVATE_MODE", "true"}, {"VESK_PRIVATE_MEMBERS", npub}};
  ASSERT_TRUE(a.start(options)) << a.output();
  const std::string host = "127.0.0.1:" + std::to_string(a.port());
  const std::string url = "http://" + host + "/" + npub + "/repo.git";

  // A holds the owner's repository: announced and stated over an
  // authenticated session, then pushed with the owner's credential.
  const auto work = a.dir() / "work";
  vesk::testing::init_work_tree(work);
  std::ofstream(work / "file.txt") << "private\n";
  must_git(work, {"add", "file.txt"});
  const std::string tip = commit(work, "first");
  const pn::Timestamp now = static_cast<pn::Timestamp>(std::time(nullptr));
  {
    Client on_a(a.port());
    auto authed = on_a.authenticate(owner, "ws://" + host);
    ASSERT_TRUE(authed.first) << authed.second << "\n" << a.output();
    for (const auto& event :
         {sign(owner, 30617, {{"d", "repo"}, {"clone", url}, {"relays", "ws://" + host}}, now - 10),
          sign(owner, 30618, {{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}}, now - 5)}) {
      auto published = on_a.publish(event);
      ASSERT_TRUE(published.first) << published.second << "\n" << a.output();
    }
  }
  auto root = vesk::private_::nip98::repository_root_from_fetch_url(url);
  ASSERT_TRUE(root);
  auto header = vesk::private_::nip98::repository_credential_header(owner, *root);
  ASSERT_TRUE(header) << header.error().display();
  auto pushed = git(work, {"-c", "http.extraHeader=Authorization: " + *header, "push", url, "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << a.output();

  // The fetching side: the same owner keys, and A in the peer set or not.
  auto fetch_with = [&](bool confirmed) {
    // A local git data root with one empty repository to fetch into.
    const auto local_root = a.dir() / (confirmed ? "local-confirmed" : "local-unconfirmed");
    const auto view = *vesk::git::resolve_repo_path(local_root, npub, "repo");
    std::filesystem::create_directories(view.parent_path());
    must_git(local_root, {"init", "--bare", "--quiet", view.string()});
    ps::SyncContextParts parts;
    parts.git_data_path = local_root;
    parts.allow_non_global_targets = true;
    parts.owner_keys = owner;
    parts.quorl08_peers.emplace();
    if (confirmed) parts.quorl08_peers->insert(host);
    ps::RealSyncContext ctx(vesk::purgatory::Purgatory(local_root.string()),
                            std::make_shared<relay_test::TestStore>(), std::move(parts));
    platform::async::Runtime rt(2);
    auto fetched = rt.block_on(ctx.fetch_oids_with_role(view, url, {tip}, ps::FetchRole::Primary));
    const bool present = vesk::git::oid_exists(view, tip);
    return std::make_pair(fetched.has_value() && *fetched == std::vector<std::string>{tip}, present);
  };
  EXPECT_EQ(fetch_with(false), std::make_pair(false, false)) << a.output();
  EXPECT_EQ(fetch_with(true), std::make_pair(true, true)) << a.output();
  EXPECT_EQ(a.stop(), 0) << a.output();
}
