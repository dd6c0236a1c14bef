// Minimal registry; quantiles, buckets and exposition land with the
// observability work.
#include "observability/metrics.hpp"

#include <map>
#include <mutex>

namespace tarnwell::observability {

struct MetricsRegistry::Impl {
  mutable std::mutex mu;
  std::map<std::pair<std::string, Labels>, double> values;
  std::map<std::pair<std::string, Labels>, unsigned long long> counts;
};

MetricsRegistry& MetricsRegistry::global() {
  static MetricsRegistry* r = new MetricsRegistry();
  return *r;
}
MetricsRegistry::MetricsRegistry() : impl_(new Impl) {}
MetricsRegistry::~MetricsRegistry() { delete impl_; }
void MetricsRegistry::describe(std::string_view, std::string_view) {}
void MetricsRegistry::set_buckets(std::string_view, std::vector<double>) {}
void MetricsRegistry::counter_inc(std::string_view name, const Labels& labels, double by) {
  std::lock_guard l(impl_->mu);
  impl_->values[{std::string(name), labels}] += by;
}
void MetricsRegistry::gauge_set(std::string_view name, const Labels& labels, double value) {
  std::lock_guard l(impl_->mu);
  impl_->values[{std::string(name), labels}] = value;
}
void MetricsRegistry::gauge_add(std::string_view name, const Labels& labels, double delta) {
  counter_inc(name, labels, delta);
}
void MetricsRegistry::observe(std::string_view name, const Labels& labels, double) {
  std::lock_guard l(impl_->mu);
  impl_->counts[{std::string(name), labels}]++;
}
double MetricsRegistry::value(std::string_view name, const Labels& labels) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->values.find({std::string(name), labels});
  return it == impl_->values.end() ? 0.0 : it->second;
}
unsigned long long MetricsRegistry::observations(std::string_view name, const Labels& labels) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->counts.find({std::string(name), labels});
  return it == impl_->counts.end() ? 0 : it->second;
}
std::string MetricsRegistry::render_prometheus() const { return {}; }

}  // namespace tarnwell::observability
