/*
 * Forwards each call to the wrapped object; the first nonzero status sticks, and N grows only when
 * the wrapped call succeeds.
 */
#include "internal/metrics/wrappers.h"

#include "internal/http/read_all.h"

namespace quarn::metrics {

void ResponseWriter::WriteHeader(int code) {
  // A code of 0 or below is recorded as 0, which leaves the status open for a later call.
  Record(code > 0 ? static_cast<uint32_t>(code) : 0);
  w_->WriteHeader(code);
}

Error ResponseWriter::Write(std::string_view data) {
  Record(200);
  Error err = w_->Write(data);
  // The engine takes all of the bytes or fails.
  if (!err) N += static_cast<int64_t>(data.size());
  return err;
}

Result<size_t> ReadCounter::Read(char* buf, size_t n) {
  Result<size_t> got = r_->Read(buf, n);
  if (got.ok()) N += static_cast<int64_t>(*got);
  return got;
}

Result<std::string> ReadCounter::ReadAll() { return http::ReadToEnd(*this); }

}  // namespace quarn::metrics
