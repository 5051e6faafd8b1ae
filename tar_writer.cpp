/*
 * Turns member headers and bytes into a stream of 512-byte blocks, sent to the sink through one
 * function that remembers the first sink error. WriteHeader ends the previous member with its
 * padding, sends an optional extended record and the plain header, then notes how many bytes are
 * owed. Write draws that count down, and Close pads the last member and adds the end blocks. The
 * calls must therefore run header, declared bytes, next header or Close.
 */
#include "tar_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/base/format.h"

namespace quarn {

namespace {

constexpr size_t kBlock = 512;
const char kZeros[kBlock] = {};

// Writes `v` as zero-padded octal into a field of `n` bytes, the last one
// NUL. False when it does not fit.
bool putOctal(char* field, size_t n, int64_t v) {
  if (v < 0) return false;
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(n - 1), static_cast<unsigned long long>(v));
  // The width is a minimum, so a value that is too large yields more than n - 1 digits and is
  // refused rather than cut. An 8-byte field holds up to 7777777 octal, a 12-byte one up to 8 GiB
  // - 1.
  if (len < 0 || static_cast<size_t>(len) != n - 1) return false;
  std::memcpy(field, buf, n - 1);
  field[n - 1] = '\0';
  return true;
}

// One PAX record, "<length> <key>=<value>\n", whose length counts itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  const size_t body = 1 + key.size() + 1 + value.size() + 1;  // " k=v\n"
  // Starts from a one-digit length and grows until the digits fit too. For mtime=1700000000.25 the
  // body is 21 bytes: 22 is too small for two digits plus 21, so the length becomes 23.
  size_t len = body + 1;
  while (std::to_string(len).size() + body > len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

std::string PAXTime(Time t) {
  if (t.UnixSeconds() < 0) return "0";
  std::string out = std::to_string(t.UnixSeconds());
  int32_t ns = t.Nanosecond();
  if (ns == 0) return out;
  char frac[16];
  // Nine digits keep the leading zeros that give the fraction its scale: 5000000 ns becomes
  // 005000000, then 005. Since ns is not zero here, trimming leaves at least one digit.
  std::snprintf(frac, sizeof frac, "%09d", ns);
  std::string f(frac);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

Error TarWriter::put(std::string_view data) {
  if (err_) return err_;
  if (data.empty()) return Error();
  if (Error err = sink_(data)) err_ = err;
  return err_;
}

Error TarWriter::finishMember() {
  // The header already sent promised these bytes, so the archive cannot be continued and the error
  // is made sticky.
  if (remaining_ > 0) {
    err_ = Errorf("archive/tar: missed writing %d bytes", remaining_);
    return err_;
  }
  QUARN_RETURN_IF_ERROR(put(std::string_view(kZeros, static_cast<size_t>(padding_))));
  padding_ = 0;
  return Error();
}

Error TarWriter::writeBlock(const TarHeader& h, char type, std::string_view name, int64_t size) {
  char b[kBlock] = {};
  // A refusal in this function sends nothing of the block and leaves err_ unset.
  if (name.empty() || name.size() > 100) return Errorf("archive/tar: invalid member name '%s'", name);
  std::memcpy(b, name.data(), name.size());
  if (!putOctal(b + 100, 8, h.mode & 07777) || !putOctal(b + 108, 8, 0) || !putOctal(b + 116, 8, 0) ||
      !putOctal(b + 124, 12, size) || !putOctal(b + 136, 12, std::max<int64_t>(0, h.mtime.UnixSeconds()))) {
    return Error::New("archive/tar: header field out of range");
  }
  b[156] = type;
  std::memcpy(b + 257, "ustar\0", 6);
  std::memcpy(b + 263, "00", 2);
  (void)putOctal(b + 329, 8, 0);
  (void)putOctal(b + 337, 8, 0);
  // The checksum counts its own field as spaces.
  std::memset(b + 148, ' ', 8);
  // Summed as unsigned bytes, since a signed char would subtract for name bytes above 127. The
  // largest sum, 512 * 255, still fits six octal digits.
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  std::snprintf(b + 148, 8, "%06o", sum);  // six digits, NUL
  b[155] = ' ';
  return put(std::string_view(b, kBlock));
}

Error TarWriter::WriteHeader(const TarHeader& h) {
  if (err_) return err_;
  if (closed_) return Error::New("archive/tar: write after close");
  QUARN_RETURN_IF_ERROR(finishMember());
  if (h.size < 0) return Error::New("archive/tar: negative member size");
  if (h.pax) {
    std::string records = paxRecord("mtime", PAXTime(h.mtime));
    std::string pax_name = "PaxHeaders.0/" + h.name;
    // The prefix takes 13 bytes, so member names above 87 bytes are cut here; the real name stands
    // in the plain header.
    if (pax_name.size() > 100) pax_name.resize(100);
    TarHeader ext = h;
    QUARN_RETURN_IF_ERROR(writeBlock(ext, 'x', pax_name, static_cast<int64_t>(records.size())));
    QUARN_RETURN_IF_ERROR(put(records));
    QUARN_RETURN_IF_ERROR(put(std::string_view(kZeros, (kBlock - records.size() % kBlock) % kBlock)));
  }
  QUARN_RETURN_IF_ERROR(writeBlock(h, '0', h.name, h.size));
  remaining_ = h.size;
  // A size of 1000 leaves 488 bytes in its last block and needs 24 more; the outer modulo turns a
  // full 512 into 0.
  padding_ = static_cast<int64_t>((kBlock - static_cast<size_t>(h.size) % kBlock) % kBlock);
  return Error();
}

Error TarWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (closed_) return Error::New("archive/tar: write after close");
  // A refused write sends nothing and leaves the count alone, so the caller can still supply the
  // right bytes.
  if (static_cast<int64_t>(data.size()) > remaining_) return Error::New("archive/tar: write too long");
  QUARN_RETURN_IF_ERROR(put(data));
  remaining_ -= static_cast<int64_t>(data.size());
  return Error();
}

Error TarWriter::Close() {
  if (closed_) return err_;
  closed_ = true;
  if (err_) return err_;
  QUARN_RETURN_IF_ERROR(finishMember());
  QUARN_RETURN_IF_ERROR(put(std::string_view(kZeros, kBlock)));
  return put(std::string_view(kZeros, kBlock));
}

}  // namespace quarn
