#include "support/ollama_fake.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace tarnwell::test_support {

std::string random_loopback_host() {
  static std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + "." +
         std::to_string(octet(gen));
}

FakeOllamaNode::FakeOllamaNode() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto fake = std::make_unique<HttpFake>(random_loopback_host(), kOllamaPort);
    if (fake->bound()) {
      http_ = std::move(fake);
      return;
    }
  }
  std::fprintf(stderr, "no loopback address free for a fake Ollama node\n");
  std::abort();
}

void FakeOllamaNode::serve(std::string ps_models, std::string tags_models, std::string generate_body) {
  http_->respond([ps = std::move(ps_models), tags = std::move(tags_models),
                  gen = std::move(generate_body)](const FakeRequest& r) {
    if (r.method == "GET" && r.path == "/api/ps") return FakeReply::json("{\"models\":" + ps + "}");
    if (r.method == "GET" && r.path == "/api/tags") return FakeReply::json("{\"models\":" + tags + "}");
    if (r.method == "POST" && r.path == "/api/generate") return FakeReply::json(gen);
    return FakeReply::json("{\"error\":\"not found\"}", 404);
  });
}

}  // namespace tarnwell::test_support
