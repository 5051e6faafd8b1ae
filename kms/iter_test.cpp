/*
 * Drives Iter with a scripted list function and then with a real client against a test server. The
 * scripted tests count requests as well as items, because the iterator must ask for a page only
 * when its current one is used up. They also separate the two ways of stopping: the end of a
 * listing can be left with SeekTo, a failure cannot.
 */
#include "kms/iter.h"

#include <gtest/gtest.h>

#include "kms/client.h"
#include "kms/test_server.h"

namespace quarn::kms {
namespace {

// Pages of names handed out by a script, counting the requests.
struct Script {
  // Each entry answers one request, in order, with either a page or an error.
  std::vector<Result<Page<std::string>>> pages;
  std::vector<ListRequest> seen;
  size_t next = 0;

  Iter<std::string> Iterator() {
    // The lambda holds a pointer to this Script, so the Script must outlive the iterator made from
    // it.
    return Iter<std::string>([this](const Context&, const ListRequest& r) -> Result<Page<std::string>> {
      seen.push_back(r);
      // A request beyond the script makes at() throw, so an unexpected extra request fails the
      // test.
      return pages.at(next++);
    });
  }
};

Page<std::string> P(std::vector<std::string> items, std::string next) { return {std::move(items), std::move(next)}; }

TEST(IterTest, EmptyListing) {
  Script s{{P({}, "")}};
  auto it = s.Iterator();
  EXPECT_TRUE(Is(it.SeekTo(Context::Background(), {"e", "x"}).error(), kErrEOF));
  EXPECT_TRUE(Is(it.Next(Context::Background()).error(), kErrEOF));
  // The second Next was answered from the stored kErrEOF and sent nothing.
  EXPECT_EQ(s.seen.size(), 1u);
  EXPECT_EQ(s.seen[0].enclave, "e");
  EXPECT_EQ(s.seen[0].prefix, "x");
}

TEST(IterTest, FullPageThenEmptyPage) {
  std::vector<std::string> items;
  for (int i = 0; i < 1000; i++) items.push_back("k" + std::to_string(1000 + i));
  Script s{{P(items, "k2000"), P({}, "")}};
  auto it = s.Iterator();
  // The third field is the continue-at name, left empty to start at the beginning; the fourth is
  // the limit.
  auto first = it.SeekTo(Context::Background(), {"e", "k", "", 1000});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "k1000");
  for (int i = 1; i < 1000; i++) EXPECT_EQ(*it.Next(Context::Background()), items[i]);
  EXPECT_EQ(s.seen.size(), 1u);
  // The first page named k2000 as its continuation, so the iterator can't know that the listing is
  // over until it fetches the empty second page.
  EXPECT_TRUE(Is(it.Next(Context::Background()).error(), kErrEOF));
  ASSERT_EQ(s.seen.size(), 2u);
  EXPECT_EQ(s.seen[1].continue_at, "k2000");
  // The limit given to SeekTo is repeated on later pages.
  EXPECT_EQ(s.seen[1].limit, 1000);
  EXPECT_TRUE(Is(it.Next(Context::Background()).error(), kErrEOF));
  EXPECT_EQ(s.seen.size(), 2u);
}

TEST(IterTest, LastPageIsDrainedWithoutAnotherRequest) {
  Script s{{P({"a", "b"}, "")}};
  auto it = s.Iterator();
  EXPECT_EQ(*it.SeekTo(Context::Background(), {}), "a");
  EXPECT_EQ(*it.Next(Context::Background()), "b");
  // The empty continue-at name had already recorded the end when the page arrived, but "a" and "b"
  // had to be handed out before it showed.
  EXPECT_TRUE(Is(it.Next(Context::Background()).error(), kErrEOF));
  EXPECT_EQ(s.seen.size(), 1u);
  // An ended iterator moves to a new position.
  s.pages.push_back(P({"c"}, ""));
  // SeekTo clears a stored kErrEOF and sends a new request, which takes the page just added to the
  // script.
  EXPECT_EQ(*it.SeekTo(Context::Background(), {"", "c"}), "c");
}

TEST(IterTest, FailureSticks) {
  const Error boom = Error::New("boom");
  Script s{{P({"a"}, "b"), boom}};
  auto it = s.Iterator();
  EXPECT_EQ(*it.SeekTo(Context::Background(), {}), "a");
  EXPECT_TRUE(Is(it.Next(Context::Background()).error(), boom));
  EXPECT_TRUE(Is(it.Next(Context::Background()).error(), boom));
  // SeekTo returns a stored failure before it touches the position, so the script sees no third
  // request.
  EXPECT_TRUE(Is(it.SeekTo(Context::Background(), {}).error(), boom));
  EXPECT_EQ(s.seen.size(), 2u);
}

TEST(IterTest, ListsKeysAndEnclavesAcrossPages) {
  testing::TestServer srv;
  for (int i = 0; i < 5; i++) srv.AddKeyVersion("e", "key-" + std::to_string(i));
  srv.AddKeyVersion("e", "other");
  // Five names match the prefix, so pages of two take three requests: 2, 2 and 1.
  srv.SetPageSize(2);
  ClientConfig cfg;
  cfg.endpoints = {srv.host()};
  cfg.api_key = *mtls::GenerateKey();
  cfg.tls = http::ClientTlsConfig{};
  cfg.tls->ca_pem = srv.ca_pem();
  auto client = *NewClient(cfg);

  Iter<KeyStatusResponse> keys(
      [&](const Context& c, const ListRequest& r) { return client->ListKeys(c, r); });
  std::vector<std::string> names;
  for (auto k = keys.SeekTo(Context::Background(), {"e", "key-"}); k.ok(); k = keys.Next(Context::Background())) {
    names.push_back(k->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"key-0", "key-1", "key-2", "key-3", "key-4"}));
  EXPECT_EQ(srv.request_count(), 3u);
  // The target carries the enclave only; prefix and position travel in the request body.
  EXPECT_EQ(srv.requests()[0].target, "/v1/kms/e");

  // The enclave listing goes to the cluster-wide path whatever the request names.
  auto page = client->ListEnclaves(Context::Background(), ListRequest{"e", "", "", 0});
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(srv.requests().back().target, "/v1/kms");
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].name, "default");
  EXPECT_EQ(page->continue_at, "");
}

}  // namespace
}  // namespace quarn::kms
