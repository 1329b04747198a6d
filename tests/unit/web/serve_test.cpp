// The dashboard's files as the API server answers them: the page for browsers at "/",
// the JSON health for every other client, caching, compression and security headers.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "api_harness.h"
#include "web/assets.h"
#include "web/serve.h"

namespace quillaby::web {
namespace {

using api::testing::ApiHarness;
using api::testing::RawClient;
using api::testing::Response;

// Each test gets its own server: SetUp starts the harness and TearDown stops it, so a server is
// never shared between tests, and every call to request opens a fresh connection to it.
class WebServe : public ::testing::Test {
  protected:
    void SetUp() override { server.start(); }
    void TearDown() override { server.stop(); }

    // One request with the given extra header lines ("Name: value\r\n" each).
    Response request(std::string_view target, std::string_view headers = {},
                     std::string_view method = "GET") {
        RawClient client(server.port());
        // Connection: close limits the connection to this one exchange; the blank line added after
        // the caller's headers ends the header block.
        std::string text = std::string(method) + " " + std::string(target) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                           std::string(headers) + "\r\n";
        EXPECT_TRUE(client.send(text));
        // A HEAD answer carries headers such as Content-Length but no body, so read is told which
        // kind of answer to expect.
        auto answer = client.read(method == "HEAD");
        // Throwing stops the test with the target named, instead of checking the fields of an
        // answer that never came.
        if (!answer) throw std::runtime_error("no answer to " + std::string(target));
        return *answer;
    }

    ApiHarness server;
};

constexpr std::string_view kBrowserAccept =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n";

// The page is recognised by its exact content type and by the module script tag it loads, so a
// different HTML body does not count.
bool isPage(const Response& r) {
    return r.result_int() == 200 && r[http::field::content_type] == "text/html; charset=utf-8" &&
           r.body().find("<script type=\"module\" src=\"ui/app.js\"") != std::string::npos;
}

// The host_id value differs from host to host, so only the fixed start of the JSON body is
// compared.
bool isHealth(const Response& r) {
    return r.result_int() == 200 &&
           r[http::field::content_type] == "application/json; charset=utf-8" &&
           r.body().starts_with("{\"ok\":true,\"host_id\":\"");
}

TEST_F(WebServe, RootGivesThePageOnlyToRequestsThatAskForHtml) {
    struct Case {
        std::string_view method, target, headers;
        bool page;
    } cases[] = {
        {"GET", "/", kBrowserAccept, true},
        {"GET", "/?from=tunnel", "Accept: text/html\r\n", true},
        {"GET", "/", "Accept: TEXT/HTML; q=0.5\r\n", true},
        {"GET", "/", "", false},
        {"GET", "/", "Accept: */*\r\n", false},
        {"GET", "/", "Accept: application/json\r\n", false},
        {"GET", "/", "Accept: text/html;q=0, application/json\r\n", false},
        {"GET", "/", "Accept: text/htmlx\r\n", false},
        {"POST", "/", kBrowserAccept, false},
        {"GET", "/health", kBrowserAccept, false},
        {"GET", "/api/health", kBrowserAccept, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target) + " " +
                     std::string(c.headers));
        // The method is passed through, so the POST case reaches the server as a POST.
        const Response r = request(c.target, c.headers, c.method);
        if (c.page) {
            EXPECT_TRUE(isPage(r)) << r;
            // The API's open CORS is for JSON; the page does not need it.
            EXPECT_EQ(r.count(http::field::access_control_allow_origin), 0u);
        } else {
            EXPECT_TRUE(isHealth(r)) << r;
            EXPECT_EQ(r[http::field::access_control_allow_origin], "*");
        }
    }
}

TEST_F(WebServe, EveryEmbeddedFileIsServedWithItsTypeAndTheSecurityHeaders) {
    // These asserts stop the loop below from passing vacuously if the embedded asset list were
    // empty.
    ASSERT_NE(findAsset("/ui/chart.min.js"), nullptr);
    ASSERT_NE(findAsset("/ui/app.js"), nullptr);
    for (const Asset& asset : allAssets()) {
        SCOPED_TRACE(std::string(asset.url));
        // The page itself is served at the root (below).
        const Response r = request(asset.url == "/ui/index.html" ? "/" : asset.url, kBrowserAccept);
        ASSERT_EQ(r.result_int(), 200);
        EXPECT_EQ(r[http::field::content_type], asset.contentType);
        // No Accept-Encoding header is sent, so the plain variant is expected byte for byte.
        EXPECT_EQ(r.count(http::field::content_encoding), 0u);
        EXPECT_EQ(r.body(), asset.plain.view());
        EXPECT_EQ(r[http::field::etag], asset.etag);
        EXPECT_EQ(r[http::field::cache_control], "no-cache");
        EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(r["Referrer-Policy"], "no-referrer");
        const std::string csp(r["Content-Security-Policy"]);
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
        // Looking for "unsafe" catches both 'unsafe-inline' and 'unsafe-eval' in the policy.
        EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    }
    // The page itself takes nothing from outside the server.
    const Response page = request("/", kBrowserAccept);
    // Any absolute http or https URL in the page would load something from another host.
    EXPECT_EQ(page.body().find("http://"), std::string::npos);
    EXPECT_EQ(page.body().find("https://"), std::string::npos);
}

// gunzip writes the bytes to a temporary file and decompresses it by piping it through the system
// gzip command. mkstemp fills in the XXXXXX part of the name and creates the file. The descriptor
// is closed because ofstream reopens the file by name.
std::string gunzip(const std::string& compressed) {
    char path[] = "/tmp/quillaby-web-gz-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    std::ofstream(path, std::ios::binary) << compressed;
    std::string command = "gzip -dc < ";
    command += path;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string plain;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        plain.append(buffer, n);
    const int status = ::pclose(pipe);
    // The file is removed before the status is checked, so a failed decompression does not leave
    // it behind.
    std::remove(path);
    if (status != 0) throw std::runtime_error("gzip -d failed");
    return plain;
}

// The cases mirror Accept-Encoding rules. The name matches in any case, and "*" admits gzip. An
// explicit "gzip;q=0" overrides the wildcard, and "q=0.000" counts as zero.
TEST_F(WebServe, CompressedVariantWhenTheClientTakesGzip) {
    const Asset* chart = findAsset("/ui/chart.min.js");
    ASSERT_NE(chart, nullptr);
    ASSERT_GT(chart->gzip.size, 0u);
    struct Case {
        std::string_view acceptEncoding;
        bool gzip;
    } cases[] = {
        {"Accept-Encoding: gzip, deflate, br\r\n", true},
        {"Accept-Encoding: br;q=1.0, GZIP;q=0.5\r\n", true},
        {"Accept-Encoding: *\r\n", true},
        {"Accept-Encoding: gzip;q=0, *\r\n", false},
        {"Accept-Encoding: gzip;q=0.000\r\n", false},
        {"Accept-Encoding: identity\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.acceptEncoding));
        const Response r = request(chart->url, c.acceptEncoding);
        ASSERT_EQ(r.result_int(), 200);
        // Vary is sent on both variants so that caches keep the compressed and plain answers
        // apart.
        EXPECT_EQ(r[http::field::vary], "Accept-Encoding");
        if (c.gzip) {
            EXPECT_EQ(r[http::field::content_encoding], "gzip");
            // Requiring less than half the plain size shows the body was really compressed and not
            // just labelled.
            EXPECT_LT(r.body().size(), chart->plain.size / 2);
            EXPECT_EQ(gunzip(r.body()), chart->plain.view());
            // Another representation, another strong tag.
            EXPECT_NE(r[http::field::etag], chart->etag);
        } else {
            EXPECT_EQ(r.count(http::field::content_encoding), 0u);
            EXPECT_EQ(r.body(), chart->plain.view());
            EXPECT_EQ(r[http::field::etag], chart->etag);
        }
    }
}

TEST_F(WebServe, MatchingEtagGivesNotModifiedWithoutBody) {
    // The first request fetches the gzip variant only to learn its tag, which differs from the
    // plain one.
    const Response first = request("/ui/app.js", "Accept-Encoding: gzip\r\n");
    const Response plain = request("/ui/app.js");
    const std::string gzTag(first[http::field::etag]);
    const std::string tag(plain[http::field::etag]);
    ASSERT_FALSE(tag.empty());
    ASSERT_NE(gzTag, tag);
    struct Case {
        std::string header;
        unsigned status;
    } cases[] = {
        {"If-None-Match: " + tag + "\r\n", 304},
        {"If-None-Match: " + gzTag + "\r\nAccept-Encoding: gzip\r\n", 304},
        {"If-None-Match: \"other\", W/" + tag + "\r\n", 304},
        {"If-None-Match: *\r\n", 304},
        {"If-None-Match: \"other\"\r\n", 200},
        {"If-None-Match: " + tag.substr(0, tag.size() - 2) + "\"\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const Response r = request("/ui/app.js", c.header);
        EXPECT_EQ(r.result_int(), c.status);
        // An ETag is expected on 304 answers too, not only on 200.
        EXPECT_FALSE(r[http::field::etag].empty());
        if (c.status == 304) {
            EXPECT_TRUE(r.body().empty());
            EXPECT_EQ(r[http::field::cache_control], "no-cache");
        } else {
            EXPECT_EQ(r.body(), findAsset("/ui/app.js")->plain.view());
        }
    }
    // The page at "/" is revalidated like any file.
    const Response page = request("/", std::string(kBrowserAccept) + "If-None-Match: " +
                                           std::string(findAsset("/ui/index.html")->etag) + "\r\n");
    EXPECT_EQ(page.result_int(), 304);
}

TEST_F(WebServe, HeadAndRequestsTheDashboardDoesNotClaimStayWithTheApi) {
    const Response head = request("/ui/app.css", {}, "HEAD");
    EXPECT_EQ(head.result_int(), 200);
    // Content-Length reports the plain size even though HEAD sends no body.
    EXPECT_EQ(head[http::field::content_length],
              std::to_string(findAsset("/ui/app.css")->plain.size));
    EXPECT_TRUE(head.body().empty());

    const Response missing = request("/ui/nothing.js", kBrowserAccept);
    EXPECT_EQ(missing.result_int(), 404);
    EXPECT_EQ(missing.body(), "{\"error\":\"not found\"}");
    // The ".." path is not resolved to the API route, so it ends in the JSON 404.
    EXPECT_EQ(request("/ui/../api/meters").result_int(), 404);
    // OPTIONS gets 204 (the API's preflight answer), while POST to a file is a 404.
    EXPECT_EQ(request("/ui/app.js", {}, "OPTIONS").result_int(), 204);
    EXPECT_EQ(request("/ui/app.js", {}, "POST").result_int(), 404);
    // The page's files are named relative to where it is served, so it is served at the
    // root only: its other names send the browser there, keeping a viewer link's prefix.
    for (const auto& [target, location] :
         {std::pair{"/ui", "./"}, std::pair{"/ui/", "../"}, std::pair{"/ui/index.html", "../"}}) {
        const Response moved = request(target, kBrowserAccept);
        EXPECT_EQ(moved.result_int(), 302) << target;
        EXPECT_EQ(moved[http::field::location], location) << target;
    }
}

// Keep-alive clients (browsers) get the page and then the API on one connection.
TEST_F(WebServe, PageAndApiShareAKeptAliveConnection) {
    // All three requests are written in one send with no Connection: close, and the answers are
    // read back in request order.
    RawClient client(server.port());
    ASSERT_TRUE(
        client.send("GET / HTTP/1.1\r\nHost: x\r\nAccept: text/html\r\n\r\n"
                    "GET /ui/app.js HTTP/1.1\r\nHost: x\r\nIf-None-Match: " +
                    std::string(findAsset("/ui/app.js")->etag) +
                    "\r\n\r\nGET /api/meters HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto page = client.read();
    ASSERT_TRUE(page);
    EXPECT_TRUE(isPage(*page));
    const auto notModified = client.read();
    ASSERT_TRUE(notModified);
    EXPECT_EQ(notModified->result_int(), 304);
    const auto meters = client.read();
    ASSERT_TRUE(meters);
    EXPECT_EQ(meters->result_int(), 200);
    // A fresh harness has no meters, so the list is empty.
    EXPECT_EQ(meters->body(), "[]");
}

}  // namespace
}  // namespace quillaby::web
