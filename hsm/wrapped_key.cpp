#include "hsm/wrapped_key.h"

namespace quarn::hsm {
namespace {

constexpr size_t kBodyLimit = 1000000;

}  // namespace

Result<Json> ReadCryptoReply(Result<HttpResponse> resp, Error (*read_error)(const HttpResponse&)) {
  if (!resp.ok()) return Errorf("failed to send request: %w", resp.error());
  if (resp->status != 200) return read_error(*resp);
  Result<Json> j = DecodeJSON(Limited(*resp, kBodyLimit));
  Wipe(&resp->body);
  if (!j.ok()) return Errorf("failed to read response body: %w", j.error());
  if (!j->is_object()) {
    return Errorf("failed to read response body: %w", Errorf("json: cannot unmarshal %s into the reply", j->type_name()));
  }
  return j;
}

}  // namespace quarn::hsm
