#pragma once
// A small metrics registry in the Prometheus data model: counters, gauges and
// histograms, each family with a name, a help text and fixed label names.
// Recording is lock-free on the value cells; a labelled family looks its
// series up under a short read/write lock. Families are never unregistered.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace vesk::metrics {

enum class MetricType { Counter, Gauge, Histogram };

// One sample line: name suffix ("" or "_bucket", "_sum", "_count"), labels
// in order, value.
struct Sample {
  std::string suffix;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// A family as gathered for one render.
struct FamilySnapshot {
  std::string name;
  std::string help;
  MetricType type = MetricType::Counter;
  std::vector<Sample> samples;
};

namespace detail {
inline void atomic_add(std::atomic<double>& cell, double v) {
  double cur = cell.load(std::memory_order_relaxed);
  while (!cell.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}
}  // namespace detail

class Counter {
 public:
  // Negative amounts are ignored: a counter only grows.
  void inc(double v = 1) {
    if (v > 0) detail::atomic_add(value_, v);
  }
  double get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void inc(double v = 1) { detail::atomic_add(value_, v); }
  void dec(double v = 1) { detail::atomic_add(value_, -v); }
  double get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double v);
  const std::vector<double>& bounds() const { return bounds_; }
  // Cumulative counts per bound, then the +Inf count (== count()).
  std::vector<std::uint64_t> cumulative() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // per bound, not cumulative
  std::atomic<double> sum_{0};
  std::atomic<std::uint64_t> count_{0};
};

// The standard default buckets of Prometheus clients, in seconds.
const std::vector<double>& default_buckets();

// Something the registry gathers on every render.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<FamilySnapshot> collect() const = 0;
  // Names this collector exports, for duplicate checks at registration.
  virtual std::vector<std::string> names() const = 0;
};

// A family of one metric type. With no label names it holds exactly one
// series from the start; with label names a series exists from the first
// time its label values are used, and the family exports nothing until then.
template <class M>
class Family final : public Collector {
 public:
  // Checks the name and labels; fails on an invalid definition.
  static platform::Result<std::shared_ptr<Family>> build(std::string name, std::string help,
                                                         std::vector<std::string> label_names,
                                                         std::vector<double> buckets = {});

  // The series for these label values (one per label name, in order). A
  // wrong number of values is a programming error and aborts.
  M& with_labels(const std::vector<std::string_view>& values);
  M& with_labels(std::initializer_list<std::string_view> values) {
    return with_labels(std::vector<std::string_view>(values));
  }
  // The single series of an unlabelled family.
  M& get() { return with_labels(std::vector<std::string_view>{}); }
  // Drops every series (a labelled family then exports nothing).
  void reset();
  // Drops the one series of these label values; absent is no error.
  void remove(const std::vector<std::string_view>& values);
  void remove(std::initializer_list<std::string_view> values) { remove(std::vector<std::string_view>(values)); }

  const std::string& name() const { return name_; }
  std::vector<FamilySnapshot> collect() const override;
  std::vector<std::string> names() const override { return {name_}; }

 private:
  Family() = default;
  std::unique_ptr<M> make() const;

  std::string name_, help_;
  std::vector<std::string> label_names_;
  std::vector<double> buckets_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_;  // guarded by mu_; values in label order
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

class Registry {
 public:
  // Fails when a name it exports is already registered.
  platform::Result<void> register_collector(std::shared_ptr<const Collector> c);
  // Every family that has at least one sample, in ascending order of name.
  std::vector<FamilySnapshot> gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;  // guarded by mu_
  std::vector<std::string> names_;                            // guarded by mu_
};

// The process-wide registry, created on first use with the process collector.
Registry& registry();

// Stops the process: a metric definition or registration failed, which only
// a programming error can cause.
[[noreturn]] void fatal(std::string_view message, const platform::Error& error);

// Builds and registers a family in `reg`; fatal with the given messages on
// failure.
template <class M>
std::shared_ptr<Family<M>> must_register(Registry& reg, std::string name, std::string help,
                                         std::vector<std::string> labels, std::string_view build_message,
                                         std::string_view register_message, std::vector<double> buckets = {}) {
  auto built = Family<M>::build(std::move(name), std::move(help), std::move(labels), std::move(buckets));
  if (!built) fatal(build_message, built.error());
  auto reg_result = reg.register_collector(*built);
  if (!reg_result) fatal(register_message, reg_result.error());
  return *built;
}

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

}  // namespace vesk::metrics
