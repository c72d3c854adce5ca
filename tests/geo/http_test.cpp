/*
 * Exercises the HTTP download functions against small servers started inside the test process,
 * plus addresses that must fail. A test typically starts a server with a handler, fetches from it
 * with http_get_once for a single attempt or http_get_with_retry for the whole schedule, and
 * checks the body or the error text. The server's request count shows how many attempts were
 * really made. The https test first writes its own certificate into a temporary folder, because
 * the TLS server reads the files when it is constructed.
 */
#include "geo/http.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "geo/test_server.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TestServer;

// The first entry is the wait before the first attempt and the others are the waits between
// attempts, so four entries mean four attempts. Here they add up to 3 ms, which keeps tests that
// use up the whole schedule fast.
HttpSettings quick() {
    HttpSettings s;
    s.pauses = {0ms, 1ms, 1ms, 1ms};
    s.timeout = 10s;
    return s;
}

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(HttpGet, RetriesOnTheSpecifiedScheduleUntilAnAttemptSucceeds) {
    // Atomic because the handler runs on the server's threads. Calls 1 to 3 answer 500 and call 4
    // succeeds, so the success falls on the last attempt the schedule allows.
    std::atomic<int> calls{0};
    TestServer server([&](const httplib::Request&, httplib::Response& res) {
        if (++calls <= 3) {
            res.status = 500;
        } else {
            res.set_content("fourth", "text/plain");
        }
    });
    const auto t0 = Clock::now();
    // No settings are passed, so this runs on the default pauses.
    Result<Bytes> r = http_get_with_retry(server.url("/tile"));
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(text(*r), "fourth");
    EXPECT_EQ(server.requests(), 4);
    // The default pauses add up to 3.5 s; a quicker finish would mean that one was skipped or
    // shortened.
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
    // 404 and 403 are retried just like 500: the status changes the message but not the number of
    // attempts.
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
    // Both lambdas take size by value, because the provider still runs after this function has
    // returned and its parameter is gone.
    return TestServer([size](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [size](std::size_t offset, httplib::DataSink& sink) {
            static const std::string block(65536, 'x');
            // offset counts the bytes sent so far. done() ends the chunked body; returning true
            // without it would get the provider called again.
            if (offset >= size) {
                sink.done();
                return true;
            }
            // The last chunk is cut to what remains: for 100001 bytes the first write sends 65536
            // and the second 34465.
            return sink.write(block.data(), std::min(block.size(), size - offset));
        });
    });
}

TEST(HttpGet, BodyLimitHoldsOnChunkedResponses) {
    {
        // 10485760 bytes is 10 MiB, the limit in force when no settings are passed. A body of
        // exactly that size passes, and the next block shows that one byte more fails.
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
        // set_content announces the size in a Content-Length header, unlike chunked_server. The
        // expected message is the same, so a caller sees one error whichever way the limit is
        // noticed.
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
            // The relative target is resolved against this same server, and "/final" falls through
            // to the last branch.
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

    // The same scheme as a first address rather than a redirect target. libcurl keeps separate
    // lists of allowed protocols for the two, so both ways in are checked.
    Result<Bytes> direct = http_get_once("file:///etc/passwd");
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error(), "Protocol \"file\" not supported or disabled in libcurl");
}

// A P-256 key and a self-signed certificate for 127.0.0.1, valid for an hour, as PEM files
// "cert.pem" and "key.pem" in `dir`; the certificate is its own authority.
void write_test_certificate(const std::filesystem::path& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that permits the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Both offsets are seconds from now: the window runs from an hour ago to an hour ahead, with
    // the present in its middle.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // With the issuer equal to the subject and the signature made by the certificate's own key,
    // the file can later be handed to the client as its authority.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // cert is passed as both issuer and subject because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // A client that connects to an IP address looks for it among the IP entries of the subject
    // alternative names. CA:TRUE allows the certificate to act as the authority that vouches for
    // it.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy, so ext still belongs to this loop and is freed in each
        // round. The -1 appends it at the end.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, because the signature covers them all;
    // a later change would invalidate it.
    X509_sign(cert, key, EVP_sha256());
    std::FILE* f = std::fopen((dir / "cert.pem").c_str(), "wb");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen((dir / "key.pem").c_str(), "wb");
    // No cipher and no passphrase are given, so the key is written unencrypted and the server can
    // load it without a prompt.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    // X509_set_pubkey took its own reference to the key, so the certificate and the key are
    // released separately.
    X509_free(cert);
    EVP_PKEY_free(key);
}

// An https server on 127.0.0.1 with the certificate of write_test_certificate.
class TlsTestServer {
public:
    // Both PEM files must exist before this runs, as SSLServer loads them in its constructor. The
    // handler is registered before serving starts, so no request can arrive without a route.
    TlsTestServer(const std::filesystem::path& dir, TestServer::Handler handler)
        : server_((dir / "cert.pem").c_str(), (dir / "key.pem").c_str()) {
        server_.Get(".*", std::move(handler));
        port_ = test::serve_on_loopback(server_, thread_);
    }
    ~TlsTestServer() {
        // This has to happen before the members are destroyed: a std::thread that is still
        // joinable at destruction terminates the program.
        test::stop_serving(server_, thread_);
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpGet, HttpsFollowsOnlyHttpsRedirects) {
    test::TempDir dir;
    write_test_certificate(dir.path());
    // Declared before tls, whose handler uses it by reference, so it outlives the server that
    // calls it.
    TestServer plain([](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    TlsTestServer tls(dir.path(), [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/to-http") {
            res.set_redirect(plain.url("/final"));
        } else if (req.path == "/to-https") {
            res.set_redirect("/final");
        } else {
            res.set_content("secure", "text/plain");
        }
    });
    HttpSettings s = quick();
    // No installed authority issued the test certificate, so the client has to be given it as one.
    s.ca_file = (dir.path() / "cert.pem").string();

    Result<Bytes> followed = http_get_once(tls.url("/to-https"), s);
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_EQ(text(*followed), "secure");

    // Plain http is accepted as a first address in the other tests, but not as the target of a
    // redirect from https. The zero request count shows that the client stopped before contacting
    // the plain server.
    Result<Bytes> downgraded = http_get_once(tls.url("/to-http"), s);
    ASSERT_FALSE(downgraded.ok());
    EXPECT_EQ(downgraded.error(), "Protocol \"http\" not supported or disabled in libcurl");
    EXPECT_EQ(plain.requests(), 0);
}

TEST(HttpGet, RefusedConnectionReportsTheClientsMessage) {
    const int port = test::closed_port();
    Result<Bytes> r = http_get_with_retry("http://127.0.0.1:" + std::to_string(port) + "/", quick());
    ASSERT_FALSE(r.ok());
    // The client's text carries the milliseconds it waited, so only its ends are fixed.
    const std::string& m = r.error();
    // rfind with position 0 is a prefix test: it gives 0 if the message begins with this text and
    // npos otherwise.
    EXPECT_EQ(m.rfind("Failed to connect to 127.0.0.1 port " + std::to_string(port) + " after ", 0), 0u) << m;
    EXPECT_TRUE(m.ends_with(" ms: Couldn't connect to server")) << m;
}

TEST(HttpGet, ACancelEndsAHangingTransferAndThePausesWithoutFurtherAttempts) {
    test::SilentPort hanging;
    TestServer counted([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    struct Row {
        const char* name;
        std::string url;
        std::chrono::milliseconds cancel_after;
    };
    const Row rows[] = {
        {"a server that never answers", hanging.url("/tile.png"), 300ms},
        {"the pauses after failed attempts", counted.url("/tile.png"), 100ms},
        {"cancelled before the first attempt", counted.url("/tile.png"), 0ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share the counted server, so each compares with the count at its own start.
        const int asked = counted.requests();
        HttpSettings s;  // the real pauses: 3.5 s in all
        s.timeout = 60s;
        // For the 0 ms row the flag is already true here, so the result does not depend on how
        // soon the canceller thread gets to run.
        auto cancel = std::make_shared<std::atomic<bool>>(row.cancel_after.count() == 0);
        s.cancel = cancel;
        std::thread canceller([&] {
            std::this_thread::sleep_for(row.cancel_after);
            cancel->store(true);
        });
        const auto start = Clock::now();
        Result<Bytes> r = http_get_with_retry(row.url, s);
        const auto took = Clock::now() - start;
        // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
        // joinable thread would terminate the program. The thread also uses row and cancel by
        // reference.
        canceller.join();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "the download was cancelled");
        EXPECT_LT(took, 2500ms) << "neither the 60 s time-out nor all the pauses are waited out";
        if (row.cancel_after.count() == 0) {
            EXPECT_EQ(counted.requests(), asked) << "nothing is sent once cancelled";
        } else if (row.url == counted.url("/tile.png")) {
            // The first 500 comes back well within 100 ms, so the cancel lands in the pause that
            // follows and the second request is not sent.
            EXPECT_EQ(counted.requests(), asked + 1) << "the pause after the first attempt is cut short";
        }
    }
}

}  // namespace
}  // namespace korvath
