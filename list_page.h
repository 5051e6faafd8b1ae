// listPage cuts one page out of a prefix listing of the state database: at
// most a fixed number of items that fit a byte budget, and the key at which
// the next page begins (empty when the listing is complete).
//
// The list commands choose the start key (ContinueAt, else Prefix), open
// the listing and convert each stored entry into its reply item; listPage
// walks the listing, stops at the first key without the prefix, and ends
// the page where the item limit or the budget is reached. The first item of
// a page is always taken, so every page but the last holds at least one and
// a client's walk always advances. Entries that the conversion passes over
// count neither towards the limit nor the budget.
#ifndef QUARN_LIST_PAGE_H_
#define QUARN_LIST_PAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "kms/request.h"

namespace quarn {

// The most items of one page, and the byte budget of every list command.
inline constexpr int64_t kMaxListItems = 1000;
inline constexpr size_t kListPageBudget = 1048576;

// The item limit of a request: its Limit when between 1 and kMaxListItems,
// else kMaxListItems.
inline int64_t listLimit(const kms::ListRequest& req) {
  return req.limit >= 1 && req.limit <= kMaxListItems ? req.limit : kMaxListItems;
}

// The start key of a listing: ContinueAt when set, else Prefix.
inline std::string_view listStart(const kms::ListRequest& req) {
  return req.continue_at.empty() ? std::string_view(req.prefix) : std::string_view(req.continue_at);
}

// The bytes that `item` takes as one element of a repeated message field:
// its length, the length's varint and one tag byte.
inline size_t listItemSize(const google::protobuf::MessageLite& item) {
  size_t m = item.ByteSizeLong();
  return m + google::protobuf::io::CodedOutputStream::VarintSize64(m) + 1;
}

// Fills `items` (appending to what it holds: normally nothing) and
// `continue_at` with one page of `listing`. `convert(entry, item)` fills a
// fresh item from a stored entry and answers whether it is taken. On error
// (the listing's, or the end of `ctx`) `items` and `continue_at` are left
// empty. The caller holds whatever locks the listing needs.
template <typename T, typename Item, typename Convert>
Error listPage(const Context& ctx, const db::Seq<T>& listing, const kms::ListRequest& req,
               size_t budget, Convert&& convert,
               google::protobuf::RepeatedPtrField<Item>* items, std::string* continue_at) {
  const int64_t limit = listLimit(req);
  const std::string_view prefix = req.prefix;
  size_t used = 0;
  Error failure;
  continue_at->clear();

  listing([&](const db::Entry<T>* entry, const Error& err) -> bool {
    if (err) {
      failure = err;
      return false;
    }
    if (ctx.Done()) {
      failure = ctx.Err();
      return false;
    }
    if (!prefix.empty() && !std::string_view(entry->Key).starts_with(prefix)) return false;
    Item* item = items->Add();
    if (!convert(*entry, item)) {
      items->RemoveLast();
      return true;
    }
    if (items->size() <= limit) {
      size_t size = listItemSize(*item);
      if (items->size() == 1 || used + size <= budget) {
        used += size;
        return true;
      }
    }
    items->RemoveLast();
    *continue_at = entry->Key;
    return false;
  });

  if (failure) {
    items->Clear();
    continue_at->clear();
    return failure;
  }
  return Error();
}

}  // namespace quarn

#endif  // QUARN_LIST_PAGE_H_
