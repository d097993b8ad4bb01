#include "src/metrics/registry.hpp"
#include "src/metrics/text_format.hpp"

#include <gtest/gtest.h>

using namespace vesk::metrics;

TEST(TextFormat, RendersFamiliesInNameOrderWithEscapedLabelsAndCumulativeBuckets) {
  Registry reg;
  auto hist = *HistogramFamily::build("zz_latency_seconds", "Latency", {"op"}, {0.5, 1});
  auto counter = *CounterFamily::build("aa_requests_total", "Requests by path\nand \"kind\" \\ more", {"path"});
  auto gauge = *GaugeFamily::build("mm_level", "A level", {});
  auto unused = *CounterFamily::build("bb_unused_total", "Never recorded", {"x"});
  ASSERT_TRUE(reg.register_collector(hist));
  ASSERT_TRUE(reg.register_collector(counter));
  ASSERT_TRUE(reg.register_collector(gauge));
  ASSERT_TRUE(reg.register_collector(unused));

  counter->with_labels({"b\\\"c\nd"}).inc(2);
  counter->with_labels({"a"}).inc();
  gauge->get().set(-1.25);
  hist->with_labels({"get"}).observe(0.5);  // bounds are inclusive
  hist->with_labels({"get"}).observe(0.75);
  hist->with_labels({"get"}).observe(3);

  EXPECT_EQ(encode_text(reg.gather()),
            "# HELP aa_requests_total Requests by path\\nand \"kind\" \\\\ more\n"
            "# TYPE aa_requests_total counter\n"
            "aa_requests_total{path=\"a\"} 1\n"
            "aa_requests_total{path=\"b\\\\\\\"c\\nd\"} 2\n"
            "# HELP mm_level A level\n"
            "# TYPE mm_level gauge\n"
            "mm_level -1.25\n"
            "# HELP zz_latency_seconds Latency\n"
            "# TYPE zz_latency_seconds histogram\n"
            "zz_latency_seconds_bucket{op=\"get\",le=\"0.5\"} 1\n"
            "zz_latency_seconds_bucket{op=\"get\",le=\"1\"} 2\n"
            "zz_latency_seconds_bucket{op=\"get\",le=\"+Inf\"} 3\n"
            "zz_latency_seconds_sum{op=\"get\"} 4.25\n"
            "zz_latency_seconds_count{op=\"get\"} 3\n");
}

TEST(TextFormat, ValuesUseTheShortestDecimalWithoutExponent) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.5, "1.5"}, {2, "2"}, {0.000042, "0.000042"}, {1e21, "1000000000000000000000"},
               {-0.0, "-0"}, {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"}, {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(format_value(c.v), c.text) << c.v;
}

TEST(Registry, RefusesDuplicateNamesAndInvalidDefinitions) {
  Registry reg;
  ASSERT_TRUE(reg.register_collector(*CounterFamily::build("x_total", "x", {})));
  auto dup = reg.register_collector(*GaugeFamily::build("x_total", "again", {}));
  EXPECT_FALSE(dup.has_value());

  EXPECT_FALSE(CounterFamily::build("1bad", "h", {}).has_value());
  EXPECT_FALSE(CounterFamily::build("ok", "h", {"bad-label"}).has_value());
  EXPECT_FALSE(CounterFamily::build("ok", "h", {"__reserved"}).has_value());
  EXPECT_FALSE(CounterFamily::build("ok", "h", {"a", "a"}).has_value());
  EXPECT_FALSE(HistogramFamily::build("ok", "h", {"le"}).has_value());
  EXPECT_FALSE(HistogramFamily::build("ok", "h", {}, {1, 1}).has_value());
}

TEST(Registry, ResetDropsLabelledSeriesButKeepsTheUnlabelledOne) {
  auto labelled = *GaugeFamily::build("g", "g", {"repo"});
  labelled->with_labels({"a"}).set(3);
  labelled->reset();
  EXPECT_TRUE(labelled->collect().empty());
  auto plain = *GaugeFamily::build("p", "p", {});
  plain->get().set(3);
  plain->reset();
  ASSERT_EQ(plain->collect().size(), 1u);
  EXPECT_EQ(plain->collect()[0].samples.at(0).value, 0);
}
