// The libcurl client against loopback origins: plain and gzip bodies,
// redirects hop by hop with the check and the address policy, connections
// kept alive, fetches in parallel within their bounds, deadlines, the byte
// cap, the abort callback, and https against a CA the test makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apr_pool_guard.h"
#include "loopback_origin.h"
#include "remote_curl.h"

extern char **environ;

using loopback::Origin;
using loopback::Response;

namespace {

// A test's pool, with libcurl set up for the process.
struct CurlPool : AprPool {
    CurlPool() { remote_curl_init(REMOTE_PROCESS_PARALLEL); }
};

// Allows the origins of a test: 127.0.0.1 only, so that 127.0.0.2 stands
// for the network behind the server.
fetch_policy allow(apr_pool_t *p, const char *net = "127.0.0.1") {
    fetch_policy pol{};
    EXPECT_EQ(fetch_policy_add(p, &pol, net), nullptr);
    return pol;
}

struct Fetched {
    int result = -1;
    int status = 0;
    std::string type;
    std::string url;
    std::string body;
    int end_result = -1;
};

Fetched fetch(remote_session *s, const std::string &url, const remote_limits *lim = nullptr) {
    Fetched out;
    remote_stream *f = remote_stream_open(s, url.c_str(), lim, &out.result);
    if (!f) return out;
    out.status = remote_stream_status(f);
    if (const char *t = remote_stream_content_type(f)) out.type = t;
    out.url = remote_stream_url(f);
    char buf[4096];
    for (int n; (n = remote_stream_read(f, buf, sizeof buf)) > 0;) out.body.append(buf, static_cast<size_t>(n));
    out.end_result = remote_stream_result(f);
    remote_stream_close(f);
    return out;
}

remote_session *session(apr_pool_t *p, const fetch_policy *pol, int parallel = 0) {
    remote_session_conf c{};
    c.policy = pol;
    c.max_parallel = parallel;
    return remote_session_create(p, &c);
}

TEST(RemoteCurl, PlainFetchSendsTheRequestHeaders) {
    CurlPool pool;
    Origin o;
    Response r;
    r.type = "text/html; charset=ISO-8859-1";
    r.body = "<html><head><title>Plain</title></head><body>caf\xe9</body></html>";
    o.route("/a%20b?x=1", r);
    fetch_policy pol = allow(pool.p);
    remote_session *s = session(pool.p, &pol);
    remote_limits lim{};
    lim.max_redirects = -1;
    lim.headers = "X-quendra-title-fetch: 1\r\nX-Other: two\r\n";
    // A space and a fragment in a page's URL; user and password are not sent.
    Fetched f = fetch(s, "http://user:secret@127.0.0.1:" + std::to_string(o.port()) + "/a b?x=1#frag", &lim);
    EXPECT_EQ(f.result, REMOTE_OK);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.type, "text/html; charset=ISO-8859-1");
    EXPECT_EQ(f.body, r.body);
    EXPECT_EQ(f.end_result, REMOTE_OK);
    ASSERT_EQ(o.hits().size(), 1u);
    const std::string req = o.hits()[0].request;
    EXPECT_EQ(req.rfind("GET /a%20b?x=1 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(o.port()) + "\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nAccept: text/html,application/xhtml+xml,*/*;q=0.1\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nUser-Agent: mod_quendra/"), std::string::npos);
    EXPECT_NE(req.find("\r\nX-quendra-title-fetch: 1\r\nX-Other: two\r\n"), std::string::npos);
    EXPECT_EQ(req.find("Authorization"), std::string::npos);
    EXPECT_EQ(req.find("secret"), std::string::npos);
    EXPECT_EQ(req.find("frag"), std::string::npos);
}

TEST(RemoteCurl, StatusesAndBadUrls) {
    CurlPool pool;
    Origin o;
    fetch_policy pol = allow(pool.p);
    remote_session *s = session(pool.p, &pol);
    Fetched missing = fetch(s, o.url("/missing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("Not Found"), std::string::npos);
    for (const char *bad : {"", "/relative", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://", "gopher://h/"}) {
        Fetched f = fetch(s, bad);
        EXPECT_EQ(f.result, REMOTE_UNREACHABLE) << bad;
    }
    EXPECT_EQ(o.connections(), 1);
}

TEST(RemoteCurl, GzipBodiesAreDecoded) {
    CurlPool pool;
    Origin o;
    Response r;
    r.gzip = true;
    r.body = "<html><head><title>Zipped</title></head><body>" + std::string(20000, 'z') + "</body></html>";
    o.route("/z", r);
    fetch_policy pol = allow(pool.p);
    remote_session *s = session(pool.p, &pol);
    Fetched f = fetch(s, o.url("/z"));
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, r.body);
    ASSERT_EQ(o.hits().size(), 1u);
    EXPECT_NE(o.hits()[0].request.find("Accept-Encoding: "), std::string::npos);
    // The cap counts decoded bytes: a small compressed body cannot unpack
    // past it.
    remote_limits lim{};
    lim.max_redirects = -1;
    lim.max_bytes = 1000;
    Fetched capped = fetch(s, o.url("/z"), &lim);
    EXPECT_EQ(capped.body, r.body.substr(0, 1000));
    EXPECT_EQ(capped.end_result, REMOTE_TRUNCATED);
}

struct CheckLog {
    std::vector<std::pair<std::string, int>> calls;
    std::string refuse;  // a URL part that is refused
};

extern "C" int log_check(void *baton, const char *url, int hop) {
    auto *log = static_cast<CheckLog *>(baton);
    log->calls.emplace_back(url, hop);
    return log->refuse.empty() || std::string(url).find(log->refuse) == std::string::npos;
}

TEST(RemoteCurl, RedirectsAreFollowedHopByHopThroughTheCheck) {
    CurlPool pool;
    Origin o;
    o.route("/r1", loopback::redirect("302 Found", "/r2"));
    o.route("/r2", loopback::redirect("301 Moved Permanently", o.url("/final")));
    o.titled("/final", "Final");
    o.route("/loop", loopback::redirect("302 Found", "/loop"));
    fetch_policy pol = allow(pool.p);
    CheckLog log;
    remote_session_conf c{};
    c.policy = &pol;
    c.check = log_check;
    c.check_baton = &log;
    remote_session *s = remote_session_create(pool.p, &c);

    Fetched f = fetch(s, o.url("/r1"));
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.url, o.url("/final"));
    EXPECT_NE(f.body.find("Final"), std::string::npos);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0], std::make_pair(o.url("/r1"), 0));
    EXPECT_EQ(log.calls[1], std::make_pair(o.url("/r2"), 1));
    EXPECT_EQ(log.calls[2], std::make_pair(o.url("/final"), 2));

    // A hop that the check refuses is not asked for.
    log.calls.clear();
    log.refuse = "/final";
    Fetched refused = fetch(s, o.url("/r1"));
    EXPECT_EQ(refused.result, REMOTE_REFUSED);
    EXPECT_EQ(o.hits("/final"), 1);

    log.refuse.clear();
    remote_limits lim{};
    lim.max_redirects = 3;
    Fetched looped = fetch(s, o.url("/loop"), &lim);
    EXPECT_EQ(looped.result, REMOTE_REDIRECTS);
    EXPECT_EQ(o.hits("/loop"), 4);
    // The one connection served every hop.
    EXPECT_EQ(o.connections(), 1);
}

// The gateway answers a redirect itself: with keep_redirects the 3xx is the
// response, its Location resolved against the URL that sent it.
TEST(RemoteCurl, KeptRedirectIsTheResponseWithItsTargetResolved) {
    CurlPool pool;
    Origin o;
    o.route("/rel", loopback::redirect("302 Found", "../other/p?q=1"));
    o.route("/dir/rel", loopback::redirect("301 Moved Permanently", "../other/p?q=1"));
    o.route("/abs", loopback::redirect("308 Permanent Redirect", "https://elsewhere.example/x"));
    loopback::Response lang;
    lang.body = "<p>Hallo</p>";
    lang.extra = "Content-Language: de-AT\r\n";
    o.route("/lang", lang);
    fetch_policy pol = allow(pool.p);
    remote_session *s = session(pool.p, &pol);
    remote_limits lim{};
    lim.max_redirects = 0;
    lim.keep_redirects = true;
    struct Case {
        const char *path;
        int status;
        std::string location;
    } cases[] = {
        {"/rel", 302, o.url("/other/p?q=1")},
        {"/dir/rel", 301, o.url("/other/p?q=1")},
        {"/abs", 308, "https://elsewhere.example/x"},
    };
    for (const Case &c : cases) {
        int result = -1;
        remote_stream *f = remote_stream_open(s, o.url(c.path).c_str(), &lim, &result);
        ASSERT_NE(f, nullptr) << c.path;
        EXPECT_EQ(remote_stream_status(f), c.status) << c.path;
        ASSERT_NE(remote_stream_location(f), nullptr) << c.path;
        EXPECT_EQ(std::string(remote_stream_location(f)), c.location) << c.path;
        remote_stream_close(f);
        // Not followed: the target was never asked for.
        EXPECT_EQ(o.hits("/other/p"), 0);
    }
    int result = -1;
    remote_stream *f = remote_stream_open(s, o.url("/lang").c_str(), &lim, &result);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(remote_stream_content_language(f), nullptr);
    EXPECT_EQ(std::string(remote_stream_content_language(f)), "de-AT");
    EXPECT_EQ(remote_stream_location(f), nullptr);
    remote_stream_close(f);
}

TEST(RemoteCurl, RefusedAddressesAreNeverConnected) {
    CurlPool pool;
    Origin open_origin("127.0.0.1");
    Origin internal("127.0.0.2");
    internal.titled("/secret", "Secret");
    const std::string port = std::to_string(internal.port());
    open_origin.route("/to-internal", loopback::redirect("302 Found", internal.url("/secret")));
    open_origin.route("/to-numeric", loopback::redirect("302 Found", "http://2130706434:" + port + "/secret"));
    open_origin.titled("/ok", "Ok");
    fetch_policy pol = allow(pool.p);
    remote_session *s = session(pool.p, &pol);

    const std::string direct[] = {
        internal.url("/secret"),
        "http://2130706434:" + port + "/secret",
        "http://0x7f.0.0.2:" + port + "/secret",
        "http://127.2:" + port + "/secret",
        "http://[::ffff:127.0.0.2]:" + port + "/secret",
    };
    for (const std::string &u : direct) EXPECT_EQ(fetch(s, u).result, REMOTE_REFUSED) << u;
    EXPECT_EQ(fetch(s, open_origin.url("/to-internal")).result, REMOTE_REFUSED);
    EXPECT_EQ(fetch(s, open_origin.url("/to-numeric")).result, REMOTE_REFUSED);
    EXPECT_EQ(internal.connections(), 0);
    EXPECT_EQ(fetch(s, open_origin.url("/ok")).status, 200);

    // The default policy refuses loopback, the allowed origin too; "none"
    // refuses everything.
    remote_session *strict = session(pool.p, nullptr);
    EXPECT_EQ(fetch(strict, open_origin.url("/ok")).result, REMOTE_REFUSED);
    fetch_policy none = allow(pool.p, "none");
    remote_session *off = session(pool.p, &none);
    EXPECT_EQ(fetch(off, open_origin.url("/ok")).result, REMOTE_REFUSED);
    EXPECT_EQ(open_origin.hits("/ok"), 1);

    // This server's own address is refused, even where the policy allows
    // its network: its documents come by subrequest, never by a connection.
    apr_sockaddr_t *self = nullptr;
    ASSERT_EQ(apr_sockaddr_info_get(&self, "127.0.0.1", APR_INET,
                                    static_cast<apr_port_t>(open_origin.port()), 0, pool.p),
              APR_SUCCESS);
    fetch_policy loopback = allow(pool.p);
    remote_session_conf c{};
    c.policy = &loopback;
    c.self = self;
    remote_session *own = remote_session_create(pool.p, &c);
    EXPECT_EQ(fetch(own, open_origin.url("/ok")).result, REMOTE_REFUSED);
    EXPECT_EQ(open_origin.hits("/ok"), 1);
    EXPECT_EQ(internal.connections(), 0);
}

TEST(RemoteCurl, ConnectionsAreKeptAliveWithinASession) {
    CurlPool pool;
    Origin o;
    for (int i = 0; i < 6; ++i) o.titled("/p" + std::to_string(i), "P" + std::to_string(i));
    fetch_policy pol = allow(pool.p);
    remote_session *s = session(pool.p, &pol);
    for (int i = 0; i < 6; ++i) {
        Fetched f = fetch(s, o.url("/p" + std::to_string(i)));
        EXPECT_EQ(f.status, 200);
    }
    // A fetch closed before its body was read gives its connection up; the
    // next one opens another.
    remote_stream *h = remote_stream_open(s, o.url("/p0").c_str(), nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    remote_stream_close(h);
    EXPECT_EQ(fetch(s, o.url("/p1")).status, 200);
    EXPECT_LE(o.connections(), 2);
    EXPECT_EQ(o.hits().size(), 8u);
    int first_connection = 0;
    for (const auto &hit : o.hits())
        if (hit.connection == 1) ++first_connection;
    EXPECT_GE(first_connection, 6);

    // Another session (another response) has connections of its own.
    const int before = o.connections();
    remote_session *other = session(pool.p, &pol);
    EXPECT_EQ(fetch(other, o.url("/p2")).status, 200);
    EXPECT_EQ(o.connections(), before + 1);
}

struct BatchLog {
    std::vector<std::string> done_order;
    int headers = 0;
    std::string stop_after;  // on_data stops once this text is seen
    std::map<std::string, std::string> seen;
};

extern "C" int batch_headers(void *baton, remote_item *it) {
    auto *log = static_cast<BatchLog *>(baton);
    ++log->headers;
    return it->status == 200 && it->content_type &&
           std::string(it->content_type).rfind("text/html", 0) == 0;
}

extern "C" int batch_data(void *baton, remote_item *it, const char *data, apr_size_t len) {
    auto *log = static_cast<BatchLog *>(baton);
    std::string &got = log->seen[it->url];
    got.append(data, len);
    return log->stop_after.empty() || got.find(log->stop_after) == std::string::npos;
}

extern "C" void batch_done(void *baton, remote_item *it) {
    static_cast<BatchLog *>(baton)->done_order.push_back(it->url);
}

TEST(RemoteCurl, BatchRunsFetchesInParallelWithinItsBounds) {
    CurlPool pool;
    Origin o;
    const int n = 12;
    for (int i = 0; i < n; ++i) {
        Response r;
        r.delay_ms = 200;
        r.body = "<html><head><title>T" + std::to_string(i) + "</title></head></html>";
        o.route("/t" + std::to_string(i), r);
    }
    fetch_policy pol = allow(pool.p);
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) urls.push_back(o.url("/t" + std::to_string(i)));
    auto run = [&](int parallel) {
        remote_session *s = session(pool.p, &pol, parallel);
        std::vector<remote_item> items(n);
        for (int i = 0; i < n; ++i) items[i].url = urls[i].c_str();
        BatchLog log;
        remote_batch_cb cb{batch_headers, nullptr, batch_done, &log};
        EXPECT_EQ(remote_fetch_batch(s, pool.p, items.data(), n, nullptr, &cb), n);
        EXPECT_EQ(log.done_order.size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(items[i].result, REMOTE_OK) << i;
            EXPECT_EQ(items[i].status, 200);
            EXPECT_EQ(std::string(items[i].body, items[i].body_len),
                      "<html><head><title>T" + std::to_string(i) + "</title></head></html>");
        }
    };
    run(4);
    EXPECT_EQ(o.max_in_flight(), 4);
    EXPECT_EQ(remote_curl_running(), 0u);

    // The process-wide bound holds whatever a session asks for.
    Origin o2;
    for (int i = 0; i < n; ++i) {
        Response r;
        r.delay_ms = 100;
        o2.route("/t" + std::to_string(i), r);
    }
    for (int i = 0; i < n; ++i) urls[i] = o2.url("/t" + std::to_string(i));
    remote_curl_init(2);
    remote_session *s = session(pool.p, &pol, 8);
    std::vector<remote_item> items(n);
    for (int i = 0; i < n; ++i) items[i].url = urls[i].c_str();
    EXPECT_EQ(remote_fetch_batch(s, pool.p, items.data(), n, nullptr, nullptr), n);
    remote_curl_init(REMOTE_PROCESS_PARALLEL);
    EXPECT_EQ(o2.max_in_flight(), 2);
}

extern "C" void count_done(void *baton, remote_item *) { ++*static_cast<std::atomic<int> *>(baton); }

// Two responses fetching at once share the process's slots evenly: one
// that holds them all with slow fetches lets go of its extra ones as each
// fetch ends, so the other's fetch starts while the first still has fetches
// to make, not once it has made them all.
TEST(RemoteCurl, ResponsesShareTheProcessSlots) {
    AprPool pool;
    remote_curl_init(4);
    Origin o;
    const int n = 8;
    for (int i = 0; i < n; ++i) {
        Response r;
        r.delay_ms = 400;
        o.route("/slow" + std::to_string(i), r);
    }
    Response fast;
    fast.body = "fast";
    o.route("/fast", fast);
    fetch_policy pol = allow(pool.p);
    std::atomic<int> slow_done{0};
    std::thread greedy([&] {
        apr_pool_t *p = nullptr;
        apr_pool_create(&p, nullptr);
        remote_session *s = session(p, &pol, 8);
        std::vector<std::string> urls;
        for (int i = 0; i < n; ++i) urls.push_back(o.url("/slow" + std::to_string(i)));
        std::vector<remote_item> items(n);
        for (int i = 0; i < n; ++i) items[i].url = urls[i].c_str();
        remote_batch_cb cb{nullptr, nullptr, count_done, &slow_done};
        EXPECT_EQ(remote_fetch_batch(s, p, items.data(), n, nullptr, &cb), n);
        apr_pool_destroy(p);
    });
    // The slow batch holds every slot by now.
    while (remote_curl_running() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    remote_session *s = session(pool.p, &pol);
    const Fetched f = fetch(s, o.url("/fast"));
    const int seen = slow_done.load();
    greedy.join();
    remote_curl_init(REMOTE_PROCESS_PARALLEL);
    EXPECT_EQ(f.body, "fast");
    EXPECT_LT(seen, n) << "the other response waited for every slow fetch";
    EXPECT_LE(o.max_in_flight(), 4);
    EXPECT_EQ(remote_curl_running(), 0u);
}

TEST(RemoteCurl, BatchStreamsBodiesAndStopsWhenTheCallerHasEnough) {
    CurlPool pool;
    Origin o;
    Response big;
    big.body = "<html><head><title>Big</title></head><body>" + std::string(300000, 'b') + "</body></html>";
    o.route("/big", big);
    Response png;
    png.type = "image/png";
    png.body = std::string(5000, 'p');
    o.route("/img", png);
    Origin internal("127.0.0.2");
    fetch_policy pol = allow(pool.p);
    remote_session *s = session(pool.p, &pol);
    const std::string urls[] = {o.url("/big"), o.url("/img"), o.url("/missing"),
                                internal.url("/x"), "mailto:someone@example.org"};
    std::vector<remote_item> items(5);
    for (int i = 0; i < 5; ++i) items[i].url = urls[i].c_str();
    BatchLog log;
    log.stop_after = "</title>";
    remote_batch_cb cb{batch_headers, batch_data, batch_done, &log};
    EXPECT_EQ(remote_fetch_batch(s, pool.p, items.data(), 5, nullptr, &cb), 3);
    EXPECT_EQ(items[0].result, REMOTE_TRUNCATED);
    EXPECT_LT(log.seen[urls[0]].size(), 100000u);
    EXPECT_NE(log.seen[urls[0]].find("<title>Big</title>"), std::string::npos);
    EXPECT_EQ(items[1].status, 200);
    EXPECT_STREQ(items[1].content_type, "image/png");
    EXPECT_EQ(log.seen.count(urls[1]), 0u);
    EXPECT_EQ(items[2].status, 404);
    EXPECT_EQ(items[3].result, REMOTE_REFUSED);
    EXPECT_EQ(items[4].result, REMOTE_UNREACHABLE);
    EXPECT_EQ(log.done_order.size(), 5u);
    EXPECT_EQ(log.headers, 3);
    EXPECT_EQ(internal.connections(), 0);
}

TEST(RemoteCurl, ByteCap) {
    CurlPool pool;
    Origin o;
    Response r;
    r.body = std::string(1024 * 1024, 'x');
    o.route("/huge", r);
    fetch_policy pol = allow(pool.p);
    remote_session *s = session(pool.p, &pol);
    remote_limits lim{};
    lim.max_redirects = -1;
    lim.max_bytes = 256 * 1024;
    Fetched f = fetch(s, o.url("/huge"), &lim);
    EXPECT_EQ(f.body.size(), 256u * 1024);
    EXPECT_EQ(f.end_result, REMOTE_TRUNCATED);
    remote_item item{};
    const std::string u = o.url("/huge");
    item.url = u.c_str();
    remote_fetch_batch(s, pool.p, &item, 1, &lim, nullptr);
    EXPECT_EQ(item.body_len, 256u * 1024);
    EXPECT_EQ(item.result, REMOTE_TRUNCATED);
}

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(RemoteCurl, DeadlinesEndDrippingOrigins) {
    CurlPool pool;
    Origin o;
    Response body_drip;
    body_drip.body = std::string(1000, 'd');  // 100 s at this pace
    body_drip.drip_ms = 100;
    o.route("/drip", body_drip);
    Response head_drip;
    head_drip.extra = "X-Pad: " + std::string(1000, 'h') + "\r\n";
    head_drip.header_drip_ms = 100;
    o.route("/head-drip", head_drip);
    fetch_policy pol = allow(pool.p);
    remote_session *s = session(pool.p, &pol);
    remote_limits lim{};
    lim.max_redirects = -1;
    lim.timeout = apr_time_from_msec(600);

    const auto t0 = steady_clock::now();
    Fetched f = fetch(s, o.url("/drip"), &lim);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.end_result, REMOTE_TIMEOUT);
    EXPECT_GT(f.body.size(), 0u);
    EXPECT_LT(f.body.size(), 1000u);
    Fetched h = fetch(s, o.url("/head-drip"), &lim);
    EXPECT_EQ(h.result, REMOTE_TIMEOUT);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(5000));

    // The idle bound: an origin that says nothing ends the fetch by it, the
    // fetch's own time-out (60 s) far off. The origin never answers, and
    // closes the connection itself only after 10 s (the fetch would end as
    // an error then): a time-out is the idle bound's, however slow the
    // machine. One that keeps sending, each byte well within the bound and
    // all of them past it, is not idle.
    o.route("/silent", {loopback::stall()});
    Response steady;
    steady.body = std::string(40, 's');
    steady.drip_ms = 50;
    o.route("/steady", steady);
    remote_limits idle{};
    idle.max_redirects = -1;
    idle.timeout = apr_time_from_sec(60);
    idle.idle_timeout = apr_time_from_msec(1000);
    EXPECT_EQ(fetch(s, o.url("/silent"), &idle).result, REMOTE_TIMEOUT);
    EXPECT_EQ(o.hits("/silent"), 1);
    Fetched kept = fetch(s, o.url("/steady"), &idle);
    EXPECT_EQ(kept.end_result, REMOTE_OK);
    EXPECT_EQ(kept.body, steady.body);

    // The session's deadline ends a batch, started and waiting items alike.
    remote_session_conf c{};
    c.policy = &pol;
    c.max_parallel = 2;
    c.deadline = apr_time_now() + apr_time_from_msec(500);
    remote_session *bounded = remote_session_create(pool.p, &c);
    const std::string u = o.url("/drip");
    std::vector<remote_item> items(6);
    for (auto &it : items) it.url = u.c_str();
    BatchLog log;
    remote_batch_cb cb{nullptr, nullptr, batch_done, &log};
    const auto t1 = steady_clock::now();
    remote_fetch_batch(bounded, pool.p, items.data(), 6, nullptr, &cb);
    EXPECT_LT(steady_clock::now() - t1, milliseconds(5000));
    for (auto &it : items) EXPECT_EQ(it.result, REMOTE_TIMEOUT);
    EXPECT_EQ(log.done_order.size(), 6u);
    EXPECT_EQ(remote_curl_running(), 0u);
}

std::atomic<bool> client_gone{false};
extern "C" int client_aborted(void *) { return client_gone.load() ? 1 : 0; }

TEST(RemoteCurl, AbortStopsEveryFetchAtOnce) {
    CurlPool pool;
    Origin o;
    Response drip;
    drip.body = std::string(1000, 'd');
    drip.drip_ms = 100;
    o.route("/drip", drip);
    o.titled("/p", "P");
    fetch_policy pol = allow(pool.p);
    remote_session_conf c{};
    c.policy = &pol;
    c.aborted = client_aborted;
    client_gone = false;
    remote_session *s = remote_session_create(pool.p, &c);
    std::thread later([] {
        std::this_thread::sleep_for(milliseconds(300));
        client_gone = true;
    });
    const auto t0 = steady_clock::now();
    Fetched f = fetch(s, o.url("/drip"));
    later.join();
    EXPECT_EQ(f.end_result, REMOTE_ABORTED);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(3000));
    // Once aborted, nothing more is fetched.
    const int before = static_cast<int>(o.hits().size());
    EXPECT_EQ(fetch(s, o.url("/p")).result, REMOTE_ABORTED);
    std::string u = o.url("/p");
    remote_item items[3]{};
    for (auto &it : items) it.url = u.c_str();
    EXPECT_EQ(remote_fetch_batch(s, pool.p, items, 3, nullptr, nullptr), 0);
    for (auto &it : items) EXPECT_EQ(it.result, REMOTE_ABORTED);
    EXPECT_EQ(static_cast<int>(o.hits().size()), before);
    client_gone = false;
}

TEST(RemoteCurl, SessionPoolClosesOpenFetches) {
    Origin o;
    Response drip;
    drip.body = std::string(1000, 'd');
    drip.drip_ms = 50;
    o.route("/drip", drip);
    apr_initialize();
    remote_curl_init(REMOTE_PROCESS_PARALLEL);
    apr_pool_t *p = nullptr;
    apr_pool_create(&p, nullptr);
    fetch_policy pol = allow(p);
    remote_session *s = session(p, &pol);
    remote_stream *f = remote_stream_open(s, o.url("/drip").c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    char buf[16];
    EXPECT_GT(remote_stream_read(f, buf, sizeof buf), 0);
    EXPECT_EQ(remote_curl_running(), 1u);
    apr_pool_destroy(p);
    EXPECT_EQ(remote_curl_running(), 0u);
}

// ---------------------------------------------------------------------------
// https

std::string run_dir;

class Https : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (system("command -v openssl >/dev/null 2>&1") != 0 || access("/usr/bin/python3", X_OK) != 0)
            return;
        char tmpl[] = "/tmp/quendra-tls-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        const std::string dir = tmpl;
        const std::string cmd = "sh " QUENDRA_SOURCE_DIR "/tests/support/tls/make_certs.sh " + dir;
        if (system(cmd.c_str()) != 0) return;
        mkdir((dir + "/www").c_str(), 0755);
        std::ofstream(dir + "/www/page.html") << "<html><head><title>Secure</title></head><body>tls</body></html>";
        run_dir = dir;
    }
    static void TearDownTestSuite() {
        if (!run_dir.empty()) system(("rm -rf " + run_dir).c_str());
        run_dir.clear();
    }
    void SetUp() override {
        if (run_dir.empty()) GTEST_SKIP() << "openssl or /usr/bin/python3 missing: no https origin";
    }
    void TearDown() override { stop(); }

    // Starts the origin with good or expired; returns its port.
    int start(const std::string &cert) {
        const std::string port_file = run_dir + "/port-" + cert;
        unlink(port_file.c_str());
        log_ = run_dir + "/log-" + cert;
        unlink(log_.c_str());
        const std::string script = QUENDRA_SOURCE_DIR "/tests/support/tls/tls_origin.py";
        const std::string c = run_dir + "/" + cert + ".pem", k = run_dir + "/" + cert + ".key";
        const std::string root = run_dir + "/www";
        std::vector<std::string> args = {"/usr/bin/python3", script, "--cert", c, "--key", k,
                                         "--root", root, "--port-file", port_file, "--log", log_};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
        // Python and its TLS set-up start slowly on a busy machine.
        for (int i = 0; i < 800; ++i) {
            std::ifstream in(port_file);
            int port = 0;
            if (in >> port && port > 0) return port;
            std::this_thread::sleep_for(milliseconds(25));
        }
        return 0;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = 0;
    }
    int served() {
        std::ifstream in(log_);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    Fetched get(apr_pool_t *p, int port, const char *ca_file) {
        fetch_policy pol = allow(p);
        remote_session_conf c{};
        c.policy = &pol;
        c.ca_file = ca_file;
        remote_session *s = remote_session_create(p, &c);
        return fetch(s, "https://127.0.0.1:" + std::to_string(port) + "/page.html");
    }

    pid_t pid_ = 0;
    std::string log_;
};

TEST_F(Https, TheRightCaVerifiesThePeer) {
    CurlPool pool;
    const int port = start("good");
    ASSERT_GT(port, 0);
    const std::string ca = run_dir + "/ca.pem";
    Fetched f = get(pool.p, port, ca.c_str());
    EXPECT_EQ(f.status, 200);
    EXPECT_NE(f.body.find("<title>Secure</title>"), std::string::npos);
    EXPECT_EQ(served(), 1);
}

TEST_F(Https, NoFallbackWithoutAVerifiedPeer) {
    CurlPool pool;
    const int port = start("good");
    ASSERT_GT(port, 0);
    const std::string other = run_dir + "/other-ca.pem";
    // The system's store alone, and another CA: neither knows this one.
    for (const char *ca : {static_cast<const char *>(nullptr), other.c_str()}) {
        Fetched f = get(pool.p, port, ca);
        EXPECT_EQ(f.result, REMOTE_UNREACHABLE) << (ca ? ca : "system store");
        EXPECT_EQ(f.status, 0);
    }
    EXPECT_EQ(served(), 0);
}

TEST_F(Https, AnExpiredCertificateFails) {
    CurlPool pool;
    const int port = start("expired");
    ASSERT_GT(port, 0);
    const std::string ca = run_dir + "/ca.pem";
    Fetched f = get(pool.p, port, ca.c_str());
    EXPECT_EQ(f.result, REMOTE_UNREACHABLE);
    EXPECT_EQ(served(), 0);
}

}  // namespace
