#include "observability/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "util/unicode.hpp"

namespace tarnwell::observability {

namespace {

enum class Kind { Counter, Gauge, Histogram };

struct Series {
  double value = 0.0;  // counter or gauge
  unsigned long long count = 0;
  double sum = 0.0;
  std::vector<unsigned long long> bucket_counts;  // per bucket, not cumulative; last is +Inf
  std::vector<double> window;                     // ring of recent observations (summaries)
  std::size_t window_next = 0;
};

struct Family {
  Kind kind;
  std::map<Labels, Series> series;
};

constexpr double kQuantiles[] = {0.0, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0};
constexpr const char* kQuantileLabels[] = {"0", "0.5", "0.9", "0.95", "0.99", "0.999", "1"};

std::string metric_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  return out;
}

std::string label_name(std::string_view name) {
  std::string out = metric_name(name);
  std::replace(out.begin(), out.end(), ':', '_');
  return out;
}

Labels normalize(const Labels& labels, std::string_view reserved) {
  Labels out;
  out.reserve(labels.size());
  for (const auto& [k, v] : labels) {
    std::string name = label_name(k);
    if (name == reserved) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
    if (it != out.end()) {
      it->second = v;
    } else {
      out.emplace_back(std::move(name), v);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void append_label_value(std::string& out, std::string_view value) {
  std::string text = util::utf8_lossy(value);
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

std::string help_text(std::string_view help) {
  std::string text = util::utf8_lossy(help);
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// `extra` is one more label (le or quantile) written after the series' own.
void append_sample(std::string& out, const std::string& name, const Labels& labels, const char* extra_name,
                   std::string_view extra_value, double value) {
  out += name;
  if (!labels.empty() || extra_name) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out.push_back(',');
      first = false;
      out += k;
      out += "=\"";
      append_label_value(out, v);
      out.push_back('"');
    }
    if (extra_name) {
      if (!first) out.push_back(',');
      out += extra_name;
      out += "=\"";
      out += extra_value;
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out += format_number(value);
  out.push_back('\n');
}

std::vector<double> clean_bounds(std::vector<double> bounds) {
  bounds.erase(std::remove_if(bounds.begin(), bounds.end(), [](double b) { return !std::isfinite(b); }),
               bounds.end());
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return bounds;
}

}  // namespace

struct MetricsRegistry::Impl {
  mutable std::mutex mu;
  std::map<std::string, Family, std::less<>> families;
  std::map<std::string, std::string, std::less<>> help;
  std::map<std::string, std::vector<double>, std::less<>> buckets;

  // The series for a call of `kind`, or nullptr when the name has another kind.
  Series* series(std::string_view raw_name, Kind kind, const Labels& labels) {
    std::string name = metric_name(raw_name);
    auto it = families.find(name);
    if (it == families.end()) it = families.emplace(name, Family{kind, {}}).first;
    if (it->second.kind != kind) return nullptr;
    std::string_view reserved = kind == Kind::Histogram ? (buckets.count(name) ? "le" : "quantile") : "";
    auto& series_map = it->second.series;
    auto key = normalize(labels, reserved);
    auto sit = series_map.find(key);
    if (sit == series_map.end()) sit = series_map.emplace(std::move(key), Series{}).first;
    return &sit->second;
  }

  const Series* find(std::string_view raw_name, const Labels& labels) const {
    std::string name = metric_name(raw_name);
    auto it = families.find(name);
    if (it == families.end()) return nullptr;
    std::string_view reserved =
        it->second.kind == Kind::Histogram ? (buckets.count(name) ? "le" : "quantile") : std::string_view();
    auto sit = it->second.series.find(normalize(labels, reserved));
    return sit == it->second.series.end() ? nullptr : &sit->second;
  }
};

MetricsRegistry& MetricsRegistry::global() {
  static MetricsRegistry* r = new MetricsRegistry();  // never destroyed: may be used during exit
  return *r;
}

MetricsRegistry::MetricsRegistry() : impl_(new Impl) {}
MetricsRegistry::~MetricsRegistry() { delete impl_; }

void MetricsRegistry::describe(std::string_view name, std::string_view help) {
  std::lock_guard l(impl_->mu);
  impl_->help[metric_name(name)] = std::string(help);
}

void MetricsRegistry::set_buckets(std::string_view raw_name, std::vector<double> upper_bounds) {
  std::lock_guard l(impl_->mu);
  std::string name = metric_name(raw_name);
  impl_->buckets[name] = clean_bounds(std::move(upper_bounds));
  auto it = impl_->families.find(name);
  if (it != impl_->families.end() && it->second.kind == Kind::Histogram) it->second.series.clear();
}

void MetricsRegistry::counter_inc(std::string_view name, const Labels& labels, double by) {
  if (std::isnan(by) || by < 0) return;
  std::lock_guard l(impl_->mu);
  if (Series* s = impl_->series(name, Kind::Counter, labels)) s->value += by;
}

void MetricsRegistry::gauge_set(std::string_view name, const Labels& labels, double value) {
  std::lock_guard l(impl_->mu);
  if (Series* s = impl_->series(name, Kind::Gauge, labels)) s->value = value;
}

void MetricsRegistry::gauge_add(std::string_view name, const Labels& labels, double delta) {
  std::lock_guard l(impl_->mu);
  if (Series* s = impl_->series(name, Kind::Gauge, labels)) s->value += delta;
}

void MetricsRegistry::observe(std::string_view name, const Labels& labels, double value) {
  if (std::isnan(value)) return;
  std::lock_guard l(impl_->mu);
  Series* s = impl_->series(name, Kind::Histogram, labels);
  if (!s) return;
  s->count += 1;
  s->sum += value;
  auto b = impl_->buckets.find(metric_name(name));
  if (b != impl_->buckets.end()) {
    const auto& bounds = b->second;
    if (s->bucket_counts.size() != bounds.size() + 1) s->bucket_counts.assign(bounds.size() + 1, 0);
    // Upper bounds are inclusive: le="0.5" counts 0.5 itself.
    std::size_t idx =
        static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
    s->bucket_counts[idx] += 1;
    return;
  }
  if (s->window.size() < kSummaryWindow) {
    s->window.push_back(value);
  } else {
    s->window[s->window_next] = value;
    s->window_next = (s->window_next + 1) % kSummaryWindow;
  }
}

double MetricsRegistry::value(std::string_view name, const Labels& labels) const {
  std::lock_guard l(impl_->mu);
  const Series* s = impl_->find(name, labels);
  return s ? s->value : 0.0;
}

unsigned long long MetricsRegistry::observations(std::string_view name, const Labels& labels) const {
  std::lock_guard l(impl_->mu);
  const Series* s = impl_->find(name, labels);
  return s ? s->count : 0;
}

double MetricsRegistry::observations_sum(std::string_view name, const Labels& labels) const {
  std::lock_guard l(impl_->mu);
  const Series* s = impl_->find(name, labels);
  return s ? s->sum : 0.0;
}

std::string MetricsRegistry::render_prometheus() const {
  std::lock_guard l(impl_->mu);
  std::string out;
  for (const auto& [name, family] : impl_->families) {
    if (family.series.empty()) continue;
    auto bucket_it = impl_->buckets.find(name);
    bool bucketed = family.kind == Kind::Histogram && bucket_it != impl_->buckets.end();
    const char* type = family.kind == Kind::Counter ? "counter"
                       : family.kind == Kind::Gauge ? "gauge"
                       : bucketed                   ? "histogram"
                                                    : "summary";
    auto help = impl_->help.find(name);
    if (help != impl_->help.end()) out += "# HELP " + name + " " + help_text(help->second) + "\n";
    out += "# TYPE " + name + " " + type + "\n";
    for (const auto& [labels, s] : family.series) {
      if (family.kind != Kind::Histogram) {
        append_sample(out, name, labels, nullptr, {}, s.value);
        continue;
      }
      if (bucketed) {
        const auto& bounds = bucket_it->second;
        unsigned long long cumulative = 0;
        for (std::size_t i = 0; i <= bounds.size(); ++i) {
          if (i < s.bucket_counts.size()) cumulative += s.bucket_counts[i];
          std::string le = i < bounds.size() ? format_number(bounds[i]) : "+Inf";
          append_sample(out, name + "_bucket", labels, "le", le, static_cast<double>(cumulative));
        }
      } else {
        std::vector<double> sorted = s.window;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t q = 0; q < std::size(kQuantiles); ++q) {
          double v = std::nan("");
          if (!sorted.empty()) {
            // Nearest rank: the smallest observation with at least q of the
            // window at or below it.
            double rank = std::ceil(kQuantiles[q] * static_cast<double>(sorted.size()));
            std::size_t idx = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
            v = sorted[std::min(idx, sorted.size() - 1)];
          }
          append_sample(out, name, labels, "quantile", kQuantileLabels[q], v);
        }
      }
      append_sample(out, name + "_sum", labels, nullptr, {}, s.sum);
      append_sample(out, name + "_count", labels, nullptr, {}, static_cast<double>(s.count));
    }
  }
  return out;
}

}  // namespace tarnwell::observability
