#pragma once
// The process-wide metrics registry, rendered as Prometheus text at /metrics.
// Counters, gauges and histograms keyed by name and label set. A histogram
// given buckets with set_buckets renders as a Prometheus histogram; any other
// renders as a summary with the quantiles 0, 0.5, 0.9, 0.95, 0.99, 0.999, 1.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::observability {

using Labels = std::vector<std::pair<std::string, std::string>>;

class MetricsRegistry {
 public:
  static MetricsRegistry& global();

  MetricsRegistry();
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  void describe(std::string_view name, std::string_view help);
  void set_buckets(std::string_view name, std::vector<double> upper_bounds);

  void counter_inc(std::string_view name, const Labels& labels = {}, double by = 1.0);
  void gauge_set(std::string_view name, const Labels& labels, double value);
  void gauge_add(std::string_view name, const Labels& labels, double delta);
  void observe(std::string_view name, const Labels& labels, double value);

  // Current value of a counter or gauge (0 when never touched); for tests and probes.
  double value(std::string_view name, const Labels& labels = {}) const;
  // Number of observations of a histogram series.
  unsigned long long observations(std::string_view name, const Labels& labels = {}) const;

  std::string render_prometheus() const;

 private:
  struct Impl;
  Impl* impl_;
};

inline MetricsRegistry& metrics() { return MetricsRegistry::global(); }

}  // namespace tarnwell::observability
