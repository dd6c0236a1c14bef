#pragma once
// The policy commands run against a real store seeded as start-up seeds it
// (countries and built-in patterns), through the command dispatch.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "server/handlers_catalogue/catalogue_fixture.hpp"

namespace tarnwell::server::testing {

class PolicyTest : public CatalogueTest {
 protected:
  std::optional<storage::SeedSources> seeds() const override { return std::nullopt; }

  // A trigger that makes every write of `table` of kind `op` fail with "boom".
  void fail_writes(const std::string& table, const std::string& op = "INSERT") {
    sql("CREATE TRIGGER fail_" + table + "_" + op + " BEFORE " + op + " ON " + table +
        " BEGIN SELECT RAISE(ABORT, 'boom'); END");
  }
  // The rows of a registry reply whose entity name is `name`.
  static nlohmann::json rows_named(const nlohmann::json& rows, const std::string& name) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : rows)
      if (r.value("entity_name", "") == name) out.push_back(r);
    return out;
  }
};

}  // namespace tarnwell::server::testing
