// NewSinkBioMethod starts the method of a source/sink BIO of our own, the
// end of a TLS session that runs over something OpenSSL does not drive
// itself (another connection, or a socket whose receive buffer the loop
// fills). Its BIOs are ready once created; the caller adds the read, write
// and control callbacks, and a destroy one for data the BIO owns.
#ifndef QUARN_INTERNAL_HTTP_SINK_BIO_H_
#define QUARN_INTERNAL_HTTP_SINK_BIO_H_

#include "internal/base/openssl.h"
#include <openssl/bio.h>

namespace quarn::http {

inline int CreateSinkBio(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// A method named `name`; nullptr when OpenSSL has no memory for one.
inline BIO_METHOD* NewSinkBioMethod(const char* name) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (m != nullptr) BIO_meth_set_create(m, CreateSinkBio);
  return m;
}

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_SINK_BIO_H_
