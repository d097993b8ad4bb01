#include "src/util/held_entries.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using vesk::util::HeldEntries;

namespace {

struct Entry {
  int mark = 0;
};

std::atomic<int> counted{0};
void count(int change) { counted += change; }

}  // namespace

TEST(HeldEntries, AnEntryLivesWhileHeldAndAFreshOneComesOnlyAfterItsLastHolder) {
  counted = 0;
  HeldEntries<std::string, Entry> table(count);
  auto first = table.get("a");
  first->mark = 7;
  auto second = table.get("a");
  EXPECT_EQ(second, first);
  auto other = table.get("b");
  EXPECT_NE(other, first);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(counted, 2);

  first.reset();
  EXPECT_TRUE(table.contains("a"));
  EXPECT_EQ(table.get("a")->mark, 7) << "a holder is left: the same entry";
  second.reset();
  EXPECT_FALSE(table.contains("a"));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(table.get("a")->mark, 0) << "nobody held it: a fresh one";
  other.reset();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(counted, 0);
}

TEST(HeldEntries, AnEntryMayOutliveItsTable) {
  std::shared_ptr<Entry> kept;
  {
    HeldEntries<int, Entry> table;
    kept = table.get(1);
  }
  kept->mark = 1;
  kept.reset();  // leaves the table's remains without touching freed memory
}

// Many threads take and drop the entries of a few keys: whoever holds a
// key's entry shares it with every other holder of that time, and nothing
// is left once all have let go.
TEST(HeldEntries, ConcurrentHoldersOfAKeyShareOneEntryAndNothingStays) {
  counted = 0;
  HeldEntries<int, Entry> table(count);
  constexpr int kKeys = 3, kThreads = 8, kRounds = 4000;
  struct Seen {
    std::mutex mu;
    std::shared_ptr<Entry> current;  // guarded by mu
    int holders = 0;                 // guarded by mu
  };
  std::array<Seen, kKeys> seen;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int key = (t + i) % kKeys;
        auto entry = table.get(key);
        auto& s = seen[key];
        {
          std::lock_guard lock(s.mu);
          if (s.holders > 0 && s.current != entry) ++mismatches;
          if (s.holders++ == 0) s.current = entry;
        }
        if (i % 7 == 0) std::this_thread::yield();
        {
          std::lock_guard lock(s.mu);
          if (--s.holders == 0) s.current.reset();
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(counted, 0);
}
