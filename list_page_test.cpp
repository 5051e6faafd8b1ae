#include "list_page.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kms/protobuf/response.pb.h"

namespace quarn {
namespace {

using Item = zorva::kms::KeyStatusResponse;
using Items = google::protobuf::RepeatedPtrField<Item>;

// A sorted listing of names with a value each, starting at `start`; it
// fails with `fail` after `fail_after` entries when `fail` is set, and
// counts the entries it handed out.
struct FakeListing {
  std::vector<std::pair<std::string, std::string>> rows;  // sorted by key
  Error fail;
  size_t fail_after = 0;
  size_t handed = 0;

  db::Seq<std::string> From(std::string start) {
    return [this, start](const db::Consumer<std::string>& consume) {
      db::Entry<std::string> e;
      size_t n = 0;
      for (const auto& [k, v] : rows) {
        if (k < start) continue;
        if (fail && n == fail_after) {
          consume(nullptr, fail);
          return;
        }
        e.Key = k;
        e.Value = v;
        ++n;
        ++handed;
        if (!consume(&e, Error())) return;
      }
      if (fail && n == fail_after) consume(nullptr, fail);
    };
  }
};

bool toItem(const db::Entry<std::string>& e, Item* item) {
  item->set_name(e.Key);
  item->set_type(e.Value);
  return true;
}

struct Page {
  Error err;
  std::vector<std::string> names;
  std::string continue_at;
};

template <typename Convert>
Page run(FakeListing& l, const kms::ListRequest& req, size_t budget, Convert&& convert,
         const Context& ctx = Context::Background()) {
  Items items;
  Page p;
  p.err = listPage(ctx, l.From(std::string(listStart(req))), req, budget, convert, &items,
                   &p.continue_at);
  for (const auto& it : items) p.names.push_back(it.name());
  return p;
}

Page run(FakeListing& l, const kms::ListRequest& req, size_t budget = kListPageBudget) {
  return run(l, req, budget, toItem);
}

kms::ListRequest req(std::string prefix, std::string continue_at = "", int64_t limit = 0) {
  kms::ListRequest r;
  r.prefix = std::move(prefix);
  r.continue_at = std::move(continue_at);
  r.limit = limit;
  return r;
}

FakeListing numbered(int n, const std::string& prefix = "k") {
  FakeListing l;
  for (int i = 0; i < n; ++i) {
    char buf[16];
    snprintf(buf, sizeof buf, "%05d", i);
    l.rows.emplace_back(prefix + buf, "v");
  }
  return l;
}

TEST(ListPage, LimitIsCappedAtOneThousand) {
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 1000}, {5000, 1000}, {-1, 1000}, {1000, 1000}, {999, 999}, {1, 1}};
  for (const auto& c : cases) {
    FakeListing l = numbered(1500);
    Page p = run(l, req("", "", c.limit));
    ASSERT_TRUE(p.err.ok());
    EXPECT_EQ(p.names.size(), c.want) << c.limit;
    EXPECT_EQ(p.continue_at, l.rows[c.want].first) << c.limit;
  }
}

TEST(ListPage, ContinueAtIsTheFirstKeyOfTheNextPage) {
  FakeListing l;
  l.rows = {{"a1", ""}, {"a2", ""}, {"a3", ""}, {"b1", ""}};
  Page first = run(l, req("a", "", 2));
  ASSERT_TRUE(first.err.ok());
  EXPECT_EQ(first.names, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(first.continue_at, "a3");

  Page second = run(l, req("a", first.continue_at, 2));
  ASSERT_TRUE(second.err.ok());
  EXPECT_EQ(second.names, (std::vector<std::string>{"a3"}));
  EXPECT_EQ(second.continue_at, "");
}

TEST(ListPage, PrefixEndsTheListing) {
  FakeListing l;
  l.rows = {{"a1", ""}, {"a2", ""}, {"b1", ""}, {"b2", ""}};
  // Exactly as many items with the prefix as the limit: no further page.
  Page p = run(l, req("a", "", 2));
  EXPECT_EQ(p.names, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(p.continue_at, "");
  // The walk stops at the first key without the prefix.
  EXPECT_EQ(l.handed, 3u);

  // A continue-at key outside the prefix gives an empty, final page.
  p = run(l, req("a", "b1"));
  EXPECT_TRUE(p.err.ok());
  EXPECT_TRUE(p.names.empty());
  EXPECT_EQ(p.continue_at, "");

  // No prefix lists everything.
  p = run(l, req(""));
  EXPECT_EQ(p.names.size(), 4u);
}

TEST(ListPage, EmptyListing) {
  FakeListing l;
  Page p = run(l, req("x"));
  EXPECT_TRUE(p.err.ok());
  EXPECT_TRUE(p.names.empty());
  EXPECT_EQ(p.continue_at, "");
}

TEST(ListPage, BudgetSplitsPagesAndAnOversizedItemComesAlone) {
  FakeListing l;
  const std::string big(2000, 'x');
  l.rows = {{"a", big}, {"b", big}, {"c", big}, {"d", "small"}};
  Item sample;
  toItem({"a", big}, &sample);
  const size_t one = listItemSize(sample);

  // Room for two items exactly.
  Page p = run(l, req(""), 2 * one);
  EXPECT_EQ(p.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.continue_at, "c");

  // One byte less: the second no longer fits.
  p = run(l, req(""), 2 * one - 1);
  EXPECT_EQ(p.names, (std::vector<std::string>{"a"}));
  EXPECT_EQ(p.continue_at, "b");

  // A budget below one item still takes the first item of a page.
  p = run(l, req("", "b"), 10);
  EXPECT_EQ(p.names, (std::vector<std::string>{"b"}));
  EXPECT_EQ(p.continue_at, "c");
}

TEST(ListPage, SkippedEntriesCountNeitherTowardsLimitNorBudget) {
  FakeListing l = numbered(10);
  auto odd_only = [](const db::Entry<std::string>& e, Item* item) {
    if ((e.Key.back() - '0') % 2 == 0) return false;
    return toItem(e, item);
  };
  Page p = run(l, req("", "", 3), kListPageBudget, odd_only);
  EXPECT_EQ(p.names, (std::vector<std::string>{"k00001", "k00003", "k00005"}));
  EXPECT_EQ(p.continue_at, "k00007");

  // Skipped entries after the last taken one leave no continue-at key.
  p = run(l, req("", "k00009", 3), kListPageBudget, odd_only);
  EXPECT_EQ(p.names, (std::vector<std::string>{"k00009"}));
  EXPECT_EQ(p.continue_at, "");
  auto none = [](const db::Entry<std::string>&, Item*) { return false; };
  p = run(l, req(""), kListPageBudget, none);
  EXPECT_TRUE(p.names.empty());
  EXPECT_EQ(p.continue_at, "");
}

TEST(ListPage, ErrorsEndThePageEmpty) {
  const Error missing = Error::WithStatus(404, "enclave does not exist");
  FakeListing l = numbered(5);
  l.fail = missing;
  l.fail_after = 3;
  Page p = run(l, req("", "", 2));  // the page ends before the failure
  EXPECT_TRUE(p.err.ok());
  EXPECT_EQ(p.names.size(), 2u);
  p = run(l, req(""));
  EXPECT_EQ(p.err, missing);
  EXPECT_TRUE(p.names.empty());
  EXPECT_EQ(p.continue_at, "");

  FakeListing ok = numbered(5);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  p = run(ok, req(""), kListPageBudget, toItem, ctx);
  EXPECT_TRUE(Is(p.err, kErrCanceled));
  EXPECT_TRUE(p.names.empty());
}

}  // namespace
}  // namespace quarn
