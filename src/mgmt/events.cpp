// GET /api/v1/events: the UI event hub's subscription carried over a WebSocket.
#include "mgmt/events.hpp"

#include "mgmt/management.hpp"
#include "mgmt/guard.hpp"
#include "nodecfg/config.hpp"
#include "uievents/hub.hpp"

namespace kivo::mgmt {

store::ChangeObserver uiChangeObserver(store::Buckets* st, uievents::Hub* hub) {
  return [st, hub](const store::ChangeEvent& c) {
    if (!hub->listened()) return;  // the bucket's name costs a query
    uievents::Event e;
    e.Type = c.Kind;
    // "restore" and "rename" tell the UI why a bucket appeared or is shown under
    // another name; see store::ChangeEvent.
    e.Action = !c.Action.empty() ? c.Action : c.Deleted ? uievents::ActionDelete : uievents::ActionPut;
    e.Bucket = st->BucketNameByID(c.Bucket).value_or(c.Bucket);
    e.Key = c.Key;
    e.Deleted = c.Deleted;
    hub->Publish(e);
  };
}

void GetEvents(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  std::string allowed = managementOrigin(ctx.cfg->Snapshot().ManagementPort);
  uievents::Hub* hub = ctx.events;
  serveEventStream(
      w, r, allowed,
      [hub]() -> EventFeed {
        if (hub == nullptr) return EventFeed{[] { return std::optional<std::string>{}; }, [] {}};
        uievents::Subscription sub = hub->Subscribe();
        std::shared_ptr<uievents::Queue> queue = sub.queue;
        return EventFeed{[queue]() -> std::optional<std::string> {
                           std::shared_ptr<const uievents::Message> m;
                           while (true) {
                             auto got = queue->pop(m, std::chrono::steady_clock::now() + std::chrono::hours(1));
                             if (got == uievents::Queue::Pop::Message) return m->text;
                             if (got == uievents::Queue::Pop::Closed) return std::nullopt;
                           }
                         },
                         sub.cancel};
      },
      ctx.eventTimings);
}

}  // namespace kivo::mgmt
