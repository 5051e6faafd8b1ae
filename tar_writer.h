// TarWriter writes a tar archive of regular files to a byte sink: each
// member is a header (plain ustar, or PAX with an extended "mtime" record
// that keeps the fraction of a second) followed by exactly its declared
// number of bytes, padded to the 512-byte block. Close ends the archive
// with two zero blocks. The first failure is sticky.
//
//   TarWriter tw(sink);
//   QUARN_RETURN_IF_ERROR(tw.WriteHeader({.name = "a.txt", .size = 3, .mtime = Time::Now()}));
//   QUARN_RETURN_IF_ERROR(tw.Write("abc"));
//   QUARN_RETURN_IF_ERROR(tw.Close());
#ifndef QUARN_TAR_WRITER_H_
#define QUARN_TAR_WRITER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace quarn {

struct TarHeader {
  std::string name;  // at most 100 bytes
  int64_t size = 0;
  uint32_t mode = 0644;
  Time mtime;  // before 1970 (the zero time): 1970
  // Precedes the header with a PAX record "mtime" carrying the fraction of
  // a second; the plain header holds the time in whole seconds.
  bool pax = false;
};

class TarWriter {
 public:
  using Sink = std::function<Error(std::string_view data)>;

  explicit TarWriter(Sink sink) : sink_(std::move(sink)) {}
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts the next member; the one before must have received all of its
  // bytes.
  Error WriteHeader(const TarHeader& h);
  // Member bytes; more than the header declared is refused.
  Error Write(std::string_view data);
  // Ends the archive; a member left short is an error. A second call does
  // nothing.
  Error Close();

 private:
  Error put(std::string_view data);
  Error finishMember();
  Error writeBlock(const TarHeader& h, char type, std::string_view name, int64_t size);

  Sink sink_;
  int64_t remaining_ = 0;  // bytes the current member still needs
  int64_t padding_ = 0;    // zero bytes that end the current member
  bool closed_ = false;
  Error err_;
};

// The "mtime" value of a PAX record: seconds, then the fraction without
// trailing zeros ("1700000000.25"; whole seconds have no fraction).
std::string PAXTime(Time t);

}  // namespace quarn

#endif  // QUARN_TAR_WRITER_H_
