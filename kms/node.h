// The argument records of the client's node operations: liveness, restart,
// profiling, database download and upload. The log request is a protocol
// record (kms/request.h).
#ifndef QUARN_KMS_NODE_H_
#define QUARN_KMS_NODE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "kms/http_reply.h"

namespace quarn::kms {

struct LiveRequest {
  std::vector<std::string> hosts;  // empty: every host of the client
};

struct RestartRequest {
  std::vector<std::string> hosts;  // empty: one host the balancer picks
};

struct StartProfilingRequest {
  std::string host;  // required
  bool cpu = false;
  bool heap = false;
  bool tasks = false;   // stacks of the server's tasks
  bool thread = false;  // operating-system threads
  int64_t block_rate = 0;
  int64_t mutex_fraction = 0;
};

struct ProfilingStatusRequest {
  std::string host;  // required
};

struct StopProfilingRequest {
  std::string host;  // required
};

struct ReadDBRequest {
  std::string host;  // empty: one host the balancer picks
};

// A body stream that knows its length in bytes.
class SizedBody : public BodyStream {
 public:
  virtual int64_t Size() const = 0;
};

// A snapshot held in memory.
class MemoryBody final : public SizedBody {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Close() override { return Error(); }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A file opened for reading, with its size at the time it was opened.
class FileBody final : public SizedBody {
 public:
  static Result<std::unique_ptr<FileBody>> Open(const std::string& path);
  ~FileBody() override;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Close() override;
  int64_t Size() const override { return size_; }

 private:
  FileBody(int fd, int64_t size) : fd_(fd), size_(size) {}
  int fd_;
  int64_t size_;
};

struct WriteDBRequest {
  std::string host;             // required
  BodyStream* body = nullptr;   // the snapshot to upload; not owned
};

}  // namespace quarn::kms

#endif  // QUARN_KMS_NODE_H_
