/*
 * Registers metric families, updates their counters and histograms, and writes them all out as
 * text. Registration runs the checks and stores the new family under the registry's mutex. Updates
 * take no lock: they are relaxed atomic operations on the series itself. For output, the registry
 * walks its families in order; each writes its metadata lines and then hands its series to the
 * WriteOne overload for their type, and those overloads build sample lines through AppendSample.
 * FormatValue gives numbers one spelling, for sample values and bucket bounds alike.
 */
#include "internal/metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/format.h"
#include "internal/log/logger.h"

namespace quarn::metrics {
namespace {

// Digits are accepted only after the first character, so "x9" passes and "9x" does not. Metric
// names may also hold ':', while units and label names may not.
bool ValidName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// HELP text: OpenMetrics escapes '\\', '\n' and '"', the older format only
// the first two.
void AppendHelp(std::string* out, std::string_view help, ExpositionFormat format) {
  for (char c : help) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '"' && format == ExpositionFormat::kOpenMetrics) {
      out->append("\\\"");
    } else {
      out->push_back(c);
    }
  }
}

// Unlike help text, a label value has its quote escaped in both formats, because the value itself
// stands between quotes. A raw newline would end the sample line early.
void AppendLabelValue(std::string* out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '"') {
      out->append("\\\"");
    } else {
      out->push_back(c);
    }
  }
}

// name{l1="v1",...[,le="b"]} value\n
void AppendSample(std::string* out, std::string_view name, const FamilyBase& f,
                  const std::vector<std::string>& values, std::string_view le, double v) {
  // An empty `le` means the sample is not a histogram bucket. Braces appear only if there is
  // something to put in them, so an unlabelled gauge is written as the bare name and value, while
  // an unlabelled histogram bucket still gets {le="0.1"}.
  out->append(name);
  const auto& labels = f.desc().labels;
  if (!labels.empty() || !le.empty()) {
    out->push_back('{');
    bool first = true;
    // Stopping at the shorter of the two lists keeps both index accesses in range.
    for (size_t i = 0; i < labels.size() && i < values.size(); ++i) {
      if (!first) out->push_back(',');
      first = false;
      out->append(labels[i]);
      out->append("=\"");
      AppendLabelValue(out, values[i]);
      out->push_back('"');
    }
    if (!le.empty()) {
      if (!first) out->push_back(',');
      out->append("le=\"");
      out->append(le);
      out->push_back('"');
    }
    out->push_back('}');
  }
  out->push_back(' ');
  out->append(FormatValue(v));
  out->push_back('\n');
}

const char* TypeName(MetricType t, ExpositionFormat format) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kInfo:
      // The older format has no info type: its one sample is a gauge.
      return format == ExpositionFormat::kOpenMetrics ? "info" : "gauge";
  }
  return "unknown";
}

}  // namespace

std::string FormatValue(double v) {
  // NaN and the infinities must be handled before to_chars, whose "inf" and "nan" hold neither '.'
  // nor 'e' and would end up with ".0" appended.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  std::string s(buf, end);
  // 3600 comes out of to_chars as "3600" and becomes "3600.0"; "0.01" and "1e+21" already read as
  // floating point and stay as they are.
  if (s.find_first_of(".e") == std::string::npos) s.append(".0");
  return s;
}

void Counter::Add(double v) {
  // Written as a negated comparison so that NaN, which fails every ordering test, is refused along
  // with negative values.
  if (!(v >= 0)) {
    log::Warnf("metrics: counter cannot decrease in value: %s", FormatValue(v));
    return;
  }
  // The limit also keeps the cast to uint64_t in range. Fractions, huge values and +Inf go to
  // frac_ instead, and Value() adds the two parts: Add(2) then Add(0.5) leaves 2 in whole_, 0.5 in
  // frac_, and reads as 2.5.
  if (v < 9007199254740992.0 && v == std::floor(v)) {  // below 2^53: exact as an integer
    whole_.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    return;
  }
  frac_.fetch_add(v, std::memory_order_relaxed);
}

// Only the pointer to the bounds is kept, so the vector must outlive the histogram and must not
// change size. There is one slot more than there are bounds; the last one is the +Inf bucket.
Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // Upper bounds are inclusive: v lands in the first bucket whose bound is
  // not below it.
  const size_t i = std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin();
  // With bounds {0.1, 1}, the value 0.1 goes to slot 0, 0.5 to slot 1, and 7 is past both bounds,
  // so lower_bound returns the end and the index is 2, the +Inf slot. Just one slot changes per
  // observation; Read does the accumulating.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  // Cumulative counts are summed from one reading of each bucket, so the
  // buckets never fall and the +Inf bucket always equals the count, also
  // while observations go on.
  Snapshot s;
  s.cumulative.resize(bounds_->size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.count = total;
  // The sum is a separate atomic, so a reading taken during an Observe may include the observation
  // in the count but not in the sum, or the reverse.
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

bool FamilyBase::CheckCount(size_t n) const {
  if (n == desc_.labels.size()) return true;
  log::Warnf("metrics: inconsistent label cardinality for %s: expected %d label values but got %d", exposed_name(),
             desc_.labels.size(), n);
  return false;
}

void FamilyBase::Write(std::string* out, ExpositionFormat format) const {
  std::string name = exposed_name();
  // The older format names a counter and an info family by their sample.
  if (format == ExpositionFormat::kText) {
    if (type_ == MetricType::kCounter) name += "_total";
    if (type_ == MetricType::kInfo) name += "_info";
  }
  // Captures `name` by reference after the suffix was added, so the metadata lines carry the
  // suffixed name. Sample lines build their own names in WriteOne.
  auto line = [&](std::string_view what, std::string_view rest) {
    out->append("# ");
    out->append(what);
    out->push_back(' ');
    out->append(name);
    out->push_back(' ');
    out->append(rest);
  };
  if (format == ExpositionFormat::kOpenMetrics) {
    line("TYPE", TypeName(type_, format));
    out->push_back('\n');
    if (!desc_.unit.empty()) {
      line("UNIT", desc_.unit);
      out->push_back('\n');
    }
    // An empty rest leaves the line open after the name and a blank, so that the help text can be
    // appended in escaped form.
    line("HELP", "");
    AppendHelp(out, desc_.help, format);
    out->push_back('\n');
  } else {
    line("HELP", "");
    AppendHelp(out, desc_.help, format);
    out->push_back('\n');
    line("TYPE", TypeName(type_, format));
    out->push_back('\n');
  }
  WriteSeries(out, format);
}

namespace registry_internal {

void WriteOne(std::string* out, ExpositionFormat, const FamilyBase& f, const std::vector<std::string>& values,
              const Counter& s) {
  AppendSample(out, f.exposed_name() + "_total", f, values, "", s.Value());
}

void WriteOne(std::string* out, ExpositionFormat, const FamilyBase& f, const std::vector<std::string>& values,
              const Gauge& s) {
  AppendSample(out, f.exposed_name(), f, values, "", s.Value());
}

void WriteOne(std::string* out, ExpositionFormat, const FamilyBase& f, const std::vector<std::string>& values,
              const Info&) {
  AppendSample(out, f.exposed_name() + "_info", f, values, "", 1);
}

// The cast holds because this overload is chosen by the series type, and Family<Histogram> passes
// itself as `f`. All lines come from one snapshot, which keeps the +Inf bucket and _count equal
// even while observations continue.
void WriteOne(std::string* out, ExpositionFormat, const FamilyBase& f, const std::vector<std::string>& values,
              const Histogram& s) {
  const auto* family = static_cast<const HistogramVec*>(&f);
  const std::vector<double>& bounds = family->bounds();
  const Histogram::Snapshot snap = s.Read();
  const std::string name = f.exposed_name();
  const std::string bucket = name + "_bucket";
  for (size_t i = 0; i < bounds.size(); ++i) {
    AppendSample(out, bucket, f, values, FormatValue(bounds[i]), static_cast<double>(snap.cumulative[i]));
  }
  AppendSample(out, bucket, f, values, "+Inf", static_cast<double>(snap.count));
  AppendSample(out, name + "_sum", f, values, "", snap.sum);
  AppendSample(out, name + "_count", f, values, "", static_cast<double>(snap.count));
}

}  // namespace registry_internal

// Runs with the mutex held and changes nothing, so a refused family leaves the registry as it was.
Error Registry::Check(const Desc& desc, MetricType type) const {
  if (!ValidName(desc.name, true)) return Errorf("metrics: invalid metric name %q", desc.name);
  if (!desc.unit.empty() && !ValidName(desc.unit, false)) return Errorf("metrics: invalid unit %q", desc.unit);
  if (desc.help.empty()) return Errorf("metrics: metric %q has no help text", desc.name);
  std::vector<std::string> seen;
  for (const std::string& l : desc.labels) {
    if (!ValidName(l, false) || l.starts_with("__")) return Errorf("metrics: invalid label name %q", l);
    // AppendSample adds its own "le" to histogram buckets, and a user label of that name would
    // appear twice.
    if (type == MetricType::kHistogram && l == "le") return Errorf("metrics: label name %q is reserved", l);
    if (std::find(seen.begin(), seen.end(), l) != seen.end()) {
      return Errorf("metrics: duplicate label name %q", l);
    }
    seen.push_back(l);
  }
  // Families are compared by exposed name, whatever their type: name "a" with unit "b" collides
  // with a plain "a_b".
  const std::string name = desc.unit.empty() ? desc.name : desc.name + "_" + desc.unit;
  for (const auto& f : families_) {
    if (f->exposed_name() == name) return Errorf("metrics: duplicate metrics collector registration attempted: %s", name);
  }
  return Error();
}

Result<CounterVec*> Registry::NewCounter(Desc desc) {
  MutexLock l(&mu_);
  // The check and Keep share one hold of the lock, so two threads registering the same name cannot
  // both pass. `desc` is moved from only after the check has finished reading it.
  QUARN_RETURN_IF_ERROR(Check(desc, MetricType::kCounter));
  return Keep(std::make_unique<CounterVec>(MetricType::kCounter, std::move(desc)));
}

Result<GaugeVec*> Registry::NewGauge(Desc desc) {
  MutexLock l(&mu_);
  QUARN_RETURN_IF_ERROR(Check(desc, MetricType::kGauge));
  return Keep(std::make_unique<GaugeVec>(MetricType::kGauge, std::move(desc)));
}

Result<HistogramVec*> Registry::NewHistogram(Desc desc, std::vector<double> bounds) {
  MutexLock l(&mu_);
  QUARN_RETURN_IF_ERROR(Check(desc, MetricType::kHistogram));
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Observe's binary search relies on sorted bounds, and equal bounds would give two buckets
    // with the same "le". Infinity is refused because the +Inf bucket is added implicitly. An
    // empty list is accepted and leaves just that bucket.
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      return Errorf("metrics: histogram buckets of %s must be finite and in increasing order", desc.name);
    }
  }
  return Keep(std::make_unique<HistogramVec>(MetricType::kHistogram, std::move(desc), std::move(bounds)));
}

Result<InfoVec*> Registry::NewInfo(Desc desc) {
  MutexLock l(&mu_);
  QUARN_RETURN_IF_ERROR(Check(desc, MetricType::kInfo));
  return Keep(std::make_unique<InfoVec>(MetricType::kInfo, std::move(desc)));
}

void Registry::WriteTo(std::string* out, ExpositionFormat format) const {
  // Holding the lock keeps the family list fixed during the walk. New registrations wait, but
  // updates to existing series go on. Text is appended to `out`, whose earlier content stays.
  MutexLock l(&mu_);
  for (const auto& f : families_) f->Write(out, format);
  if (format == ExpositionFormat::kOpenMetrics) out->append("# EOF\n");
}

}  // namespace quarn::metrics
