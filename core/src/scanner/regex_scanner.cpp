#include "scanner/regex_scanner.hpp"

#include <mutex>

#include "scanner/prefilter.hpp"

namespace tarnwell::scanner {

using models::PiiKind;

namespace {
std::vector<const Regex*> expressions_of(const std::vector<CompiledPattern>& patterns) {
  std::vector<const Regex*> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) out.push_back(&p.regex);
  return out;
}

}  // namespace

struct RegexScanner::State {
  std::vector<CompiledPattern> patterns;
  std::unique_ptr<ScreenedSets> screened;
  // The plain pattern set is only for callers that ask for it.
  mutable std::once_flag set_once;
  mutable std::unique_ptr<RegexSet> set;
  mutable std::once_flag prefilter_once;
  mutable std::unique_ptr<Prefilter> prefilter;
};

RegexScanner::RegexScanner() : state_(std::make_shared<State>()) {}

const std::vector<CompiledPattern>& RegexScanner::patterns() const { return state_->patterns; }

const RegexSet* RegexScanner::pattern_set() const {
  if (state_->patterns.empty()) return nullptr;
  std::call_once(state_->set_once,
                 [&] { state_->set = std::make_unique<RegexSet>(expressions_of(state_->patterns)); });
  return state_->set.get();
}

const ScreenedSets* RegexScanner::screened_sets() const { return state_->screened.get(); }

const std::vector<MatchConditions>& RegexScanner::conditions() const {
  static const std::vector<MatchConditions> none;
  return state_->screened ? state_->screened->conditions() : none;
}

const Prefilter* RegexScanner::prefilter() const {
  if (state_->patterns.empty()) return nullptr;
  std::call_once(state_->prefilter_once, [&] {
    std::vector<std::string> exprs;
    exprs.reserve(state_->patterns.size());
    for (const auto& p : state_->patterns) exprs.push_back(p.regex.prefilter_expression());
    state_->prefilter = std::make_unique<Prefilter>(exprs);
  });
  return state_->prefilter.get();
}

std::string prefilter_bytes_for(const models::PiiType& type) {
  switch (type.kind) {
    case PiiKind::Email:
      return "@";
    case PiiKind::IpAddress:
      return ".:";
    case PiiKind::MacAddress:
      return ":-";
    default:
      return {};
  }
}

RegexScanner compile_patterns(std::vector<PatternDefinition> definitions) {
  auto state = std::make_shared<RegexScanner::State>();
  RegexOptions options;
  options.captures = false;  // detection reads only the whole match
  for (auto& def : definitions) {
    if (!def.enabled) continue;
    auto re = Regex::compile(def.regex, options);
    if (!re) continue;
    CompiledPattern p{std::move(def.name), prefilter_bytes_for(def.pii_type), std::move(def.pii_type),
                      std::move(re).value(), std::move(def.country_code)};
    state->patterns.push_back(std::move(p));
  }
  if (!state->patterns.empty())
    state->screened =
        std::make_unique<ScreenedSets>(expressions_of(state->patterns), options.case_insensitive);
  return RegexScanner(std::move(state));
}

}  // namespace tarnwell::scanner
