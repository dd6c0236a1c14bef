// Feeds arbitrary bytes to every decoder of a web-API data source's answers
// (and to the body-text decoding they all go through). The first byte picks
// the decoder; none may crash, and a decoder error is just a value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/bigquery.hpp"
#include "database/http_client.hpp"
#include "database/mongodb.hpp"
#include "database/oracle.hpp"
#include "database/qdrant.hpp"
#include "database/snowflake.hpp"

using namespace tarnwell::database;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      (void)parse_ords_response(body);
      break;
    case 1:
      (void)parse_qdrant_collections(body);
      break;
    case 2:
      (void)parse_qdrant_collection_info(body);
      break;
    case 3:
      if (auto r = parse_qdrant_scroll(body); r && *r)
        for (const auto& p : (*r)->points) (void)qdrant_point_to_row(p);
      break;
    case 4:
      if (auto r = parse_mongo_response(body); r && r->documents)
        for (const auto& d : *r->documents) (void)mongo_document_to_row(d);
      break;
    case 5:
      (void)parse_mongo_collections(body);
      break;
    case 6: {
      // A charset name, then the body it labels.
      auto cut = body.find('\n');
      if (cut == std::string_view::npos) break;
      HttpResponse res{200, "text/plain; charset=" + std::string(body.substr(0, cut)),
                       std::string(body.substr(cut + 1))};
      (void)http_body_text(res);
      break;
    }
    case 7:
      switch (body.empty() ? 0 : body[0] % 7) {
        case 0:
          (void)parse_service_account_key(body.substr(body.empty() ? 0 : 1));
          break;
        case 1:
          if (auto r = parse_bigquery_query_response(body.substr(1)); r) (void)bigquery_rows_to_json(*r);
          break;
        case 2:
          (void)parse_bigquery_datasets(body.substr(1));
          break;
        case 3:
          (void)parse_bigquery_tables(body.substr(1));
          break;
        case 4:
          if (auto r = parse_snowflake_query_response(body.substr(1)); r && r->data)
            (void)snowflake_rows_to_maps(*r->data);
          break;
        case 5:
          // A key file's token_uri.
          (void)https_or_loopback_http(body.substr(1));
          break;
        default:
          (void)parse_snowflake_login_response(body.substr(1));
          break;
      }
      break;
  }
  return 0;
}
