// Iter reads a listing item by item across its pages: it asks NextFn (a
// list call of Client, bound to it) for the next page whenever the current
// one is used up, and stops at the page whose continue-at name is empty.
//
//   Iter<KeyStatusResponse> it{[&](const Context& c, const ListRequest& r) {
//     return client->ListKeys(c, r);
//   }};
//   for (auto k = it.SeekTo(ctx, {enclave, prefix}); k.ok(); k = it.Next(ctx)) ...
//   // k.error() is kErrEOF at the end of the listing
//
// The end of the listing is kErrEOF. A failed page request stops the
// iterator: every later Next and SeekTo returns the same failure without a
// new request. An Iter belongs to one task at a time.
#ifndef QUARN_KMS_ITER_H_
#define QUARN_KMS_ITER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "kms/http_reply.h"
#include "kms/request.h"
#include "kms/response.h"

namespace quarn::kms {

template <typename T>
class Iter {
 public:
  using NextFunc = std::function<Result<Page<T>>(const Context& ctx, const ListRequest& req)>;

  Iter() = default;
  explicit Iter(NextFunc next) : next_fn_(std::move(next)) {}

  // The next item, kErrEOF at the end, or the failure that stopped it.
  Result<T> Next(const Context& ctx) {
    if (items_.empty()) {
      if (err_) return err_;
      ListRequest req;
      req.enclave = enclave_;
      req.prefix = prefix_;
      req.continue_at = continue_at_;
      req.limit = limit_;
      Result<Page<T>> page = next_fn_(ctx, req);
      if (!page.ok()) {
        err_ = page.error();
        items_.clear();
        return err_;
      }
      items_.assign(std::make_move_iterator(page->items.begin()), std::make_move_iterator(page->items.end()));
      continue_at_ = std::move(page->continue_at);
      if (items_.empty()) {
        err_ = kErrEOF;
        return err_;
      }
      if (continue_at_.empty()) err_ = kErrEOF;  // the last page; its items come first
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Starts the listing anew at `req` and returns its first item. An
  // iterator that failed stays failed.
  Result<T> SeekTo(const Context& ctx, const ListRequest& req) {
    if (err_ && !Is(err_, kErrEOF)) return err_;
    enclave_ = req.enclave;
    prefix_ = req.prefix;
    continue_at_ = req.continue_at;
    limit_ = req.limit;
    items_.clear();
    err_ = Error();
    return Next(ctx);
  }

 private:
  NextFunc next_fn_;
  std::deque<T> items_;
  std::string enclave_;
  std::string prefix_;
  std::string continue_at_;
  int64_t limit_ = 0;
  Error err_;
};

}  // namespace quarn::kms

#endif  // QUARN_KMS_ITER_H_
