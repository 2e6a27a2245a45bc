// Link titles: fetch_title against loopback origins (placeholders, titles in
// pieces, entities, charsets), the cache key, and concurrent misses.
#include <gtest/gtest.h>

#include <memory>

#include "engine_fixture.h"
#include "loopback_origin.h"

using namespace loopback;

namespace {

// A request of this server with a context that fetch_title can work on.
struct TitleRun {
    EngineCtx run;
    // Bound to run's own context, so run has to stay declared before it: members are initialised
    // in declaration order.
    quendra_filter_ctx &ctx = run.ctx;
    // With shared null the run uses its own server record and so an empty cache of its own. A
    // shared record is borrowed: the run that owns it has to outlive this one.
    explicit TitleRun(quendra_server_conf *shared = nullptr, int32_t timeout = 2000) {
        ctx.sconf = shared ? shared : run.sconf;
        // The operations and their baton come from the record chosen above, not from run.sconf.
        // Otherwise a run given a shared record would look up titles in its own cache.
        ctx.titles = ctx.sconf->titles.cache.ops;
        ctx.titles_baton = ctx.sconf->titles.cache.baton;
        ctx.dconf->http_timeout = timeout;
    }
    // Without a process pool the request's pool is passed in its place. A null result becomes
    // "<null>", since a std::string can't be built from a null pointer.
    std::string title(const std::string &url, apr_pool_t *process_pool = nullptr) {
        const char *t = fetch_title(&ctx, process_pool ? process_pool : run.pool, url.c_str());
        return t ? t : "<null>";
    }
};

// Ends with the blank line, so a case appends its body directly. No length is given: the body runs
// until the connection closes.
const std::string HTML_OK = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";

// The script is what the origin plays on the connection, pauses included; title is the decoded
// UTF-8 text or the placeholder expected from it.
struct TitleCase {
    const char *name;
    std::vector<Step> script;
    std::string title;
};

std::vector<TitleCase> title_cases() {
    // The status does not matter: the 404 and 302 pages give their own titles, and the redirect is
    // not followed. The content type does: text/plain is refused even with a title element in its
    // body, and a missing type gives "(error)". A body under four bytes, such as the three of
    // "<p>", is "(nothing)", but a longer one with no title or an empty one counts as
    // "(unreachable)".
    return {
        {"plain", {say(HTML_OK + "<html><head><title>Chapter Two</title></head><body>x</body></html>")},
         "Chapter Two"},
        {"split across reads",
         {say(HTML_OK + "<html><head><ti"), wait_ms(), say("tle>Chap"), wait_ms(), say("ter Two</ti"),
          wait_ms(), say("tle></head></html>")},
         "Chapter Two"},
        {"first bytes alone in the first read",
         {say(HTML_OK + "<htm"), wait_ms(), say("l><title>Four</title>")}, "Four"},
        {"title beyond the first block",
         {say(HTML_OK + "<html><head><!-- " + std::string(6000, 'c') + " --><title>Far</title></head>")},
         "Far"},
        {"doctype first",
         {say(HTML_OK + "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n<html><head><title>D</title>")},
         "D"},
        {"white space first", {say(HTML_OK + "\n\n   <title>W</title>")}, "W"},
        {"title first", {say(HTML_OK + "<title>T</title><p>text")}, "T"},
        {"upper case", {say(HTML_OK + "<HTML><HEAD><TITLE>Up</TITLE></HEAD></HTML>")}, "Up"},
        {"entities", {say(HTML_OK + "<title>A &amp; B &lt;C&gt; &#233;</title>")}, "A & B <C> \xc3\xa9"},
        {"white space kept", {say(HTML_OK + "<title>\n  A\n\tB </title>")}, "\n  A\n\tB "},
        {"second title ignored", {say(HTML_OK + "<title>One</title><title>Two</title>")}, "One"},
        {"markup inside title is text", {say(HTML_OK + "<title>a<b>c</b>d</title>")}, "a<b>c</b>d"},
        {"charset from the content type",
         {say("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n<title>caf\xe9</title>")},
         "caf\xc3\xa9"},
        {"xhtml with parameters",
         {say("HTTP/1.0 200 OK\r\nContent-Type: application/xhtml+xml; charset=utf-8\r\n\r\n"
              "<?xml version=\"1.0\"?><html><head><title>X</title></head></html>")},
         "X"},
        {"content type in upper case", {say("HTTP/1.0 200 OK\r\nContent-Type: TEXT/HTML\r\n\r\n<title>U</title>")},
         "U"},
        {"error page", {say("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n"
                            "<html><head><title>Not Found</title></head></html>")},
         "Not Found"},
        {"redirect body", {say("HTTP/1.0 302 Found\r\nLocation: /b\r\nContent-Type: text/html\r\n\r\n"
                               "<title>Moved</title>")},
         "Moved"},
        {"image", {say("HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n\x89PNG....")}, "(non-HTML link)"},
        {"text/plain", {say("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n<title>P</title>")},
         "(non-HTML link)"},
        {"no content type", {say("HTTP/1.0 200 OK\r\n\r\n<title>N</title>")}, "(error)"},
        {"fewer than four bytes", {say(HTML_OK + "<p>")}, "(nothing)"},
        {"empty body", {say(HTML_OK)}, "(nothing)"},
        {"no title element", {say(HTML_OK + "<html><body><p>no title</p></body></html>")}, "(unreachable)"},
        {"empty title", {say(HTML_OK + "<html><head><title></title></head></html>")}, "(unreachable)"},
        {"reset", {reset()}, "(unreachable)"},
        {"closed at once", {close_now()}, "(unreachable)"},
        {"stalled", {stall()}, "(unreachable)"},
    };
}

// The parameter is an index into title_cases(), so a failing test is identified by its number and,
// through the trace, by the case's name.
class Titles : public ::testing::TestWithParam<size_t> {};

TEST_P(Titles, FetchedOrPlaceholder) {
    // A copy, because the vector returned here is gone at the end of the statement and a reference
    // into it would dangle.
    const TitleCase c = title_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    Origin origin;
    origin.route("/p.html", c.script);
    // Well above the origin's pauses (150 ms), which a busy machine stretches.
    TitleRun t(nullptr, 1000);
    EXPECT_EQ(t.title(origin.url("/p.html")), c.title);
    // Cached: a second lookup does not fetch again, failures included.
    EXPECT_EQ(t.title(origin.url("/p.html")), c.title);
    // One hit after two lookups shows that the second answer came from the cache, for placeholders
    // as well as for titles.
    EXPECT_EQ(origin.hits("/p.html"), 1);
}

// The range stops before its end value, so it covers indexes 0 to size - 1, and a case added to
// the list is run without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, Titles, ::testing::Range<size_t>(0, title_cases().size()));

TEST(TitleFetch, RefusedAndBadUrls) {
    int dead_port;
    // Listening and closing again yields a port number that was free a moment ago, so a connection
    // to it is refused at once instead of timing out.
    close(listen_on("127.0.0.1", &dead_port));
    TitleRun t;
    EXPECT_EQ(t.title("http://127.0.0.1:" + std::to_string(dead_port) + "/a.html"), "(unreachable)");
    EXPECT_EQ(t.title("https://127.0.0.1:" + std::to_string(dead_port) + "/a.html"), "(unreachable)");
    EXPECT_EQ(t.title("relative.html"), "(unreachable)");
}

// Five spellings of one address share one cache entry. For example,
// "/view=Medium-Links/d/a.html#x" loses both its view segment and "#x" and becomes "/d/a.html".
// The last spelling has its segment after "/d/", so the segment is found further along the path
// too.
TEST(TitleFetch, KeyDropsFragmentAndViewSegment) {
    Origin origin;
    origin.page("/d/a.html", "<title>Shared</title>");
    TitleRun t;
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    for (const std::string &u : {base + "/d/a.html", base + "/d/a.html#s", base + "/view=Full/d/a.html",
                                 base + "/view=Medium-Links/d/a.html#x", base + "/d/view=Betsie/a.html"})
        EXPECT_EQ(t.title(u), "Shared") << u;
    EXPECT_EQ(origin.total_hits(), 1);
    const auto reqs = origin.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // A prefix test: rfind from position 0 can match at the start alone. The shortened address is
    // thus what goes out in the request, not just the cache key.
    EXPECT_EQ(reqs[0].rfind("GET /d/a.html HTTP/1.0\r\n", 0), 0u) << reqs[0];
    // The cache holds the plain key only.
    EXPECT_NE(title_cache_lookup(t.ctx.sconf->titles.cache, (base + "/d/a.html").c_str(), t.run.pool), nullptr);
    // The lookup itself shortens nothing, so whoever calls it directly must pass the key already
    // stripped.
    EXPECT_EQ(title_cache_lookup(t.ctx.sconf->titles.cache, (base + "/d/a.html#s").c_str(), t.run.pool), nullptr);
}

// What follows the first segment belongs to the target's own path: "/view=Medium/view=Full/a.html"
// must request "/view=Full/a.html". Stripping both would ask for "/a.html", which this origin does
// not have.
TEST(TitleFetch, OnlyTheFirstViewSegmentIsRemoved) {
    Origin origin;
    origin.page("/view=Full/a.html", "<title>Inner</title>");
    TitleRun t;
    EXPECT_EQ(t.title(origin.url("/view=Medium/view=Full/a.html")), "Inner");
    EXPECT_EQ(origin.hits("/view=Full/a.html"), 1);
}

TEST(TitleFetch, CacheIsPerServerAndTextOutlivesTheRequest) {
    Origin origin;
    origin.page("/a.html", "<title>Kept</title>");
    apr_pool_t *process_pool;
    // A pool without a parent, so no request's end can release it; it has to be destroyed by hand
    // below.
    apr_pool_create(&process_pool, nullptr);
    auto first = std::make_unique<TitleRun>();
    // This record belongs to first, which therefore stays alive while second uses it.
    quendra_server_conf *sconf = first->run.sconf;
    const char *kept = fetch_title(&first->ctx, process_pool, origin.url("/a.html").c_str());
    // A later request of the same server gets the cached text.
    TitleRun second(sconf);
    EXPECT_STREQ(fetch_title(&second.ctx, process_pool, origin.url("/a.html").c_str()), "Kept");
    EXPECT_EQ(origin.hits("/a.html"), 1);
    // Another server (virtual host) has a cache of its own.
    TitleRun other;
    EXPECT_EQ(other.title(origin.url("/a.html")), "Kept");
    EXPECT_EQ(origin.hits("/a.html"), 2);
    EXPECT_STREQ(kept, "Kept");
    apr_pool_destroy(process_pool);
}

TEST(TitleFetch, LongTitleIsBounded) {
    Origin origin;
    origin.page("/long.html", "<title>" + std::string(100000, 'a') + "</title>");
    TitleRun t;
    const std::string got = t.title(origin.url("/long.html"));
    // The lower bound rules out a placeholder, the longest of which has 15 characters; the next
    // check sets the upper limit of 4096.
    EXPECT_GT(got.size(), 100u);
    EXPECT_LE(got.size(), 4096u);
    // Compares with the same number of letters, so the cut may add no ellipsis or stray bytes.
    EXPECT_EQ(got, std::string(got.size(), 'a'));
}

TEST(TitleFetch, ConcurrentMissesOfOneKey) {
    Origin origin;
    // The pause keeps the first fetch open long enough for other threads to miss the same key
    // before a title is stored.
    origin.route("/slow.html", {wait_ms(200), say(HTML_OK + "<title>Slow &amp; steady</title>")});
    for (int i = 0; i < 20; ++i)
        origin.route("/p" + std::to_string(i) + ".html",
                     {wait_ms(20), say(HTML_OK + "<title>Page " + std::to_string(i) + "</title>")});
    constexpr int N = 12;
    // Each thread its own request and pool (a pool is never shared between
    // threads); the server state and its title cache are shared, as in a
    // threaded server process.
    auto owner = std::make_unique<TitleRun>();
    // The threads share one cache, so its lock must exist before they start.
    ASSERT_NE(title_cache_lock, nullptr);
    std::vector<std::unique_ptr<TitleRun>> runs;
    // All runs are set up here on the main thread, so that the threads do nothing but fetch.
    for (int i = 0; i < N; ++i) runs.push_back(std::make_unique<TitleRun>(owner->run.sconf));
    // Sized in advance: each thread appends to its own element and the outer vector never moves,
    // so the results need no lock.
    std::vector<std::vector<std::string>> got(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            got[i].push_back(runs[i]->title(origin.url("/slow.html")));
            for (int k = 0; k < 20; ++k) {
                // Each thread starts at a different page, so misses of different keys overlap too.
                // Thread 5 asks for 5, 6 and so on to 19, then 0 to 4.
                int page = (k + i) % 20;
                got[i].push_back(runs[i]->title(origin.url("/p" + std::to_string(page) + ".html")));
            }
        });
    for (auto &th : threads) th.join();
    for (int i = 0; i < N; ++i) {
        // The slow page and twenty others; a shorter list would make the indexing below run past
        // its end.
        ASSERT_EQ(got[i].size(), 21u);
        EXPECT_EQ(got[i][0], "Slow & steady");
        // Undoes the rotation: for thread 5 and k = 16 the page is 21 % 20 = 1, held at index 17
        // because the slow page comes first.
        for (int k = 0; k < 20; ++k) EXPECT_EQ(got[i][k + 1], "Page " + std::to_string((k + i) % 20));
    }
    EXPECT_GE(origin.hits("/slow.html"), 1);
    // Threads that miss together may each fetch the page, and each asks for it once, so N is the
    // ceiling.
    EXPECT_LE(origin.hits("/slow.html"), N);
    // Settled: everyone now gets the cached entry, no more fetches.
    const int before = origin.total_hits();
    EXPECT_EQ(runs[0]->title(origin.url("/slow.html")), "Slow & steady");
    EXPECT_EQ(origin.total_hits(), before);
    // The runs borrow the owner's server record, so they go first.
    runs.clear();
}

// The title parser's callbacks on their own: only the first title counts.
TEST(TitleCallbacks, StateMachine) {
    apr_pool_t *p;
    apr_pool_create(&p, nullptr);
    title_state ts{};
    ts.pool = p;
    // Text before a title element has opened is dropped.
    title_chars(&ts, BAD_CAST "before", 6);
    title_start(&ts, BAD_CAST "Title", nullptr);  // names arrive lower-cased; exact match
    EXPECT_EQ(ts.state, 0);
    title_start(&ts, BAD_CAST "title", nullptr);
    title_chars(&ts, BAD_CAST "ab", 2);
    // A title start inside the open title neither restarts the text nor nests, and the end of
    // another element does not close it: "ab" and "cd" are joined.
    title_start(&ts, BAD_CAST "title", nullptr);
    title_end(&ts, BAD_CAST "b");
    title_chars(&ts, BAD_CAST "cd", 2);
    title_end(&ts, BAD_CAST "title");
    title_chars(&ts, BAD_CAST "after", 5);
    // After the first title has closed the state stays at 2, so a later title cannot reopen it or
    // add to the text.
    title_start(&ts, BAD_CAST "title", nullptr);
    EXPECT_EQ(ts.state, 2);
    ASSERT_NE(ts.text, nullptr);
    EXPECT_STREQ(ts.text, "abcd");
    apr_pool_destroy(p);
}

}  // namespace
