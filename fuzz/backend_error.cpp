// Feeds arbitrary answers to the reading of a backend service's error
// answer: two bytes pick the status, the next byte the length of a
// Content-Type, the rest is the body. The text must always start with the
// status and be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend_client/backend_client.hpp"
#include "util/unicode.hpp"

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  database::HttpResponse answer;
  answer.status = 100 + ((data[0] << 8 | data[1]) % 500);
  std::size_t type_len = data[2];
  std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  type_len = std::min(type_len, rest.size());
  answer.content_type = rest.substr(0, type_len);
  answer.body = rest.substr(type_len);
  const std::string text = backend_client::read_backend_error(answer);
  if (!text.starts_with(database::http_status_text(answer.status))) std::abort();
  if (util::utf8_lossy(text) != text) std::abort();
  return 0;
}
