#include "s3/cors.hpp"

#include <boost/asio/ip/address.hpp>

#ifndef _WIN32
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>

#include "core/text.hpp"
#include "http/util.hpp"
#include "s3/common.hpp"

namespace kivo::s3 {

namespace {

namespace ip = boost::asio::ip;

// The host part of "host[:port]" or "[v6][:port]", lower-cased, brackets removed.
std::string hostPart(std::string_view h) {
  h = text::trimSpace(h);
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return {};
    return text::asciiLower(h.substr(1, close - 1));
  }
  if (auto colon = h.find(':'); colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos)
    h = h.substr(0, colon);
  if (h.ends_with('.')) h.remove_suffix(1);  // "localhost." is the same name
  return text::asciiLower(h);
}

bool isLocalhostName(std::string_view host) { return host == "localhost" || host.ends_with(".localhost"); }

std::optional<ip::address> parseAddress(std::string_view host) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

bool sameAddress(const ip::address& a, const ip::address& b) {
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();  // scope ids aside
  return a == b;
}

bool isInterfaceAddress(const ip::address& a) {
#ifdef _WIN32
  (void)a;
  return false;
#else
  // Read on each call: rare (foreign-origin browser requests only), and addresses
  // come and go with the network.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, b.size());
      found = sameAddress(ip::address(ip::make_address_v4(b)), a);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, b.size());
      found = sameAddress(ip::address(ip::make_address_v6(b)), a);
    }
  }
  ::freeifaddrs(list);
  return found;
#endif
}

std::string machineName() {
#ifdef _WIN32
  return {};
#else
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return text::asciiLower(buf);
#endif
}

// The origin without a trailing '/', as browsers never send one but users may list it.
std::string_view originKey(std::string_view o) {
  o = text::trimSpace(o);
  if (o.ends_with('/')) o.remove_suffix(1);
  return o;
}

}  // namespace

bool isLoopbackOrigin(std::string_view origin) {
  origin = originKey(origin);
  std::string_view rest;
  if (text::equalsFold(origin.substr(0, 7), "http://")) {
    rest = origin.substr(7);
  } else if (text::equalsFold(origin.substr(0, 8), "https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string host = hostPart(rest);
  if (host.empty()) return false;
  if (isLocalhostName(host)) return true;
  auto a = parseAddress(host);
  return a && a->is_loopback();
}

bool isTrustedOrigin(std::string_view origin, const std::vector<std::string>& listed) {
  if (isLoopbackOrigin(origin)) return true;
  std::string_view key = originKey(origin);
  if (key.empty() || key == "null") return false;
  for (const auto& l : listed)
    if (text::equalsFold(originKey(l), key)) return true;
  return false;
}

bool isLocalHost(std::string_view hostHeader, std::string_view extra) {
  std::string host = hostPart(hostHeader);
  if (host.empty()) return false;
  if (isLocalhostName(host)) return true;
  if (!extra.empty() && host == hostPart(extra)) return true;
  if (auto a = parseAddress(host)) return a->is_loopback() || isInterfaceAddress(*a);
  std::string name = machineName();
  return !name.empty() && (host == name || host == name + ".local");
}

bool isHostName(std::string_view hostHeader) {
  std::string host = hostPart(hostHeader);
  return !host.empty() && !parseAddress(host);
}

http::Handler S3CORS(CorsPolicy policy, http::Handler next) {
  return [policy = std::move(policy), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.headers();
    // Answers differ by Origin: caches must keep them apart.
    h.add("Vary", "Origin");
    const bool hasOrigin = r.hasHeader("Origin");
    const std::string origin = r.header("Origin");
    const bool trusted =
        hasOrigin && isTrustedOrigin(origin, policy.listedOrigins ? policy.listedOrigins() : std::vector<std::string>{});
    if (trusted) {
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Access-Control-Allow-Methods", "GET, PUT, POST, PATCH, DELETE, HEAD, OPTIONS");
      // A trusted page may sign its requests (x-amz-* headers) or send metadata.
      std::string allow = "Content-Type, Range, Authorization";
      if (std::string asked = r.header("Access-Control-Request-Headers"); !asked.empty()) allow += ", " + asked;
      h.set("Access-Control-Allow-Headers", allow);
      h.set("Access-Control-Expose-Headers",
            "Accept-Ranges, Content-Range, Content-Length, ETag, x-amz-version-id, x-amz-request-id");
    } else if (hasOrigin || r.hasHeader("Sec-Fetch-Site")) {
      // A browser request from a page the user has not trusted. A rebinding page
      // names a host of its own in Host.
      const bool local = policy.hostIsLocal ? policy.hostIsLocal(r.host) : isLocalHost(r.host);
      if (!local) {
        if (r.method == "OPTIONS") return http::WriteTextError(w, 403, "host not allowed");
        return detail::writeError(w, r, S3Error{403, "AccessDenied", "host not allowed for browser requests", {}, {}});
      }
      if (r.method == "OPTIONS" && hasOrigin) return http::WriteTextError(w, 403, "origin not allowed");
    } else if (isHostName(r.host) && policy.open && policy.open() &&
               !(policy.hostIsLocal ? policy.hostIsLocal(r.host) : isLocalHost(r.host))) {
      // (The settings are read only for requests that name a host: most clients use an
      // address.)
      // Indistinguishable from a DNS-rebinding page's same-origin read (see the file
      // comment).
      return detail::writeError(
          w, r,
          S3Error{403, "AccessDenied",
                  "host name not known to this machine: use its address or host name, or set access keys", {}, {}});
    }
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    next(w, r);
  };
}

}  // namespace kivo::s3
