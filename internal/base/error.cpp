/*
 * Builds immutable error descriptions and searches them. Each factory fills a fresh Rep and hands
 * it over as a pointer to const, so copies of an Error can share it. The empty error is a null
 * pointer, for which the accessors answer with defaults. Is, FindStatus and FindErrno share one
 * walk and differ in the visitor they pass to it.
 */
#include "internal/base/error.h"

#include "internal/base/eof.h"

#include <cstring>

namespace quarn {

const Error kErrEOF = Error::New("EOF");
const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

namespace {
// message() and joined() return references, so the empty error needs objects that outlive the
// call.
const std::string kEmpty;
const std::vector<Error> kNoErrors;
}  // namespace

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // An empty cause leaves this pointer null; the result is still a failure, just one without a
  // cause.
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

Error Error::WithStatus(int status, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->status = status;
  return Error(std::move(rep));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  auto rep = std::make_shared<Rep>();
  rep->message.append(op);
  if (!path.empty()) {
    rep->message.push_back(' ');
    rep->message.append(path);
  }
  rep->message.append(": ");
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  rep->message.append(strerror_r(errnum, buf, sizeof buf));
  rep->sys_errno = errnum;
  return Error(std::move(rep));
}

Error Error::Join(std::vector<Error> errors) {
  auto rep = std::make_shared<Rep>();
  for (auto& e : errors) {
    if (!e) continue;
    // Tests the list and not the text, so an error with an empty message still gets its separator.
    if (!rep->joined.empty()) rep->message.push_back('\n');
    rep->message.append(e.message());
    // Must follow the append above, since the move leaves e empty.
    rep->joined.push_back(std::move(e));
  }
  if (rep->joined.empty()) return Error();
  return Error(std::move(rep));
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }
Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }
const std::vector<Error>& Error::joined() const { return rep_ ? rep_->joined : kNoErrors; }
int Error::status() const { return rep_ ? rep_->status : 0; }
int Error::sys_errno() const { return rep_ ? rep_->sys_errno : 0; }

namespace {

// Depth-first walk over an error, its cause chain and joined lists. Stops
// when visit returns true. The depth bound guards against absurd chains.
template <typename Visit>
bool Walk(const Error& err, Visit&& visit, int depth = 0) {
  // The loop follows causes and the recursion enters joined lists. If J joins A (caused by B) and
  // C, the order is J, A, B, C.
  for (Error e = err; e && depth < 10000; e = e.cause(), ++depth) {
    if (visit(e)) return true;
    for (const Error& j : e.joined()) {
      if (Walk(j, visit, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

bool Is(const Error& err, const Error& target) {
  // Walk skips empty errors, so an empty target needs its own answer: it matches success alone.
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e == target; });
}

Error FindStatus(const Error& err) {
  Error found;
  Walk(err, [&](const Error& e) {
    if (e.status() == 0) return false;
    // Keeps the error that carries the status, not the outer one, so its message lacks the
    // wrappers' prefixes.
    found = e;
    return true;
  });
  return found;
}

int FindErrno(const Error& err) {
  int found = 0;
  Walk(err, [&](const Error& e) {
    // Overwritten at each step; a walk without a hit therefore ends with 0.
    found = e.sys_errno();
    return found != 0;
  });
  return found;
}

}  // namespace quarn
