// A folder whose listing never ends within the page bound: a small loopback server of the
// test's own answers ListObjectsV2 with a fresh continuation token on every page.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/http/server.hpp"
#include "tests/integration/delete/fixture.hpp"

namespace qv::core::deletion::testing {
namespace {

std::string http_answer(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// Serves GetBucketVersioning and `pages` pages of one object each, every page but the last
// naming the next one; counts the listing requests.
boost::asio::awaitable<void> serve_pages(std::shared_ptr<http::LoopbackServer> server, int pages,
                                         std::shared_ptr<std::atomic<int>> listed) {
  for (;;) {
    std::optional<std::expected<http::LoopbackConnection, std::string>> conn;
    conn = co_await server->next();
    if (!*conn) co_return;
    http::LoopbackConnection& c = **conn;
    std::string body;
    if (c.request().query.find("versioning") != std::string::npos) {
      body = "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>";
    } else {
      const int n = ++*listed;
      body = fmt::format(
          "<ListBucketResult><Name>b</Name><Prefix>d/</Prefix><MaxKeys>1000</MaxKeys><IsTruncated>{}</IsTruncated>"
          "<Contents><Key>d/{:05}</Key><Size>1</Size></Contents>{}</ListBucketResult>",
          n < pages ? "true" : "false", n,
          n < pages ? fmt::format("<NextContinuationToken>page-{}</NextContinuationToken>", n + 1) : "");
    }
    bool sent = false;
    sent = co_await c.reply(http_answer(body));
    (void)sent;
  }
}

TEST(DeletePaging, AFolderStillListingAfterAThousandPagesIsRefused) {
  for (const int pages : {1000, 1001}) {
    SCOPED_TRACE(pages);
    rt::Runtime listener{rt::RuntimeOptions{1, 1}};
    auto server = http::LoopbackServer::bind(listener.executor(), http::LoopbackServerOptions{.path = "/b"});
    ASSERT_TRUE(server.has_value()) << server.error();
    auto shared = std::make_shared<http::LoopbackServer>(std::move(*server));
    auto listed = std::make_shared<std::atomic<int>>(0);
    test::ServerInfo local;
    local.endpoint = fmt::format("http://127.0.0.1:{}", shared->port());
    local.region = "us-east-1";
    local.access_key = "AKIDEXAMPLE";
    local.secret_key = "secret";
    DeleteHarness served(local);
    auto serving = listener.spawn(serve_pages(shared, pages, listed));
    auto plan = served.plan("b", current({}, {"d/"}));
    if (pages == 1000) {
      ASSERT_TRUE(plan.has_value()) << to_json_text(plan.error());
      EXPECT_EQ(plan->object_count, 1000u);
    } else {
      // Planning the first 1000 pages would report a folder delete as done with objects left.
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), delete_limit_error());
    }
    EXPECT_EQ(listed->load(), 1000);
    serving.abort();
    shared->close();
  }
}

}  // namespace
}  // namespace qv::core::deletion::testing
