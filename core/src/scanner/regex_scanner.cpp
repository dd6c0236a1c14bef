#include "scanner/regex_scanner.hpp"

#include <mutex>
#include <unordered_map>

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
  std::vector<PatternSearch> searches;
  std::unique_ptr<ScreenedSets> screened;
  // The plain pattern set is only for callers that ask for it.
  mutable std::once_flag set_once;
  mutable std::unique_ptr<RegexSet> set;
  mutable std::once_flag prefilter_once;
  mutable std::unique_ptr<Prefilter> prefilter;
};

RegexScanner::RegexScanner() : state_(std::make_shared<State>()) {}

const std::vector<CompiledPattern>& RegexScanner::patterns() const { return state_->patterns; }
const std::vector<PatternSearch>& RegexScanner::searches() const { return state_->searches; }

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
  options.captures = false;   // detection reads only the whole match
  options.ascii_form = true;  // most values are ASCII
  // Rows with one expression share one compiled form.
  std::unordered_map<std::string, std::uint32_t> first_with;
  for (auto& def : definitions) {
    if (!def.enabled) continue;
    auto at = static_cast<std::uint32_t>(state->patterns.size());
    auto [it, fresh] = first_with.try_emplace(def.regex, at);
    std::optional<Regex> re;
    if (fresh) {
      auto compiled = Regex::compile(def.regex, options);
      if (!compiled) {
        first_with.erase(it);
        continue;
      }
      re = std::move(compiled).value();
    } else {
      re = state->patterns[it->second].regex;
      state->searches[it->second].has_later_twin = true;
    }
    CompiledPattern p{std::move(def.name), prefilter_bytes_for(def.pii_type), std::move(def.pii_type),
                      std::move(*re), std::move(def.country_code)};
    PatternSearch search;
    search.same_as = it->second;
    search.searched = !never_reported(p);
    search.validator = validator_for(p);
    state->patterns.push_back(std::move(p));
    state->searches.push_back(search);
  }
  if (!state->patterns.empty()) {
    std::vector<bool> searched;
    for (const auto& s : state->searches) searched.push_back(s.searched);
    state->screened =
        std::make_unique<ScreenedSets>(expressions_of(state->patterns), options.case_insensitive, searched);
  }
  return RegexScanner(std::move(state));
}

}  // namespace tarnwell::scanner
