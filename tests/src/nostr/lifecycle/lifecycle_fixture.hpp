#pragma once
// The lifecycle-store tests run over either backend: a small LMDB store in a
// temporary directory or an in-memory one, both with their own NIP-09 and
// NIP-62 processing off as in the server, behind a FaultyStore so that a
// test can fail saves or watch and widen queries.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/support/faulty_store.hpp"
#include "varnel/src/store/varnel.hpp"

namespace vesk::testing {

enum class Backend { Lmdb, Memory };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Lmdb ? "Lmdb" : "Memory";
}

class LifecycleStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Lmdb) {
      varnel::store::VarnelBuilder builder(dir.path / "lmdb");
      builder.process_nip09 = false;
      builder.process_nip62 = false;
      builder.map_size = std::size_t{1} << 28;
      auto opened = rt.block_on(varnel::store::Varnel::build(std::move(builder)));
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      store = std::make_shared<FaultyStore>(*opened);
    } else {
      store = std::make_shared<FaultyStore>(nostr::lifecycle::in_memory_database());
    }
  }

  static platform::nostr::Event sign(const platform::nostr::Keys& keys, platform::nostr::Kind kind,
                                     platform::nostr::Tags tags, platform::nostr::Timestamp at = 1000) {
    return *platform::nostr::EventBuilder(kind, "").tags(std::move(tags)).created_at(at).sign(keys);
  }
  bool stored(const platform::nostr::EventId& id) {
    auto found = rt.block_on(store->event_by_id(id));
    return found && found->has_value();
  }
  void put(const platform::nostr::Event& event) {
    auto saved = rt.block_on(store->save_event(event));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
  }
  std::size_t count_kind(platform::nostr::Kind kind) {
    platform::nostr::Filter filter;
    filter.add_kind(kind);
    auto found = rt.block_on(store->query(std::move(filter)));
    return found ? found->size() : 0;
  }

  platform::async::Runtime rt{2};
  TempDir dir;
  std::shared_ptr<FaultyStore> store;
};

}  // namespace vesk::testing
