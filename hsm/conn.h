// The byte streams of the outside key managers' connections are the
// engine dialer's (internal/http/conn.h); these names keep the package's
// own spelling.
#ifndef QUARN_HSM_CONN_H_
#define QUARN_HSM_CONN_H_

#include <memory>
#include <string_view>

#include "internal/http/conn.h"

namespace quarn::hsm {

using ::quarn::kErrEOF;
using ::quarn::kErrUnexpectedEOF;
using http::Conn;
using http::kErrIOTimeout;
using http::ReadFull;
using http::TCPConn;
using http::TCPDialOptions;

// Errors read like "dial tcp 127.0.0.1:1: connect: connection refused".
inline Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address,
                                             const TCPDialOptions& options = TCPDialOptions()) {
  return http::DialConn(ctx, address, options);
}

}  // namespace quarn::hsm

#endif  // QUARN_HSM_CONN_H_
