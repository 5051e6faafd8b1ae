// The one step the HTTP/2 client and server connections share when they
// write: collecting what nghttp2 has queued into the connection's write
// buffer, up to a batch size, so one socket write carries many frames.
#ifndef QUARN_INTERNAL_HTTP_H2_SEND_H_
#define QUARN_INTERNAL_HTTP_H2_SEND_H_

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <string>

namespace quarn::http {

// Appends queued frames to `wbuf` until nghttp2 has none or `wbuf` holds
// `max_batch` bytes. Returns 0, or nghttp2's negative error code.
inline ssize_t CollectH2Frames(nghttp2_session* session, std::string* wbuf, size_t max_batch) {
  while (wbuf->size() < max_batch) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n <= 0) return n;
    wbuf->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_H2_SEND_H_
