// GET /api/v1/buckets/{bucket}/image-info/{key...}: pixel size, format and camera
// summary of an object's current version, read from the image header and the EXIF
// block only (the pixels are never decoded).
//
// Answers: 404 "bucket not found" / "key not found", 500 with the store's error text,
// 415 "not an image" (content type not "image/..."), otherwise 200
// {width, height, format, content_type, size[, exif]}; unreadable or unrecognised data
// still answers 200 with what could be read.
//
// Thread-safety: stateless; runs on any number of request threads.
#pragma once

#include "core/error.hpp"
#include "mgmt/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace kivo::mgmt {

void GetImageInfo(Context& ctx, http::ResponseWriter& w, http::Request& r);

// Registers GET /api/v1/buckets/{bucket}/image-info/{key...} behind the setup gate.
// `ctx` must outlive the router. Fails when the route is already registered.
Status registerImageInfoRoute(http::Router& router, Context& ctx);

}  // namespace kivo::mgmt
