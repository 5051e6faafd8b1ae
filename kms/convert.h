// Field conversions shared by the request and response records: identities
// as text, times as Timestamps (keeping the zero time apart from the
// epoch), durations as Durations, and the 32-bit integer mappings.
#ifndef QUARN_KMS_CONVERT_H_
#define QUARN_KMS_CONVERT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "mtls/identity.h"

namespace quarn::kms::convert {

// The empty identity as "", any other as its text form.
inline std::string IdentityText(const mtls::Identity& id) { return id.String(); }
// "" as the empty identity, anything else through the identity parser.
inline Result<mtls::Identity> ParseIdentity(std::string_view text) {
  return mtls::ParseIdentity(text);
}

// Every time becomes a Timestamp, the zero time too (-62135596800 s).
void TimeToPB(const Time& t, google::protobuf::Timestamp* ts);
// An absent Timestamp is the Unix epoch, not the zero time.
Time TimeFromPB(const google::protobuf::Timestamp* ts);

// Whole seconds truncated toward zero, the rest with the same sign.
void DurationToPB(Duration d, google::protobuf::Duration* pb);
// An absent Duration is 0; values saturate at the int64 nanosecond range.
Duration DurationFromPB(const google::protobuf::Duration* pb);

// Counts and versions of requests: negative becomes 0, otherwise the low
// 32 bits.
inline uint32_t ClampU32(int64_t v) { return v < 0 ? 0 : static_cast<uint32_t>(v); }
// The low 32 bits, negatives included.
inline uint32_t LowU32(int64_t v) { return static_cast<uint32_t>(v); }

}  // namespace quarn::kms::convert

#endif  // QUARN_KMS_CONVERT_H_
