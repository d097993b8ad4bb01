#pragma once
// The discussion load of bench_relay_load --real --discussion: what a QUORL
// relay mostly receives. Comments, replies, reactions, issues and patches
// (kinds 1, 7, 1111, 1621, 1617) from 200 authors, each referencing what the
// store already holds (a repository announcement by `a`, a root event of
// its author by `e`, either by `q`, or an event of the same load sent well
// before it) and tagging that event's author by `p`. The announcements and
// root events are written into the store before the server starts.
//
// Two more shapes of it (--shape), each of a reference that names a
// replaceable or addressable version by its id:
//   lists         kinds 1, 7 and 1111, each naming by `e` one of 200 stored
//                 kind-10317 lists (one per author) and tagging its author by
//                 `p`;
//   announcement  NIP-22 comments (kind 1111) on a repository, naming the
//                 stored announcement by `E` and `e` (no address), with its
//                 kind and author.
//
// Also here: the cost of one Schnorr verification, measured on one core in
// the same run, which the server's CPU per event is compared against.
#include <fmt/format.h>
#include <sched.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/secp.hpp"
#include "platform/async/cpus.hpp"

namespace real_bench {

namespace discussion {

namespace pn = platform::nostr;

inline constexpr std::size_t kAuthors = 200;
inline constexpr std::size_t kRepositories = 50;
inline constexpr std::size_t kRootsPerAuthor = 5;
// An event of the load referenced by a later one lies this far before it:
// with every connection's window full, it was answered long before.
inline constexpr std::size_t kReplyDistance = 10000;

enum class Shape { Mixed, Lists, Announcement };

inline std::optional<Shape> shape_named(const std::string& name) {
  if (name == "mixed") return Shape::Mixed;
  if (name == "lists") return Shape::Lists;
  if (name == "announcement") return Shape::Announcement;
  return std::nullopt;
}

inline const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::Mixed: return "mixed";
    case Shape::Lists: return "lists";
    case Shape::Announcement: return "announcement";
  }
  return "?";
}

struct Load {
  std::vector<pn::Event> stored;  // announcements and root events, written in before the server starts
  std::vector<pn::Event> first;   // sent into the server
  std::vector<pn::Event> second;  // sent after the first, into the same server (--twice)
};

// Signs `n` events made by `make(i)` (a builder and the author's index) on
// every core this process may use.
template <class Make>
std::vector<pn::Event> sign_all(std::size_t n, const std::vector<pn::Keys>& keys, Make make) {
  std::vector<pn::Event> out(n);
  std::vector<std::thread> signers;
  const unsigned threads = std::max(1u, platform::async::usable_cpus());
  for (unsigned t = 0; t < threads; ++t)
    signers.emplace_back([&, t] {
      for (std::size_t i = t; i < n; i += threads) {
        auto [builder, author] = make(i);
        out[i] = *builder.sign(keys[author]);
      }
    });
  for (auto& t : signers) t.join();
  return out;
}

// `count` events per set; with `twice`, a second set as large.
inline Load make_load(std::size_t count, bool twice, Shape shape = Shape::Mixed) {
  Load load;
  std::vector<pn::Keys> authors;
  for (std::size_t i = 0; i < kAuthors; ++i) authors.push_back(pn::Keys::generate());

  // Announcements of kRepositories maintainers: no relay or clone URL, so
  // the server has nothing to contact for them.
  auto announcements = sign_all(kRepositories, authors, [](std::size_t i) {
    const std::string d = "repo-" + std::to_string(i);
    return std::pair{pn::EventBuilder(30617, "").tag({"d", d}).tag({"name", d}).created_at(1700000000), i};
  });
  auto roots = sign_all(kAuthors * kRootsPerAuthor, authors, [](std::size_t i) {
    const std::size_t author = i % kAuthors;
    return std::pair{pn::EventBuilder(1621, fmt::format("issue {} of the discussion bench", i))
                         .tag({"subject", "issue " + std::to_string(i)})
                         .created_at(1700000000 + i),
                     author};
  });

  auto lists = sign_all(kAuthors, authors, [](std::size_t i) {
    return std::pair{pn::EventBuilder(10317, "").tag({"r", "ws://127.0.0.1:1/relay-" + std::to_string(i % 7)})
                         .created_at(1700000000),
                     i};
  });

  static const std::uint16_t kinds[] = {1, 7, 1111, 1621, 1617};
  static const std::uint16_t list_kinds[] = {1, 7, 1111};
  const std::size_t total = twice ? 2 * count : count;
  // Events that reference an earlier event of the load are signed after it.
  std::vector<pn::Event> sent;
  sent.reserve(total);
  for (std::size_t from = 0; from < total; from += kReplyDistance) {
    const std::size_t n = std::min(kReplyDistance, total - from);
    auto part = sign_all(n, authors, [&](std::size_t k) {
      const std::size_t i = from + k;
      const std::size_t author = i % kAuthors;
      if (shape == Shape::Lists) {
        const std::uint16_t kind = list_kinds[i % 3];
        const pn::Event& list = lists[(i * 7) % kAuthors];
        pn::EventBuilder b(kind, kind == 7 ? "+" : fmt::format("reply {} to a quorl list, with a little text", i));
        b.tag({"e", list.id.hex()}).tag({"p", list.pubkey.hex()});
        return std::pair{std::move(b.created_at(1700100000 + i)), author};
      }
      if (shape == Shape::Announcement) {
        const pn::Event& repo = announcements[(i / 7) % kRepositories];
        pn::EventBuilder b(1111, fmt::format("comment {} on a repository, with a little text", i));
        b.tag({"E", repo.id.hex()}).tag({"K", "30617"}).tag({"P", repo.pubkey.hex()});
        b.tag({"e", repo.id.hex()}).tag({"k", "30617"}).tag({"p", repo.pubkey.hex()});
        return std::pair{std::move(b.created_at(1700100000 + i)), author};
      }
      const std::uint16_t kind = kinds[i % 5];
      std::string content = kind == 7 ? "+" : fmt::format("comment {} of the discussion bench, with a little text", i);
      pn::EventBuilder b(kind, std::move(content));
      const pn::Event& root = roots[author + kAuthors * (i % kRootsPerAuthor)];
      const pn::Event& repo = announcements[(i / 7) % kRepositories];
      const std::string coordinate = "30617:" + repo.pubkey.hex() + ":repo-" + std::to_string((i / 7) % kRepositories);
      switch (i % 10) {
        case 0:
        case 1:
        case 2:
          b.tag({"e", root.id.hex()}).tag({"p", root.pubkey.hex()});
          break;
        case 3:
        case 4:
        case 5:
          b.tag({"a", coordinate}).tag({"p", repo.pubkey.hex()});
          break;
        case 6:
          b.tag({"q", root.id.hex()}).tag({"p", root.pubkey.hex()});
          break;
        case 7:
          b.tag({"q", coordinate}).tag({"p", repo.pubkey.hex()});
          break;
        default:
          if (i >= kReplyDistance) {
            const pn::Event& earlier = sent[i - kReplyDistance];
            b.tag({"e", earlier.id.hex()}).tag({"p", earlier.pubkey.hex()});
          } else {
            b.tag({"e", root.id.hex()}).tag({"p", root.pubkey.hex()});
          }
      }
      return std::pair{std::move(b.created_at(1700100000 + i)), author};
    });
    for (auto& e : part) sent.push_back(std::move(e));
  }
  load.first.assign(sent.begin(), sent.begin() + count);
  if (twice) load.second.assign(sent.begin() + count, sent.end());
  load.stored = std::move(announcements);
  for (auto& r : roots) load.stored.push_back(std::move(r));
  if (shape == Shape::Lists)
    for (auto& l : lists) load.stored.push_back(std::move(l));
  return load;
}

}  // namespace discussion

// Microseconds of one BIP-340 verification (an already parsed key), on one
// core of those this process may use: what every event costs at the least.
inline double schnorr_verify_us(const std::vector<platform::nostr::Event>& events) {
  namespace pn = platform::nostr;
  cpu_set_t was;
  sched_getaffinity(0, sizeof was, &was);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &was)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  sched_setaffinity(0, sizeof one, &one);
  const std::size_t n = std::min<std::size_t>(events.size(), 256);
  std::vector<secp256k1_xonly_pubkey> keys(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!secp256k1_xonly_pubkey_parse(pn::secp_context(), &keys[i], events[i].pubkey.data())) std::abort();
  constexpr std::size_t kRounds = 8000;
  std::size_t ok = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t r = 0; r < kRounds; ++r) {
    const auto& e = events[r % n];
    ok += secp256k1_schnorrsig_verify(pn::secp_context(), e.sig.data(), e.id.data(), 32, &keys[r % n]);
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  sched_setaffinity(0, sizeof was, &was);
  if (ok != kRounds) std::abort();
  return us / kRounds;
}

}  // namespace real_bench
