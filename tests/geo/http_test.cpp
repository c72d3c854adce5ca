#include "geo/http.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "geo/test_server.hpp"

namespace korvath {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TestServer;

HttpSettings quick() {
    HttpSettings s;
    s.pauses = {0ms, 1ms, 1ms, 1ms};
    s.timeout = 10s;
    return s;
}

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(HttpGet, RetriesOnTheSpecifiedScheduleUntilAnAttemptSucceeds) {
    std::atomic<int> calls{0};
    TestServer server([&](const httplib::Request&, httplib::Response& res) {
        if (++calls <= 3) {
            res.status = 500;
        } else {
            res.set_content("fourth", "text/plain");
        }
    });
    const auto t0 = Clock::now();
    Result<Bytes> r = http_get_with_retry(server.url("/tile"));
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(text(*r), "fourth");
    EXPECT_EQ(server.requests(), 4);
    EXPECT_GE(took, 3500ms);
    EXPECT_LT(took, 7000ms);  // a longer schedule (a pause before the first attempt) would pass 7 s
    for (const std::string& ua : server.user_agents()) EXPECT_EQ(ua, "korvath/0.1");
}

TEST(HttpGet, FirstSuccessReturnsWithoutPause) {
    TestServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // Long later pauses: any pause before or after a first success would be plain to see,
    // however loaded the machine is.
    HttpSettings s;
    s.pauses = {0ms, 20s, 20s, 20s};
    s.timeout = 10s;
    const auto t0 = Clock::now();
    Result<Bytes> r = http_get_with_retry(server.url(), s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_EQ(server.requests(), 1);
}

TEST(HttpGet, ErrorStatusFailsAllFourAttemptsWithTheLastMessage) {
    struct Row {
        int status;
        const char* message;
    };
    for (const Row& row : {Row{404, "http status: 404"}, Row{500, "http status: 500"}, Row{403, "http status: 403"}}) {
        SCOPED_TRACE(row.status);
        TestServer server([&](const httplib::Request&, httplib::Response& res) { res.status = row.status; });
        Result<Bytes> r = http_get_with_retry(server.url("/missing.png"), quick());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), row.message);
        EXPECT_EQ(server.requests(), 4);
    }
}

// Serves `size` bytes as a chunked response, which announces no length, so only the
// write callback can stop it.
TestServer chunked_server(std::size_t size) {
    return TestServer([size](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [size](std::size_t offset, httplib::DataSink& sink) {
            static const std::string block(65536, 'x');
            if (offset >= size) {
                sink.done();
                return true;
            }
            return sink.write(block.data(), std::min(block.size(), size - offset));
        });
    });
}

TEST(HttpGet, BodyLimitHoldsOnChunkedResponses) {
    {
        TestServer server = chunked_server(10485760);
        Result<Bytes> r = http_get_once(server.url());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->size(), 10485760u);
    }
    {
        TestServer server = chunked_server(10485761);
        Result<Bytes> r = http_get_once(server.url());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "the response body is larger than request limit: 10485760");
    }
    // Every attempt fails alike (a small limit keeps the test light).
    HttpSettings s = quick();
    s.body_limit = 100000;
    TestServer server = chunked_server(100001);
    Result<Bytes> r = http_get_with_retry(server.url(), s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the response body is larger than request limit: 100000");
    EXPECT_EQ(server.requests(), 4);
}

TEST(HttpGet, AnnouncedLengthOverTheLimitFails) {
    TestServer server([](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(10485761, 'y'), "application/octet-stream");
    });
    Result<Bytes> r = http_get_once(server.url());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the response body is larger than request limit: 10485760");
}

TEST(HttpGet, OnlyHttpAndHttpsAreFollowed) {
    TestServer server([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/to-file") {
            res.set_redirect("file:///etc/passwd");
        } else if (req.path == "/to-http") {
            res.set_redirect("/final");
        } else {
            res.set_content("final", "text/plain");
        }
    });
    Result<Bytes> followed = http_get_once(server.url("/to-http"));
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_EQ(text(*followed), "final");

    Result<Bytes> to_file = http_get_once(server.url("/to-file"));
    ASSERT_FALSE(to_file.ok());
    EXPECT_EQ(to_file.error(), "Protocol \"file\" not supported or disabled in libcurl");

    Result<Bytes> direct = http_get_once("file:///etc/passwd");
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error(), "Protocol \"file\" not supported or disabled in libcurl");
}

TEST(HttpGet, RefusedConnectionReportsTheClientsMessage) {
    const int port = test::closed_port();
    Result<Bytes> r = http_get_with_retry("http://127.0.0.1:" + std::to_string(port) + "/", quick());
    ASSERT_FALSE(r.ok());
    // The client's text carries the milliseconds it waited, so only its ends are fixed.
    const std::string& m = r.error();
    EXPECT_EQ(m.rfind("Failed to connect to 127.0.0.1 port " + std::to_string(port) + " after ", 0), 0u) << m;
    EXPECT_TRUE(m.ends_with(" ms: Couldn't connect to server")) << m;
}

}  // namespace
}  // namespace korvath
