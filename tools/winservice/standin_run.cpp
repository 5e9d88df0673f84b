// Stand-ins for the node's `run` and `leaveGroup`, for the Windows service program built on machines
// that cannot build the whole node for Windows: it reads the port from the
// configuration ({"port":"NNNN"}), listens on 127.0.0.1 at that port until its token is
// cancelled, and fails as the node does when the port is taken. Everything around it
// (main, options, the service body, the event log) is the node's own code.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/leave_group.hpp"
#include "app/run.hpp"
#include "logging/log.hpp"

namespace kivo::app {

namespace {

Result<int> portOf(const std::string& configPath) {
  std::ifstream in(configPath);
  if (!in) return fail("open " + configPath + ": no such file");
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  auto at = text.find("\"port\"");
  if (at == std::string::npos) return fail("config has no port");
  at = text.find_first_of("0123456789", at + 6);
  if (at == std::string::npos) return fail("config has no port");
  return std::stoi(text.substr(at, 5));
}

}  // namespace

Status run(const CancelToken& ctx, const std::string& configPath) {
  auto port = portOf(configPath);
  if (!port) return fail(port.error());
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail("WSAStartup failed");
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Exclusive, as the node's listener is: a taken port is an error, not shared.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string where = "127.0.0.1:" + std::to_string(*port);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    WSACleanup();
    return fail("listen tcp " + where + ": bind: address already in use (WSA error " + std::to_string(e) + ")");
  }
  logging::debug("stand-in debug record");
  logging::info("S3 API listening", {{"addr", where}});
  while (!ctx.cancelled()) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(s, &fds);
    timeval tv{0, 100 * 1000};
    if (select(0, &fds, nullptr, nullptr, &tv) > 0) {
      SOCKET c = accept(s, nullptr, nullptr);
      if (c != INVALID_SOCKET) {
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nstand-in";
        send(c, answer, sizeof answer - 1, 0);
        closesocket(c);
      }
    }
  }
  closesocket(s);
  WSACleanup();
  logging::info("stand-in run stopped");
  return ok();
}

Status leaveGroup(const std::filesystem::path&) { return fail("not part of the stand-in"); }

}  // namespace kivo::app
