#pragma once
// The Qdrant vector database through its HTTP JSON API, seen as one database
// "default" with one table per collection and one row per point (the point
// id and the payload keys). Read-only: collections are listed, points are
// read through the scroll endpoint, counts come from the collection record.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "database/web_api.hpp"
#include "util/json_decode.hpp"

namespace tarnwell::database {

// A point id: text, or a whole number (negative ones signed, the others
// unsigned up to 2^64 - 1).
using PointId = std::variant<std::string, std::uint64_t, std::int64_t>;
// A point's vector: one list, or named lists. Read and never used.
using VectorValue = std::variant<std::vector<float>, std::map<std::string, std::vector<float>>>;

struct QdrantPoint {
  PointId id;
  Row payload;
  std::optional<VectorValue> vector;
  std::optional<double> score;
};

struct QdrantScrollResult {
  std::vector<QdrantPoint> points;
  std::optional<nlohmann::json> next_page_offset;
};

struct QdrantVectorParams {
  std::optional<std::uint64_t> size;
  std::optional<std::string> distance;
};
struct QdrantCollectionParams {
  std::optional<QdrantVectorParams> vectors;
  std::optional<std::int32_t> shard_number;
  std::optional<std::int32_t> replication_factor;
};
struct QdrantHnswConfig {
  std::optional<std::int32_t> m;
  std::optional<std::int32_t> ef_construct;
};
struct QdrantCollectionConfig {
  std::optional<QdrantCollectionParams> params;
  std::optional<QdrantHnswConfig> hnsw_config;
};
struct QdrantCollectionInfo {
  std::optional<std::string> status;
  std::optional<std::string> optimizer_status;
  std::optional<std::int64_t> vectors_count;
  std::optional<std::int64_t> indexed_vectors_count;
  std::optional<std::int64_t> points_count;
  std::optional<std::int64_t> segments_count;
  std::optional<QdrantCollectionConfig> config;
};

// Answer decoders (the envelope's "result" absent or null gives none); the
// reader's error text on failure.
Result<std::optional<std::vector<std::string>>> parse_qdrant_collections(std::string_view body);
Result<std::optional<QdrantCollectionInfo>> parse_qdrant_collection_info(std::string_view body);
Result<std::optional<QdrantScrollResult>> parse_qdrant_scroll(std::string_view body);

// The point as a row: "id" (number or text), then every payload key, a
// payload "id" replacing the point id.
Row qdrant_point_to_row(const QdrantPoint& point);

inline constexpr const char* kQdrantInsecureVariable = "TARNWELL_QDRANT_ALLOW_INSECURE";

class QdrantConnector final : public DatabaseConnector {
 public:
  QdrantConnector() = default;
  TW_CONNECTOR_OVERRIDES

  // One request to `url`, whatever the answer's status.
  DbResult<HttpResponse> qdrant_request(const std::string& method, const std::string& url,
                                        const std::optional<nlohmann::json>& body) const;
  // One scroll page. `offset` is the "next_page_offset" of the page before
  // (a point id: number or text), sent as it came; none starts at the first
  // point.
  DbResult<QdrantScrollResult> qdrant_scroll(const std::string& collection,
                                             std::optional<std::uint64_t> limit,
                                             const std::optional<nlohmann::json>& offset) const;
  DbResult<QdrantCollectionInfo> qdrant_collection_info(const std::string& collection) const;

  // The base URL connect built; none before connect.
  std::optional<std::string> base_url() const;

 private:
  struct Settings {
    std::string base_url;
    std::optional<std::string> api_key;
  };
  DbResult<std::string> url_for(const std::string& path) const;

  std::optional<Settings> settings_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace tarnwell::database
