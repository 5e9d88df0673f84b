// Duplicating a connected socket's descriptor, so that a second owner (the event
// stream's private I/O context) can drive the same connection while the HTTP server
// keeps its own handle, which it may shut down at any time.
//
// Thread-safety: plain system calls.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace kivo::handlers {

// A new native handle for the same connection as `s`; the caller owns it (hand it to
// a socket with assign()).
Result<boost::asio::ip::tcp::socket::native_handle_type> duplicateSocket(boost::asio::ip::tcp::socket& s);

}  // namespace kivo::handlers
