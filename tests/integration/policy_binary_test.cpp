// The pattern registry and its country and region switches over HTTP
// against the real binary, camelCase arguments as the user interface sends
// them.
#include <gtest/gtest.h>

#include "scan_e2e_support.hpp"

namespace tarnwell::integration {
namespace {

TEST(PolicyBinary, SwitchesShowInTheRegistryViews) {
  ServerProcess server;
  json saved = call(server, "save_pattern",
                    {{"pattern",
                      {{"countryCode", "IN"},
                       {"entityName", "Ration Card"},
                       {"regexPattern", "[A-Z]{2}\\d{8}"},
                       {"piiType", "Ration Card"},
                       {"weight", 2},
                       {"contextKeywords", {"ration"}}}}});
  EXPECT_EQ(saved, (json{{"rows_affected", 1}, {"success", true}}));
  call(server, "update_country_policy",
       {{"countryCode", "IN"}, {"piiEntityName", "Ration Card"}, {"isEnabled", false}});
  call(server, "update_region_policy",
       {{"countryCode", "IN"}, {"regionCode", "KA"}, {"piiEntityName", "Ration Card"}, {"isEnabled", true}});

  auto find = [](const json& rows) {
    for (const auto& r : rows)
      if (r["entity_name"] == "Ration Card") return r;
    ADD_FAILURE() << "pattern not listed";
    return json();
  };
  json country = find(call(server, "get_pattern_registry", {{"country", "IN"}}));
  EXPECT_EQ(country["current_status"], false);
  EXPECT_EQ(country["is_active"], true);
  EXPECT_EQ(country["context_keywords"], json{"ration"});
  EXPECT_EQ(country["country_name"], "India");
  json region = find(call(server, "get_pattern_registry", {{"country", "IN"}, {"region", "KA"}}));
  EXPECT_EQ(region["current_status"], true);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace tarnwell::integration
