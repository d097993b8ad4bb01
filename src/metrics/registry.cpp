#include "src/metrics/registry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "src/metrics/process_collector.hpp"
#include "src/metrics/text_format.hpp"

namespace vesk::metrics {

namespace {

bool valid_name(std::string_view s, bool allow_colon) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_colon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}


template <class M>
constexpr MetricType type_of() {
  if constexpr (std::is_same_v<M, Counter>) return MetricType::Counter;
  else if constexpr (std::is_same_v<M, Gauge>) return MetricType::Gauge;
  else return MetricType::Histogram;
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<std::uint64_t>[bounds_.size()]) {
  for (std::size_t i = 0; i < bounds_.size(); ++i) buckets_[i].store(0);
}

void Histogram::observe(double v) {
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);  // first bound >= v: le is inclusive
  if (it != bounds_.end()) buckets_[it - bounds_.begin()].fetch_add(1, std::memory_order_relaxed);
  detail::atomic_add(sum_, v);
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::cumulative() const {
  std::vector<std::uint64_t> out;
  out.reserve(bounds_.size() + 1);
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    acc += buckets_[i].load(std::memory_order_relaxed);
    out.push_back(acc);
  }
  // Read after the buckets so +Inf is never below the last bucket.
  out.push_back(std::max(acc, count_.load(std::memory_order_relaxed)));
  return out;
}

const std::vector<double>& default_buckets() {
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

template <class M>
platform::Result<std::shared_ptr<Family<M>>> Family<M>::build(std::string name, std::string help,
                                                              std::vector<std::string> label_names,
                                                              std::vector<double> buckets) {
  if (!valid_name(name, true))
    return platform::fail("invalid metric name '" + name + "'", platform::ErrorKind::InvalidInput);
  for (std::size_t i = 0; i < label_names.size(); ++i) {
    const auto& l = label_names[i];
    if (!valid_name(l, false) || l.starts_with("__"))
      return platform::fail("invalid label name '" + l + "' in " + name, platform::ErrorKind::InvalidInput);
    if (type_of<M>() == MetricType::Histogram && l == "le")
      return platform::fail("histogram " + name + " may not use the label le", platform::ErrorKind::InvalidInput);
    if (std::find(label_names.begin(), label_names.begin() + i, l) != label_names.begin() + i)
      return platform::fail("duplicate label name '" + l + "' in " + name, platform::ErrorKind::InvalidInput);
  }
  if constexpr (type_of<M>() == MetricType::Histogram) {
    if (buckets.empty()) buckets = default_buckets();
    for (std::size_t i = 0; i < buckets.size(); ++i)
      if (!std::isfinite(buckets[i]) || (i > 0 && buckets[i] <= buckets[i - 1]))
        return platform::fail("histogram buckets of " + name + " must be finite and increasing",
                              platform::ErrorKind::InvalidInput);
  }
  std::shared_ptr<Family> f(new Family());
  f->name_ = std::move(name);
  f->help_ = std::move(help);
  f->label_names_ = std::move(label_names);
  f->buckets_ = std::move(buckets);
  if (f->label_names_.empty()) f->series_.emplace(std::vector<std::string>{}, f->make());
  return f;
}

template <class M>
std::unique_ptr<M> Family<M>::make() const {
  if constexpr (type_of<M>() == MetricType::Histogram) return std::make_unique<M>(buckets_);
  else return std::make_unique<M>();
}

template <class M>
M& Family<M>::with_labels(const std::vector<std::string_view>& values) {
  if (values.size() != label_names_.size()) {
    std::fprintf(stderr, "metric %s takes %zu label values, got %zu\n", name_.c_str(), label_names_.size(),
                 values.size());
    std::abort();
  }
  std::vector<std::string> key(values.begin(), values.end());
  {
    std::shared_lock lk(mu_);
    if (auto it = series_.find(key); it != series_.end()) return *it->second;
  }
  std::unique_lock lk(mu_);
  auto [it, inserted] = series_.try_emplace(std::move(key));
  if (inserted) it->second = make();
  return *it->second;
}

template <class M>
void Family<M>::reset() {
  std::unique_lock lk(mu_);
  series_.clear();
  if (label_names_.empty()) series_.emplace(std::vector<std::string>{}, make());
}

template <class M>
void Family<M>::remove(const std::vector<std::string_view>& values) {
  std::vector<std::string> key(values.begin(), values.end());
  std::unique_lock lk(mu_);
  if (label_names_.empty()) return;  // the single series of an unlabelled family stays
  series_.erase(key);
}

template <class M>
std::vector<FamilySnapshot> Family<M>::collect() const {
  FamilySnapshot snap{name_, help_, type_of<M>(), {}};
  std::shared_lock lk(mu_);
  if (series_.empty()) return {};
  for (const auto& [values, m] : series_) {
    std::vector<std::pair<std::string, std::string>> labels;
    for (std::size_t i = 0; i < values.size(); ++i) labels.emplace_back(label_names_[i], values[i]);
    if constexpr (type_of<M>() == MetricType::Histogram) {
      auto cum = m->cumulative();
      for (std::size_t i = 0; i < cum.size(); ++i) {
        auto l = labels;
        l.emplace_back("le", i < m->bounds().size() ? format_value(m->bounds()[i]) : "+Inf");
        snap.samples.push_back({"_bucket", std::move(l), static_cast<double>(cum[i])});
      }
      snap.samples.push_back({"_sum", labels, m->sum()});
      snap.samples.push_back({"_count", labels, static_cast<double>(cum.back())});
    } else {
      snap.samples.push_back({"", std::move(labels), m->get()});
    }
  }
  std::vector<FamilySnapshot> out;
  out.push_back(std::move(snap));
  return out;
}

template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

platform::Result<void> Registry::register_collector(std::shared_ptr<const Collector> c) {
  auto names = c->names();
  std::lock_guard lk(mu_);
  for (const auto& n : names)
    if (std::find(names_.begin(), names_.end(), n) != names_.end())
      return platform::fail("a metric named " + n + " is already registered", platform::ErrorKind::AlreadyExists);
  names_.insert(names_.end(), names.begin(), names.end());
  collectors_.push_back(std::move(c));
  return {};
}

std::vector<FamilySnapshot> Registry::gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lk(mu_);
    collectors = collectors_;
  }
  std::vector<FamilySnapshot> out;
  for (const auto& c : collectors)
    for (auto& f : c->collect())
      if (!f.samples.empty()) out.push_back(std::move(f));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

void fatal(std::string_view message, const platform::Error& error) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(message.size()), message.data(), error.display().c_str());
  std::abort();
}

Registry& registry() {
  static Registry* reg = [] {
    auto* r = new Registry();  // lives until the process ends
    auto ok = r->register_collector(make_process_collector());
    if (!ok) fatal("register process metrics", ok.error());
    return r;
  }();
  return *reg;
}

}  // namespace vesk::metrics
