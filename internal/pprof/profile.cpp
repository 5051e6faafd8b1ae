/*
 * Merges samples by call stack and turns them into a compressed protobuf message. Add only sums
 * values into a map; symbol lookup is left to Encode, so the code behind the addresses should
 * still be loaded then. Encode numbers strings, locations and functions as it first meets them,
 * writes messages that refer to each other by those numbers, and passes the bytes to Gzip. It
 * changes nothing in the builder, so more samples can follow. Nothing here locks, so callers must
 * keep Add and Encode on one builder apart.
 */
#include "internal/pprof/profile.h"

#include <dlfcn.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/sys/stack.h"

namespace quarn::pprof {

namespace {

// The few protobuf wire forms profile.proto needs: varints and
// length-delimited fields.
class Writer {
 public:
  // Puts out seven bits at a time, lowest first, with the top bit set while more bytes follow. 300
  // becomes 0xAC 0x02: its low seven bits are 44, plus 0x80, and 300 >> 7 is 2. Zero still takes
  // one byte.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // The wire type fills the low three bits: field 2 with wire type 2 gives 2 << 3 | 2 = 18.
  void Tag(int field, int wire) { Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  // A varint field; proto3 leaves zero values out.
  void Uint(int field, uint64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(v);
  }
  // A negative value goes out as its 64-bit two's complement and so takes ten bytes.
  void Int(int field, int64_t v) { Uint(field, static_cast<uint64_t>(v)); }
  void Bool(int field, bool v) { Uint(field, v ? 1 : 0); }
  void Bytes(int field, std::string_view b) {
    Tag(field, 2);
    Varint(b.size());
    out_.append(b);
  }
  void Packed(int field, std::span<const uint64_t> vs) {
    if (vs.empty()) return;
    // The values go through a second Writer because their length in bytes has to precede them.
    // Zeros are kept, unlike in Uint, since sample values are matched to sample types by position.
    Writer w;
    for (uint64_t v : vs) w.Varint(v);
    Bytes(field, w.out_);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

struct Mapping {
  uint64_t start, limit, offset;
  std::string file;
};

// The executable mappings of the process, from /proc/self/maps.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> out;
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long start, limit, offset;
    char perms[8] = {0};
    int path_at = 0;
    // The suppressed fields and %n do not count, so a full match returns 4. path_at receives the
    // offset where the path begins; a mapping without a file ends up with an empty path.
    if (std::sscanf(line, "%llx-%llx %7s %llx %*s %*s %n", &start, &limit, perms, &offset, &path_at) < 4) continue;
    if (std::strchr(perms, 'x') == nullptr) continue;
    std::string path = path_at > 0 ? std::string(line + path_at) : std::string();
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    out.push_back(Mapping{start, limit, offset, path});
  }
  std::fclose(f);
  return out;
}

// A name for code without debug information: its exported symbol, else
// its library and offset.
std::string DynamicSymbol(uintptr_t addr) {
  Dl_info info{};
  char buf[64];
  if (dladdr(reinterpret_cast<void*>(addr), &info) != 0) {
    // dladdr can know the library without finding a symbol, so the two names are tested
    // separately.
    if (info.dli_sname != nullptr) return sys::ShortFunctionName(info.dli_sname);
    if (info.dli_fname != nullptr) {
      const char* base = std::strrchr(info.dli_fname, '/');
      // The offset is taken from the load base, so it does not change with where the library was
      // loaded: 0x7f0000001a2b in a libx.so based at 0x7f0000000000 gives "libx.so+0x1a2b".
      std::snprintf(buf, sizeof buf, "+0x%zx",
                    static_cast<size_t>(addr - reinterpret_cast<uintptr_t>(info.dli_fbase)));
      return std::string(base != nullptr ? base + 1 : info.dli_fname) + buf;
    }
  }
  std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(addr));
  return buf;
}

}  // namespace

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type, int64_t period)
    : sample_types_(std::move(sample_types)), period_type_(std::move(period_type)), period_(period) {}

void ProfileBuilder::Add(std::span<const uintptr_t> stack, std::span<const int64_t> values, bool first_is_pc) {
  // The flag is part of the key because it changes how the first address is looked up, so equal
  // stacks with different flags must not merge.
  Key key{std::vector<uintptr_t>(stack.begin(), stack.end()), first_is_pc};
  std::vector<int64_t>& sum = samples_[std::move(key)];
  // A new stack starts with one zero per sample type. Adding {1, 10} and then {2, 20} leaves {3,
  // 30}; missing values count as zero and surplus ones are ignored.
  if (sum.empty()) sum.assign(sample_types_.size(), 0);
  for (size_t i = 0; i < sum.size() && i < values.size(); i++) sum[i] += values[i];
}

Result<std::string> ProfileBuilder::Encode() const {
  std::vector<std::string> strings{""};
  std::unordered_map<std::string, uint64_t> string_ids{{"", 0}};
  auto str = [&](const std::string& s) -> int64_t {
    // The size before the push is the index the new string will get, so the first new string
    // becomes 1. A string already known keeps its index.
    auto [it, added] = string_ids.emplace(s, strings.size());
    if (added) strings.push_back(s);
    return static_cast<int64_t>(it->second);
  };

  Writer profile;
  // Calling str puts the names into the string table, so this has to run before that table is
  // written.
  auto value_type = [&](int field, const ValueType& vt) {
    Writer w;
    w.Int(1, str(vt.type));
    w.Int(2, str(vt.unit));
    profile.Bytes(field, w.str());
  };
  for (const ValueType& vt : sample_types_) value_type(1, vt);

  // Locations: one per distinct address. A return address is looked up one
  // byte back, inside the call instruction, so the line is the call's.
  std::unordered_map<uintptr_t, uint64_t> location_ids;
  std::vector<uintptr_t> addresses;
  for (const auto& [key, values] : samples_) {
    std::vector<uint64_t> ids;
    ids.reserve(key.stack.size());
    for (size_t i = 0; i < key.stack.size(); i++) {
      uintptr_t addr = key.stack[i];
      if (addr == 0) continue;
      // A return address of 0x401005 is stored as 0x401004, while an interrupted instruction at
      // 0x401005 stays as it is.
      if (!(i == 0 && key.first_is_pc)) addr -= 1;
      // IDs are positions in addresses plus one, because 0 means "no location" in the format.
      // Later loops rebuild the same IDs from the index.
      auto [it, added] = location_ids.emplace(addr, addresses.size() + 1);
      if (added) addresses.push_back(addr);
      ids.push_back(it->second);
    }
    Writer sample;
    sample.Packed(1, ids);
    std::vector<uint64_t> vs(values.begin(), values.end());
    sample.Packed(2, vs);
    profile.Bytes(2, sample.str());
  }

  // Read at encoding time, so code unloaded since a sample was taken has no mapping here.
  std::vector<Mapping> mappings = ReadMappings();
  for (size_t i = 0; i < mappings.size(); i++) {
    const Mapping& m = mappings[i];
    Writer w;
    w.Uint(1, i + 1);
    w.Uint(2, m.start);
    w.Uint(3, m.limit);
    w.Uint(4, m.offset);
    w.Int(5, str(m.file));
    w.Bool(7, true);  // has_functions: the locations below are symbolised
    // The same claim for file names, line numbers and inlined frames, so that the tool does not
    // try to symbolise again.
    w.Bool(8, true);
    w.Bool(9, true);
    w.Bool(10, true);
    profile.Bytes(3, w.str());
  }

  // Name and file together identify a function, so same-named functions in different files stay
  // apart while one function seen at many addresses is written once.
  struct FunctionKey {
    std::string name, file;
    bool operator==(const FunctionKey& o) const { return name == o.name && file == o.file; }
  };
  struct FunctionHash {
    size_t operator()(const FunctionKey& k) const {
      return std::hash<std::string>()(k.name) * 31 + std::hash<std::string>()(k.file);
    }
  };
  std::unordered_map<FunctionKey, uint64_t, FunctionHash> function_ids;
  std::vector<FunctionKey> functions;
  for (size_t i = 0; i < addresses.size(); i++) {
    uintptr_t addr = addresses[i];
    Writer loc;
    loc.Uint(1, i + 1);
    // The ranges are half-open. An address outside them all keeps its location but names no
    // mapping.
    for (size_t m = 0; m < mappings.size(); m++) {
      if (addr >= mappings[m].start && addr < mappings[m].limit) {
        loc.Uint(2, m + 1);
        break;
      }
    }
    loc.Uint(3, addr);
    // Innermost first: the last line is the function the others were
    // inlined into, as the format wants.
    for (const sys::Frame& f : sys::Symbolize(addr)) {
      std::string name = f.function;
      if (name == "?") name = DynamicSymbol(addr);
      // An unknown file becomes an empty string rather than a "?" shown as a path.
      FunctionKey fk{name, f.file == "?" ? std::string() : sys::ShortSourcePath(f.file)};
      auto [it, added] = function_ids.emplace(fk, functions.size() + 1);
      if (added) functions.push_back(fk);
      Writer line;
      line.Uint(1, it->second);
      line.Int(2, f.line);
      loc.Bytes(4, line.str());
    }
    profile.Bytes(4, loc.str());
  }
  for (size_t i = 0; i < functions.size(); i++) {
    Writer w;
    w.Uint(1, i + 1);
    // The name serves as both display name and system name.
    w.Int(2, str(functions[i].name));
    w.Int(3, str(functions[i].name));
    w.Int(4, str(functions[i].file));
    profile.Bytes(5, w.str());
  }
  // The string table last: every string above is in it by now.
  value_type(11, period_type_);
  Writer tail;
  for (const std::string& s : strings) tail.Bytes(6, s);
  tail.Int(9, time_nanos_);
  tail.Int(10, duration_nanos_);
  // Protobuf messages can be joined byte by byte, since fields carry their own tags and the
  // message has no outer header.
  std::string proto = profile.str();
  proto += tail.str();
  Writer period;
  period.Int(12, period_);
  proto += period.str();
  return Gzip(proto, Z_BEST_COMPRESSION);
}

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // 16 + 15 window bits: a gzip wrapper rather than zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("pprof: gzip: cannot start the compressor");
  }
  std::string out;
  // deflateBound gives an upper limit for the compressed size, so a single deflate call can finish
  // without a loop that grows the buffer.
  out.resize(deflateBound(&z, data.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = out.size() - z.avail_out;
  // Frees the compressor's state before the result is judged, so the failure path does not leak
  // it. The output size was already taken from z above.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error::New("pprof: gzip: compression did not finish");
  out.resize(n);
  return out;
}

}  // namespace quarn::pprof
