/*
 * Turns a forward-only byte source into a sequence of regular files. Next first discards what is
 * left of the previous entry, then reads headers until it finds a regular file, keeping a long
 * name from an extension record for the header that follows. Read then hands out the content,
 * bounded by remaining_, while padding_ holds the filler bytes up to the next block. Both counters
 * must match the stream position exactly, or the next header would be read from the wrong place.
 * After an error the position is no longer known to be at a header.
 */
#include "cmd/quarn/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quarn::cli {

namespace {

constexpr size_t kBlock = 512;
// PAX and long-name records beyond this are refused: they hold one name.
constexpr int64_t kMaxRecord = 1 << 20;

// A field that fills its whole width has no NUL, hence the bounded length. The view points into
// the block and must be copied before the block is reused.
std::string_view Field(const uint8_t* block, size_t off, size_t len) {
  const char* p = reinterpret_cast<const char*>(block) + off;
  return std::string_view(p, strnlen(p, len));
}

// A numeric field: octal (space or NUL padded) or base-256.
Result<int64_t> Number(const uint8_t* block, size_t off, size_t len) {
  const uint8_t* p = block + off;
  // A set top bit marks base-256. The other seven bits start the value and each further byte
  // shifts it by eight, so trailing bytes 01 00 give 256.
  if (p[0] & 0x80) {
    int64_t v = p[0] & 0x7f;
    for (size_t i = 1; i < len; ++i) {
      // Checked before the shift, so the signed value cannot overflow.
      if (v > (INT64_MAX >> 8)) return Error::New("tar: numeric field out of range");
      v = (v << 8) | p[i];
    }
    return v;
  }
  int64_t v = 0;
  // A field of nothing but padding passes through all three loops and counts as 0.
  size_t i = 0;
  while (i < len && (p[i] == ' ' || p[i] == 0)) ++i;
  // For example "0000644" gives 6*64 + 4*8 + 4 = 420.
  for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (INT64_MAX >> 3)) return Error::New("tar: numeric field out of range");
    v = (v << 3) | (p[i] - '0');
  }
  for (; i < len; ++i) {
    if (p[i] != ' ' && p[i] != 0) return Error::New("tar: invalid numeric field");
  }
  return v;
}

// Next takes the first block of zeros as the archive's end and does not read further.
bool Zero(const uint8_t* block) {
  return std::all_of(block, block + kBlock, [](uint8_t b) { return b == 0; });
}

// The sum covers all 512 header bytes as unsigned values, with the eight bytes of the checksum
// field itself counted as blanks.
Error CheckSum(const uint8_t* block) {
  Result<int64_t> want = Number(block, 148, 8);
  if (!want.ok()) return Error::New("tar: invalid header");
  int64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
  if (sum != *want) return Error::New("tar: invalid header checksum");
  return Error();
}

// The "path" of PAX records ("LEN path=VALUE\n" ...), if there is one.
std::optional<std::string> PAXPath(std::string_view records) {
  std::optional<std::string> path;
  while (!records.empty()) {
    // LEN counts the whole record, including its own digits, the blank and the line end. In "11
    // path=ab\n" the blank is at 2, so the record body is the 8 bytes from 3 on, and the path is
    // "ab".
    const size_t space = records.find(' ');
    if (space == std::string_view::npos) break;
    size_t len = 0;
    for (char c : records.substr(0, space)) {
      // A malformed record is not an error: parsing stops and a path found before it still counts.
      if (c < '0' || c > '9') return path;
      len = len * 10 + static_cast<size_t>(c - '0');
      // Leaving as soon as the length passes the data also keeps a long run of digits from
      // overflowing it.
      if (len > records.size()) return path;
    }
    // At least one byte must follow the blank, which keeps the subtraction below from wrapping.
    if (len <= space + 1 || len > records.size()) return path;
    std::string_view rec = records.substr(space + 1, len - space - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    if (rec.substr(0, 5) == "path=") path = std::string(rec.substr(5));
    records.remove_prefix(len);
  }
  return path;
}

}  // namespace

// The source may return fewer bytes than asked for, so reading goes on until n bytes are in. An
// end of stream is accepted only before the first byte and only if the caller passed ended.
Error TarReader::ReadFull(uint8_t* p, size_t n, bool* ended) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = source_(std::span<uint8_t>(p + got, n - got));
    if (!r.ok()) return r.error();
    if (*r == 0) {
      if (got == 0 && ended != nullptr) {
        *ended = true;
        return Error();
      }
      return Error::New("tar: unexpected end of archive");
    }
    got += *r;
  }
  return Error();
}

// The source cannot seek, so bytes are skipped by reading them into a scratch buffer.
Error TarReader::Skip(int64_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    QUARN_RETURN_IF_ERROR(ReadFull(buf, step));
    n -= static_cast<int64_t>(step);
  }
  return Error();
}

Result<std::string> TarReader::ReadText(int64_t size) {
  // The limit is checked before the string is allocated, so a header cannot demand a huge buffer.
  if (size < 0 || size > kMaxRecord) return Error::New("tar: header record too large");
  std::string text(static_cast<size_t>(size), '\0');
  if (size > 0) {
    QUARN_RETURN_IF_ERROR(ReadFull(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  }
  // The outer remainder turns a full block of padding into none: 1500 bytes need 36 more, 1024
  // need 0.
  QUARN_RETURN_IF_ERROR(Skip((kBlock - size % kBlock) % kBlock));
  return text;
}

Result<std::optional<TarReader::Entry>> TarReader::Next() {
  QUARN_RETURN_IF_ERROR(Skip(remaining_ + padding_));
  remaining_ = padding_ = 0;
  std::optional<std::string> long_name;
  for (;;) {
    uint8_t block[kBlock];
    bool ended = false;
    QUARN_RETURN_IF_ERROR(ReadFull(block, kBlock, &ended));
    if (ended || Zero(block)) return std::optional<Entry>();
    QUARN_RETURN_IF_ERROR(CheckSum(block));
    QUARN_ASSIGN_OR_RETURN(int64_t size, Number(block, 124, 12));
    if (size < 0) return Error::New("tar: invalid header");
    const char type = static_cast<char>(block[156]);
    // These records describe the next header, so the name is kept in long_name while the loop goes
    // on.
    if (type == 'x' || type == 'L') {
      QUARN_ASSIGN_OR_RETURN(std::string text, ReadText(size));
      if (type == 'L') {
        long_name = std::string(text.c_str());
      } else if (std::optional<std::string> p = PAXPath(text)) {
        long_name = *p;
      }
      continue;
    }
    // Global records are consumed to stay aligned, but their content is not used.
    if (type == 'g') {
      Result<std::string> global = ReadText(size);
      if (!global.ok()) return global.error();
      continue;
    }
    std::string name(Field(block, 0, 100));
    // The prefix field is joined only for the exact ustar magic. GNU headers have a blank after
    // "ustar", so they do not match and their bytes there are not taken for a prefix.
    if (Field(block, 257, 6) == "ustar" && !Field(block, 345, 155).empty()) {
      name = std::string(Field(block, 345, 155)) + "/" + name;
    }
    // The long name replaces prefix and name together. It is cleared even if this entry is
    // skipped, so it cannot leak to a later one.
    if (long_name) name = *long_name;
    long_name.reset();
    remaining_ = size;
    padding_ = (kBlock - size % kBlock) % kBlock;
    // Type '0' and the older NUL both mean a regular file.
    if (type != '0' && type != 0) {
      QUARN_RETURN_IF_ERROR(Skip(remaining_ + padding_));
      remaining_ = padding_ = 0;
      continue;
    }
    return std::optional<Entry>(Entry{std::move(name), size});
  }
}

Result<size_t> TarReader::Read(std::span<uint8_t> buf) {
  if (remaining_ == 0 || buf.empty()) return size_t{0};
  // Capped at the entry's end, so a large buffer never takes in padding or the next header.
  const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
  Result<size_t> r = source_(buf.subspan(0, want));
  if (!r.ok()) return r.error();
  // The entry still owes content here, so an end of the source means a truncated archive.
  if (*r == 0) return Error::New("tar: unexpected end of archive");
  remaining_ -= static_cast<int64_t>(*r);
  return *r;
}

}  // namespace quarn::cli
