/*
 * Duplicates a socket descriptor on non-Windows systems, setting close-on-exec in the same call so
 * that no concurrently started program inherits it.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "handlers/socket_dup.hpp"

namespace kivo::handlers {

Result<boost::asio::ip::tcp::socket::native_handle_type> duplicateSocket(boost::asio::ip::tcp::socket& s) {
  int fd = ::fcntl(s.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError("duplicate socket", errno));
  return fd;
}

}  // namespace kivo::handlers
#endif
