#pragma once
// Fakes of the web-API data sources built on HttpFake: each keeps a small
// data set in memory and answers the requests its connector sends, so tests
// (in-process and against the real binary) can scan them. Every request is
// recorded by the underlying HttpFake; queued replies still come first.

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_fake.hpp"

namespace tarnwell::test_support {

// Holds the requests of a fake until released (the first request of a scan
// waits until the test follows the session's events).
class RequestGate {
 public:
  void hold();
  void release();
  // Blocks until the gate is open.
  void wait();

 private:
  std::mutex mu_;
  bool held_ = false;
  std::condition_variable cv_;
};

// Oracle REST Data Services: one schema of tables whose rows are JSON objects
// with upper-case column names. Understands the statements the connector
// sends for users, tables, columns, counts, bounded reads and the banner.
class OracleFake {
 public:
  explicit OracleFake(std::string schema);
  HttpFake& http() { return http_; }
  // "http://127.0.0.1:{port}/ords"
  std::string host() const { return http_.base_url() + "/ords"; }
  void add_table(const std::string& name, std::vector<nlohmann::json> rows);
  RequestGate& gate() { return gate_; }

 private:
  FakeReply answer(const FakeRequest& r);
  HttpFake http_;
  std::string schema_;
  std::mutex mu_;
  std::map<std::string, std::vector<nlohmann::json>> tables_;
  RequestGate gate_;
};

// Qdrant: collections of points ({"id":..., "payload":{...}}).
class QdrantFake {
 public:
  QdrantFake();
  HttpFake& http() { return http_; }
  void add_collection(const std::string& name, std::vector<nlohmann::json> points);
  // The most points one scroll answers, whatever its limit (0: the limit
  // alone); as Qdrant does, "next_page_offset" names the next point while
  // any remain.
  void set_page_size(std::size_t n);
  RequestGate& gate() { return gate_; }

 private:
  FakeReply answer(const FakeRequest& r);
  HttpFake http_;
  std::mutex mu_;
  std::map<std::string, std::vector<nlohmann::json>> collections_;
  std::size_t page_size_ = 0;
  RequestGate gate_;
};

}  // namespace tarnwell::test_support
