// pprofHandler serves "/v1/debug/pprof" for the administrator: POST starts
// profiling of this process (CPU, heap, task stacks, thread creation,
// blocking, lock contention, as the query chooses), GET reports what runs,
// and DELETE stops it and streams every collected profile in one
// gzip-compressed tar archive.
//
// Profiling is process-wide: one run at a time, whichever server started
// it. Start, status and stop serialise on one lock, so a stop can never
// slip between a start's claim and its set-up and leave a profiler running
// that nothing can stop.
#ifndef QUARN_PPROF_ROUTE_H_
#define QUARN_PPROF_ROUTE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/api/request.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace quarn {

class Server;

class pprofHandler final : public api::Handler {
 public:
  explicit pprofHandler(Server& srv);
  ~pprofHandler() override;

  void ServeAPI(api::Request& req) const override;

  // The name pattern of the temporary CPU profile ('*': random text).
  static constexpr const char* kCPUFilePattern = "quarn-cpu-profile-*.pprof";

 private:
  struct CPUFile;
  struct Run {
    Time started;
    std::unique_ptr<CPUFile> cpu;
    bool heap = false;
    bool tasks = false;
    bool thread = false;
    uint32_t block_rate = 0;
    uint32_t mutex_fraction = 0;
  };

  void start(api::Request& req) const;
  void stat(api::Request& req) const;
  void stop(api::Request& req) const;

  Server& srv_;
  mutable std::atomic<bool> enabled_{false};
  mutable Mutex mu_;
  mutable Run run_ GUARDED_BY(mu_);
};

}  // namespace quarn

#endif  // QUARN_PPROF_ROUTE_H_
