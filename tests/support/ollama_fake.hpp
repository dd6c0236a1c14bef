#pragma once
// Fake Ollama nodes: the recording HTTP fake bound to port 11434 of a
// loopback address drawn at random from 127.0.0.0/8, so that tests running
// side by side never share a node.

#include <memory>
#include <string>

#include "support/http_fake.hpp"

namespace tarnwell::test_support {

inline constexpr std::uint16_t kOllamaPort = 11434;

// A loopback address (127.a.b.c) drawn at random; nothing is bound to it.
std::string random_loopback_host();

class FakeOllamaNode {
 public:
  // Binds a fresh random address; aborts the test program when none can be
  // had after many draws.
  FakeOllamaNode();
  HttpFake& http() { return *http_; }
  const std::string& host() const { return http_->host(); }

  // Answers "/api/ps" with these loaded models, "/api/tags" with these
  // installed ones, "/api/generate" with the given response text (each a
  // JSON text of its "models" array or body).
  void serve(std::string ps_models, std::string tags_models, std::string generate_body);

 private:
  std::unique_ptr<HttpFake> http_;
};

}  // namespace tarnwell::test_support
