// Helpers shared by every record of the state database: the associated
// data that binds a stored ciphertext to its place, cursor positioning for
// listings, and the generic conversion of in-memory values to messages.
#ifndef QUARN_INTERNAL_DB_RECORD_H_
#define QUARN_INTERNAL_DB_RECORD_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "tarrow/cursor.h"


namespace quarn::db {

// Joins the parts with one "/" between them: the associated data of a
// record is its bucket path and key joined this way, as in
// enclave/E/key/K.
std::string join(std::initializer_list<std::string_view> parts);

// Positions `c` on the first key (empty `start`) or on the first key at or
// after `start`, and returns that entry (no key at the end).
tarrow::KeyValue seek(tarrow::Cursor& c, std::string_view start);

// Lets `value` fill a new message of type M with its own MarshalPB.
template <typename M, typename V>
Result<M> MarshalPB(const V& value) {
  M msg;
  if constexpr (std::is_same_v<decltype(value.MarshalPB(&msg)), void>) {
    value.MarshalPB(&msg);
  } else {
    Error err = value.MarshalPB(&msg);
    if (err) return err;
  }
  return msg;
}

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_RECORD_H_
