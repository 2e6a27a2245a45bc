// The fetch client against scripted loopback servers: status line and header
// block from the first receive, body hand-out, Content-Length bound,
// failures, and the request bytes on the wire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "apr_pool_guard.h"
#include "loopback_origin.h"
#include "remote_client.h"


using namespace loopback;

namespace {

constexpr int32_t TIMEOUT_MS = 2000;

// The tests' origins listen on loopback, which the default policy refuses.
const fetch_rules *loopback() {
    static fetch_policy policy{};
    static fetch_rules rules{&policy, nullptr, false};
    static apr_pool_t *p = nullptr;
    if (!p) {
        apr_pool_create(&p, nullptr);
        fetch_policy_add(p, &policy, "127.0.0.0/8");
    }
    return &rules;
}

// Reads the whole body in 4096-byte blocks.
std::string read_all(void *h) {
    std::string body;
    char buf[SOCKET_BLOCK];
    for (int i = 0; i < 10000; ++i) {
        int n = remote_read(h, buf, sizeof buf);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
    }
    return body;
}

struct ResponseCase {
    const char *name;
    std::vector<Step> script;
    int status;
    const char *content_type;  // nullptr: none
    std::vector<std::pair<const char *, const char *>> headers;  // value nullptr: absent
    std::string body;
};

// The first piece of each script is what the client's first receive gets;
// the pause keeps the next piece out of it.
std::vector<ResponseCase> response_cases() {
    return {
        {"bounded",
         {say("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 10\r\n\r\n0123456789"),
          wait_ms(), say("EXTRA")},
         200, "text/html; charset=UTF-8", {{"Content-Length", "10"}}, "0123456789"},
        {"bounded body in pieces",
         {say("HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nabc"), wait_ms(), say("de"), wait_ms(),
          say("fghEXTRA")},
         200, nullptr, {}, "abcdefgh"},
        {"content length with space, sign and junk",
         {say("HTTP/1.0 200 OK\r\nContent-Length:  +4xyz\r\n\r\nab"), wait_ms(), say("cdEXTRA")},
         200, nullptr, {}, "abcd"},
        {"unbounded until close",
         {say("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nab"), wait_ms(), say("cd"), wait_ms(),
          say(std::string(5000, 'x'))},
         200, "text/plain", {}, "abcd" + std::string(5000, 'x')},
        {"non-numeric length is unbounded",
         {say("HTTP/1.0 200 OK\r\nContent-Length: many\r\n\r\nab"), wait_ms(), say("cd")},
         200, nullptr, {}, "abcd"},
        {"not found", {say("HTTP/1.1 404 Not Found\r\n\r\ngone")}, 404, nullptr, {}, "gone"},
        {"no reason phrase", {say("HTTP/1.0 200\r\nX-A: b\r\n\r\nhi")}, 200, nullptr, {{"X-A", "b"}}, "hi"},
        {"leading white space", {say("\r\n HTTP/1.0   301   Moved\r\n\r\n")}, 301, nullptr, {}, ""},
        {"no code", {say("HTTP/1.0 OK\r\nX-A: b\r\n\r\nhi")}, 500, nullptr, {{"X-A", "b"}}, "hi"},
        {"first receive ends inside the status line",
         {say("HTTP/1.0 20"), wait_ms(), say("0 OK\r\nContent-Type: text/html\r\n\r\nbody")},
         500, nullptr, {}, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nbody"},
        {"status line without its line feed",
         {say("HTTP/1.0 200 OK\r"), wait_ms(), say("\n\r\nbody")},
         500, nullptr, {}, "HTTP/1.0 200 OK\r\n\r\nbody"},
        {"first receive ends mid-header",
         {say("HTTP/1.0 200 OK\r\nX-A: 1\r\nContent-Ty"), wait_ms(), say("pe: text/html\r\n\r\nbody")},
         200, nullptr, {{"X-A", "1"}}, "Content-Type: text/html\r\n\r\nbody"},
        {"first receive ends between CR and LF of a header",
         {say("HTTP/1.0 200 OK\r\nX-A: 1\r\nX-B: 2\r"), wait_ms(), say("\n\r\nbody")},
         200, nullptr, {{"X-A", "1"}, {"X-B", nullptr}}, "X-B: 2\r\n\r\nbody"},
        {"continuation line",
         {say("HTTP/1.0 200 OK\r\nX-A: one\r\n  two\r\nX-B: 2\r\n\r\n")},
         200, nullptr, {{"X-A", "one,   two"}, {"X-B", "2"}}, ""},
        {"continuation before any header is ignored",
         {say("HTTP/1.0 200 OK\r\n stray\r\nX-B: 2\r\n\r\n")},
         200, nullptr, {{"X-B", "2"}, {" stray", nullptr}}, ""},
        {"duplicate and lower-case content type",
         {say("HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nContent-Type: text/html\r\n\r\nx")},
         200, "text/html", {}, "x"},
        {"empty value",
         {say("HTTP/1.0 200 OK\r\nX-Empty:\r\nX-B:\t 2\r\n\r\nx")},
         200, nullptr, {{"X-Empty", ""}, {"X-B", "2"}}, "x"},
        {"name taken as it stands",
         {say("HTTP/1.0 200 OK\r\nX-Sp : v\r\n\r\n")},
         200, nullptr, {{"X-Sp ", "v"}, {"X-Sp", nullptr}}, ""},
        {"header block longer than the first receive",
         {say("HTTP/1.0 200 OK\r\nX-A: 1\r\n"), wait_ms(), say("X-B: 2\r\n\r\nbody")},
         200, nullptr, {{"X-A", "1"}, {"X-B", nullptr}}, "X-B: 2\r\n\r\nbody"},
    };
}

class RemoteResponse : public ::testing::TestWithParam<size_t> {};

TEST_P(RemoteResponse, ParsesFirstReceiveAndHandsOutBody) {
    const ResponseCase c = response_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    AprPool pool;
    ScriptServer srv(c.script);
    char *ct = reinterpret_cast<char *>(1);
    void *h = remote_open(TIMEOUT_MS, pool.p, srv.url("/x").c_str(), &ct, nullptr, loopback());
    ASSERT_NE(h, nullptr);
    auto *doc = static_cast<remote_doc *>(h);
    EXPECT_EQ(remote_status(h), c.status);
    if (c.content_type)
        EXPECT_STREQ(ct, c.content_type);
    else
        EXPECT_EQ(ct, nullptr);
    for (auto &[name, value] : c.headers) {
        const char *got = apr_table_get(doc->headers, name);
        if (value)
            EXPECT_STREQ(got, value) << name;
        else
            EXPECT_EQ(got, nullptr) << name;
    }
    EXPECT_EQ(read_all(h), c.body);
    // At the end reading gives 0 again.
    char buf[SOCKET_BLOCK];
    EXPECT_EQ(remote_read(h, buf, sizeof buf), 0);
    remote_close(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteResponse, ::testing::Range<size_t>(0, response_cases().size()));

TEST(RemoteClient, BoundedFirstReadGivesBodyThenZeroWithoutReceiving) {
    AprPool pool;
    // The server would send more after the body; a bounded read must not
    // take it.
    ScriptServer srv({say("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"), wait_ms(),
                      say("EXTRA")});
    char *ct;
    void *h = remote_open(TIMEOUT_MS, pool.p, srv.url().c_str(), &ct, nullptr, loopback());
    ASSERT_NE(h, nullptr);
    char buf[SOCKET_BLOCK];
    EXPECT_EQ(remote_read(h, buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(remote_read(h, buf, sizeof buf), 0);
    EXPECT_EQ(static_cast<remote_doc *>(h)->delivered, 10);
    remote_close(h);
}

TEST(RemoteClient, ReadNeverWritesPastItsSize) {
    AprPool pool;
    ScriptServer srv({say("HTTP/1.0 200 OK\r\n\r\nabcdefgh"), wait_ms(), say("ijklmn")});
    char *ct;
    void *h = remote_open(TIMEOUT_MS, pool.p, srv.url().c_str(), &ct, nullptr, loopback());
    ASSERT_NE(h, nullptr);
    std::string body;
    char buf[8];
    for (;;) {
        memset(buf, '#', sizeof buf);
        int n = remote_read(h, buf, 3);
        ASSERT_LE(n, 3);
        for (size_t i = static_cast<size_t>(n > 0 ? n : 0); i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#');
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(body, "abcdefghijklmn");
    remote_close(h);
}

struct FailureCase {
    const char *name;
    std::vector<Step> script;
};

TEST(RemoteClient, FailedFirstReceiveGivesNoHandle) {
    const FailureCase cases[] = {
        {"stalls past the time-out", {stall()}},
        {"resets", {reset()}},
        {"closes at once", {close_now()}},
        {"closes after reading the request", {}},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        AprPool pool;
        ScriptServer srv(c.script);
        char *ct = reinterpret_cast<char *>(1);
        EXPECT_EQ(remote_open(200, pool.p, srv.url().c_str(), &ct, nullptr, loopback()), nullptr);
        EXPECT_EQ(ct, nullptr);
    }
}

TEST(RemoteClient, UnfetchableUrlsGiveNoHandle) {
    AprPool pool;
    ScriptServer srv({say("HTTP/1.0 200 OK\r\n\r\nx")});
    const std::string port = std::to_string(srv.port());
    // A port nobody listens on: the listener of a server that has gone.
    int dead_port;
    close(listen_on("127.0.0.1", &dead_port));
    const std::string urls[] = {
        "https://127.0.0.1:" + port + "/",
        "ftp://127.0.0.1:" + port + "/",
        "/relative/only",
        "http:///nohost",
        "http://127.0.0.1:" + std::to_string(dead_port) + "/",
        "http://[::1",
    };
    for (const std::string &u : urls) {
        SCOPED_TRACE(u);
        char *ct = reinterpret_cast<char *>(1);
        EXPECT_EQ(remote_open(TIMEOUT_MS, pool.p, u.c_str(), &ct, nullptr, loopback()), nullptr);
        EXPECT_EQ(ct, nullptr);
    }
    EXPECT_FALSE(srv.accepted()) << "another scheme must not be spoken to with HTTP";
}

TEST(RemoteClient, RequestBytes) {
    struct {
        const char *path;        // appended to http://HOST:PORT
        const char *host;
        const char *extra;
        const char *request_target;
    } cases[] = {
        {"/a?b=c#d", "127.0.0.1", nullptr, "/a?b=c"},
        {"", "localhost", nullptr, "/"},
        {"?q=1", "127.0.0.1", nullptr, "/?q=1"},
        {"/p%20q/r.html#frag", "127.0.0.1", "X-quendra-frame-depth: 2\r\n", "/p%20q/r.html"},
        // Page URLs come with character references decoded: a space must not
        // split the request line, a CR LF must not end it and add a header.
        {"/my page.html", "127.0.0.1", nullptr, "/my%20page.html"},
        {"/a\r\nX-Injected: 1\r\n\r\nGET /b", "127.0.0.1", nullptr,
         "/a%0D%0AX-Injected:%201%0D%0A%0D%0AGET%20/b"},
        {"/caf\xC3\xA9?q=\x7F\t", "127.0.0.1", nullptr, "/caf%C3%A9?q=%7F%09"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        AprPool pool;
        ScriptServer srv({say("HTTP/1.0 200 OK\r\n\r\nx")});
        std::string url = std::string("http://") + c.host + ":" + std::to_string(srv.port()) + c.path;
        char *ct;
        void *h = remote_open(TIMEOUT_MS, pool.p, url.c_str(), &ct, c.extra, loopback());
        ASSERT_NE(h, nullptr);
        remote_close(h);
        std::string expected = std::string("GET ") + c.request_target +
                               " HTTP/1.0\r\nAccept: application/xhtml+xml,text/html,*/*;q=0.1\r\n"
                               "Connection: Close\r\nHost: " + c.host + ":" + std::to_string(srv.port()) +
                               "\r\nUser-Agent: mod_quendra/0.4t\r\nX-Quendra-Fetch: 1\r\n" +
                               (c.extra ? c.extra : "") +
                               "\r\n";
        EXPECT_EQ(srv.request(), expected);
    }
}

TEST(RemoteClient, UserPasswordNotSent) {
    AprPool pool;
    ScriptServer srv({say("HTTP/1.0 200 OK\r\n\r\nx")});
    std::string url = "http://u:secret@127.0.0.1:" + std::to_string(srv.port()) + "/a";
    char *ct;
    void *h = remote_open(TIMEOUT_MS, pool.p, url.c_str(), &ct, nullptr, loopback());
    ASSERT_NE(h, nullptr);
    remote_close(h);
    EXPECT_EQ(srv.request().find("secret"), std::string::npos);
    EXPECT_EQ(srv.request().rfind("GET /a HTTP/1.0\r\n", 0), 0u);
}

TEST(RemoteClient, LargeTimeoutDoesNotTurnIntoBlockingForever) {
    // 3,000,000 ms wraps a 32-bit microsecond count negative, which APR
    // would take as no time-out at all.
    AprPool pool;
    ScriptServer srv({say("HTTP/1.0 200 OK\r\n\r\nx")});
    char *ct;
    void *h = remote_open(3000000, pool.p, srv.url().c_str(), &ct, nullptr, loopback());
    ASSERT_NE(h, nullptr);
    apr_interval_time_t t = 0;
    apr_socket_timeout_get(static_cast<remote_doc *>(h)->sock, &t);
    EXPECT_EQ(t, apr_interval_time_t(3000000) * 1000);
    remote_close(h);
}

TEST(RemoteClient, TimeoutCountsMilliseconds) {
    AprPool pool;
    ScriptServer srv({say("HTTP/1.0 200 OK\r\n\r\nx")});
    char *ct;
    void *h = remote_open(250, pool.p, srv.url().c_str(), &ct, nullptr, loopback());
    ASSERT_NE(h, nullptr);
    apr_interval_time_t t = 0;
    apr_socket_timeout_get(static_cast<remote_doc *>(h)->sock, &t);
    EXPECT_EQ(t, 250000);
    remote_close(h);
}

TEST(RemoteClient, LaterReceiveStallEndsBody) {
    AprPool pool;
    ScriptServer srv({say("HTTP/1.0 200 OK\r\n\r\nab"), stall()});
    char *ct;
    void *h = remote_open(200, pool.p, srv.url().c_str(), &ct, nullptr, loopback());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), "ab");
    remote_close(h);
}

// Every address the name resolves to passes the policy before a connect:
// the numeric spellings of an internal address are refused like the address,
// and an origin that is not allowed sees no connection at all.
TEST(RemoteClient, AddressPolicyBeforeEveryConnect) {
    AprPool pool;
    loopback::Origin internal("127.0.0.2");
    internal.titled("/secret", "Secret");
    fetch_policy first_only{};
    ASSERT_EQ(fetch_policy_add(pool.p, &first_only, "127.0.0.1"), nullptr);
    const fetch_rules rules{&first_only, nullptr, false};
    const std::string port = std::to_string(internal.port());
    char *ct = nullptr;
    for (const char *host : {"127.0.0.2", "2130706434", "0x7f.0.0.2", "127.2", "0177.0.0.2"}) {
        const std::string url = std::string("http://") + host + ":" + port + "/secret";
        EXPECT_EQ(remote_open(TIMEOUT_MS, pool.p, url.c_str(), &ct, nullptr, &rules), nullptr) << host;
    }
    EXPECT_EQ(internal.connections(), 0);

    // The default policy refuses loopback; this server's own address and
    // port are refused even where the policy allows loopback (its documents
    // come by subrequest); "none" refuses everything.
    ScriptServer refused({say("HTTP/1.0 200 OK\r\n\r\nno")});
    EXPECT_EQ(remote_open(TIMEOUT_MS, pool.p, refused.url().c_str(), &ct), nullptr);
    EXPECT_FALSE(refused.accepted());
    ScriptServer own({say("HTTP/1.0 200 OK\r\n\r\nno")});
    apr_sockaddr_t *self = nullptr;
    ASSERT_EQ(apr_sockaddr_info_get(&self, "127.0.0.1", APR_INET, static_cast<apr_port_t>(own.port()),
                                    0, pool.p),
              APR_SUCCESS);
    fetch_policy loopback{};
    ASSERT_EQ(fetch_policy_add(pool.p, &loopback, "127.0.0.0/8"), nullptr);
    const fetch_rules as_self{&loopback, self, false};
    EXPECT_EQ(remote_open(TIMEOUT_MS, pool.p, own.url().c_str(), &ct, nullptr, &as_self), nullptr);
    EXPECT_FALSE(own.accepted());
    fetch_policy none{};
    ASSERT_EQ(fetch_policy_add(pool.p, &none, "none"), nullptr);
    const fetch_rules off{&none, self, true};
    ScriptServer again({say("HTTP/1.0 200 OK\r\n\r\nno")});
    EXPECT_EQ(remote_open(TIMEOUT_MS, pool.p, again.url().c_str(), &ct, nullptr, &off), nullptr);
    EXPECT_FALSE(again.accepted());
}

}  // namespace
