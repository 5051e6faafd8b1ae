// A small metrics registry of our own: counters, gauges, histograms and
// info families with labels, written out in the OpenMetrics text format (or
// the older Prometheus text format for tools that only read that).
//
//   Registry reg;
//   auto req = reg.NewCounter({.name = "http_request", .help = "...", .labels = {"api", "status"}});
//   (*req)->With({"/v1/kms", "200"})->Add(1);
//   std::string text = reg.Expose(ExpositionFormat::kOpenMetrics);
//
// Every series is safe for concurrent updates. A family hands out stable
// pointers: resolve a series once where the label values are fixed.
#ifndef QUARN_INTERNAL_METRICS_REGISTRY_H_
#define QUARN_INTERNAL_METRICS_REGISTRY_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace quarn::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kInfo };

enum class ExpositionFormat {
  kOpenMetrics,  // "application/openmetrics-text; version=1.0.0"
  kText,         // "text/plain; version=0.0.4"
};

// What names a family: its name (without unit), unit ("" for none), help
// text and label names. The exposed name is the name followed by "_" and
// the unit when there is one.
struct Desc {
  std::string name;
  std::string unit;
  std::string help;
  std::vector<std::string> labels;
};

class Counter {
 public:
  // Adds v; a negative v is refused (logged), as a counter never falls.
  void Add(double v);
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double v) { v_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  // `bounds`: ascending upper bounds; the +Inf bucket follows them.
  explicit Histogram(const std::vector<double>* bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double>* bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

// The series of an info family: its value is always 1.
class Info {};

class FamilyBase {
 public:
  FamilyBase(MetricType type, Desc desc) : type_(type), desc_(std::move(desc)) {}
  virtual ~FamilyBase() = default;

  MetricType type() const { return type_; }
  const Desc& desc() const { return desc_; }
  // The name with the unit appended.
  std::string exposed_name() const { return desc_.unit.empty() ? desc_.name : desc_.name + "_" + desc_.unit; }

  void Write(std::string* out, ExpositionFormat format) const;

 protected:
  // The key of a label-value list; false (logged) when their number is not
  // the number of labels.
  bool Key(std::initializer_list<std::string_view> values, std::string* key) const;
  virtual void WriteSeries(std::string* out, ExpositionFormat format) const = 0;

 private:
  MetricType type_;
  Desc desc_;
};

// A family of series of type S, one per list of label values.
template <typename S>
class Family final : public FamilyBase {
 public:
  Family(MetricType type, Desc desc, std::vector<double> bounds = {})
      : FamilyBase(type, std::move(desc)), bounds_(std::move(bounds)), discard_(MakeSeries()) {
    if (this->desc().labels.empty()) (void)With({});
  }

  // The series of the label values, in the order of the family's labels;
  // never null. A wrong number of values is logged and gets a series that
  // is never exposed.
  S* With(std::initializer_list<std::string_view> values) {
    std::string key;
    if (!Key(values, &key)) return discard_.get();
    {
      ReaderLock l(&mu_);
      auto it = series_.find(key);
      if (it != series_.end()) return it->second.series.get();
    }
    WriterLock l(&mu_);
    auto [it, added] = series_.try_emplace(std::move(key));
    if (added) {
      it->second.values.assign(values.begin(), values.end());
      it->second.series = MakeSeries();
    }
    return it->second.series.get();
  }

  // A histogram family's bucket bounds.
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<S> series;
  };

  std::unique_ptr<S> MakeSeries() {
    if constexpr (std::is_same_v<S, Histogram>) {
      return std::make_unique<Histogram>(&bounds_);
    } else {
      return std::make_unique<S>();
    }
  }

  void WriteSeries(std::string* out, ExpositionFormat format) const override;

  const std::vector<double> bounds_;
  mutable SharedMutex mu_;
  std::map<std::string, Entry, std::less<>> series_ GUARDED_BY(mu_);
  std::unique_ptr<S> discard_;
};

namespace registry_internal {
// One series' sample lines; `labels` and `values` pair up.
void WriteOne(std::string* out, ExpositionFormat format, const FamilyBase& f,
              const std::vector<std::string>& values, const Counter& s);
void WriteOne(std::string* out, ExpositionFormat format, const FamilyBase& f,
              const std::vector<std::string>& values, const Gauge& s);
void WriteOne(std::string* out, ExpositionFormat format, const FamilyBase& f,
              const std::vector<std::string>& values, const Histogram& s);
void WriteOne(std::string* out, ExpositionFormat format, const FamilyBase& f,
              const std::vector<std::string>& values, const Info& s);
}  // namespace registry_internal

template <typename S>
void Family<S>::WriteSeries(std::string* out, ExpositionFormat format) const {
  ReaderLock l(&mu_);
  for (const auto& [key, e] : series_) registry_internal::WriteOne(out, format, *this, e.values, *e.series);
}

using CounterVec = Family<Counter>;
using GaugeVec = Family<Gauge>;
using HistogramVec = Family<Histogram>;
using InfoVec = Family<Info>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each fails on a malformed or already registered name or label.
  Result<CounterVec*> NewCounter(Desc desc);
  Result<GaugeVec*> NewGauge(Desc desc);
  Result<HistogramVec*> NewHistogram(Desc desc, std::vector<double> bounds);
  Result<InfoVec*> NewInfo(Desc desc);

  // Appends every family, in the order of registration; the OpenMetrics
  // form ends with "# EOF".
  void WriteTo(std::string* out, ExpositionFormat format) const;
  std::string Expose(ExpositionFormat format) const {
    std::string out;
    WriteTo(&out, format);
    return out;
  }

 private:
  Error Check(const Desc& desc, MetricType type) const REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_ GUARDED_BY(mu_);
};

// The text of a sample value: shortest round-trip form, with ".0" on whole
// numbers, "+Inf", "-Inf" and "NaN".
std::string FormatValue(double v);

}  // namespace quarn::metrics

#endif  // QUARN_INTERNAL_METRICS_REGISTRY_H_
