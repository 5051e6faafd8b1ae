/*
 * Tests the metrics registry through its public calls: number formatting, the exact text of both
 * exposition formats, refused registrations and label lists, and updates from several threads.
 * Most tests build a fresh Registry, fill it and compare the exposed text or the series values.
 * The concurrent test joins its threads before checking totals.
 */
#include "internal/metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace quarn::metrics {
namespace {

TEST(FormatValueTest, Forms) {
  const std::pair<double, const char*> cases[] = {
      {0, "0.0"},       {1, "1.0"},     {0.01, "0.01"}, {3600, "3600.0"}, {1048576, "1048576.0"},
      {-2.5, "-2.5"},   {1e21, "1e+21"}, {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"}, {std::nan(""), "NaN"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(FormatValue(v), want);
}

// Compares the whole OpenMetrics text, so order matters: families follow registration, while
// series are sorted by label values. That is why "/v1/db" precedes "/v1/kms" although it was added
// second.
TEST(RegistryTest, ExpositionOfEachType) {
  Registry r;
  auto c = r.NewCounter({"http_request", "", "Requests \"seen\".\nSecond line \\", {"api", "status"}});
  auto g = r.NewGauge({"tls_cert_expiry", "seconds", "Expiry.", {}});
  auto h = r.NewHistogram({"http_request_duration", "seconds", "Duration.", {"api"}}, {0.1, 1});
  auto i = r.NewInfo({"runtime", "", "Runtime.", {"version"}});
  ASSERT_TRUE(c.ok() && g.ok() && h.ok() && i.ok());
  (*c)->With({"/v1/kms", "200"})->Add(2);
  (*c)->With({"/v1/db", "5\"0\\0\n"})->Add(1);
  (*g)->With({})->Set(1767225600);
  auto* s = (*h)->With({"/v1/kms"});
  // The three observations fall into one bucket each, which the output shows accumulated as 1, 2
  // and 3.
  s->Observe(0.1);  // bounds are inclusive
  s->Observe(0.5);
  s->Observe(7);
  (void)(*i)->With({"gcc 12"});

  EXPECT_EQ(r.Expose(ExpositionFormat::kOpenMetrics),
            "# TYPE http_request counter\n"
            "# HELP http_request Requests \\\"seen\\\".\\nSecond line \\\\\n"
            "http_request_total{api=\"/v1/db\",status=\"5\\\"0\\\\0\\n\"} 1.0\n"
            "http_request_total{api=\"/v1/kms\",status=\"200\"} 2.0\n"
            "# TYPE tls_cert_expiry_seconds gauge\n"
            "# UNIT tls_cert_expiry_seconds seconds\n"
            "# HELP tls_cert_expiry_seconds Expiry.\n"
            "tls_cert_expiry_seconds 1767225600.0\n"
            "# TYPE http_request_duration_seconds histogram\n"
            "# UNIT http_request_duration_seconds seconds\n"
            "# HELP http_request_duration_seconds Duration.\n"
            "http_request_duration_seconds_bucket{api=\"/v1/kms\",le=\"0.1\"} 1.0\n"
            "http_request_duration_seconds_bucket{api=\"/v1/kms\",le=\"1.0\"} 2.0\n"
            "http_request_duration_seconds_bucket{api=\"/v1/kms\",le=\"+Inf\"} 3.0\n"
            "http_request_duration_seconds_sum{api=\"/v1/kms\"} 7.6\n"
            "http_request_duration_seconds_count{api=\"/v1/kms\"} 3.0\n"
            "# TYPE runtime info\n"
            "# HELP runtime Runtime.\n"
            "runtime_info{version=\"gcc 12\"} 1.0\n"
            "# EOF\n");

  // The older format differs in four ways checked here: suffixed names in the metadata, unescaped
  // quotes in help, a gauge in place of info, and no UNIT or EOF lines.
  const std::string text = r.Expose(ExpositionFormat::kText);
  EXPECT_NE(text.find("# HELP http_request_total Requests \"seen\".\\nSecond line \\\\\n"
                      "# TYPE http_request_total counter\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE runtime_info gauge\nruntime_info{version=\"gcc 12\"} 1.0\n"), std::string::npos);
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
  EXPECT_EQ(text.find("# UNIT"), std::string::npos);
}

TEST(RegistryTest, RefusedRegistrationsAndLabelValues) {
  Registry r;
  // This family has to be accepted first, or the duplicate below would have nothing to collide
  // with.
  ASSERT_TRUE(r.NewCounter({"a", "", "A.", {"x"}}).ok());
  EXPECT_FALSE(r.NewGauge({"a", "", "Again.", {}}).ok());
  ASSERT_TRUE(r.NewGauge({"a_b", "", "A b.", {}}).ok());
  EXPECT_FALSE(r.NewGauge({"a", "b", "Exposed as a_b too.", {}}).ok());
  EXPECT_FALSE(r.NewCounter({"9x", "", "Bad name.", {}}).ok());
  EXPECT_FALSE(r.NewCounter({"c", "", "Bad label.", {"a-b"}}).ok());
  EXPECT_FALSE(r.NewCounter({"d", "", "Reserved label.", {"__x"}}).ok());
  EXPECT_FALSE(r.NewCounter({"e", "", "Twice.", {"x", "x"}}).ok());
  EXPECT_FALSE(r.NewHistogram({"f", "", "le is reserved.", {"le"}}, {1}).ok());
  EXPECT_FALSE(r.NewHistogram({"g", "", "Unsorted.", {}}, {2, 1}).ok());
  EXPECT_FALSE(r.NewCounter({"h", "", "", {}}).ok());

  // A wrong number of label values gets a series that is never exposed.
  auto c = r.NewCounter({"k", "", "K.", {"io", "api"}});
  ASSERT_TRUE(c.ok());
  Counter* bad = (*c)->With({"only-one"});
  ASSERT_NE(bad, nullptr);
  bad->Add(5);
  // Too few and too many values both end at the family's one discard series, hence the same
  // pointer.
  EXPECT_EQ((*c)->With({"x", "y", "z"}), bad);
  (*c)->With({"in", "/"})->Add(-1);  // a counter never falls
  const std::string out = r.Expose(ExpositionFormat::kOpenMetrics);
  // With() creates the series before Add(-1) is refused, so it is exposed with the value zero.
  EXPECT_NE(out.find("k_total{io=\"in\",api=\"/\"} 0.0\n"), std::string::npos) << out;
  // The 5 added to the discard series must not show up anywhere in the output.
  EXPECT_EQ(out.find("5.0"), std::string::npos);
}

// Threads 1 and 3 add to "odd", 0 and 2 to "even", so each series ends at 2 * 10000 = 20000. The
// threads may also race to create these series; the second lookup under the family's lock makes
// them share one.
TEST(RegistryTest, ConcurrentUpdatesAddUp) {
  Registry r;
  auto c = r.NewCounter({"n", "", "N.", {"t"}});
  auto h = r.NewHistogram({"d", "", "D.", {}}, {1, 2});
  ASSERT_TRUE(c.ok() && h.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        (*c)->With({t % 2 ? "odd" : "even"})->Add(1);
        (*h)->With({})->Observe(i % 3);
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      Histogram::Snapshot s = (*h)->With({})->Read();
      // Must hold for a reading taken at any moment, as the count is the running total of the same
      // bucket loads.
      EXPECT_EQ(s.cumulative.back(), s.count);
      for (size_t k = 1; k < s.cumulative.size(); ++k) EXPECT_LE(s.cumulative[k - 1], s.cumulative[k]);
    }
  });
  // Joining makes the relaxed updates of the writers visible to the exact checks that follow.
  for (auto& t : threads) t.join();
  reader.join();
  EXPECT_EQ((*c)->With({"odd"})->Value(), 20000);
  EXPECT_EQ((*c)->With({"even"})->Value(), 20000);
  Histogram::Snapshot s = (*h)->With({})->Read();
  EXPECT_EQ(s.count, 40000u);
  // Of 0..9999, 3334 values give i % 3 == 0 and 3333 give 1. Both are within the first bound, 1,
  // so each thread adds 6667 and four add 26668.
  EXPECT_EQ(s.cumulative[0], 26668u);  // values 0 and 1
}

}  // namespace
}  // namespace quarn::metrics
