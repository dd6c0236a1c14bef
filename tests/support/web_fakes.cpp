#include "support/web_fakes.hpp"

#include <re2/re2.h>

namespace tarnwell::test_support {

namespace {

FakeReply items(const std::vector<nlohmann::json>& rows) {
  return FakeReply::json(nlohmann::json{{"items", rows}, {"hasMore", false}}.dump());
}

// The decoded form of one percent-encoded path segment.
std::string decode_segment(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

void RequestGate::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void RequestGate::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void RequestGate::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_; });
}

OracleFake::OracleFake(std::string schema) : schema_(std::move(schema)) {
  http_.respond([this](const FakeRequest& r) { return answer(r); });
}

void OracleFake::add_table(const std::string& name, std::vector<nlohmann::json> rows) {
  std::lock_guard lock(mu_);
  tables_[name] = std::move(rows);
}

FakeReply OracleFake::answer(const FakeRequest& r) {
  gate_.wait();
  std::unique_lock lock(mu_);
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body["statement"].is_string()) return FakeReply::json("bad request", 400);
  const std::string sql = body["statement"];
  std::string a, b, c;
  if (sql.find("v$version") != std::string::npos) return items({{{"BANNER", "Oracle Database 23ai Free"}}});
  if (sql.find("all_users") != std::string::npos) return items({{{"USERNAME", schema_}}});
  if (RE2::PartialMatch(sql, "FROM all_tables WHERE owner = '([A-Z_]+)'", &a)) {
    std::vector<nlohmann::json> rows;
    if (a == schema_)
      for (const auto& [name, data] : tables_)
        rows.push_back({{"TABLE_NAME", name}, {"OWNER", schema_}, {"NUM_ROWS", data.size()}});
    return items(rows);
  }
  if (RE2::PartialMatch(sql, "all_tab_columns WHERE owner = '([A-Z_]+)' AND table_name = '([A-Z_]+)'", &a,
                        &b)) {
    std::vector<nlohmann::json> rows;
    auto it = tables_.find(b);
    if (it != tables_.end() && !it->second.empty())
      for (const auto& [k, v] : it->second.front().items())
        rows.push_back({{"COLUMN_NAME", k}, {"DATA_TYPE", "VARCHAR2"}, {"NULLABLE", "Y"}});
    return items(rows);
  }
  auto table_of = [&](const std::string& name) -> const std::vector<nlohmann::json>* {
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto it = tables_.find(upper);
    return it == tables_.end() ? nullptr : &it->second;
  };
  if (RE2::FullMatch(sql, "SELECT COUNT\\(\\*\\) as CNT FROM (\\w+)\\.(\\w+)", &a, &b)) {
    auto t = table_of(b);
    if (!t) return FakeReply::json("ORA-00942: table or view does not exist", 400);
    return items({{{"CNT", t->size()}}});
  }
  if (RE2::FullMatch(sql, "SELECT \\* FROM (\\w+)\\.(\\w+)(?: WHERE ROWNUM <= (\\d+))?", &a, &b, &c)) {
    auto t = table_of(b);
    if (!t) return FakeReply::json("ORA-00942: table or view does not exist", 400);
    std::size_t n = c.empty() ? t->size() : std::stoul(c);
    return items(std::vector<nlohmann::json>(t->begin(), t->begin() + std::min(n, t->size())));
  }
  return FakeReply::json("ORA-00900: invalid SQL statement", 400);
}

QdrantFake::QdrantFake() {
  http_.respond([this](const FakeRequest& r) { return answer(r); });
}

void QdrantFake::add_collection(const std::string& name, std::vector<nlohmann::json> points) {
  std::lock_guard lock(mu_);
  collections_[name] = std::move(points);
}

void QdrantFake::set_page_size(std::size_t n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}

FakeReply QdrantFake::answer(const FakeRequest& r) {
  gate_.wait();
  std::unique_lock lock(mu_);
  auto ok = [](nlohmann::json result) {
    return FakeReply::json(
        nlohmann::json{{"result", std::move(result)}, {"status", "ok"}, {"time", 0.001}}.dump());
  };
  auto missing = [](const std::string& name) {
    return FakeReply::json(
        nlohmann::json{{"status", {{"error", "Not found: Collection `" + name + "` doesn't exist!"}}}}.dump(),
        404);
  };
  if (r.method == "GET" && r.path == "/") return FakeReply::json(R"({"title":"qdrant","version":"1.9.0"})");
  if (r.method == "GET" && r.path == "/collections") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, points] : collections_) list.push_back({{"name", name}});
    return ok({{"collections", list}});
  }
  std::string seg, scroll;
  if (RE2::FullMatch(r.path, "/collections/([^/]+)(/points/scroll)?", &seg, &scroll)) {
    const std::string name = decode_segment(seg);
    auto it = collections_.find(name);
    if (it == collections_.end()) return missing(name);
    if (scroll.empty() && r.method == "GET")
      return ok({{"status", "green"}, {"points_count", it->second.size()}, {"segments_count", 1}});
    if (!scroll.empty() && r.method == "POST") {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      std::size_t limit =
          body.is_object() && body["limit"].is_number_unsigned() ? body["limit"].get<std::size_t>() : 10;
      if (page_size_ != 0) limit = std::min(limit, page_size_);
      const auto& all = it->second;
      std::size_t from = 0;
      if (body.is_object() && body.contains("offset") && !body["offset"].is_null())
        while (from < all.size() && all[from]["id"] != body["offset"]) ++from;
      const std::size_t to = std::min(all.size(), from + std::min(limit, all.size() - from));
      std::vector<nlohmann::json> page(all.begin() + static_cast<std::ptrdiff_t>(from),
                                       all.begin() + static_cast<std::ptrdiff_t>(to));
      return ok({{"points", page}, {"next_page_offset", to < all.size() ? all[to]["id"] : nlohmann::json()}});
    }
  }
  return FakeReply::json(R"({"status":{"error":"unknown route"}})", 404);
}

}  // namespace tarnwell::test_support
