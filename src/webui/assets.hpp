// The local web UI's files (the ui/ folder, compiled into the binary by a build step)
// and the handler that serves them on the management port.
//
// Every answer carries the file's media type, an entity tag made from its content
// (If-None-Match answers 304), Cache-Control no-cache (the browser keeps the file and
// asks again each time, so a new build is picked up at once and an unchanged one costs
// a 304), and a strict Content-Security-Policy: scripts, styles and images only from
// the node itself, connections only to the node itself (its event stream included), no
// framing, no forms, no plugins.
//
// Thread-safety: the table is built once and only read; the handler keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace kivo::webui {

struct Asset {
  std::string_view path;  // "/index.html", "/js/app.js"
  std::string_view data;
  std::string_view etag;  // unquoted
};

// The files of ui/, by path (defined in the generated source).
const std::vector<Asset>& embeddedAssets();

// The asset a request path names ("/" is "/index.html"); nullptr when none.
const Asset* findAsset(std::string_view path);

// The media type of a file name by its extension (utf-8 for text types);
// application/octet-stream for unknown ones.
std::string_view mediaType(std::string_view path);

// The policy sent with every UI file. `host` is the request's Host (already checked by
// the management guard); the event stream's ws:// address is allowed for it.
std::string contentSecurityPolicy(std::string_view host);

// GET and HEAD of the UI files; any other path answers 404 with the JSON error body,
// any other method on a file 405.
void ServeAsset(http::ResponseWriter& w, http::Request& r);

// Registers ServeAsset for every path not claimed by a more specific route ("/").
Status registerUIRoutes(http::Router& router);

}  // namespace kivo::webui
