// The stored record and the index keys, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "corvex/error.hpp"
#include "store_support/events.hpp"
#include "varnel/event_generated.h"
#include "varnel/src/store/lmdb/keys.hpp"
#include "varnel/src/store/lmdb/record.hpp"

namespace {

using namespace varnel::store;
using namespace varnel::store::lmdb;
using store_test::make_event;

std::vector<std::uint8_t> encode(const platform::nostr::Event& e) {
  flatbuffers::FlatBufferBuilder b(1024);
  auto bytes = DatabaseEvent::from(e).encode_flatbuf(b);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

TEST(Record, RoundTripsEveryField) {
  auto e = make_event(7, 9, 1700000000, 30617, {{"d", "repo"}, {"p", "aa", "wss://x"}, {"t"}}, "hello \"world\"\n");
  auto bytes = encode(e);
  auto view = DatabaseEvent::from_flatbuf(bytes);
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->into_owned(), e);
}

TEST(Record, ZeroTimeAndKindAreLeftOutAndReadBackAsZero) {
  auto e = make_event(1, 2, 0, 0);
  auto bytes = encode(e);
  const auto* root = reinterpret_cast<const flatbuffers::Table*>(event_fbs::GetEvent(bytes.data()));
  EXPECT_FALSE(root->CheckField(event_fbs::Event::VT_CREATED_AT));
  EXPECT_FALSE(root->CheckField(event_fbs::Event::VT_KIND));
  EXPECT_TRUE(root->CheckField(event_fbs::Event::VT_SIG));
  auto view = DatabaseEvent::from_flatbuf(bytes);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->created_at, 0u);
  EXPECT_EQ(view->kind, 0u);
}

// LMDB hands out values that are only 2-byte aligned.
TEST(Record, DecodesFromAnUnalignedBuffer) {
  auto e = make_event(3, 4, 123456789, 1, {{"e", "x"}}, "content");
  auto bytes = encode(e);
  std::vector<std::uint64_t> backing(bytes.size() / 8 + 2);
  auto* base = reinterpret_cast<std::uint8_t*>(backing.data()) + 2;
  std::memcpy(base, bytes.data(), bytes.size());
  auto view = DatabaseEvent::from_flatbuf(std::span<const std::uint8_t>(base, bytes.size()));
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->into_owned(), e);
}

// A query decodes record after record into one view; a copy taken of an
// earlier record keeps reading that record, and a failed decode leaves nothing
// of the one before.
TEST(Record, ReusedViewLeavesCopiesAloneAndEmptiesOnFailure) {
  auto small = make_event(5, 6, 10, 1, {{"t", "x"}}, "first");
  auto large = make_event(7, 8, 20, 1617, {{"p", std::string(64, 'a')}, {"p", std::string(64, 'b')}, {"a", "c"}},
                          std::string(500, 'z'));
  auto unaligned = [](const std::vector<std::uint8_t>& bytes, std::vector<std::uint64_t>& backing) {
    backing.assign(bytes.size() / 8 + 2, 0);
    auto* base = reinterpret_cast<std::uint8_t*>(backing.data()) + 2;
    std::memcpy(base, bytes.data(), bytes.size());
    return std::span<const std::uint8_t>(base, bytes.size());
  };
  auto small_bytes = encode(small), large_bytes = encode(large);
  std::vector<std::uint64_t> b1, b2, b3;
  DatabaseEvent view;
  ASSERT_TRUE(view.assign_flatbuf(unaligned(large_bytes, b1)));
  DatabaseEvent copy = view;
  b1.assign(b1.size(), 0);  // the source is gone; both views read their own copy
  ASSERT_TRUE(view.assign_flatbuf(unaligned(small_bytes, b2)));
  EXPECT_EQ(view.into_owned(), small);
  EXPECT_EQ(copy.into_owned(), large);
  ASSERT_TRUE(view.assign_flatbuf(unaligned(large_bytes, b3)));  // grows its own buffer again
  EXPECT_EQ(view.into_owned(), large);

  std::vector<std::uint8_t> garbage(64, 0xEE);
  EXPECT_FALSE(view.assign_flatbuf(garbage));
  EXPECT_EQ(view.tag_count(), 0u);
  EXPECT_EQ(view.id, nullptr);
  EXPECT_TRUE(view.content.empty());
}

struct RawRecord {
  bool with_sig = true;
  bool with_tags = true;
  std::uint64_t kind = 1;
  // -1: TagData without data; 0: empty data; n: n strings
  std::vector<int> tag_shapes;
};

std::vector<std::uint8_t> build_raw(const RawRecord& r) {
  flatbuffers::FlatBufferBuilder b;
  std::array<std::uint8_t, 32> z{};
  std::array<std::uint8_t, 64> s{};
  event_fbs::Bytes32 id(z), pk(z);
  event_fbs::Bytes64 sig(s);
  std::vector<flatbuffers::Offset<event_fbs::TagData>> tags;
  for (int shape : r.tag_shapes) {
    if (shape < 0) {
      event_fbs::TagDataBuilder tb(b);
      tags.push_back(tb.Finish());
    } else {
      std::vector<flatbuffers::Offset<flatbuffers::String>> strs;
      for (int i = 0; i < shape; ++i) strs.push_back(b.CreateString("v" + std::to_string(i)));
      tags.push_back(event_fbs::CreateTagData(b, b.CreateVector(strs)));
    }
  }
  auto tv = r.with_tags ? b.CreateVector(tags) : 0;
  auto content = b.CreateString("c");
  b.Finish(event_fbs::CreateEvent(b, &id, &pk, 5, r.kind, tv, content, r.with_sig ? &sig : nullptr));
  return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

TEST(Record, DamagedRecordsFailWithTheirOwnError) {
  struct Case {
    const char* name;
    RawRecord raw;
    StoreError::Variant variant;
    std::string display;
  };
  std::vector<Case> cases = {
      {"kind above 16 bits", {true, true, 70000, {}}, StoreError::Variant::TryFromInt, ""},
      {"no sig", {false, true, 1, {}}, StoreError::Variant::FlatBufFieldNotFound, "flatbuffer 'sig' field not found"},
      {"no tags", {true, false, 1, {}}, StoreError::Variant::FlatBufFieldNotFound, "flatbuffer 'tags' field not found"},
      {"empty tag", {true, true, 1, {2, 0}}, StoreError::Variant::Protocol, "empty tag"},
  };
  for (const auto& c : cases) {
    auto bytes = build_raw(c.raw);
    auto r = DatabaseEvent::from_flatbuf(bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().variant(), c.variant) << c.name;
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display) << c.name;
    }
  }
  std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto g = DatabaseEvent::from_flatbuf(garbage);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().variant(), StoreError::Variant::FlatBuffer);
}

TEST(Record, TagDataWithoutDataIsSkipped) {
  auto bytes = build_raw({true, true, 1, {2, -1, 3}});
  auto r = DatabaseEvent::from_flatbuf(bytes);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->tag_count(), 2u);
  EXPECT_EQ(r->tag(0).size(), 2u);
  EXPECT_EQ(r->tag(1).size(), 3u);
}

TEST(Record, ExpirationReadsOnlyTheFirstTagAndStrictlyBeforeNow) {
  struct Case {
    platform::nostr::Tags tags;
    std::uint64_t now;
    bool expired;
  };
  std::vector<Case> cases = {
      {{{"expiration", "100"}}, 101, true},
      {{{"expiration", "100"}}, 100, false},
      {{{"expiration", "abc"}, {"expiration", "1"}}, 1000, false},
      {{{"expiration", "+5"}}, 6, true},
      {{{"expiration", "-5"}}, 1000, false},
      {{{"expiration", ""}}, 1000, false},
      {{{"expiration", "+"}}, 1000, false},
      {{{"expiration"}}, 1000, false},
      {{{"Expiration", "1"}}, 1000, false},
      {{{"expiration", "99999999999999999999999"}}, 1000, false},
      {{}, 1000, false},
  };
  for (const auto& c : cases) {
    auto e = make_event(1, 1, 1, 1, c.tags);
    EXPECT_EQ(DatabaseEvent::from(e).is_expired_at(c.now), c.expired) << platform::nostr::Event(e).to_json();
  }
}

TEST(Keys, OnlyOneLetterNamesWithAValueAreIndexed) {
  auto e = make_event(1, 2, 10, 1,
                      {{"e", "E"}, {"p", "P"}, {"t", "T"}, {"d", "D"}, {"A", "AA"}, {"expiration", "1"}, {"1", "x"},
                       {"", "x"}, {"q"}, {"r", "second", "third"}});
  auto keys = EventIndexKeys::make(DatabaseEvent::from(e));
  ASSERT_EQ(keys.tags.size(), 6u);
  EXPECT_EQ(keys.tags[5].tci.substr(0, 7), std::string("rsecond"));
  EXPECT_EQ(keys.tags[4].tci.substr(0, 3), std::string("AAA"));
}

TEST(Keys, LayoutsHaveTheirFixedWidths) {
  auto e = make_event(1, 2, 10, 30617, {{"d", "x"}});
  auto keys = EventIndexKeys::make(DatabaseEvent::from(e));
  EXPECT_EQ(keys.ci.size(), 40u);
  EXPECT_EQ(keys.aci.size(), 72u);
  EXPECT_EQ(keys.akci.size(), 74u);
  EXPECT_EQ(keys.kci.size(), 42u);
  ASSERT_EQ(keys.tags.size(), 1u);
  EXPECT_EQ(keys.tags[0].tci.size(), 223u);
  EXPECT_EQ(keys.tags[0].atci.size(), 255u);
  EXPECT_EQ(keys.tags[0].ktci.size(), 225u);
  // kind 30617 big-endian at the front of kci, inverted time after it.
  EXPECT_EQ(static_cast<unsigned char>(keys.kci[0]), 30617 >> 8);
  EXPECT_EQ(static_cast<unsigned char>(keys.kci[1]), 30617 & 0xFF);
  std::uint64_t inv = 0;
  for (int i = 0; i < 8; ++i) inv = (inv << 8) | static_cast<unsigned char>(keys.kci[2 + i]);
  EXPECT_EQ(inv, ~std::uint64_t{10});
}

TEST(Keys, TagValuesAreCutOrPaddedTo182Bytes) {
  std::uint8_t id[32] = {};
  std::string long_value(200, 'v');
  auto k = make_tc_index_key('t', long_value, 5, id);
  EXPECT_EQ(k.substr(1, 182), std::string(182, 'v'));
  auto s = make_tc_index_key('t', "abcde", 5, id);
  EXPECT_EQ(s.substr(1, 5), "abcde");
  EXPECT_EQ(s.substr(6, 177), std::string(177, '\0'));
}

TEST(Keys, CoordinateKeys) {
  std::uint8_t author[32];
  std::memset(author, 0xAB, 32);
  auto empty = make_coordinate_index_key(30617, author, "");
  ASSERT_EQ(empty.size(), 217u);
  EXPECT_EQ(empty.substr(34), std::string(183, '\0'));
  std::string long_id(200, 'x');
  auto longk = make_coordinate_index_key(30617, author, long_id);
  ASSERT_EQ(longk.size(), 217u);
  EXPECT_EQ(static_cast<unsigned char>(longk[34]), 182);
  EXPECT_EQ(longk.substr(35), std::string(182, 'x'));
  EXPECT_EQ(make_coordinate_index_key(30617, author, long_id + "tail"), longk);
}

TEST(Keys, AuthorKindOrderIsNewestFirstThenLowerId) {
  auto older = make_event(1, 2, 100, 1);
  auto newer = make_event(9, 2, 200, 1);
  auto same_time_low = make_event(3, 2, 200, 1);
  auto k = [](const platform::nostr::Event& e) { return EventIndexKeys::make(DatabaseEvent::from(e)).akci; };
  EXPECT_LT(k(newer), k(older));
  EXPECT_LT(k(same_time_low), k(newer));
}

TEST(StoreErrorConversion, KeepsKindTextAndSource) {
  auto nf = StoreError::not_found().into_error();
  EXPECT_EQ(nf.display(), "Not found");
  EXPECT_EQ(nf.kind(), corvex::ErrorKind::Storage);
  auto* src = dynamic_cast<const StoreError*>(nf.source());
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->variant(), StoreError::Variant::NotFound);
  EXPECT_EQ(nf.debug(), "Error(Storage, NotFound)");

  std::error_code ec(ENOENT, std::generic_category());
  auto io = StoreError::io(ec).into_error();
  EXPECT_EQ(io.kind(), corvex::ErrorKind::IO);
  EXPECT_EQ(io.display(), ec.message());
  auto* iosrc = dynamic_cast<const IoErrorSource*>(io.source());
  ASSERT_NE(iosrc, nullptr);
  EXPECT_EQ(iosrc->code, ec);

  auto mig = StoreError::migration(MigrationError(3, 2));
  EXPECT_EQ(mig.display(), "Migration error: Database version 3 is newer than supported version 2.");
  auto me = mig.into_error();
  EXPECT_EQ(me.kind(), corvex::ErrorKind::Migration);
  EXPECT_EQ(me.display(), "Database version 3 is newer than supported version 2.");
  EXPECT_NE(dynamic_cast<const MigrationError*>(me.source()), nullptr);

  auto proto = StoreError::protocol("empty tag").into_error();
  EXPECT_EQ(proto.kind(), corvex::ErrorKind::Protocol);
  EXPECT_EQ(proto.display(), "empty tag");

  corvex::Error bare(corvex::ErrorKind::Unsupported);
  EXPECT_EQ(bare.display(), "the operation is known but not supported");
  EXPECT_EQ(bare.source(), nullptr);
  EXPECT_EQ(bare.debug(), "Error(Unsupported)");
  EXPECT_EQ(corvex::Error(corvex::ErrorKind::Other, "boom").debug(), "Error(Other, \"boom\")");
}

}  // namespace
