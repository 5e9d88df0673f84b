/*
 * Duplicates a socket on Windows in two steps: describe it for this same process, then open a
 * second handle from that description.
 */
#ifdef _WIN32
#include <winsock2.h>

#include <string>

#include "handlers/socket_dup.hpp"

namespace kivo::handlers {

Result<boost::asio::ip::tcp::socket::native_handle_type> duplicateSocket(boost::asio::ip::tcp::socket& s) {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(s.native_handle(), GetCurrentProcessId(), &info) != 0)
    return fail("duplicate socket: WSADuplicateSocket error " + std::to_string(WSAGetLastError()));
  // Asio drives Windows sockets with overlapped I/O, and child processes must not inherit the
  // handle.
  SOCKET dup = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (dup == INVALID_SOCKET) return fail("duplicate socket: WSASocket error " + std::to_string(WSAGetLastError()));
  return dup;
}

}  // namespace kivo::handlers
#endif
