// The response side of a request, and the handler signature.
//
// ResponseWriter is abstract so layers (the request log's recorder) can wrap it.
// A handler sets headers, then calls writeHeader (optional: the first write sends
// 200), then streams the body with write. With a Content-Length header set by the
// handler the body is sent as is; otherwise small bodies get a Content-Length and
// longer ones are sent chunked. HEAD responses send the header block only.
//
// hijack hands the connection's socket to the handler (WebSocket upgrade): after it
// the server never touches the connection again until the handler returns, and then
// closes it; or, when the handler asked to keep it open (Hijacked::keepOpen), once
// the stream that took it over lets it go.
//
// Thread-safety: one writer per request, used by the handler's thread only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"

namespace kivo::http {

// What hijack returns: the connection's socket (owned by the server's connection,
// valid until the handler returns) and the request's header block as Beast parsed it,
// so that a WebSocket can be accepted on it:
//   boost::beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(h->socket);
//   ws.accept(h->request);
// `pending` holds bytes the client sent after the header block that were already read
// (normally empty: a WebSocket client waits for the 101 answer).
//
// A handler that blocks on the socket holds a request worker for as long as the
// stream lasts. A long-lived stream should instead call keepOpen and go on
// asynchronously: the socket's executor is the connection's strand on the server's
// I/O threads, so operations and timers started on it need no thread of their own.
// The connection then stays open after the handler returns, and `socket` stays
// valid, for as long as the returned handle lives (the server closes the connection
// when the last copy goes). A server shutdown shuts the socket down, which fails the
// stream's pending operations. keepOpen is empty where not supported.
struct Hijacked {
  boost::asio::ip::tcp::socket& socket;
  boost::beast::http::request<boost::beast::http::empty_body> request;
  std::string pending;
  std::function<std::shared_ptr<void>()> keepOpen{};
};

inline const ErrorKind ErrHijackNotSupported{"hijack not supported"};
inline const ErrorKind ErrHijacked{"http: connection has been hijacked"};
inline const ErrorKind ErrContentLength{"http: wrote more than the declared Content-Length"};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header map; changes after the header block was sent have no effect.
  virtual Headers& headers() = 0;
  // Sends the status (once: later calls are ignored).
  virtual void writeHeader(int status) = 0;
  // Writes body bytes (sends 200 first when writeHeader was not called).
  virtual Status write(std::string_view data) = 0;
  // Pushes whatever is buffered to the client.
  virtual Status flush() = 0;
  // Takes over the connection, or fails with ErrHijackNotSupported / ErrHijacked.
  virtual Result<Hijacked*> hijack() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace kivo::http
