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

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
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
  // Whole numbers, the common case, take one atomic add with no retry.
  void Add(double v);
  double Value() const {
    return static_cast<double>(whole_.load(std::memory_order_relaxed)) + frac_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> whole_{0};
  std::atomic<double> frac_{0};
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
  // False (logged) when `n` is not the number of labels.
  bool CheckCount(size_t n) const;
  virtual void WriteSeries(std::string* out, ExpositionFormat format) const = 0;

 private:
  MetricType type_;
  Desc desc_;
};

// A family of series of type S, one per list of label values.
//
// Lookups take no lock and allocate nothing: they search an immutable
// sorted snapshot of the series. Adding a series (rare: label values are
// few) copies the snapshot under a mutex and publishes the copy; old
// snapshots are kept until the family goes, as a reader may still hold one.
template <typename S>
class Family final : public FamilyBase {
 public:
  Family(MetricType type, Desc desc, std::vector<double> bounds = {})
      : FamilyBase(type, std::move(desc)), bounds_(std::move(bounds)), discard_(MakeSeries()) {
    MutexLock l(&mu_);
    auto empty = std::make_unique<Snapshot>();
    snap_.store(empty.get(), std::memory_order_release);
    snapshots_.push_back(std::move(empty));
    if (this->desc().labels.empty()) AddLocked({});
  }

  // The series of the label values, in the order of the family's labels;
  // never null. A wrong number of values is logged and gets a series that
  // is never exposed.
  S* With(std::initializer_list<std::string_view> values) {
    if (!CheckCount(values.size())) return discard_.get();
    if (S* s = Find(*snap_.load(std::memory_order_acquire), values)) return s;
    MutexLock l(&mu_);
    return AddLocked(values);
  }

  // A histogram family's bucket bounds.
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<S> series;
  };
  struct Snapshot {
    std::vector<const Entry*> sorted;  // by label values
  };

  // Orders an entry before a list of label values.
  static bool Less(const Entry* e, std::initializer_list<std::string_view> values) {
    return std::lexicographical_compare(e->values.begin(), e->values.end(), values.begin(), values.end(),
                                        [](const auto& a, const auto& b) { return std::string_view(a) < std::string_view(b); });
  }
  static bool Equal(const Entry* e, std::initializer_list<std::string_view> values) {
    return std::equal(e->values.begin(), e->values.end(), values.begin(), values.end(),
                      [](const auto& a, const auto& b) { return std::string_view(a) == std::string_view(b); });
  }
  static S* Find(const Snapshot& snap, std::initializer_list<std::string_view> values) {
    auto it = std::lower_bound(snap.sorted.begin(), snap.sorted.end(), values, Less);
    return it != snap.sorted.end() && Equal(*it, values) ? (*it)->series.get() : nullptr;
  }

  S* AddLocked(std::initializer_list<std::string_view> values) REQUIRES(mu_) {
    const Snapshot& cur = *snap_.load(std::memory_order_acquire);
    if (S* s = Find(cur, values)) return s;
    auto e = std::make_unique<Entry>();
    e->values.assign(values.begin(), values.end());
    e->series = MakeSeries();
    auto next = std::make_unique<Snapshot>(cur);
    next->sorted.insert(std::lower_bound(next->sorted.begin(), next->sorted.end(), values, Less), e.get());
    S* s = e->series.get();
    entries_.push_back(std::move(e));
    snap_.store(next.get(), std::memory_order_release);
    snapshots_.push_back(std::move(next));
    return s;
  }

  std::unique_ptr<S> MakeSeries() {
    if constexpr (std::is_same_v<S, Histogram>) {
      return std::make_unique<Histogram>(&bounds_);
    } else {
      return std::make_unique<S>();
    }
  }

  void WriteSeries(std::string* out, ExpositionFormat format) const override;

  const std::vector<double> bounds_;
  std::atomic<const Snapshot*> snap_{nullptr};
  Mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Snapshot>> snapshots_ GUARDED_BY(mu_);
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
  const Snapshot& snap = *snap_.load(std::memory_order_acquire);
  for (const Entry* e : snap.sorted) registry_internal::WriteOne(out, format, *this, e->values, *e->series);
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
  // Keeps a new family; the registry owns it.
  template <typename Family>
  Family* Keep(std::unique_ptr<Family> family) REQUIRES(mu_) {
    Family* p = family.get();
    families_.push_back(std::move(family));
    return p;
  }

  mutable Mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_ GUARDED_BY(mu_);
};

// The text of a sample value: shortest round-trip form, with ".0" on whole
// numbers, "+Inf", "-Inf" and "NaN".
std::string FormatValue(double v);

}  // namespace quarn::metrics

#endif  // QUARN_INTERNAL_METRICS_REGISTRY_H_
