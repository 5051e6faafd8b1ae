// The client's calls on the servers' other routes: liveness, restart,
// profiling, the log stream and database download and upload.
#include "kms/node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/format.h"
#include "kms/client.h"
#include "kms/error.h"
#include "kms/internal/https/url.h"
#include "kms/protobuf/codec.h"
#include "kms/reply.h"

namespace quarn::kms {

// Copies at most what is left and advances the position. Ten bytes read through a four-byte buffer
// come as 4, 4 and 2, and the next call returns kErrEOF. An empty buffer gets 0 even at the end,
// so 0 does not mean the end of the data.
Result<size_t> MemoryBody::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ >= data_.size()) return kErrEOF;
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// The returned body owns the descriptor. Each failure after open has to close it here, because no
// FileBody exists yet to do so.
Result<std::unique_ptr<FileBody>> FileBody::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause of the fstat failure is kept first.
    int e = errno;
    ::close(fd);
    return Error::FromErrno("stat", path, e);
  }
  // Only a regular file has a meaningful st_size. A pipe or device gets -1, which WriteDB passes
  // on as an unknown length.
  int64_t size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<FileBody>(new FileBody(fd, size));
}

// Closes the descriptor if the caller did not. A failure is lost here, so a caller who cares about
// it must call Close first.
FileBody::~FileBody() { (void)Close(); }

Result<size_t> FileBody::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return Error::New("kms: read on closed file");
  if (buf.empty()) return size_t{0};
  // A signal can interrupt read before any byte arrives; EINTR therefore repeats the call instead
  // of failing the stream.
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return kErrEOF;
    if (errno != EINTR) return Error::FromErrno("read", "", errno);
  }
}

Error FileBody::Close() {
  if (fd_ < 0) return Error();
  int rc = ::close(fd_);
  // The descriptor is forgotten even when close fails. A second Close, or the destructor, then
  // does nothing, and can't close a number the system has since given to another file.
  fd_ = -1;
  return rc == 0 ? Error() : Error::FromErrno("close", "", errno);
}

namespace {

// Adds each accepted type as a separate Accept value, in the given order, and sets no
// Content-Type. Calls that need one set it themselves.
http::ClientRequest NewRequest(std::string method, std::initializer_list<std::string_view> accept) {
  http::ClientRequest req;
  req.method = std::move(method);
  for (std::string_view a : accept) req.header.Add("Accept", a);
  return req;
}

// A reply whose first body bytes were read ahead: Body hands them out
// before the rest of the stream.
class PrefixedReply final : public HttpReply {
 public:
  // The body initializer calls reply_->Body(), so reply_ must be initialized first. That follows
  // from the order in which the members are declared, not from the order of this list.
  PrefixedReply(std::unique_ptr<HttpReply> reply, std::string prefix)
      : reply_(std::move(reply)), body_(&reply_->Body(), std::move(prefix)) {}

  int StatusCode() const override { return reply_->StatusCode(); }
  std::vector<std::string> HeaderValues(std::string_view name) const override { return reply_->HeaderValues(name); }
  // Still the length of the whole body: the bytes read ahead are part of it and are handed out
  // again.
  int64_t ContentLength() const override { return reply_->ContentLength(); }
  BodyStream& Body() override { return body_; }

 private:
  class Stream final : public BodyStream {
   public:
    Stream(BodyStream* body, std::string prefix) : body_(body), prefix_(std::move(prefix)) {}
    Result<size_t> Read(std::span<uint8_t> buf) override {
      if (pos_ < prefix_.size()) {
        // A read never mixes the prefix with the stream. With ten bytes of prefix and a 512-byte
        // buffer the first call returns 10, and the next one goes to the underlying body.
        size_t n = std::min(buf.size(), prefix_.size() - pos_);
        std::memcpy(buf.data(), prefix_.data() + pos_, n);
        pos_ += n;
        return n;
      }
      return body_->Read(buf);
    }
    Error Close() override { return body_->Close(); }

   private:
    // Not owned; it points into the reply that the enclosing PrefixedReply keeps alive.
    BodyStream* body_;
    std::string prefix_;
    size_t pos_ = 0;
  };

  // Must stay declared before body_, which is built from it and refers to it.
  std::unique_ptr<HttpReply> reply_;
  Stream body_;
};

// A stream over the reply, behind a gzip decompressor when the reply is
// compressed. The gzip header is read at once, so a reply that is not
// gzip fails here and not halfway through the caller's reading.
Result<std::unique_ptr<StreamResponse>> OpenStream(Response resp) {
  if (resp.reply->Header("Content-Encoding") != "gzip") return std::make_unique<StreamResponse>(std::move(resp.reply));
  // Ten bytes is the length of the fixed part of a gzip header.
  std::string head(10, '\0');
  Error err = ReadFull(resp.reply->Body(), std::span<uint8_t>(reinterpret_cast<uint8_t*>(head.data()), head.size()));
  // A gzip stream begins with 0x1f 0x8b, followed by 8 for deflate. The bytes are checked only
  // after a full read, so a body that ends early reports its read error instead.
  if (!err && (uint8_t(head[0]) != 0x1f || uint8_t(head[1]) != 0x8b || head[2] != 8)) {
    err = Error::New("gzip: invalid header");
  }
  if (err) {
    (void)resp.reply->Body().Close();
    return WrapHost(resp.host, err);
  }
  // The header bytes were consumed by the check, so they are put back in front for whoever
  // decompresses the stream. Content-Encoding still reads gzip through the wrapper.
  return std::make_unique<StreamResponse>(std::make_unique<PrefixedReply>(std::move(resp.reply), std::move(head)));
}

}  // namespace

Error Client::Live(const Context& ctx, const LiveRequest& req) {
  // With no hosts named and none left in the balancer the list is empty, no request is sent and
  // the call succeeds.
  std::vector<std::string> hosts = req.hosts.empty() ? lb_->Hosts() : req.hosts;
  return ForEachHost(hosts, [&](const std::string& host) -> Error {
    // A failure returns from the lambda alone, as the result for this host; ForEachHost joins the
    // results in host order.
    QUARN_ASSIGN_OR_RETURN(Target target, Resolve(host, {"/v1/health/live"}));
    QUARN_ASSIGN_OR_RETURN(Response resp, Exchange(ctx, std::move(target), NewRequest("GET", {"application/*"})));
    return resp.reply->Body().Close();
  });
}

Error Client::Restart(const Context& ctx, const RestartRequest& req) {
  auto restart = [&](const std::string& host) -> Error {
    QUARN_ASSIGN_OR_RETURN(Target target, Resolve(host, {"/v1/debug/restart"}));
    // Only a named host gets "?self". With an empty host the target is the balancer's choice and
    // the URL stays without a query.
    if (!host.empty()) target.url += "?self";
    QUARN_ASSIGN_OR_RETURN(Response resp, Exchange(ctx, std::move(target), NewRequest("POST", {"application/*"})));
    return resp.reply->Body().Close();
  };
  // An empty list needs its own call: ForEachHost over no hosts would send nothing and report
  // success.
  if (req.hosts.empty()) return restart("");
  return ForEachHost(req.hosts, restart);
}

Error Client::StartProfiling(const Context& ctx, const StartProfilingRequest& req) {
  // HostURL is used instead of Resolve because the host is required: an empty one fails here and
  // is not replaced by the balancer's choice.
  Result<std::string> url = https::HostURL(req.host, {"/v1/debug/pprof"});
  if (!url.ok()) return WrapHost(req.host, url.error());
  std::string query = Format("?cpu=%t&heap=%t", req.cpu, req.heap);
  // Two flags share one parameter: both give "all", tasks alone "runtime", thread alone "os", and
  // neither leaves the parameter out.
  if (req.tasks && req.thread) {
    query += "&thread=all";
  } else if (req.tasks) {
    query += "&thread=runtime";
  } else if (req.thread) {
    query += "&thread=os";
  }
  // Zero or a negative value leaves the parameter out, so block_rate 0 with mutex_fraction 5 sends
  // only "&mutex=5".
  if (req.block_rate > 0) query += Format("&block=%d", req.block_rate);
  if (req.mutex_fraction > 0) query += Format("&mutex=%d", req.mutex_fraction);
  Target target{*url + query, req.host, false};
  QUARN_ASSIGN_OR_RETURN(Response resp,
                         Exchange(ctx, std::move(target), NewRequest("POST", {"application/octet-stream"})));
  return resp.reply->Body().Close();
}

Result<ProfileStatusResponse> Client::ProfilingStatus(const Context& ctx, const ProfilingStatusRequest& req) {
  Result<std::string> url = https::HostURL(req.host, {"/v1/debug/pprof"});
  if (!url.ok()) return WrapHost(req.host, url.error());
  QUARN_ASSIGN_OR_RETURN(Response resp, Exchange(ctx, Target{std::move(*url), req.host, false},
                                                 NewRequest("GET", {"application/octet-stream"})));
  ProfileStatusResponse status;
  // The error is held until the body is closed, so the reply is released on failure too.
  Error err = ReadResponse(*resp.reply, &status);
  (void)resp.reply->Body().Close();
  if (err) return err;
  return status;
}

Result<std::unique_ptr<ProfileResponse>> Client::StopProfiling(const Context& ctx, const StopProfilingRequest& req) {
  Result<std::string> url = https::HostURL(req.host, {"/v1/debug/pprof"});
  if (!url.ok()) return WrapHost(req.host, url.error());
  QUARN_ASSIGN_OR_RETURN(Response resp, Exchange(ctx, Target{std::move(*url), req.host, false},
                                                 NewRequest("DELETE", {"application/*", "gzip"})));
  // The profile is not read here: the reply passes to the returned stream, and the caller reads it
  // from there.
  return OpenStream(std::move(resp));
}

Result<std::unique_ptr<ReadDBResponse>> Client::ReadDB(const Context& ctx, const ReadDBRequest& req) {
  QUARN_ASSIGN_OR_RETURN(Target target, Resolve(req.host, {"/v1/db"}));
  QUARN_ASSIGN_OR_RETURN(Response resp,
                         Exchange(ctx, std::move(target), NewRequest("GET", {"application/*", "gzip"})));
  return OpenStream(std::move(resp));
}

// Streams the caller's snapshot to one named host. The body is read while Exchange runs, so it
// must stay alive until this returns. It is not closed here; that remains the caller's task.
Error Client::WriteDB(const Context& ctx, const WriteDBRequest& req) {
  Result<std::string> url = https::HostURL(req.host, {"/v1/db"});
  if (!url.ok()) return WrapHost(req.host, url.error());
  if (req.body == nullptr) return WrapHost(req.host, Error::New("kms: no database to upload"));
  http::ClientRequest r = NewRequest("PUT", {"application/octet-stream"});
  BodyStream* body = req.body;
  // A body that knows its size sends it as the content length. Any other stream, or a FileBody
  // over something that is not a regular file, gives -1 and goes in chunks.
  const auto* sized = dynamic_cast<const SizedBody*>(body);
  r.content_length = sized ? sized->Size() : -1;
  r.body_source = [body](char* buf, size_t n) -> Result<size_t> {
    Result<size_t> got = body->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
    // BodyStream ends with kErrEOF, while the request source signals its end with zero bytes.
    // Without this translation a complete upload would count as a failed one. Other errors pass
    // through and stop it.
    if (!got.ok() && Is(got.error(), kErrEOF)) return size_t{0};
    return got;
  };
  QUARN_ASSIGN_OR_RETURN(Response resp, Exchange(ctx, Target{std::move(*url), req.host, false}, std::move(r)));
  return resp.reply->Body().Close();
}

Result<std::unique_ptr<LogResponse>> Client::Logs(const Context& ctx, const LogRequest& req) {
  QUARN_ASSIGN_OR_RETURN(Target target, Resolve(req.host, {"/v1/debug/log"}));
  Result<std::string> msg = protobuf::Marshal(req);
  // Uses the resolved host, since req.host may be empty, and has to come before target is moved
  // into Exchange.
  if (!msg.ok()) return WrapHost(target.host, msg.error());
  http::ClientRequest r = NewRequest("POST", {"application/octet-stream"});
  r.header.Set("Content-Type", "application/octet-stream");
  r.body = std::move(*msg);
  QUARN_ASSIGN_OR_RETURN(Response resp, Exchange(ctx, std::move(target), std::move(r)));
  std::string type = resp.reply->Header("Content-Type");
  // The comparison is exact, so a type with parameters added is refused as well. Records are
  // decoded only later, by the caller's reading, so a wrong type has to be caught here.
  if (type != "application/octet-stream") {
    (void)resp.reply->Body().Close();
    return WrapHost(resp.host, Errorf("kms: invalid content-type '%s'", type));
  }
  return std::make_unique<LogResponse>(std::move(resp.reply));
}

}  // namespace quarn::kms
