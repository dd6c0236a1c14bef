#pragma once
// A real store and secrets file (the catalogue fixture), the OpenAI and
// Anthropic addresses pointed at recording fakes, and short node waits.

#include "handlers/llm.hpp"
#include "scanner/hybrid_scanner.hpp"
#include "server/handlers_catalogue/catalogue_fixture.hpp"
#include "support/http_fake.hpp"
#include "support/ollama_fake.hpp"

namespace tarnwell::server::testing {

class LlmTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    scanner::set_llm_provider_bases_for_tests(
        scanner::LlmProviderBases{openai.base_url(), anthropic.base_url()});
    handlers::LlmNodeLimits limits;
    limits.probe = std::chrono::milliseconds(300);
    limits.listing = std::chrono::milliseconds(300);
    limits.client = std::chrono::milliseconds(2000);
    limits.connect = std::chrono::milliseconds(300);
    handlers::set_llm_node_limits_for_tests(limits);
  }
  void TearDown() override {
    handlers::set_llm_node_limits_for_tests(std::nullopt);
    scanner::set_llm_provider_bases_for_tests(std::nullopt);
    CatalogueTest::TearDown();
  }

  // The stored settings text, or "<none>".
  std::string stored_settings() {
    auto g = db_->lock();
    auto r = g->query_optional("SELECT value FROM app_kv WHERE key = 'llm_config'");
    if (!r || !*r) return "<none>";
    return *(*r)->text(0);
  }

  std::int64_t add_node(const std::string& address, const std::optional<std::string>& model = std::nullopt) {
    ok("add_llm_node", {{"ipAddress", address}});
    const auto id = count("SELECT max(id) FROM llm_servers");
    if (model) ok("set_node_model", {{"id", id}, {"modelName", *model}});
    return id;
  }

  test_support::HttpFake openai;
  test_support::HttpFake anthropic;
};

}  // namespace tarnwell::server::testing
