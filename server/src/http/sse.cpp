#include "http/sse.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispatch.hpp"
#include "http/url.hpp"

namespace tarnwell::server::http {
namespace asio = boost::asio;

std::string sse_wire(const ServerEvent& event) {
  std::string data;
  try {
    data = dump_compact(event.payload);
  } catch (const std::exception&) {
    data = "{}";
  }
  std::string out = "event: ";
  out += event_name(event.kind);
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

bool filtered_out(const ServerEvent& event, const std::optional<std::string>& filter) {
  if (!filter || !event.payload.is_object()) return false;
  auto it = event.payload.find("session_id");
  if (it == event.payload.end() || !it->is_string()) return false;
  return it->get_ref<const std::string&>() != *filter;
}

namespace {
struct Wakeup {
  explicit Wakeup(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool drained = false;
};

class EventStream final : public BodyStream {
 public:
  EventStream(EventReceiver rx, std::optional<std::string> filter, std::chrono::milliseconds keep_alive,
              DrainNotice& drain)
      : rx_(std::move(rx)), filter_(std::move(filter)), keep_alive_(keep_alive), drain_(drain) {}

  ~EventStream() override {
    if (drain_id_) drain_.unsubscribe(*drain_id_);
  }

  asio::awaitable<std::optional<std::string>> next() override {
    auto ex = co_await asio::this_coro::executor;
    if (!wake_) {
      wake_ = std::make_shared<Wakeup>(ex);
      last_output_ = std::chrono::steady_clock::now();
      std::weak_ptr<Wakeup> weak = wake_;
      drain_id_ = drain_.subscribe([weak, ex] {
        asio::post(ex, [weak] {
          if (auto w = weak.lock()) {
            w->drained = true;
            w->timer.cancel();
          }
        });
      });
      if (!drain_id_) wake_->drained = true;
    }
    std::weak_ptr<Wakeup> weak = wake_;
    for (;;) {
      if (wake_->drained) co_return std::nullopt;
      auto r = rx_.try_recv([weak, ex] {
        asio::post(ex, [weak] {
          if (auto w = weak.lock()) w->timer.cancel();
        });
      });
      switch (r.status) {
        case Broadcast<ServerEvent>::RecvStatus::Message:
          if (filtered_out(*r.value, filter_)) continue;
          last_output_ = std::chrono::steady_clock::now();
          co_return sse_wire(*r.value);
        case Broadcast<ServerEvent>::RecvStatus::Lagged:
          continue;
        case Broadcast<ServerEvent>::RecvStatus::Closed:
          co_return std::nullopt;
        case Broadcast<ServerEvent>::RecvStatus::Empty:
          break;
      }
      auto deadline = last_output_ + keep_alive_;
      if (std::chrono::steady_clock::now() < deadline) {
        wake_->timer.expires_at(deadline);
        boost::system::error_code ec;
        co_await wake_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (wake_->drained) co_return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) {
        // Drop the pending wake-up registration; the next call registers anew.
        (void)rx_.try_recv();
        last_output_ = std::chrono::steady_clock::now();
        co_return std::string(":\n\n");
      }
    }
  }

 private:
  EventReceiver rx_;
  std::optional<std::string> filter_;
  std::chrono::milliseconds keep_alive_;
  DrainNotice& drain_;
  std::optional<DrainNotice::Id> drain_id_;
  std::shared_ptr<Wakeup> wake_;
  std::chrono::steady_clock::time_point last_output_;
};
}  // namespace

std::shared_ptr<BodyStream> event_stream(EventReceiver receiver, std::optional<std::string> filter,
                                         std::chrono::milliseconds keep_alive, DrainNotice& drain) {
  return std::make_shared<EventStream>(std::move(receiver), std::move(filter), keep_alive, drain);
}

Handler subscribe_events(std::shared_ptr<AppState> state, std::chrono::milliseconds keep_alive) {
  return [state, keep_alive](Request& req) -> asio::awaitable<Response> {
    std::optional<std::string> session;
    int seen = 0;
    for (auto& [k, v] : parse_form(req.query)) {
      if (k != "session") continue;
      if (++seen > 1)
        co_return Response::text(400, "Failed to deserialize query string: duplicate field `session`");
      session = v;
    }
    if (session && session->empty()) session.reset();
    // The map is only read: a subscriber never creates a session's channel.
    std::optional<EventSender> channel;
    if (session) channel = state->session_channels.find(*session);
    EventReceiver rx = channel ? channel->subscribe() : state->events.subscribe();
    Response res;
    res.status = 200;
    res.headers.emplace_back("content-type", "text/event-stream");
    res.headers.emplace_back("cache-control", "no-cache");
    res.stream = event_stream(std::move(rx), session, keep_alive, state->drain);
    co_return res;
  };
}

}  // namespace tarnwell::server::http
