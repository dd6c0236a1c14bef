#include "storage/seed_data.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <mutex>
#include <utility>

#include "observability/log.hpp"
#include "scanner/country_table.hpp"
#include "scanner/entity_classification.hpp"
#include "scanner/pattern.hpp"
#include "scanner/pii_rules.hpp"
#include "scanner/seed_registry.hpp"

namespace tarnwell::storage {
namespace {

constexpr std::string_view kLogTarget = "tarnwell_core::storage::database";

std::mutex g_sources_mu;
SeedSources& sources_cell() {
  static SeedSources* s = new SeedSources(default_seed_sources());
  return *s;
}

struct NamePair {
  const char* text;
  const char* code;
};

// Order matters: the first text found in a name decides its country.
constexpr NamePair kCountryNameRules[] = {
    {"(US/Canada)", "US"},
    {"(US -", "US"},
    {"(US)", "US"},
    {"EIN (US)", "US"},
    {"ITIN (US)", "US"},
    {"US Standard", "US"},
    {"California", "US"},
    {"Texas", "US"},
    {"Florida", "US"},
    {"New York", "US"},
    {"South Korea", "KR"},
    {"South Africa", "ZA"},
    {"North Macedonia", "MK"},
    {"New Zealand", "NZ"},
    {"Saudi Arabia", "SA"},
    {"Czech Republic", "CZ"},
    {"Sri Lanka", "LK"},
    {"Costa Rica", "CR"},
    {"El Salvador", "SV"},
    {"Dominican Republic", "DO"},
    {"Hong Kong", "CN"},
    {"Serbia/Bosnia", "RS"},
    {"Canada Ontario", "CA"},
    {"(Canada)", "CA"},
    {"Australia NSW", "AU"},
    {"(Australia)", "AU"},
    {"Elo Brazil", "BR"},
    {"(Brazil)", "BR"},
    {"Mir Russia", "RU"},
    {"(Russia)", "RU"},
    {"Verve Nigeria", "NG"},
    {"(Nigeria)", "NG"},
    {"RuPay", "IN"},
    {"(India)", "IN"},
    {"(UK)", "GB"},
    {"(Germany)", "DE"},
    {"(France)", "FR"},
    {"(Japan)", "JP"},
    {"(China)", "CN"},
    {"(Mexico)", "MX"},
    {"(Spain)", "ES"},
    {"(Italy)", "IT"},
    {"(Poland)", "PL"},
    {"(Netherlands)", "NL"},
    {"(Singapore)", "SG"},
    {"(Malaysia)", "MY"},
    {"(Argentina)", "AR"},
    {"(Chile)", "CL"},
    {"(Colombia)", "CO"},
    {"(Sweden)", "SE"},
    {"(Norway)", "NO"},
    {"(Denmark)", "DK"},
    {"(Finland)", "FI"},
    {"(Belgium)", "BE"},
    {"(Austria)", "AT"},
    {"(Switzerland)", "CH"},
    {"(Portugal)", "PT"},
    {"(Greece)", "GR"},
    {"(Ireland)", "IE"},
    {"(Iceland)", "IS"},
    {"(Luxembourg)", "LU"},
    {"(Malta)", "MT"},
    {"(Cyprus)", "CY"},
    {"(Romania)", "RO"},
    {"(Hungary)", "HU"},
    {"(Croatia)", "HR"},
    {"(Bulgaria)", "BG"},
    {"(Latvia)", "LV"},
    {"(Lithuania)", "LT"},
    {"(Estonia)", "EE"},
    {"(Slovenia)", "SI"},
    {"(Slovakia)", "SK"},
    {"(Albania)", "AL"},
    {"(Ukraine)", "UA"},
    {"(Israel)", "IL"},
    {"(Turkey)", "TR"},
    {"(Saudi)", "SA"},
    {"(UAE)", "AE"},
    {"(Iran)", "IR"},
    {"(Iraq)", "IQ"},
    {"(Jordan)", "JO"},
    {"(Kuwait)", "KW"},
    {"(Qatar)", "QA"},
    {"(Bahrain)", "BH"},
    {"(Oman)", "OM"},
    {"(Lebanon)", "LB"},
    {"(Palestine)", "PS"},
    {"(Yemen)", "YE"},
    {"(Indonesia)", "ID"},
    {"(Philippines)", "PH"},
    {"(Vietnam)", "VN"},
    {"(Thailand)", "TH"},
    {"(Taiwan)", "TW"},
    {"(Pakistan)", "PK"},
    {"(Bangladesh)", "BD"},
    {"(Nepal)", "NP"},
    {"(Myanmar)", "MM"},
    {"(Cambodia)", "KH"},
    {"(Mongolia)", "MN"},
    {"(Laos)", "LA"},
    {"(Fiji)", "FJ"},
    {"(Kazakhstan)", "KZ"},
    {"(Uzbekistan)", "UZ"},
    {"(Georgia)", "GE"},
    {"(Egypt)", "EG"},
    {"(Kenya)", "KE"},
    {"(Ghana)", "GH"},
    {"(Rwanda)", "RW"},
    {"(Tanzania)", "TZ"},
    {"(Ethiopia)", "ET"},
    {"(Morocco)", "MA"},
    {"(Tunisia)", "TN"},
    {"(Algeria)", "DZ"},
    {"(Uganda)", "UG"},
    {"(Botswana)", "BW"},
    {"(Zimbabwe)", "ZW"},
    {"(Zambia)", "ZM"},
    {"(Mozambique)", "MZ"},
    {"(Peru)", "PE"},
    {"(Venezuela)", "VE"},
    {"(Ecuador)", "EC"},
    {"(Uruguay)", "UY"},
    {"(Bolivia)", "BO"},
    {"(Paraguay)", "PY"},
    {"(Guatemala)", "GT"},
    {"(Panama)", "PA"},
    {"(Jamaica)", "JM"},
    {"(Cuba)", "CU"},
    {"(EU)", "EU"},
    {"(Europe)", "EU"},
};

constexpr NamePair kCountryBackfillPairs[] = {
    {"(India)", "IN"},        {"(US/Canada)", "US"}, {"(US -", "US"},      {"(US)", "US"},
    {"(UK)", "GB"},           {"(Germany)", "DE"},   {"(France)", "FR"},   {"(Australia)", "AU"},
    {"(Japan)", "JP"},        {"(China)", "CN"},     {"(Brazil)", "BR"},   {"(Mexico)", "MX"},
    {"(Canada)", "CA"},       {"(Spain)", "ES"},     {"(Italy)", "IT"},    {"(Poland)", "PL"},
    {"(Netherlands)", "NL"},  {"(Singapore)", "SG"}, {"(Malaysia)", "MY"}, {"(South Korea)", "KR"},
    {"(South Africa)", "ZA"}, {"(Argentina)", "AR"}, {"(Chile)", "CL"},    {"(Colombia)", "CO"},
    {"Hong Kong", "CN"},      {"California", "US"},  {"Texas", "US"},      {"Florida", "US"},
    {"New York", "US"},
};

}  // namespace

SeedSources default_seed_sources() {
  SeedSources s;
  s.builtin_definitions = [] {
    std::vector<BuiltinPatternInput> out;
    for (auto& d : scanner::builtin_pattern_definitions())
      out.push_back(BuiltinPatternInput{std::move(d.name), std::move(d.regex), std::move(d.pii_type), false});
    return out;
  };
  s.country_table = [] { return scanner::country_table_text(); };
  s.seed_patterns = [] {
    std::vector<SeedPatternInput> out;
    for (const auto& r : scanner::seed_pattern_rows())
      out.push_back(
          SeedPatternInput{r.country_code, r.entity_name, r.regex, r.pii_type, r.is_global, r.weight});
    return out;
  };
  s.severity_for_pii_type = [](const models::PiiType& t) { return scanner::severity_for_pii_type(t); };
  s.classify_entity_name = [](std::string_view text) {
    auto c = scanner::classify_entity_name(text);
    return PatternCriticality{std::string(c.classification_label), std::string(c.sensitivity_level),
                              std::string(c.protection_required)};
  };
  return s;
}

void set_seed_sources(SeedSources sources) {
  std::lock_guard lock(g_sources_mu);
  sources_cell() = std::move(sources);
}

SeedSources seed_sources() {
  std::lock_guard lock(g_sources_mu);
  return sources_cell();
}

std::vector<scanner::SeedPatternRow> builtin_seed_patterns() { return scanner::seed_pattern_rows(); }

std::string country_for_definition_name(std::string_view name) {
  for (const auto& rule : kCountryNameRules)
    if (name.find(rule.text) != std::string_view::npos) return rule.code;
  return "ALL";
}

PatternCriticality criticality_for_severity(models::Severity severity) {
  switch (severity) {
    case models::Severity::Low:
      return {"Technical Data", "low", "Monitoring"};
    case models::Severity::Medium:
      return {"Personal Data", "medium", "Encryption, Access Control"};
    case models::Severity::High:
      return {"Sensitive Personal Data", "high", "Encryption, Masking"};
    case models::Severity::Critical:
      return {"Sensitive Personal Data", "critical", "Strong Encryption, Restricted Access"};
  }
  return {"Personal Data", "medium", "Encryption, Access Control"};
}

Status seed_countries(Connection conn, const SeedSources& sources) {
  if (!sources.country_table) return {};
  auto st = conn.prepare(
      "INSERT INTO countries_ref (country_code, country_name, regulatory_framework, encoding, date_format, "
      "risk_level, is_default) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(country_code) DO UPDATE SET "
      "country_name = excluded.country_name, regulatory_framework = excluded.regulatory_framework, encoding "
      "= "
      "excluded.encoding, date_format = excluded.date_format, risk_level = excluded.risk_level, is_default = "
      "excluded.is_default");
  if (!st) return Err{"Seed countries prepare failed: " + st.error()};
  for (const auto& c : scanner::parse_countries_csv(sources.country_table())) {
    Status done = st->bind_all({c.country_code, c.country_name, c.regulatory_framework, c.encoding,
                                c.date_format, c.risk_level, c.is_default ? 1 : 0});
    if (done) {
      auto ran = st->run();
      if (!ran) done = Err{ran.error()};
    }
    (void)st->reset();
    if (!done) return Err{"Seed country " + c.country_code + " failed: " + done.error()};
  }
  return {};
}

Status seed_builtin_patterns(Connection conn, const SeedSources& sources) {
  // Without the severity rule the classification texts would be guesses.
  if (!sources.severity_for_pii_type || (!sources.builtin_definitions && !sources.seed_patterns)) {
    observability::info(kLogTarget, "Auto-seeded 0 default PII patterns");
    return {};
  }
  std::vector<BuiltinPatternInput> definitions;
  if (sources.builtin_definitions) definitions = sources.builtin_definitions();
  std::vector<SeedPatternInput> rows;
  if (sources.seed_patterns) rows = sources.seed_patterns();

  std::set<std::string> registry_names;
  for (const auto& r : rows) registry_names.insert(r.entity_name);

  auto insert = conn.prepare(
      "INSERT INTO pii_patterns (country_code, entity_name, regex_pattern, pii_type, weight, is_global, "
      "classification_label, sensitivity_level, protection_required) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9)");
  if (!insert) return Err{"Seed patterns prepare failed: " + insert.error()};

  auto exists = [&](const std::string& country, const std::string& name) {
    auto row = conn.query_one(
        "SELECT COUNT(*) FROM pii_patterns WHERE country_code = ?1 AND entity_name = ?2", {country, name});
    if (!row) return false;  // a failed look-up counts as missing
    auto n = row->i64(0);
    return n && *n > 0;
  };

  std::int64_t inserted = 0;
  auto insert_one = [&](const Params& params, const std::string& name) -> Status {
    Status done = insert->bind_all(params);
    if (done) {
      auto ran = insert->run();
      if (!ran) done = Err{ran.error()};
    }
    (void)insert->reset();
    if (!done) return Err{"Seed pattern '" + name + "' failed: " + done.error()};
    ++inserted;
    return {};
  };

  for (const auto& d : definitions) {
    if (registry_names.count(d.name)) continue;
    std::string country = country_for_definition_name(d.name);
    bool is_global = country == "ALL";
    if (exists(country, d.name)) continue;
    auto crit = criticality_for_severity(sources.severity_for_pii_type(d.pii_type));
    TW_TRY_VOID(insert_one(
        {country, d.name, d.regex, models::pii_type_display_name(d.pii_type), d.second_flag ? 1 : 0,
         is_global ? 1 : 0, crit.classification_label, crit.sensitivity_level, crit.protection_required},
        d.name));
  }
  for (const auto& r : rows) {
    if (exists(r.country_code, r.entity_name)) continue;
    auto crit = criticality_for_severity(sources.severity_for_pii_type(r.pii_type));
    TW_TRY_VOID(
        insert_one({r.country_code, r.entity_name, r.regex_pattern, models::pii_type_display_name(r.pii_type),
                    static_cast<std::int64_t>(r.weight), r.is_global ? 1 : 0, crit.classification_label,
                    crit.sensitivity_level, crit.protection_required},
                   r.entity_name));
  }
  observability::info(kLogTarget, "Auto-seeded " + std::to_string(inserted) + " default PII patterns");
  return {};
}

Status backfill_pattern_criticality(Connection conn, const SeedSources& sources) {
  // Rows stay NULL until the classification rule is installed.
  if (!sources.classify_entity_name) return {};
  auto st = conn.prepare(
      "SELECT id, pii_type FROM pii_patterns WHERE sensitivity_level IS NULL OR classification_label IS NULL "
      "OR "
      "protection_required IS NULL");
  if (!st) return Err{"Prepare pattern criticality backfill failed: " + st.error()};
  std::vector<std::pair<std::int64_t, std::string>> rows;
  while (true) {
    auto has_row = st->step();
    if (!has_row) return Err{"Query pattern criticality backfill failed: " + has_row.error()};
    if (!*has_row) break;
    Row row = st->row();
    auto id = row.i64(0);
    if (!id) return Err{"Collect pattern criticality backfill failed: " + id.error()};
    auto type = row.text(1);
    if (!type) return Err{"Collect pattern criticality backfill failed: " + type.error()};
    rows.emplace_back(*id, std::move(*type));
  }
  for (const auto& [id, type] : rows) {
    auto crit = sources.classify_entity_name(type);
    auto done = conn.execute(
        "UPDATE pii_patterns SET classification_label = ?1, sensitivity_level = ?2, protection_required = ?3 "
        "WHERE id = ?4",
        {crit.classification_label, crit.sensitivity_level, crit.protection_required, id});
    if (!done) return Err{"Update pattern criticality " + std::to_string(id) + " failed: " + done.error()};
  }
  return {};
}

Status backfill_pattern_countries(Connection conn) {
  for (const auto& pair : kCountryBackfillPairs) {
    auto done = conn.execute(
        "UPDATE pii_patterns SET country_code = ?1, is_global = 0 WHERE country_code = 'ALL' AND entity_name "
        "LIKE ?2",
        {pair.code, "%" + std::string(pair.text) + "%"});
    if (!done)
      return Err{"Migration update country '" + std::string(pair.code) + "' failed: " + done.error()};
  }
  return {};
}

Status run_seed_data(Connection conn, const SeedSources& sources) {
  TW_TRY_VOID(seed_countries(conn, sources));
  TW_TRY_VOID(seed_builtin_patterns(conn, sources));
  TW_TRY_VOID(backfill_pattern_criticality(conn, sources));
  TW_TRY_VOID(backfill_pattern_countries(conn));
  return {};
}

}  // namespace tarnwell::storage
