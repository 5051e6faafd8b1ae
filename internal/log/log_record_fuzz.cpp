// The log stream comes from a server over the network: any bytes must read
// as records, the end of the stream or an error, and the reader must never
// read past the frame it was given room for.
#include <algorithm>
#include <cstring>

#include "internal/log/log_record.h"
#include "internal/testing/fuzz.h"

namespace {

// Hands out the input in pieces of varying size, as a socket would.
class PieceReader final : public quarn::log::Reader {
 public:
  PieceReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  quarn::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == size_) return quarn::kErrEOF;
    const size_t n = std::min({buf.size(), size_ - pos_, 1 + (pos_ * 7) % 13});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PieceReader reader(data, size);
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < 1024; ++i) {
    quarn::log::LogRecord record;
    if (!quarn::log::ReadLogRecord(&reader, buf, &record).ok()) break;
    QUARN_FUZZ_CHECK(record.message.size() < buf.size());
  }
  return 0;
}

std::vector<std::string> QuarnFuzzSeeds() {
  std::vector<std::string> seeds;
  std::string stream;
  for (int i = 0; i < 3; ++i) {
    quarn::log::LogRecord rec;
    rec.level = quarn::log::kLevelWarn;
    rec.message = "disk is " + std::to_string(90 + i) + "% full";
    rec.time = quarn::Time::Unix(1700000000 + i, 0);
    rec.trace.push_back({"quarn::Server::Start", "server.cpp", 42});
    quarn::log::LogRecord::Message msg;
    if (!rec.MarshalPB(&msg).ok()) continue;
    const std::string body = msg.SerializeAsString();
    const uint32_t n = static_cast<uint32_t>(body.size());
    const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
    stream.append(len, 4).append(body);
  }
  seeds.push_back(stream);
  return seeds;
}
