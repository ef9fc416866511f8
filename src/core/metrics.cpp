/*
 * Keeps a process-wide registry of metric families and prints it as Prometheus text. counter(),
 * gauge() and histogram() find or create a member under the registry mutex and return a reference;
 * updates through it bypass the registry, using atomics or the histogram's own mutex. render()
 * holds the registry mutex throughout and takes each histogram's mutex inside it, so code holding
 * a histogram's mutex must not call into the registry.
 */
#include "core/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

namespace velmora::metrics {

namespace {

enum class Kind { COUNTER, GAUGE, HISTOGRAM };

// Only the map that matches kind gets entries, since family() rejects a name reused with another
// kind.
struct Family {
  Kind kind;
  std::string help;
  // Keyed by the rendered label set, so the output's order is stable.
  std::map<std::string, std::pair<Labels, std::unique_ptr<Counter>>> counters;
  std::map<std::string, std::pair<Labels, std::unique_ptr<Gauge>>> gauges;
  std::map<std::string, std::pair<Labels, std::unique_ptr<Histogram>>> histograms;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Family, std::less<>> families;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives as long as the process: pools may count while it exits
  return *r;
}

std::string escaped(std::string_view v, bool in_help) {
  std::string out;
  for (const char c : v) {
    // Quotes end a label value but not a help text, so only label values escape them.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && !in_help) out += "\\\"";
    else out += c;
  }
  return out;
}

// Labels keep the caller's order and this text is also the map key, so the same labels in another
// order make a separate member.
std::string label_text(const Labels& labels) {
  if (labels.empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i)
    out += (i ? "," : "") + labels[i].first + "=\"" + escaped(labels[i].second, false) + "\"";
  return out + "}";
}

std::string number(double v) {
  // Prometheus spells these +Inf, -Inf and NaN, where fmt would write inf and nan.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // Whole values below 1e15 fit an int64 and print without an exponent: 3.0 gives 3, while 0.25
  // takes the line below.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

// The caller must hold r.mutex. Map nodes do not move, so the reference outlasts later insertions.
Family& family(Registry& r, std::string_view name, std::string_view help, Kind kind) {
  auto it = r.families.find(name);
  if (it == r.families.end()) it = r.families.emplace(std::string(name), Family{kind, std::string(help), {}, {}, {}}).first;
  if (it->second.kind != kind) throw std::logic_error("metric kind mismatch: " + std::string(name));
  return it->second;
}

template <class M, class Make>
M& member(std::map<std::string, std::pair<Labels, std::unique_ptr<M>>>& members, const Labels& labels, Make make) {
  // A new label set gets an empty slot here, and make() runs only for that.
  auto& slot = members[label_text(labels)];
  if (!slot.second) slot = {labels, make()};
  return *slot.second;
}

}  // namespace

// bounds_ is declared before counts_, so its size is read after the move. The extra bucket takes
// values above the highest bound.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {
  std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::observe(double value) {
  // Finds the first bound not below the value, so bounds are inclusive: with bounds 1 and 5, value
  // 1 goes to bucket 0, 3 to bucket 1 and 9 to bucket 2. bounds_ stays fixed after construction
  // and needs no lock.
  const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  std::lock_guard lock(mutex_);
  ++counts_[bucket];
  sum_ += value;
}

Histogram::Snapshot Histogram::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot s{bounds_, {}, sum_};
  std::uint64_t running = 0;
  // Bucket counts 2, 0, 3 become 2, 2, 5; the last entry is the number of observations.
  for (const std::uint64_t c : counts_) s.cumulative.push_back(running += c);
  return s;
}

Counter& counter(std::string_view name, std::string_view help, const Labels& labels) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return member(family(r, name, help, Kind::COUNTER).counters, labels, [] { return std::make_unique<Counter>(); });
}

Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return member(family(r, name, help, Kind::GAUGE).gauges, labels, [] { return std::make_unique<Gauge>(); });
}

Histogram& histogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                     const Labels& labels) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The bounds matter only when this label set is new; an existing histogram keeps its own.
  return member(family(r, name, help, Kind::HISTOGRAM).histograms, labels,
                [&] { return std::make_unique<Histogram>(bounds); });
}

void write_family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escaped(help, true), name, type);
}

void write_sample(std::string& out, std::string_view name, const Labels& labels, double value) {
  out += fmt::format("{}{} {}\n", name, label_text(labels), number(value));
}

std::string render() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string out;
  for (const auto& [name, f] : r.families) {
    switch (f.kind) {
      case Kind::COUNTER:
        write_family(out, name, "counter", f.help);
        for (const auto& [_, m] : f.counters) write_sample(out, name, m.first, static_cast<double>(m.second->value()));
        break;
      case Kind::GAUGE:
        write_family(out, name, "gauge", f.help);
        for (const auto& [_, m] : f.gauges) write_sample(out, name, m.first, static_cast<double>(m.second->value()));
        break;
      case Kind::HISTOGRAM:
        write_family(out, name, "histogram", f.help);
        for (const auto& [_, m] : f.histograms) {
          // One snapshot feeds all the lines below, so buckets, sum and count agree even while
          // other threads observe.
          const Histogram::Snapshot s = m.second->snapshot();
          for (std::size_t i = 0; i <= s.bounds.size(); ++i) {
            Labels with_le = m.first;
            with_le.emplace_back("le", i < s.bounds.size() ? number(s.bounds[i]) : "+Inf");
            write_sample(out, name + "_bucket", with_le, static_cast<double>(s.cumulative[i]));
          }
          write_sample(out, name + "_sum", m.first, s.sum);
          write_sample(out, name + "_count", m.first, static_cast<double>(s.cumulative.back()));
        }
        break;
    }
  }
  return out;
}

}  // namespace velmora::metrics
