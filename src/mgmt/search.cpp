// Key search across the live buckets.
#include <charconv>
#include <limits>

#include "core/text.hpp"
#include "mgmt/management.hpp"
#include "http/util.hpp"
#include "mgmt/reply.hpp"
#include "store/catalog.hpp"

namespace kivo::mgmt {

namespace json = boost::json;

namespace {

// A base-10 integer above 0 (an optional sign is allowed, as integer parsers do);
// anything else gives the default. Values beyond the int range are capped.
int searchLimit(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || negative) return defaultSearchLimit;
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (end != digits.data() + digits.size()) return defaultSearchLimit;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int>::max();
  if (ec != std::errc() || n <= 0) return defaultSearchLimit;
  return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(n);
}

}  // namespace

void SearchObjects(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  std::string q(text::trimSpace(r.query.get("q")));
  int limit = r.query.has("max-keys") ? searchLimit(r.query.get("max-keys")) : defaultSearchLimit;
  json::array out;
  if (ctx.store == nullptr) return WriteJSONError(w, 500, "store not open");
  auto rows = ctx.store->SearchObjects(q, limit);
  if (!rows) return WriteJSONError(w, 500, rows.error().message());
  for (const auto& row : *rows)
    out.emplace_back(toJSON(SearchResultRow{row.BucketName, row.BucketID, row.Key, row.Size, row.ETag,
                                            row.ContentType, row.LastModified}));
  WriteJSONReply(w, 200, out);
}

}  // namespace kivo::mgmt
