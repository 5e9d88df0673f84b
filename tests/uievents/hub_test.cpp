/*
 * Checks the JSON text of events and the hub that hands each published event to its subscribers,
 * every one of which reads from a bounded queue of its own. A popped Message carries both the
 * rendered text and the event it came from; most tests compare the text through popText, the
 * concurrent one reads the event's fields. Blocking reads carry a deadline, so a lost event turns
 * into a failed comparison and not a hang.
 */
#include "uievents/hub.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kivo::uievents {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Event, JSON) {
  struct Case {
    const char* name;
    Event e;
    std::string want;
  };
  // Members left at their defaults are expected to vanish from the text: empty strings, zero sizes
  // and a false Deleted. Type is the exception and is written even when empty. In the escapes case
  // \x01 ends before <, which is no hex digit, so the control byte and the tag stay separate
  // characters.
  const Case cases[] = {
      {"device", Event{.Type = TypeDevice}, "{\"type\":\"device\"}\n"},
      {"object put", Event{.Type = TypeObject, .Action = ActionPut, .Bucket = "photos", .Key = "2026/a.jpg"},
       "{\"type\":\"object\",\"action\":\"put\",\"bucket\":\"photos\",\"key\":\"2026/a.jpg\"}\n"},
      {"object delete", Event{.Type = TypeObject, .Action = ActionDelete, .Bucket = "photos", .Key = "a", .Deleted = true},
       "{\"type\":\"object\",\"action\":\"delete\",\"bucket\":\"photos\",\"key\":\"a\",\"deleted\":true}\n"},
      {"bucket delete", Event{.Type = TypeBucket, .Action = ActionDelete, .Bucket = "b1", .Deleted = true},
       "{\"type\":\"bucket\",\"action\":\"delete\",\"bucket\":\"b1\",\"deleted\":true}\n"},
      {"progress", Event{.Type = TypeReplication, .Action = ActionProgress, .Bucket = "b", .Key = "k",
                         .VersionID = "0190aa", .ContentHash = "e3b0", .Size = 1048576, .Received = 16384},
       "{\"type\":\"replication\",\"action\":\"progress\",\"bucket\":\"b\",\"key\":\"k\",\"version_id\":\"0190aa\","
       "\"content_hash\":\"e3b0\",\"size\":1048576,\"received\":16384}\n"},
      {"complete, empty blob", Event{.Type = TypeReplication, .Action = ActionComplete, .Bucket = "b", .Key = "k",
                                     .VersionID = "v", .ContentHash = "h"},
       "{\"type\":\"replication\",\"action\":\"complete\",\"bucket\":\"b\",\"key\":\"k\",\"version_id\":\"v\","
       "\"content_hash\":\"h\"}\n"},
      {"escapes", Event{.Type = TypeObject, .Key = "a\"b\\c\n\t\x01<x>&\xE2\x80\xA8"},
       "{\"type\":\"object\",\"key\":\"a\\\"b\\\\c\\n\\t\\u0001\\u003cx\\u003e\\u0026\\u2028\"}\n"},
      {"utf-8 kept, invalid replaced", Event{.Type = TypeObject, .Key = "фото\xff.jpg"},
       "{\"type\":\"object\",\"key\":\"фото\\ufffd.jpg\"}\n"},
      {"empty type still written", Event{}, "{\"type\":\"\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.json(), c.want) << c.name;
}

std::string popText(Queue& q) {
  std::shared_ptr<const Message> m;
  if (q.pop(m, Clock::now() + 10s) != Queue::Pop::Message) return "<none>";
  return m->text;
}

Event numbered(int i) { return Event{.Type = TypeObject, .Action = ActionPut, .Key = std::to_string(i)}; }

TEST(Hub, DeliversInOrderWithIncreasingIds) {
  auto hub = Hub::New();
  auto a = hub->Subscribe();
  auto b = hub->Subscribe();
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(b.id, 1u);
  hub->Publish(Event{.Type = TypeDevice});
  hub->Publish(numbered(1));
  // Both queues must yield both events, so reading from one subscriber takes nothing away from the
  // other.
  for (auto* s : {&a, &b}) {
    EXPECT_EQ(popText(*s->queue), "{\"type\":\"device\"}\n");
    EXPECT_EQ(popText(*s->queue), numbered(1).json());
  }
  // Ids keep increasing after a cancel.
  a.cancel();
  EXPECT_EQ(hub->Subscribe().id, 2u);
}

TEST(Hub, FullSubscriberLosesEventsOthersDoNot) {
  auto hub = Hub::New();
  auto stalled = hub->Subscribe();
  auto reader = hub->Subscribe();
  std::vector<std::string> got;
  // Popping after each publish keeps the reader's queue at one event at most, so it loses nothing
  // while the stalled one fills up.
  for (int i = 0; i < 200; ++i) {
    hub->Publish(numbered(i));  // never waits, even with a full queue
    got.push_back(popText(*reader.queue));
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], numbered(i).json());
  // The stalled subscriber kept the first 64 and lost the rest ...
  EXPECT_EQ(stalled.queue->size(), subBuffer);
  // Draining also makes the room that the next publish needs; events 64 to 199 are gone, so 500
  // must follow 63 directly.
  for (size_t i = 0; i < subBuffer; ++i) EXPECT_EQ(popText(*stalled.queue), numbered(static_cast<int>(i)).json());
  // ... and the stream goes on with later events once there is room.
  hub->Publish(numbered(500));
  EXPECT_EQ(popText(*stalled.queue), numbered(500).json());
}

TEST(Hub, CancelClosesOnceAndStopsDelivery) {
  auto hub = Hub::New();
  auto s = hub->Subscribe();
  auto other = hub->Subscribe();
  hub->Publish(numbered(1));
  s.cancel();
  s.cancel();  // no further effect
  EXPECT_EQ(hub->subscribers(), 1u);
  std::shared_ptr<const Message> m;
  // Event 1 was still queued when the cancel ran, yet the result is Closed: a cancelled subscriber
  // does not get its leftovers.
  EXPECT_EQ(s.queue->pop(m, Clock::now() + 10s), Queue::Pop::Closed);
  hub->Publish(numbered(2));
  EXPECT_EQ(s.queue->tryPop(m), Queue::Pop::Closed);
  EXPECT_EQ(popText(*other.queue), numbered(1).json());
  EXPECT_EQ(popText(*other.queue), numbered(2).json());
  // A cancel that outlives the hub is harmless.
  auto late = hub->Subscribe();
  hub.reset();
  late.cancel();
  EXPECT_TRUE(late.queue->closed());
}

TEST(Hub, PopWakesOnCancelFromAnotherThreadAndOnToken) {
  auto hub = Hub::New();
  auto s = hub->Subscribe();
  std::shared_ptr<const Message> m;
  EXPECT_EQ(s.queue->pop(m, Clock::now() + 20ms), Queue::Pop::Timeout);

  CancelToken tok = CancelToken::make();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    tok.cancel();
  });
  // Half the pop's deadline leaves slack for a slow machine and still proves that the token, not
  // the timeout, ended the wait.
  auto start = Clock::now();
  EXPECT_EQ(s.queue->pop(m, Clock::now() + 60s, tok), Queue::Pop::Closed);
  EXPECT_LT(Clock::now() - start, 30s);
  t.join();
  EXPECT_FALSE(s.queue->closed());  // the token ends the wait, not the subscription

  std::thread c([&] {
    std::this_thread::sleep_for(20ms);
    s.cancel();
  });
  EXPECT_EQ(s.queue->pop(m, Clock::now() + 60s), Queue::Pop::Closed);
  c.join();
}

TEST(Hub, ConcurrentPublishersSubscribersAndCancels) {
  auto hub = Hub::New();
  constexpr int publishers = 4, perPublisher = 3000;
  std::atomic<bool> stop{false};
  // A reader that keeps up sees each publisher's events in publishing order (gaps only
  // where its queue was full).
  auto reader = hub->Subscribe();
  // Highest number seen per publisher. Starting at -1 lets event 0 count as in order.
  std::vector<int> last(publishers, -1);
  std::atomic<int> outOfOrder{0}, received{0};
  std::thread r([&] {
    std::shared_ptr<const Message> m;
    while (reader.queue->pop(m, Clock::now() + 60s) == Queue::Pop::Message) {
      // Bucket carries the publisher's index and Key its counter, so order is checked per
      // publisher and not across them.
      int p = std::stoi(m->event.Bucket), n = std::stoi(m->event.Key);
      if (n <= last[p]) ++outOfOrder;
      last[p] = n;
      ++received;
    }
  });
  // Subscribers that come and go while events flow.
  std::thread churn([&] {
    while (!stop) {
      auto s = hub->Subscribe();
      std::shared_ptr<const Message> m;
      s.queue->tryPop(m);
      // Cancels through a copy on another thread and then again through the original, while
      // publishers may be delivering to this very queue.
      std::thread([cancel = s.cancel] { cancel(); }).join();
      s.cancel();
    }
  });
  std::vector<std::thread> pubs;
  for (int p = 0; p < publishers; ++p) {
    pubs.emplace_back([&, p] {
      for (int i = 0; i < perPublisher; ++i) {
        hub->Publish(Event{.Type = TypeObject, .Bucket = std::to_string(p), .Key = std::to_string(i)});
      }
    });
  }
  // The order matters: churn must be gone before subscribers are counted, and the reader's cancel
  // must precede its join, since that closure is what ends its loop before the 60 second deadline.
  // Events still queued then are dropped, so only a count above zero is asked for.
  for (auto& t : pubs) t.join();
  stop = true;
  churn.join();
  reader.cancel();
  r.join();
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_GT(received.load(), 0);
  EXPECT_EQ(hub->subscribers(), 0u);
}

}  // namespace
}  // namespace kivo::uievents
