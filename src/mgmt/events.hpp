// The UI event stream: GET /api/v1/events upgraded to a WebSocket that carries every
// UI event as one text message (its JSON text and a line feed).
//
// The stream pings the client every pingInterval and drops it when no pong has come
// for pongWait (only pongs extend that deadline) or when a write takes longer than
// writeWait. Events come from a feed that never blocks its publishers: a client that
// does not keep up loses events in its subscription queue, and at most one event is
// held here while it is being written.
//
// Threads: the connection is taken over from the HTTP server and kept open
// (Hijacked::keepOpen): the stream runs asynchronously on the connection's strand of
// the server's I/O threads, so a subscriber holds no request worker; one helper
// thread per stream, owned and joined by it, waits on the feed and hands events over
// one at a time. A server shutdown shuts the socket down, which ends the stream.
//
// Thread-safety: serveEventStream returns once the stream is under way; the feed's
// `cancel` may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "mgmt/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/buckets.hpp"

namespace kivo::mgmt {

// One subscription, seen by the stream.
struct EventFeed {
  // Blocks until the next event's message text is available; nullopt once the
  // subscription has been cancelled (its queue closed).
  std::function<std::optional<std::string>()> next;
  // Ends the subscription; idempotent, any thread. Makes a blocked `next` return.
  std::function<void()> cancel;
};

// The store's change observer that feeds the UI event hub: every committed change
// becomes an event with type = the change's kind, action "delete" or "put" after its
// deleted flag, the bucket's name (deleted buckets included; the id itself when the
// store has no row for it), the key and the deleted flag. It never blocks: the hub
// drops events for subscribers that are behind. `st` and `hub` must outlive the store's
// use of the observer. Install with st->SetChangeObserver(uiChangeObserver(st, hub)).
store::ChangeObserver uiChangeObserver(store::Buckets* st, uievents::Hub* hub);

// The origin rule of the upgrade: no Origin, the management API's allowed origin, or
// an Origin whose host and port equal the request's Host (letter case ignored).
bool eventsOriginAllowed(const http::Request& r, std::string_view allowedOrigin);

// Validates the upgrade request, answers refusals itself (400, 403, 426), and
// otherwise takes over the connection and starts the stream, which goes on after
// this returns. `subscribe` (copied) is called only after a successful upgrade.
void serveEventStream(http::ResponseWriter& w, http::Request& r, std::string_view allowedOrigin,
                      const std::function<EventFeed()>& subscribe, const EventStreamTimings& timings);

}  // namespace kivo::mgmt
