// The view segment hooks on requests laid out as httpd lays them out: uri and
// parsed_uri.path one buffer after the core has parsed the target, and
// mod_proxy's post-read hook running before or after ours.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filter_fixture.h"
#include "http_request.h"

namespace {

std::string str(const char *s) { return s ? s : "(none)"; }

// What the core does with a request target before post_read_request
// (ap_parse_uri): leading "//" collapsed, uri aliasing parsed_uri.path.
void core_parse(request_rec *r, const char *target) {
    r->unparsed_uri = apr_pstrdup(r->pool, target);
    while (target[0] == '/' && target[1] == '/') ++target;
    std::memset(&r->parsed_uri, 0, sizeof r->parsed_uri);
    apr_uri_parse(r->pool, target, &r->parsed_uri);
    r->args = r->parsed_uri.query;
    r->uri = r->parsed_uri.path ? r->parsed_uri.path : apr_pstrdup(r->pool, "/");
    r->proxyreq = PROXYREQ_NONE;
    r->filename = nullptr;
    r->handler = nullptr;
}

// mod_proxy's post-read hook for an absolute-form target of a forward proxy.
void proxy_detect(request_rec *r) {
    if (!r->parsed_uri.scheme) return;
    r->proxyreq = PROXYREQ_PROXY;
    r->uri = r->unparsed_uri;
    r->filename = apr_pstrcat(r->pool, "proxy:", r->uri, nullptr);
    r->handler = "proxy-server";
}

quendra_request_view *rview(request_rec *r) {
    return static_cast<quendra_request_view *>(
        ap_get_module_config(r->request_config, &quendra_module));
}

struct Expect {
    const char *target;
    const char *view;
    const char *subview;
    const char *uri;
    bool is_proxy;
};

void check_origin_request(const Expect &c) {
    FilterRun run("/");
    request_rec *r = &run.req;
    core_parse(r, c.target);
    const char *args_before = r->args;
    EXPECT_EQ(parse_view_from_uri(r), DECLINED);
    quendra_request_view *v = rview(r);
    ASSERT_NE(v, nullptr) << c.target;
    EXPECT_EQ(str(v->view), str(c.view)) << c.target;
    EXPECT_EQ(str(v->subview), str(c.subview)) << c.target;
    EXPECT_EQ(str(r->uri), str(c.uri)) << c.target;
    EXPECT_EQ((v->flags & RVIEW_IS_PROXY) != 0, c.is_proxy) << c.target;
    EXPECT_EQ(v->flags & ~(RVIEW_IS_PROXY | RVIEW_HEADER_OURS), 0) << c.target;
    // The view cut from the URL keys a cache's entry: it goes into the
    // request header that the response's Vary names.
    const std::string keyed = c.view ? std::string(c.view) + (c.subview ? std::string("-") + c.subview : "") : "(none)";
    EXPECT_EQ(str(apr_table_get(r->headers_in, VIEW_HEADER)), keyed) << c.target;
    EXPECT_EQ((v->flags & RVIEW_HEADER_OURS) != 0, c.view != nullptr) << c.target;
    // One buffer still, as the core's later in-place decoding expects.
    EXPECT_EQ(r->parsed_uri.path, r->uri) << c.target;
    EXPECT_STREQ(r->unparsed_uri, c.target);
    EXPECT_EQ(r->args, args_before) << c.target;
    // The rest of the server must get a path it accepts.
    ASSERT_NE(r->uri, nullptr);
    EXPECT_EQ(r->uri[0], '/') << c.target;
}

TEST(ViewFromUri, SegmentsOfOriginRequests) {
    const Expect cases[] = {
        {"/view=Medium/docs/index.html", "Medium", nullptr, "/docs/index.html", false},
        {"/view=Medium/docs/index.html?a=1&b=2", "Medium", nullptr, "/docs/index.html", false},
        {"/view=Full-Links/docs/", "Full", "Links", "/docs/", false},
        {"/view=FullLinks/docs/", "Full", "Links", "/docs/", false},
        {"/view=Full-/docs/", "Full", nullptr, "/docs/", false},
        {"/view=Medium-Framed/frame.html", "Medium", "Framed", "/frame.html", false},
        {"/view=Full-Outline/a/b.html", "Full", "Outline", "/a/b.html", false},
        {"/docs/view=Medium", "Medium", nullptr, "/docs", false},
        {"/docs/view=Medium/x", "Medium", nullptr, "/docs/x", false},
        {"/view=Mediumx/docs/", "Mediumx", nullptr, "/docs/", false},
        {"/view=Asis/", "Asis", nullptr, "/", false},
        // No match: nothing changes.
        {"/view=medium/docs/", nullptr, nullptr, "/view=medium/docs/", false},
        {"/view=M/docs/", nullptr, nullptr, "/view=M/docs/", false},
        {"/View=Medium/docs/", nullptr, nullptr, "/View=Medium/docs/", false},
        {"/docs/index.html", nullptr, nullptr, "/docs/index.html", false},
        {"/", nullptr, nullptr, "/", false},
        // Only the first of two segments is read and removed.
        {"/view=Full/a/view=Medium/b", "Full", nullptr, "/a/view=Medium/b", false},
        // A path that holds "://" after the cut is marked, proxy or not.
        {"/view=Medium/http://example.invalid/x", "Medium", nullptr, "/http://example.invalid/x",
         true},
        {"/docs/http://x/", nullptr, nullptr, "/docs/http://x/", true},
    };
    for (const Expect &c : cases) check_origin_request(c);
}

// Targets where the segment is not simply at the front of a path.
TEST(ViewFromUri, BadAndOddTargetsKeepAPath) {
    std::string long_tail(6000, 'a');
    std::string long_target = "/view=Full" + std::string("/") + long_tail + "?" + long_tail;
    std::string long_path = "/" + long_tail;
    std::string long_view_target = "/x/view=B" + long_tail + "/y";
    std::string long_view = "B" + long_tail;
    const Expect cases[] = {
        // Nothing after the segment: the site root, not an empty path.
        {"/view=Medium", "Medium", nullptr, "/", false},
        {"/view=Medium-Outline", "Medium", "Outline", "/", false},
        {"/view=Medium?x=1", "Medium", nullptr, "/", false},
        // The segment ends where its letters end; what follows stays a path.
        {"/view=Medium.html", "Medium", nullptr, "/.html", false},
        {"/view=Med%69um/docs/", "Med", nullptr, "/%69um/docs/", false},
        {"/view=Medium%2Fdocs", "Medium", nullptr, "/%2Fdocs", false},
        {"/view=Med\xc3\xa9/docs/", "Med", nullptr, "/\xc3\xa9/docs/", false},
        {"/view=\xc3\x89tude/docs/", nullptr, nullptr, "/view=\xc3\x89tude/docs/", false},
        {"/a/view=Full\"<b>/c", "Full", nullptr, "/a\"<b>/c", false},
        // In the query only: the page's own data, no view.
        {"/docs/?next=/view=Full/x", nullptr, nullptr, "/docs/", false},
        {"/docs/?", nullptr, nullptr, "/docs/", false},
        // The core drops a leading "//", so the target's offsets do not fit uri.
        {"//view=Medium/docs/", "Medium", nullptr, "/docs/", false},
        {"//a/view=Medium/docs/", "Medium", nullptr, "/a/docs/", false},
        // Several kilobytes.
        {long_target.c_str(), "Full", nullptr, long_path.c_str(), false},
        {long_view_target.c_str(), long_view.c_str(), nullptr, "/x/y", false},
    };
    for (const Expect &c : cases) check_origin_request(c);
}

// A forward-proxy request with the segment in the absolute URL, with
// mod_proxy's post-read hook before ours and after ours.
TEST(ViewFromUri, ProxyRequestsInEitherHookOrder) {
    struct Case {
        const char *target;
        const char *view;
        const char *uri;       // after fixups
        const char *path;      // parsed_uri.path
    } cases[] = {
        {"http://127.0.0.1:8081/view=Medium/page.html", "Medium",
         "http://127.0.0.1:8081/page.html", "/page.html"},
        {"http://127.0.0.1:8081/view=Full-Links/a/?q=1", "Full",
         "http://127.0.0.1:8081/a/?q=1", "/a/"},
        {"http://127.0.0.1:8081/a/view=Medium", "Medium", "http://127.0.0.1:8081/a", "/a"},
        {"http://127.0.0.1:8081/view=Medium", "Medium", "http://127.0.0.1:8081/", "/"},
        {"http://127.0.0.1:8081/view=Medium?x", "Medium", "http://127.0.0.1:8081/?x", "/"},
        // Segment in the query: no view, and the URL is fetched as asked.
        {"http://127.0.0.1:8081/p.html?u=/view=Full", nullptr,
         "http://127.0.0.1:8081/p.html?u=/view=Full", "/p.html"},
        {"http://127.0.0.1:8081?u=/view=Full", nullptr, "http://127.0.0.1:8081?u=/view=Full",
         nullptr},
        // Two segments: only the first goes, in both orders.
        {"http://h:1/view=Full/view=Medium/x", "Full", "http://h:1/view=Medium/x",
         "/view=Medium/x"},
        // No segment at all.
        {"http://127.0.0.1:8081/p.html", nullptr, "http://127.0.0.1:8081/p.html", "/p.html"},
    };
    for (bool proxy_first : {true, false}) {
        for (const Case &c : cases) {
            std::string label = std::string(c.target) + (proxy_first ? " proxy first" : " ours first");
            FilterRun run("/");
            request_rec *r = &run.req;
            core_parse(r, c.target);
            if (proxy_first) proxy_detect(r);
            parse_view_from_uri(r);
            if (!proxy_first) proxy_detect(r);
            cut_segment_for_proxy(r);
            // What mod_proxy's sections are matched against, from here on.
            EXPECT_EQ(str(r->filename), "proxy:" + std::string(c.uri)) << label << " (post-read)";
            // The core checks parsed_uri.path between the two phases.
            if (c.path)
                EXPECT_EQ(str(r->parsed_uri.path), c.path) << label;
            else
                EXPECT_TRUE(!r->parsed_uri.path || r->parsed_uri.path[0] == '/') << label;
            EXPECT_EQ(mark_proxy_filename(r), DECLINED);
            quendra_request_view *v = rview(r);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(str(v->view), str(c.view)) << label;
            EXPECT_EQ(str(r->uri), c.uri) << label;
            // The proxy handler's URL in mod_proxy's canonical form: a path
            // of at least "/" before the query.
            std::string canonical(c.uri);
            if (const std::size_t end = canonical.find_first_of("/?", 7); canonical[end] != '/')
                canonical.insert(end, "/");
            EXPECT_EQ(str(r->filename), "proxy:" + canonical) << label;
            EXPECT_TRUE(v->flags & RVIEW_IS_PROXY) << label;
            EXPECT_STREQ(r->unparsed_uri, c.target) << label;
        }
    }
}

TEST(ViewFromUri, AbsoluteTargetThatIsNoProxyRequest) {
    // The server answers it itself (its own host): the path is cut, and
    // nothing marks it as a proxy request.
    FilterRun run("/");
    request_rec *r = &run.req;
    core_parse(r, "http://h:81/view=Medium/docs/");
    parse_view_from_uri(r);
    mark_proxy_filename(r);
    EXPECT_STREQ(r->uri, "/docs/");
    EXPECT_EQ(r->parsed_uri.path, r->uri);
    EXPECT_EQ(r->filename, nullptr);
    EXPECT_FALSE(rview(r)->flags & RVIEW_IS_PROXY);
}

TEST(MarkProxyFilename, OnlyProxyRequestsForAbsoluteUrls) {
    struct Case {
        int proxyreq;
        const char *uri;
        const char *filename_before;
        const char *filename_after;
    } cases[] = {
        {PROXYREQ_PROXY, "http://o/x", nullptr, "proxy:http://o/x"},
        {PROXYREQ_PROXY, "http://o/x", "proxy:http://o:80/x", "proxy:http://o/x"},
        // Reverse-proxied path: left to the proxy's own mapping.
        {PROXYREQ_REVERSE, "/app/x", "proxy:http://backend/x", "proxy:http://backend/x"},
        // Not a proxy request, though its path holds "://".
        {PROXYREQ_NONE, "/http://o/x", "/srv/www/http:/o/x", "/srv/www/http:/o/x"},
    };
    for (const Case &c : cases) {
        FilterRun run("/");
        request_rec *r = &run.req;
        r->proxyreq = c.proxyreq;
        r->uri = apr_pstrdup(r->pool, c.uri);
        r->filename = c.filename_before ? apr_pstrdup(r->pool, c.filename_before) : nullptr;
        EXPECT_EQ(mark_proxy_filename(r), DECLINED);
        EXPECT_EQ(str(r->filename), str(c.filename_after)) << c.uri;
    }
}

TEST(MarkProxyFilename, RequestTheHookNeverSaw) {
    // An internal redirect gets a fresh request_config without our record.
    FilterRun run("/");
    request_rec *r = &run.req;
    r->request_config = static_cast<ap_conf_vector_t *>(apr_pcalloc(r->pool, sizeof(void *) * 4));
    r->proxyreq = PROXYREQ_PROXY;
    r->uri = apr_pstrdup(r->pool, "http://o/view=Full/x");
    r->unparsed_uri = r->uri;
    EXPECT_EQ(mark_proxy_filename(r), DECLINED);
    EXPECT_STREQ(r->filename, "proxy:http://o/view=Full/x");
}

// The fixture's own request (uri and parsed_uri.path separate buffers) gets
// both cut.
TEST(ViewFromUri, SeparateBuffersBothCut) {
    FilterRun run("/view=Betsie-Outline/docs/a.html?x=/view=Full");
    quendra_request_view *v = rview(&run.req);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->view, "Betsie");
    EXPECT_STREQ(v->subview, "Outline");
    EXPECT_STREQ(run.req.uri, "/docs/a.html");
    EXPECT_STREQ(run.req.parsed_uri.path, "/docs/a.html");
    EXPECT_STREQ(run.req.args, "x=/view=Full");
}

}  // namespace
