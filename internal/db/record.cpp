/*
 * Builds record paths and positions cursors for listings.
 */
#include "internal/db/record.h"

namespace quarn::db {

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  // A flag, not out.empty(), so an empty first part keeps its separator.
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '/';
    out += p;
    first = false;
  }
  return out;
}

tarrow::KeyValue seek(tarrow::Cursor& c, std::string_view start) {
  if (start.empty()) return c.First();
  return c.Seek(start);
}

}  // namespace quarn::db
