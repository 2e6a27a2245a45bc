// URL rewriting: URL maps, view segments, link rewriting and resolution
// against a base, on a request for http://h:81/d/p.html in the view Medium.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filter_fixture.h"

namespace {

const char *const BASE = "http://h:81/d/p.html";

// A filter context on the engine's records, so that the URL functions can
// be driven without a body: a request for /d/p.html that reached h:81.
struct UrlRun {
    EngineCtx run{"/d/p.html", "h", 81};
    quendra_request_view &rv = run.rv;
    quendra_filter_ctx &ctx = run.ctx;

    explicit UrlRun(bool is_proxy = false, const char *subview = nullptr, const char *view = "Medium") {
        rv.view = view;
        rv.subview = subview;
        rv.flags = is_proxy ? RVIEW_IS_PROXY : 0;
    }
    // QuendraURLMap directives in configuration order.
    void url_map(const char *from, const char *to) {
        cmd_parms cmd{};
        cmd.pool = run.pool;
        ASSERT_EQ(add_url_map(&cmd, run.dconf, from, to), nullptr);
    }
};

std::string str(const char *s) { return s ? s : "(null)"; }

// Unchanged results must be the argument itself, not a copy.
void expect_result(const char *in, const char *got, const char *want) {
    EXPECT_EQ(str(got), str(want)) << "input: " << str(in);
    if (in && want && std::strcmp(in, want) == 0) {
        EXPECT_EQ(got, in) << "copied: " << in;
    }
}

struct ResolveCase {
    const char *url;
    int keep_view;
    const char *want;
    const char *base = BASE;
    bool is_proxy = false;
};

const ResolveCase resolve_cases[] = {
    // Relative URLs against the page, no view kept.
    {"a.html", 0, "http://h:81/d/a.html"},
    {"../a.html", 0, "http://h:81/d/../a.html"},
    {"./a.html", 0, "http://h:81/d/./a.html"},
    // Dot segments that climb above the root are dropped, as browsers do;
    // servers refuse them in a request.
    {"../../a.html", 0, "http://h:81/d/../a.html"},
    {"/../x/../../y?a=../b", 0, "http://h:81/x/../y?a=../b"},
    {"../../", 0, "http://h:81/d/../"},
    {"..", 0, "http://h/", "http://h/p.html"},
    {"//cdn/../a", 0, "http://cdn/a"},
    {"/x/y.html#s", 0, "http://h:81/x/y.html"},
    {"a.html#s", 0, "http://h:81/d/a.html"},
    {"", 0, "http://h:81/d/"},
    {"#top", 0, "http://h:81/d/p.html#top"},
    {"http://h:81/a", 0, "http://h:81/a"},
    // The same with the view kept.
    {"a.html", 1, "http://h:81/view=Medium/d/a.html"},
    {"/x/y.html#s", 1, "http://h:81/view=Medium/x/y.html"},
    {"#top", 1, "http://h:81/d/p.html#top"},
    {"http://h:81/a", 1, "http://h:81/view=Medium/a"},
    {"http://g:81/a", 1, "http://g:81/a"},
    {"https://h:81/a?q#f", 1, "https://h:81/view=Medium/a?q#f"},
    // Negative: only URLs that were absolute already.
    {"a.html", -1, "http://h:81/d/a.html"},
    {"http://h:81/a", -1, "http://h:81/view=Medium/a"},
    // In a view already, or another scheme: untouched whatever keep_view says.
    {"/view=Full/a.html", 1, "/view=Full/a.html"},
    {"a/view=Full/b.html", 1, "a/view=Full/b.html"},
    {"http://h:81/view=Full/a", 1, "http://h:81/view=Full/a"},
    // A "/view=" in the query is the page's data: the URL is in no view.
    {"a.html?next=/view=Full", 1, "http://h:81/view=Medium/d/a.html?next=/view=Full"},
    {"/x?next=/view=Full#f", 1, "http://h:81/view=Medium/x?next=/view=Full"},
    {"mailto:x", 1, "mailto:x"},
    {"mailto:x", 0, "mailto:x"},
    {"javascript:f()", 1, "javascript:f()"},
    {"javascript:f()", -1, "javascript:f()"},
    {"HTTP://h:81/a", 1, "HTTP://h:81/a"},
    {"HTTP://h:81/a", 0, "HTTP://h:81/a"},
    {":x", 1, ":x"},
    // A base without a path: its origin is the whole base, its directory the root.
    {"/x", 0, "http://h/x", "http://h"},
    {"a.html", 0, "http://h/a.html", "http://h"},
    {"a.html", 1, "http://h/a.html", "http://h"},  // no port: not this server
    {"/x", 0, "https://h:81/x", "https://h:81/d/p.html"},
    // A base that is no http URL cannot resolve anything.
    {"a.html", 0, "a.html", "ftp://g/d/"},
    {"a.html", 1, "a.html", "d/p.html"},
    // The base's query and fragment are no part of its directory.
    {"c.html", 0, "http://h:81/d/c.html", "http://h:81/d/p.html?a=/b/c#x/y"},
    {"/c.html", 0, "http://h/c.html", "http://h?a=/b"},
    {"#top", 0, "http://h:81/d/p.html?a#top", "http://h:81/d/p.html?a#old"},
    // A query alone stays on the page; a network path keeps its own host.
    {"?page=2", 0, "http://h:81/d/p.html?page=2"},
    {"?page=2#f", 1, "http://h:81/view=Medium/d/p.html?page=2"},
    {"//g/x#f", 0, "http://g/x"},
    {"//h:81/x", 1, "http://h:81/view=Medium/x"},
    {"//h:81/x", -1, "http://h:81/x"},
    {"//g/x", 0, "https://g/x", "https://h:81/"},
    // is_proxy set: keep_view 0 counts as negative.
    {"http://g/a", 0, "http://g/view=Medium/a", "http://g/d/p.html", true},
    {"a.html", 0, "http://g/d/a.html", "http://g/d/p.html", true},
    {"a.html", 1, "http://g/view=Medium/d/a.html", "http://g/d/p.html", true},
    {"a.html", 0, "a.html", "d/p.html", true},  // relative stays relative
};

TEST(UrlResolve, CasesAgainstPageBase) {
    for (const ResolveCase &c : resolve_cases) {
        UrlRun u(c.is_proxy);
        SCOPED_TRACE(std::string(c.url) + " against " + c.base + " keep " + std::to_string(c.keep_view));
        expect_result(c.url, resolve_url(&u.ctx, c.url, c.base, c.keep_view), c.want);
    }
}

TEST(UrlResolve, NullUrlGivesNull) {
    UrlRun u;
    for (int keep : {-1, 0, 1}) EXPECT_EQ(resolve_url(&u.ctx, nullptr, BASE, keep), nullptr);
    EXPECT_EQ(add_view_prefix(&u.ctx, nullptr), nullptr);
}

TEST(UrlResolve, ResultIsTerminatedAtTheCutFragment) {
    // The joined string is built in place: no byte of the fragment may survive.
    UrlRun u;
    const char *got = resolve_url(&u.ctx, "a.html#verylongfragment", BASE, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::strlen(got), std::strlen("http://h:81/d/a.html"));
}

struct PrefixCase {
    const char *url;
    const char *want;
    bool is_proxy = false;
    const char *subview = nullptr;
};

const PrefixCase prefix_cases[] = {
    {"http://h/x", "http://h/x"},  // no explicit port: never this server
    {"http://h:81/x", "http://h:81/view=Medium/x"},
    {"http://H:81/x", "http://H:81/view=Medium/x"},
    {"http://h:82/x", "http://h:82/x"},
    {"http://g:81/x", "http://g:81/x"},
    {"http://hh:81/x", "http://hh:81/x"},
    {"http://h:81/x", "http://h:81/view=Medium-Outline/x", false, "Outline"},
    {"http://h:81", "http://h:81/view=Medium"},
    {"http://h:81?q", "http://h:81/view=Medium?q"},
    {"https://h:81/x?y#z", "https://h:81/view=Medium/x?y#z"},
    {"http://h:081/x", "http://h:081/view=Medium/x"},
    {"http://h:/x", "http://h:/x"},          // empty port
    {"http://h:+81/x", "http://h:+81/x"},    // a sign is no port
    {"http://h:65617/x", "http://h:65617/x"},  // 65617 is not 81 modulo 65536
    {"http://h:81:82/x", "http://h:81:82/x"},
    {"http://u:pw@h:81/x", "http://u:pw@h:81/view=Medium/x"},  // the password kept as written
    {"http://u@g:81/x", "http://u@g:81/x"},
    {"//h:81/x", "//h:81/view=Medium/x"},
    {"mailto:a@h:81", "mailto:a@h:81"},
    {"MailTo:a@g", "MailTo:a@g", true},
    // is_proxy set: any host and port.
    {"http://g/x?q", "http://g/view=Medium/x?q", true},
    {"http://g:82/x#f", "http://g:82/view=Medium/x#f", true},
    {"https://g", "https://g/view=Medium", true},
    {"http://g/x", "http://g/view=Medium-Links/x", true, "Links"},
    {"http://[::1/x", "http://[::1/x", true},  // does not parse
    {"a.html", "a.html", true},
    {"/x", "/x", true},
    // Already in a view (a Links row of an absolute link through the proxy,
    // a page's own link into a view): no second segment.
    {"http://g/view=Medium-Links/x", "http://g/view=Medium-Links/x", true, "Links"},
    {"http://h:81/view=Full/a.html", "http://h:81/view=Full/a.html"},
    {"http://g/x?next=/view=Full/y", "http://g/view=Medium/x?next=/view=Full/y", true},
};

TEST(UrlViewPrefix, Cases) {
    for (const PrefixCase &c : prefix_cases) {
        UrlRun u(c.is_proxy, c.subview);
        SCOPED_TRACE(std::string(c.url) + (c.is_proxy ? " (proxy)" : ""));
        expect_result(c.url, add_view_prefix(&u.ctx, c.url), c.want);
    }
}

TEST(UrlViewPrefix, NoViewNameLeavesEveryUrl) {
    for (bool proxy : {false, true}) {
        UrlRun u(proxy, nullptr, nullptr);
        const char *url = "http://h:81/x";
        EXPECT_EQ(add_view_prefix(&u.ctx, url), url);
        EXPECT_EQ(resolve_url(&u.ctx, "a.html", BASE, 1), std::string("http://h:81/d/a.html"));
        const char *root = "/a.html";
        EXPECT_EQ(view_link(&u.ctx, root), root);
    }
}

TEST(UrlViewPrefix, HostAndPortComeFromTheRequest) {
    // The client named the server g and reached it on port 8081.
    UrlRun u;
    u.run.info.host = "G";
    u.run.info.port = 8081;
    EXPECT_EQ(str(add_view_prefix(&u.ctx, "http://g:8081/x")), "http://g:8081/view=Medium/x");
    const char *h81 = "http://h:81/x";
    EXPECT_EQ(add_view_prefix(&u.ctx, h81), h81);
}

// A URL names this server when its host is one of the server's names and
// its port, written or implied by its scheme, is the one the request came
// in on: a site on port 80 or 443 writes its own links without a port.
TEST(UrlViewPrefix, ImpliedPortsAndTheServersNames) {
    struct Case {
        unsigned port;
        bool tls;
        const char *url;
        const char *want;
    };
    const Case cases[] = {
        {80, false, "http://www.example.org/x", "http://www.example.org/view=Medium/x"},
        // The scheme's own port written out is left out of the result.
        {80, false, "http://www.example.org:80/x", "http://www.example.org/view=Medium/x"},
        {80, false, "http://WWW.Example.ORG/x", "http://WWW.Example.ORG/view=Medium/x"},
        {80, false, "http://www.example.org", "http://www.example.org/view=Medium"},
        {80, false, "http://alias.example.org/x", "http://alias.example.org/view=Medium/x"},
        {80, false, "http://a.b.wild.example.org/x", "http://a.b.wild.example.org/view=Medium/x"},
        {80, false, "http://asked.example.net/x", "http://asked.example.net/view=Medium/x"},
        {80, false, "//www.example.org/x", "//www.example.org/view=Medium/x"},
        {80, false, "http://u@www.example.org/x", "http://u@www.example.org/view=Medium/x"},
        // Another port, written or implied, or another host: not this server.
        {80, false, "https://www.example.org/x", "https://www.example.org/x"},
        {80, false, "http://www.example.org:8080/x", "http://www.example.org:8080/x"},
        {80, false, "http://other.example.org/x", "http://other.example.org/x"},
        {80, false, "http://wild.example.org/x", "http://wild.example.org/x"},
        {80, false, "ftp://www.example.org/x", "ftp://www.example.org/x"},
        {443, true, "https://www.example.org/x", "https://www.example.org/view=Medium/x"},
        {443, true, "//www.example.org/x", "//www.example.org/view=Medium/x"},
        {443, true, "http://www.example.org/x", "http://www.example.org/x"},
        {443, true, "https://www.example.org:443/x", "https://www.example.org/view=Medium/x"},
        {8443, true, "https://www.example.org/x", "https://www.example.org/x"},
    };
    for (const Case &c : cases) {
        UrlRun u;
        apr_pool_t *p = u.run.pool;
        u.run.info.host = "asked.example.net";
        u.run.info.server_name = "www.example.org";
        apr_array_header_t *names = apr_array_make(p, 1, sizeof(const char *));
        APR_ARRAY_PUSH(names, const char *) = "alias.example.org";
        apr_array_header_t *wild = apr_array_make(p, 1, sizeof(const char *));
        APR_ARRAY_PUSH(wild, const char *) = "*.wild.example.org";
        u.run.info.server_aliases = names;
        u.run.info.server_wild_aliases = wild;
        u.run.info.port = c.port;
        u.run.info.tls = c.tls;
        SCOPED_TRACE(std::string(c.url) + " on port " + std::to_string(c.port));
        expect_result(c.url, add_view_prefix(&u.ctx, c.url), c.want);
        // Links written by the page go the same way.
        if (c.url[0] != '/') expect_result(c.url, view_link(&u.ctx, c.url), c.want);
    }
}

// The set-up takes the server's names and the scheme from httpd.
TEST(UrlViewPrefix, SetupTakesTheServersNamesAndScheme) {
    FilterRun run("/view=Medium/d/p.html", "asked", 443);
    run.server.server_hostname = apr_pstrdup(run.pool, "www.example.org");
    apr_array_header_t *names = apr_array_make(run.pool, 1, sizeof(const char *));
    APR_ARRAY_PUSH(names, const char *) = "alias.example.org";
    run.server.names = names;
    shim_http_scheme = "https";
    run.run("<p>x</p>");
    shim_http_scheme = "http";
    ASSERT_NE(run.ctx, nullptr);
    EXPECT_TRUE(run.ctx->req->tls);
    EXPECT_STREQ(run.ctx->req->server_name, "www.example.org");
    EXPECT_EQ(str(add_view_prefix(run.ctx, "https://alias.example.org/x")),
              "https://alias.example.org/view=Medium/x");
    EXPECT_EQ(std::string(run.ctx->base_url).rfind("https://", 0), 0u) << run.ctx->base_url;
}

// The filter's set-up fills the request record: the Host header's name and
// the local port; without a Host header the server's own name stands in.
TEST(UrlViewPrefix, SetupTakesHostAndPortFromHttpd) {
    FilterRun run("/view=Medium/d/p.html", "G", 8081);
    run.run("<p>x</p>");
    ASSERT_NE(run.ctx, nullptr);
    EXPECT_STREQ(run.ctx->req->host, "G");
    EXPECT_EQ(run.ctx->req->port, 8081u);
    FilterRun bare("/view=Medium/d/p.html", "h", 8081);
    bare.req.hostname = nullptr;
    bare.server.server_hostname = apr_pstrdup(bare.pool, "srv");
    bare.run("<p>x</p>");
    ASSERT_NE(bare.ctx, nullptr);
    EXPECT_STREQ(bare.ctx->req->host, "srv");
    quendra_filter_ctx *ctx = bare.ctx;
    EXPECT_EQ(str(add_view_prefix(ctx, "http://srv:8081/x")), "http://srv:8081/view=Medium/x");
}

struct LinkCase {
    const char *url;
    const char *want;
    const char *subview = nullptr;
};

const LinkCase link_cases[] = {
    {"/a.html", "/view=Medium/a.html"},
    {"/a.html", "/view=Medium/a.html", "Outline"},  // a root-relative link leads to the main view
    {"/", "/view=Medium/"},
    {"a.html", "a.html"},
    {"#top", "#top"},
    {"", ""},
    {"ftp://g/", "ftp://g/"},
    {"HTTP://h:81/a", "HTTP://h:81/a"},
    {"http://h:81/a", "http://h:81/view=Medium-Outline/a", "Outline"},
    {"https://h:81/a", "https://h:81/view=Medium/a"},
    {"http://g/a", "http://g/a"},
    // A network path is another host, not a path on this one.
    {"//g/a", "//g/a"},
    {"//h:81/a", "//h:81/view=Medium/a"},
    // Links that name a view already keep it.
    {"/view=Full/a.html", "/view=Full/a.html"},
    {"http://h:81/view=Full/a", "http://h:81/view=Full/a"},
    // A query's "/view=" names no view: the link still gets the segment.
    {"/p.html?q=/view=Full", "/view=Medium/p.html?q=/view=Full"},
    {"http://h:81/a?q=/view=Full", "http://h:81/view=Medium/a?q=/view=Full"},
};

TEST(UrlViewLink, Cases) {
    for (const LinkCase &c : link_cases) {
        UrlRun u(false, c.subview);
        SCOPED_TRACE(std::string(c.url) + " sub " + (c.subview ? c.subview : "none"));
        expect_result(c.url, view_link(&u.ctx, c.url), c.want);
    }
}

TEST(UrlMap, LaterDirectiveFirstCaseIgnoredNotMappedAgain) {
    UrlRun u;
    u.url_map("http://a/", "http://b/");
    u.url_map("http://a/x/", "http://c/");
    u.url_map("http://b/", "http://d/");  // a result is not mapped again
    struct {
        const char *url, *want;
    } cases[] = {
        {"http://A/x/y", "http://c/y"},
        {"http://a/X/y", "http://c/y"},
        {"http://a/z", "http://b/z"},
        {"http://a/", "http://b/"},
        {"http://a", "http://a"},  // shorter than every from
        {"http://q/", "http://q/"},
        {"", ""},
    };
    for (const auto &c : cases) expect_result(c.url, map_url(&u.ctx, c.url), c.want);
}

TEST(UrlMap, EmptyFromMatchesEveryUrl) {
    UrlRun u;
    u.url_map("", "http://m/");
    EXPECT_EQ(str(map_url(&u.ctx, "a.html")), "http://m/a.html");
    EXPECT_EQ(str(map_url(&u.ctx, "")), "http://m/");
}

TEST(UrlMap, NoMapsGivesTheUrlItself) {
    UrlRun u;
    const char *url = "http://a/z";
    EXPECT_EQ(map_url(&u.ctx, url), url);
}

TEST(UrlMap, AppliedByLinkAndResolveOnlyWhenTheProxyServes) {
    for (int proxyreq : {0, PROXYREQ_PROXY}) {
        UrlRun u(proxyreq != 0);
        u.run.info.proxy_request = proxyreq != 0;
        u.url_map("http://a/", "http://h:81/");
        u.url_map("/local/", "http://a/");
        SCOPED_TRACE(proxyreq);
        if (proxyreq) {
            EXPECT_EQ(str(view_link(&u.ctx, "http://a/z")), "http://h:81/view=Medium/z");
            EXPECT_EQ(str(resolve_url(&u.ctx, "http://a/z", BASE, 0)), "http://h:81/view=Medium/z");
            EXPECT_EQ(str(resolve_url(&u.ctx, "/local/p", BASE, 1)), "http://a/view=Medium/p");
        } else {
            EXPECT_EQ(str(view_link(&u.ctx, "http://a/z")), "http://a/z");
            EXPECT_EQ(str(resolve_url(&u.ctx, "http://a/z", BASE, 0)), "http://a/z");
            EXPECT_EQ(str(resolve_url(&u.ctx, "/local/p", BASE, 1)), "http://h:81/view=Medium/local/p");
        }
    }
}

TEST(UrlViewPrefix, LongUrlKeptWhole) {
    UrlRun u;
    std::string path(8000, 'x');
    std::string url = "http://h:81/" + path + "?q=" + path;
    EXPECT_EQ(str(add_view_prefix(&u.ctx, url.c_str())), "http://h:81/view=Medium/" + path + "?q=" + path);
    EXPECT_EQ(str(resolve_url(&u.ctx, (path + "#f").c_str(), BASE, 0)), "http://h:81/d/" + path);
}

}  // namespace
