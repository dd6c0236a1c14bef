#pragma once
// Server-sent events: the stream of one GET /api/v1/events response.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/service.hpp"
#include "state.hpp"

namespace tarnwell::server::http {

// "event: {name}\ndata: {compact json}\n\n"
std::string sse_wire(const ServerEvent& event);

// True when a stream following `filter` must drop the event: only a string
// "session_id" naming another session does.
bool filtered_out(const ServerEvent& event, const std::optional<std::string>& filter);

// Yields events from `receiver` (lost messages skipped), a keep-alive ":\n\n"
// after `keep_alive` without output, and ends when the channel closes or the
// server starts draining.
std::shared_ptr<BodyStream> event_stream(EventReceiver receiver, std::optional<std::string> filter,
                                         std::chrono::milliseconds keep_alive, DrainNotice& drain);

Handler subscribe_events(std::shared_ptr<AppState> state, std::chrono::milliseconds keep_alive);

}  // namespace tarnwell::server::http
