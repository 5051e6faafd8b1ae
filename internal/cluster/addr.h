// Addr is the address of one node of a cluster: a host and a port, with the
// port kept exactly as it was written. Two addresses are the same node when
// their ports are identical and their hosts are identical or both loopback,
// so "localhost:7373" and "127.0.0.1:7373" name one node.
#ifndef QUARN_INTERNAL_CLUSTER_ADDR_H_
#define QUARN_INTERNAL_CLUSTER_ADDR_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace zorvasrv::kms {
class Addr;
}  // namespace zorvasrv::kms

namespace quarn::cluster {

class Addr {
 public:
  Addr() = default;
  Addr(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}

  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }
  // "host:port", with an IPv6 host in brackets.
  std::string String() const;
  std::string Network() const { return "tcp"; }
  // "https://host:port" followed by the path elements joined with '/'.
  Result<std::string> URL(std::initializer_list<std::string_view> elems = {}) const;
  bool Equal(const Addr& other) const;
  bool isLoopback() const;

  // The port must be a decimal number of at most 16 bits.
  Error MarshalPB(zorvasrv::kms::Addr* msg) const;
  void UnmarshalPB(const zorvasrv::kms::Addr& msg);

  bool empty() const { return host_.empty(); }

 private:
  std::string host_;
  std::string port_;
};

// Parses "host:port", "[ipv6]:port" or either with a leading "https://".
Result<Addr> ParseAddr(std::string_view text);

}  // namespace quarn::cluster

#endif  // QUARN_INTERNAL_CLUSTER_ADDR_H_
