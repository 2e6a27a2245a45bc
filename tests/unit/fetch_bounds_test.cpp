// Bounds of one fetch against origins that keep it going: a body past its
// Content-Length, a title or a frame document that trickles in, every
// receive well within the time-out. What came before the bound counts.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "loopback_origin.h"

using namespace loopback;

namespace {

const std::string HTML_OK = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";

// The head and `start` at once, then `pieces` one-byte sends `ms` apart.
std::vector<Step> trickle(const std::string &start, int pieces, int ms) {
    std::vector<Step> s{say(HTML_OK + start)};
    for (int i = 0; i < pieces; ++i) {
        s.push_back(wait_ms(ms));
        s.push_back(say("x"));
    }
    return s;
}

TEST(FetchBounds, NothingPastTheContentLengthEvenInTheFirstReceive) {
    ScriptServer origin({say("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n\r\n"
                             "0123456789EXTRA BYTES"),
                         stall()});
    apr_pool_t *p;
    apr_pool_create(&p, nullptr);
    char *ct = nullptr;
    const fetch_policy *allowed = loopback_policy(p);
    const fetch_rules rules{allowed, nullptr, false};
    // The origin answers at once; a busy machine may still take a while to
    // let it.
    constexpr int32_t wait = 2000;
    void *doc = remote_open(wait, p, origin.url("/").c_str(), &ct, nullptr, &rules);
    ASSERT_NE(doc, nullptr);
    char buf[SOCKET_BLOCK];
    ASSERT_EQ(remote_read(doc, buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(remote_read(doc, buf, sizeof buf), 0);
    remote_close(doc);
    apr_pool_destroy(p);
}

TEST(FetchBounds, TrickledTitleEndsWithTheFetchBudget) {
    // 50 bytes, 100 ms apart: 5 s in all, each receive far inside the 1 s
    // time-out (which the first answer, at once, has to meet on a busy
    // machine too); the fetch stops after four time-outs of waiting.
    ScriptServer origin(trickle("<html><head><title>Tr", 50, 100));
    EngineCtx run;
    quendra_filter_ctx &ctx = run.ctx;
    ctx.dconf->http_timeout = 1000;
    const std::string title = fetch_title(&ctx, run.pool, origin.url("/t.html").c_str());
    ASSERT_EQ(title.rfind("Tr", 0), 0u) << title;
    EXPECT_LT(title.size(), 2u + 50u) << title;
}

TEST(FetchBounds, TrickledFrameIsCutAndClosed) {
    ScriptServer origin(trickle("<html><body><p>Tr", 50, 100));
    EngineRun run("/view=Medium/page.html");
    run.set_content_type("text/html");
    run.dconf->http_timeout = 1000;
    const std::string &out =
        run.run("<html><body><iframe src=\"" + origin.url("/f.html") + "\"></iframe><p>after</p></body></html>");
    const size_t start = out.find("<div class=\"frame\">");
    const size_t end = out.find(OWN_LINK_STYLE ">End of Frame</a></p>\n</div>\n");
    ASSERT_NE(start, std::string::npos) << out;
    ASSERT_NE(end, std::string::npos) << out;
    const std::string inlined = out.substr(start, end - start);
    EXPECT_NE(inlined.find("Tr"), std::string::npos) << inlined;
    EXPECT_EQ(inlined.find("Tr" + std::string(50, 'x')), std::string::npos) << inlined;
    EXPECT_NE(out.find("<p>after</p>", end), std::string::npos);
}

}  // namespace

namespace {

// All fetches of one response share a budget of thirty time-outs: a page
// with hundreds of links to a stalling origin is answered in bounded time.
// Titles past the budget are "(unreachable)" but not cached, so a later
// request fetches them again.
TEST(FetchBounds, ResponseBudgetBoundsManyStallingLinks) {
    Origin origin;
    constexpr int links = 200;
    for (int i = 0; i < links; ++i)
        origin.route("/s" + std::to_string(i), {wait_ms(150)});
    EngineCtx run;
    quendra_filter_ctx &ctx = run.ctx;
    ctx.dconf->http_timeout = 20;  // budget: 30 x 20 ms
    for (int i = 0; i < links; ++i) {
        const std::string url = origin.url("/s" + std::to_string(i));
        EXPECT_STREQ(fetch_title(&ctx, run.pool, url.c_str()), "(unreachable)");
    }
    // Each stalled fetch costs one 20 ms time-out; far fewer than all were tried.
    EXPECT_GE(origin.total_hits(), 5);
    EXPECT_LT(origin.total_hits(), 60);
    const std::string first = origin.url("/s0"), last = origin.url("/s" + std::to_string(links - 1));
    EXPECT_NE(title_cache_lookup(run.sconf->titles.cache, first.c_str(), run.pool), nullptr);
    EXPECT_EQ(title_cache_lookup(run.sconf->titles.cache, last.c_str(), run.pool), nullptr);
}

}  // namespace
