#pragma once
// The one shared state of the server: API token, store, findings history,
// the global event bus and the per-session event channels. Built once at
// start-up and shared by counted reference until the process ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "broadcast.hpp"
#include "store_port.hpp"
#include "util/result.hpp"

namespace tarnwell::storage {
class FindingsStore;
class Database;
}  // namespace tarnwell::storage

namespace tarnwell::server {

struct ServerEvent {
  enum class Kind { ScanProgress, ScanComplete, ScanError, SchedulerTrigger };
  Kind kind;
  nlohmann::json payload;
};

// "scan-progress", "scan-complete", "scan-error", "scheduler-trigger".
const char* event_name(ServerEvent::Kind kind);

using EventSender = Broadcast<ServerEvent>::Sender;
using EventReceiver = Broadcast<ServerEvent>::Receiver;

// Concurrent map from session id to the sending end of that session's
// channel; sharded so publishers of different sessions rarely meet.
class SessionChannelMap {
 public:
  SessionChannelMap();
  std::optional<EventSender> find(const std::string& id) const;
  // Inserts `fresh` unless an entry exists; returns a handle of the entry kept.
  EventSender insert_or_get(const std::string& id, EventSender fresh);
  void erase(const std::string& id);
  std::size_t size() const;

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, EventSender> map;
  };
  Shard& shard_for(const std::string& id) const;
  std::uint64_t seed_;
  mutable std::vector<Shard> shards_;
};

// Lets long-lived responses (event streams) end when draining begins.
class DrainNotice {
 public:
  using Id = std::uint64_t;
  // Registers a callback run once when draining begins; returns nullopt
  // (and does not register) when draining has already begun.
  std::optional<Id> subscribe(std::function<void()> on_drain);
  void unsubscribe(Id id);
  void begin();
  bool draining() const { return draining_.load(); }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> draining_{false};
  Id next_ = 0;
  std::unordered_map<Id, std::function<void()>> callbacks_;
};

struct AppStateOptions {
  std::size_t broadcast_capacity = 10000;
  std::size_t session_channel_capacity = 1024;
};

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  // `storage` may be null only where `port` stands in for it (tests).
  AppState(std::string api_token, std::shared_ptr<storage::Database> storage, std::unique_ptr<StorePort> port,
           AppStateOptions options);

  // Reads TARNWELL_BROADCAST_CAPACITY, TARNWELL_SESSION_CHANNEL_CAPACITY and
  // TARNWELL_FINDINGS_STORE, logs the findings-store lines and builds the state.
  static std::shared_ptr<AppState> create(std::string api_token, std::shared_ptr<storage::Database> storage,
                                          std::unique_ptr<StorePort> port);

  const std::string api_token;
  // The store: lock() its write connection around every write, read() a
  // read connection in commands that only read; neither across I/O.
  const std::shared_ptr<storage::Database> storage;
  // The findings history over that store; null only when `storage` is.
  const std::shared_ptr<storage::FindingsStore> findings_store;
  // The server's own narrow view of the store (path, liveness).
  StorePort& store() const { return *port_; }
  const EventSender events;
  SessionChannelMap session_channels;
  const std::size_t session_channel_capacity;
  DrainNotice drain;

  // Get or create the channel of a session; every caller gets its own handle.
  EventSender session_channel(const std::string& session_id);
  void remove_session_channel(const std::string& session_id);

 private:
  std::unique_ptr<StorePort> port_;
};

// The StorePort of an opened store.
std::unique_ptr<StorePort> database_port(std::shared_ptr<storage::Database> db);

// Capacity rules: a value at or above the floor is used, anything else
// (unset, not a plain unsigned number, below the floor) gives the default.
std::size_t broadcast_capacity_from_env();
std::size_t session_channel_capacity_from_env();

// The findings-store choice for a TARNWELL_FINDINGS_STORE value (nullopt:
// unset); returns the backend name or the reason it cannot be used.
Result<std::string> choose_findings_backend(const std::optional<std::string>& raw);

}  // namespace tarnwell::server
