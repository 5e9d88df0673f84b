// Header and query maps of the HTTP front.
//
// Headers: an ordered multimap whose names compare without regard to letter case;
// names are stored in canonical form (content-type -> Content-Type) so responses read
// the same whatever the handler passed. Query: the decoded parameters of a request
// target in their order; a key given without a value ("?uploads") is present with an
// empty value.
//
// Thread-safety: plain values; no internal locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace kivo::http {

// "content-type" -> "Content-Type"; names holding characters outside a token are kept as given.
std::string canonicalHeaderName(std::string_view name);
// ASCII case-insensitive equality.
using text::equalsFold;

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of `name` with one value.
  void set(std::string_view name, std::string_view value);
  // Like set, but the name is sent exactly as given instead of in canonical form: S3
  // clients read user metadata back by its lower-case name.
  void setExact(std::string_view name, std::string_view value);
  // Appends one more value.
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // The first value, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

class Query {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Parses a raw query (without '?'): pairs split at '&', '+' is a space, %XX decoded.
  // Pairs with a malformed escape or a ';' are skipped.
  static Query parse(std::string_view raw);

  bool has(std::string_view name) const;  // keys compare exactly (case-sensitive)
  std::string get(std::string_view name) const;  // first value or ""
  std::vector<std::string> values(std::string_view name) const;
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// Percent-decoding of a path ('+' stays '+'); nullopt for a malformed escape.
std::optional<std::string> unescapePath(std::string_view s);
// Percent-encoding of a path for a Location header: unreserved characters and
// "/$&+,:;=@" stay, everything else becomes %XX.
std::string escapePath(std::string_view s);

}  // namespace kivo::http
