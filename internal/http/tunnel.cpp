/*
 * Asks a proxy, over a connection that is already open, to relay bytes to a target. ConnectTunnel
 * writes one HTTP request and lets HeadReader collect the response head; SocksTunnel runs a series
 * of binary messages, each answered before the next is sent. On success the proxy's reply has been
 * consumed, so the next byte on the connection belongs to the tunnel. After an error the exchange
 * may have stopped midway.
 */
#include "internal/http/tunnel.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/http/host_port.h"

namespace quarn::http {
namespace {

// Reads the rest of an HTTP response head through a 4096-byte buffer.
struct HeadReader {
  Conn* conn;
  std::string buf;
  // Searches the whole buffer after each read, so a blank line split between two reads is still
  // found. Bytes past the head stay in buf for the caller to inspect. An end of stream before the
  // blank line becomes kErrUnexpectedEOF, since the head is cut short.
  Error ReadHead(std::string* head) {
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        *head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        return Error();
      }
      // Checked only after the search fails, so a complete head is accepted even when the last
      // read took buf past 65536 bytes.
      if (buf.size() > 65536) return Error::New("malformed HTTP response: header too long");
      uint8_t chunk[4096];
      Result<size_t> n = conn->Read(chunk);
      if (!n.ok()) {
        if (Is(n.error(), kErrEOF)) return kErrUnexpectedEOF;
        return n.error();
      }
      buf.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }
};

}  // namespace

Error ConnectTunnel(Conn* conn, const ProxyAuth& proxy, std::string_view target) {
  std::string req = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n";
  req += "User-Agent: " + std::string(kTunnelUserAgent) + "\r\n";
  if (proxy.has_user) {
    req += "Proxy-Authorization: Basic " + base64::EncodeStd(proxy.user + ":" + proxy.password) + "\r\n";
  }
  req += "\r\n";
  QUARN_RETURN_IF_ERROR(conn->Write(req));
  HeadReader reader{conn, {}};
  std::string head;
  QUARN_RETURN_IF_ERROR(reader.ReadHead(&head));
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  size_t sp = line.find(' ');
  if (line.substr(0, 5) != "HTTP/" || sp == std::string_view::npos) {
    return Errorf("malformed HTTP response %q", line);
  }
  std::string_view status = line.substr(sp + 1);
  // The length test runs first and keeps the three index reads in range. From "HTTP/1.1 200 OK"
  // status is "200 OK"; a bare "200" passes too, while "2000" fails on its fourth character.
  if (status.size() < 3 || !std::isdigit(static_cast<unsigned char>(status[0])) ||
      !std::isdigit(static_cast<unsigned char>(status[1])) || !std::isdigit(static_cast<unsigned char>(status[2])) ||
      (status.size() > 3 && status[3] != ' ')) {
    return Errorf("malformed HTTP status code %q", status);
  }
  if (status.substr(0, 3) != "200") return Errorf("CONNECT to %s failed: %s", target, status);
  // The reader goes away on return, and bytes left in its buffer would be missing from the
  // tunnel's stream.
  if (!reader.buf.empty()) return Error::New("proxy sent data before the tunnel was used");
  return Error();
}

std::string SocksReplyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return Format("unknown reply code %d", code);
  }
}

Error SocksTunnel(Conn* conn, const ProxyAuth& proxy, std::string_view target) {
  std::string host, port_text;
  QUARN_RETURN_IF_ERROR(SplitHostPort(target, &host, &port_text));
  uint32_t port = 0;
  // Five digits at most keep the sum at 99999 or below, so port cannot overflow before the range
  // check.
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9') port_ok = false;
    if (port_ok) port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!port_ok || port > 65535) return Errorf("invalid port %q", port_text);

  const bool auth = proxy.has_user;
  std::vector<uint8_t> greeting = auth ? std::vector<uint8_t>{5, 2, 0, 2} : std::vector<uint8_t>{5, 1, 0};
  QUARN_RETURN_IF_ERROR(conn->Write(greeting));
  uint8_t choice[2];
  QUARN_RETURN_IF_ERROR(ReadFull(conn, choice));
  if (choice[0] != 5) return Errorf("unsupported SOCKS version %d", choice[0]);
  switch (choice[1]) {
    case 0:
      break;
    case 2: {
      if (!auth) return Error::New("proxy chose an authentication method that was not offered");
      const std::string& user = proxy.user;
      const std::string& pass = proxy.password;
      // Each length travels in a single byte, hence the limit of 255. An empty password is
      // accepted, an empty user name is not.
      if (user.empty() || user.size() > 255 || pass.size() > 255) {
        return Error::New("invalid SOCKS5 username or password");
      }
      std::vector<uint8_t> msg;
      msg.push_back(1);
      msg.push_back(static_cast<uint8_t>(user.size()));
      msg.insert(msg.end(), user.begin(), user.end());
      msg.push_back(static_cast<uint8_t>(pass.size()));
      msg.insert(msg.end(), pass.begin(), pass.end());
      Error werr = conn->Write(msg);
      std::fill(msg.begin(), msg.end(), 0);
      QUARN_RETURN_IF_ERROR(werr);
      uint8_t status[2];
      QUARN_RETURN_IF_ERROR(ReadFull(conn, status));
      if (status[1] != 0) return Error::New("SOCKS5 authentication failed");
      break;
    }
    case 0xff:
      return Error::New("no acceptable authentication methods");
    default:
      return Errorf("proxy chose an authentication method that was not offered: %d", choice[1]);
  }

  std::vector<uint8_t> req = {5, 1, 0};
  uint8_t v4[4], v6[16];
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) {
    req.push_back(1);
    req.insert(req.end(), v4, v4 + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    if (std::memcmp(v6, kMapped, 12) == 0) {
      req.push_back(1);
      req.insert(req.end(), v6 + 12, v6 + 16);
    } else {
      req.push_back(4);
      req.insert(req.end(), v6, v6 + 16);
    }
  } else {
    // The length byte holds at most 255; a 300-byte name would be announced as 44.
    if (host.size() >= 256) return Errorf("host name %q is too long", host);
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  QUARN_RETURN_IF_ERROR(conn->Write(req));

  uint8_t reply[4];
  QUARN_RETURN_IF_ERROR(ReadFull(conn, reply));
  if (reply[0] != 5) return Errorf("unsupported SOCKS version %d", reply[0]);
  if (reply[1] != 0) return Errorf("CONNECT to %s failed: %s", target, SocksReplyText(reply[1]));
  size_t len;
  switch (reply[3]) {
    case 1:
      len = 4;
      break;
    case 4:
      len = 16;
      break;
    case 3: {
      uint8_t n;
      QUARN_RETURN_IF_ERROR(ReadFull(conn, std::span<uint8_t>(&n, 1)));
      len = n;
      break;
    }
    default:
      return Errorf("unsupported SOCKS5 address type %d", reply[3]);
  }
  // The address the proxy bound and its two port bytes are read only to clear them from the
  // stream: 6 bytes for IPv4, 18 for IPv6.
  std::vector<uint8_t> bound(len + 2);
  return ReadFull(conn, bound);
}

}  // namespace quarn::http
