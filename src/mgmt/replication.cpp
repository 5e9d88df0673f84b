// Replication downloads in flight, and the bytes exchanged with each peer.
#include "core/text.hpp"
#include "mgmt/management.hpp"
#include "mgmt/reply.hpp"
#include "http/util.hpp"
#include "store/catalog.hpp"

namespace kivo::mgmt {

namespace json = boost::json;

void GetReplicationProgress(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  std::vector<ProgressItem> items;
  // Without a replicator items stays empty, and the route still answers 200 with [].
  if (auto rep = ctx.repRef.load()) items = rep->InFlight();

  std::string bucket(text::trimSpace(r.query.get("bucket")));
  if (!bucket.empty()) {
    std::optional<std::string> id;
    // Progress items carry the bucket's id, not its name, so the name is translated first. With no
    // store or an unknown name, id stays unset, nothing is kept, and the answer is an empty array
    // rather than an error.
    if (ctx.store != nullptr) id = ctx.store->BucketIDByName(bucket);
    std::vector<ProgressItem> kept;
    if (id)
      for (auto& it : items)
        if (it.bucket == *id) kept.push_back(std::move(it));
    items = std::move(kept);
  }
  json::array out;
  for (const auto& it : items) out.emplace_back(toJSON(it));
  WriteJSONReply(w, 200, out);
}

void GetReplicationTraffic(Context& ctx, http::ResponseWriter& w, http::Request&) {
  json::array out;
  // No replicator gives an empty array with status 200, as above.
  if (auto rep = ctx.repRef.load())
    for (const auto& t : rep->Traffic()) out.emplace_back(toJSON(t));
  WriteJSONReply(w, 200, out);
}

}  // namespace kivo::mgmt
