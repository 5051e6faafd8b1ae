// Values for the tests of the API's request and response records.
#ifndef QUARN_KMS_RECORDS_TESTING_H_
#define QUARN_KMS_RECORDS_TESTING_H_

#include <array>
#include <cstdint>
#include <span>

#include "mtls/identity.h"

namespace quarn::kms::testing {

// The identity whose 32 bytes are all `fill`.
inline mtls::Identity TestIdentity(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return mtls::Identity(std::span<const uint8_t, 32>(b));
}

}  // namespace quarn::kms::testing

#endif  // QUARN_KMS_RECORDS_TESTING_H_
