#include "hsm/engine_client.h"

#include <gtest/gtest.h>

#include "hsm/fake_servers.h"

namespace quarn::hsm {
namespace {

using testing::EngineServer;
using testing::SeenRequest;
using testing::TestPKI;

// Replies with the server's name, the size of the request body and a body
// large enough to need flow-control credit back on HTTP/2.
testing::Handler Sized(std::string name) {
  return [name](const SeenRequest& r) {
    return testing::JSONReply(200, name + " " + std::to_string(r.body.size()) + " " + std::string(300000, 'z'));
  };
}

TEST(EngineDialerClient, EstablishedSessionsCarryOnlyTheirOwnAddress) {
  // One client reaches both endpoints of a race: each request lands on its
  // own endpoint's session (the winner's for the winner), large bodies pass
  // both ways, and a dial failure names the address.
  TestPKI pki;
  std::shared_ptr<const ClientCertificate> cert = pki.Issue({"127.0.0.1"});
  EngineServer a(cert, Sized("a")), b(cert, Sized("b"));
  Result<std::vector<URL>> urls = parseEndpoints({"https://" + a.Address(), "https://" + b.Address(),
                                                  "https://127.0.0.1:" + std::to_string(testing::ClosedPort())});
  ASSERT_TRUE(urls.ok()) << urls.error().message();
  struct Protocol {
    std::vector<std::string> alpn;
    int proto_major;
  };
  for (const Protocol& p : {Protocol{{}, 2}, Protocol{{"http/1.1"}, 1}}) {
    SCOPED_TRACE(p.proto_major);
    TLSConfig tls = pki.ClientConfig();
    tls.next_protos = p.alpn;
    auto d = std::make_shared<dialer>(&tls, nullptr);
    EngineClientFactory factory;
    d->set_http2(factory.SpeaksHTTP2());
    d->set_race_tls(factory.TakesTLSConnections());
    Result<RaceResult> won = d->race(Context::Background(), {(*urls)[0], (*urls)[1]});
    ASSERT_TRUE(won.ok()) << won.error().message();
    d->SetWinner(won->url, std::move(won->conn));
    std::unique_ptr<HttpClient> client = factory.NewDialerClient(&tls, d);
    const size_t seen_a = a.requests().size(), seen_b = b.requests().size();
    for (int round = 0; round < 2; ++round) {
      for (const auto& [name, url] : {std::pair{"a", (*urls)[0]}, std::pair{"b", (*urls)[1]}}) {
        HttpRequest req;
        req.method = "POST";
        req.url = JoinPath(url, {"v1", "k"});
        req.has_body = true;
        req.body = std::string(200000, 'q');
        Result<HttpResponse> r = client->Do(Context::Background(), req);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.substr(0, r->body.find(' ', 2)), std::string(name) + " 200000");
        EXPECT_EQ(r->body.size(), 300000 + std::strlen(name) + 8);
      }
    }
    for (const auto& [server, before] : {std::pair{&a, seen_a}, std::pair{&b, seen_b}}) {
      std::vector<EngineServer::Seen> seen = server->requests();
      ASSERT_EQ(seen.size(), before + 2);
      EXPECT_EQ(seen[before].proto_major, p.proto_major);
      EXPECT_EQ(seen[before].remote, seen[before + 1].remote);  // one pooled session per address
    }
    HttpRequest down;
    down.method = "GET";
    down.url = (*urls)[2];
    Result<HttpResponse> r = client->Do(Context::Background(), down);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("dial " + hostPort((*urls)[2]) + ": "), std::string::npos)
        << r.error().message();
  }
}

}  // namespace
}  // namespace quarn::hsm
