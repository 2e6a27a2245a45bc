// Setting up a response: gates, view mode, headers, chunked coding, the
// mod_filter harness, compressed responses, and the driver's bucket rules.
#include <gtest/gtest.h>

#include <functional>

#include "http_protocol.h"

#include "filter_fixture.h"

namespace {

// Drives the output filter through a fake request and checks what it decides and what it does to
// the response. FilterRun supplies the request, connection and capturing next filter; a test
// adjusts them, calls filter_init, changes headers as a handler or proxy would, then sends
// brigades. The order matters, since some choices are made at init and others only when the first
// brigade arrives. A filter that declines takes itself out of the chain, and the tests then expect
// the body and headers untouched. The last group feeds hand-made buckets to check errors, flushes
// and the end of stream.
const char HTML_DT[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML+ARIA 1.0//EN\" "
    "\"http://www.w3.org/WAI/ARIA/schemata/html4-aria-1.dtd\">\n";

// Puts a view record where the filter looks for it, in the request's config slot for the module,
// so it has to be called before filter_init. The record is returned because the filter writes to
// it, and tests compare it afterwards.
quendra_request_view *set_view(FilterRun &run, const char *view, const char *subview) {
    auto *rv = static_cast<quendra_request_view *>(apr_pcalloc(run.pool, sizeof(quendra_request_view)));
    rv->view = view;
    rv->subview = subview;
    ap_set_module_config(run.req.request_config, &quendra_module, rv);
    return rv;
}

// Drives the filter like FilterRun::run, with a step between filter_init
// and the first brigade (where a handler or proxy sets its headers).
std::string drive(FilterRun &run, const std::string &body, const std::function<void()> &after_init,
                  size_t chunk = 0) {
    // Set-up comes first and the hook second: whatever after_init changes was not visible to
    // filter_init and must be picked up with the first brigade.
    filter_init(&run.filter);
    if (after_init) after_init();
    // Asks before each brigade whether the filter is still in the chain. It may step out while
    // handling the first one, and later brigades then go straight to the next filter, as they
    // would in the server.
    auto pass = [&](apr_bucket_brigade *bb) {
        if (run.filter_removed())
            ap_pass_brigade(run.filter.next, bb);
        else
            quendra_out_filter(&run.filter, bb);
    };
    // A chunk of 0 sends the body whole. Otherwise the last piece takes what is left: 17 bytes in
    // chunks of 5 go as 5, 5, 5 and 2. An empty body skips the loop, and only the end of stream is
    // sent.
    for (size_t pos = 0; pos < body.size();) {
        size_t n = chunk ? std::min(chunk, body.size() - pos) : body.size();
        apr_bucket_brigade *bb = apr_brigade_create(run.pool, run.conn.bucket_alloc);
        // With a null free function the heap bucket copies the bytes, so it does not depend on
        // body staying in memory.
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(body.data() + pos, n, nullptr,
                                                           run.conn.bucket_alloc));
        pass(bb);
        pos += n;
    }
    // The end of stream travels in a brigade of its own, after all the data.
    apr_bucket_brigade *bb = apr_brigade_create(run.pool, run.conn.bucket_alloc);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(run.conn.bucket_alloc));
    pass(bb);
    return run.capture.out;
}

// Walks the table's entries because one header may be there several times, and a plain lookup
// returns only the first. Names are compared without regard to case, values exactly; a null value
// counts each entry of that name.
int count_header(const apr_table_t *t, const char *name, const char *value) {
    int n = 0;
    const apr_array_header_t *arr = apr_table_elts(t);
    auto *e = reinterpret_cast<const apr_table_entry_t *>(arr->elts);
    for (int i = 0; i < arr->nelts; ++i)
        if (e[i].key && !strcasecmp(e[i].key, name) && (!value || !strcmp(e[i].val, value))) ++n;
    return n;
}

const char PAGE[] = "<html><head><title>t</title></head><body><p>x</p></body></html>";

// One way of choosing a view and the mode it must lead to. The inputs are the URL's view and
// sub-view, the request header, the proxy flag and the configured default.
struct ModeCase {
    const char *name;
    const char *view;     // from the URL
    const char *subview;
    const char *header;   // X-quendra-view
    bool proxy;
    int default_view;
    const char *default_view_name;
    // Returns the address of a switch inside the configuration, so the test can turn off a view
    // named in the table without knowing which one it is.
    unsigned char *(*off)(quendra_dir_conf *);  // a view switched off, or null
    int mode;
    // The view left in the request's record, which need not match mode: with the header "Full" and
    // no view in the URL the mode is VIEW_FULL while the record says "Asis".
    const char *rview_after;
};

unsigned char *outline_key(quendra_dir_conf *d) { return &d->key_outline; }
unsigned char *medium_key(quendra_dir_conf *d) { return &d->key_medium; }
unsigned char *full_key(quendra_dir_conf *d) { return &d->key_full; }

// Taken together the rows give the precedence. A sub-view that is known and switched on wins, even
// over the header; then comes the header, then the URL's view, then the default. A URL view that
// is switched off or spelled in another case falls back to Asis, but the record keeps the name as
// it was given. With no default set, a proxy request gets Medium and others get Asis.
const ModeCase MODE_CASES[] = {
    {"nothing named", nullptr, nullptr, nullptr, false, VIEW_UNSET, nullptr, nullptr, VIEW_ASIS, "Asis"},
    {"nothing named, proxy", nullptr, nullptr, nullptr, true, VIEW_UNSET, nullptr, nullptr, VIEW_MEDIUM,
     "Medium"},
    {"url Full", "Full", nullptr, nullptr, false, VIEW_UNSET, nullptr, nullptr, VIEW_FULL, "Full"},
    {"url Betsie", "Betsie", nullptr, nullptr, false, VIEW_UNSET, nullptr, nullptr, VIEW_BETSIE, "Betsie"},
    {"url Noframes", "Noframes", nullptr, nullptr, false, VIEW_UNSET, nullptr, nullptr, VIEW_NOFRAMES,
     "Noframes"},
    {"header Full", nullptr, nullptr, "Full", false, VIEW_UNSET, nullptr, nullptr, VIEW_FULL, "Asis"},
    {"header over url", "Betsie", nullptr, "Medium", false, VIEW_UNSET, nullptr, nullptr, VIEW_MEDIUM,
     "Betsie"},
    {"header cannot pick Outline", nullptr, nullptr, "Outline", false, VIEW_UNSET, nullptr, nullptr,
     VIEW_ASIS, "Asis"},
    {"sub-view Outline", "Medium", "Outline", nullptr, false, VIEW_UNSET, nullptr, nullptr, VIEW_OUTLINE,
     "Medium"},
    {"sub-view Outline off", "Medium", "Outline", nullptr, false, VIEW_UNSET, nullptr, outline_key,
     VIEW_MEDIUM, "Medium"},
    {"sub-view Links with header Asis", nullptr, "Links", "Asis", false, VIEW_UNSET, nullptr, nullptr,
     VIEW_LINKS, "Asis"},
    {"url view off falls back", "Medium", nullptr, nullptr, false, VIEW_UNSET, nullptr, medium_key,
     VIEW_ASIS, "Medium"},
    {"other case falls back", "medium", nullptr, nullptr, false, VIEW_UNSET, nullptr, nullptr,
     VIEW_ASIS, "medium"},
    {"default view used even when off", nullptr, nullptr, nullptr, false, VIEW_FULL, "Full", full_key,
     VIEW_FULL, "Full"},
    {"unknown sub-view keeps the view", "Betsie", "Framed", nullptr, false, VIEW_UNSET, nullptr, nullptr,
     VIEW_BETSIE, "Betsie"},
};

TEST(FilterMode, Selection) {
    for (const auto &c : MODE_CASES) {
        FilterRun run;
        // The record, header, proxy flag and configuration are all put in place before
        // filter_init, which picks the mode from them.
        quendra_request_view *rv = set_view(run, c.view, c.subview);
        if (c.header) run.set_request_header(VIEW_HEADER, c.header);
        if (c.proxy) run.req.proxyreq = PROXYREQ_PROXY;
        run.dconf->default_view = c.default_view;
        run.dconf->default_view_name = c.default_view_name;
        // Writes through the returned address, so only the one view is switched off and the others
        // keep their default.
        if (c.off) *c.off(run.dconf) = VIEW_KEY_OFF;
        filter_init(&run.filter);
        auto *ctx = filter_engine(&run.filter);
        ASSERT_NE(ctx, nullptr) << c.name;
        EXPECT_EQ(ctx->mode, c.mode) << c.name;
        EXPECT_STREQ(rv->view, c.rview_after) << c.name;
        // The flag tells that the header was sent, not that it decided the mode: it is also set
        // for the header "Outline", which is not accepted as a view.
        EXPECT_EQ((ctx->flags & CTX_VIEW_FROM_HEADER) != 0, c.header != nullptr) << c.name;
        // No sub-view of a request keeps the toolbar off ("Framed" used to).
        EXPECT_EQ(ctx->flags & CTX_NO_TOOLBAR, 0) << c.name;
        EXPECT_TRUE(ctx->flags & CTX_HEAD_PENDING) << c.name;
    }
}

TEST(FilterMode, MissingViewRecordIsMade) {
    FilterRun run;
    // Clears the slot, so the filter finds no record and has to make one.
    ap_set_module_config(run.req.request_config, &quendra_module, nullptr);
    run.run(PAGE);
    auto *rv = static_cast<quendra_request_view *>(
        ap_get_module_config(run.req.request_config, &quendra_module));
    ASSERT_NE(rv, nullptr);
    EXPECT_STREQ(rv->view, "Asis");
    // The same object, not an equal copy: what the filter changes through its context must be what
    // others read from the request.
    EXPECT_EQ(run.ctx->rview, rv);
}

TEST(FilterContext, InitialValuesAndBaseUrl) {
    // The query is cut off, so "/docs/a.html?q=1" gives a base ending in "/docs/a.html", while the
    // port is kept.
    struct {
        const char *uri;
        bool proxy;
        const char *base;
    } const cases[] = {
        {"/docs/a.html?q=1", false, "http://h:81/docs/a.html"},
        {"/x", false, "http://h:81/x"},
    };
    for (const auto &c : cases) {
        FilterRun run(c.uri);
        if (c.proxy) run.req.proxyreq = PROXYREQ_PROXY;
        filter_init(&run.filter);
        auto *ctx = filter_engine(&run.filter);
        ASSERT_NE(ctx, nullptr);
        EXPECT_STREQ(ctx->base_url, c.base);
        // The character '0', not the number: the counter is held as a character from the start.
        EXPECT_EQ(ctx->next_tabindex, '0');
        EXPECT_EQ(ctx->elt_count, 0);
        // Pointer comparison, as the context refers to the run's configurations and holds no
        // copies.
        EXPECT_EQ(ctx->dconf, run.dconf);
        EXPECT_EQ(ctx->sconf, run.sconf);
    }
    // The port is written out even when it is the default one for http.
    FilterRun port80("/p", "example.org", 80);
    filter_init(&port80.filter);
    EXPECT_STREQ(filter_engine(&port80.filter)->base_url,
                 "http://example.org:80/p");
    FilterRun proxy("/p");
    proxy.req.proxyreq = PROXYREQ_PROXY;
    // For a proxy request the uri is already absolute and names the origin, so it becomes the base
    // unchanged; adding this server's host would point links at the wrong place.
    proxy.req.uri = apr_pstrdup(proxy.pool, "http://origin.test:8080/a/b.html");
    filter_init(&proxy.filter);
    EXPECT_STREQ(filter_engine(&proxy.filter)->base_url,
                 "http://origin.test:8080/a/b.html");
}

TEST(FilterHeaders, OptionsHeader) {
    struct {
        const char *name;
        // The switches to turn off. Lambdas without captures convert to the same pointer type as
        // the named functions, so both can stand in one list.
        std::vector<unsigned char *(*)(quendra_dir_conf *)> off;
        // The names keep a fixed order and a view switched off simply drops out. With all of them
        // off the header is left out entirely, which null stands for, and is not sent empty.
        const char *expect;
    } const cases[] = {
        {"all on", {}, "Asis,Noframes,Medium,Full,Betsie,Outline,Links,Article"},
        {"Medium off", {medium_key}, "Asis,Noframes,Full,Betsie,Outline,Links,Article"},
        {"all off",
         {[](quendra_dir_conf *d) { return &d->key_asis; },
          [](quendra_dir_conf *d) { return &d->key_noframes; }, medium_key, full_key,
          [](quendra_dir_conf *d) { return &d->key_betsie; }, outline_key,
          [](quendra_dir_conf *d) { return &d->key_links; },
          [](quendra_dir_conf *d) { return &d->key_article; }},
         nullptr},
    };
    for (const auto &c : cases) {
        FilterRun run;
        // Has to happen before the run, because the header is built from these switches.
        for (auto key : c.off) *key(run.dconf) = VIEW_KEY_OFF;
        run.run(PAGE);
        const char *got = run.response_header(OPTIONS_HEADER);
        if (c.expect)
            EXPECT_STREQ(got, c.expect) << c.name;
        else
            EXPECT_EQ(got, nullptr) << c.name;
    }
}

TEST(FilterHeaders, TypeVaryLengthAndTagSetEvenWhenSetAfterInit) {
    // Sets the type and Vary before init, then has the hook set headers that are wrong for the
    // transformed page, so both moments are covered.
    FilterRun run;
    run.set_content_type("text/html; charset=iso-8859-1");
    apr_table_set(run.req.headers_out, "Vary", "Accept-Encoding");
    std::string out = drive(run, PAGE, [&] {
        // What a handler or proxy does after the filter was set up.
        run.req.content_type = "text/html; charset=iso-8859-1";
        apr_table_set(run.req.headers_out, "Content-Length", "63");
        apr_table_set(run.req.headers_out, "ETag", "\"abc\"");
    });
    // The charset becomes utf-8 whatever was declared before, because that is how the page is now
    // written.
    EXPECT_STREQ(run.req.content_type, "text/html;charset=utf-8");
    // The length described the original bytes and the ETag named the original representation;
    // neither is true of the new body.
    EXPECT_EQ(run.response_header("Content-Length"), nullptr);
    EXPECT_EQ(run.response_header("ETag"), nullptr);
    // The view header is added as an entry of its own, so the Vary set earlier must still be found
    // next to it.
    EXPECT_EQ(count_header(run.req.headers_out, "Vary", "X-quendra-view"), 1);
    EXPECT_EQ(count_header(run.req.headers_out, "Vary", "Accept-Encoding"), 1);
    EXPECT_EQ(out.compare(0, strlen(HTML_DT), HTML_DT), 0);
}

// mod_proxy_http replaces the response headers with the origin's after the
// filter's set-up; the transformed response still carries both headers, and
// Vary names the view header once.
TEST(FilterHeaders, VaryAndOptionsSurviveHeadersReplacedAfterInit) {
    struct Case {
        const char *name;
        const char *origin_vary;  // the origin's Vary, or null
        int expect_view_tokens;
    };
    // The third origin already names the view header, in lower case and inside a list, and it must
    // not be named a second time. That takes a search within the value which ignores case.
    const Case cases[] = {
        {"origin without Vary", nullptr, 1},
        {"origin varies by encoding", "Accept-Encoding", 1},
        {"origin names the view header already", "accept-encoding, x-quendra-view", 1},
    };
    for (const auto &c : cases) {
        FilterRun run("/view=Medium/p.html");
        run.req.proxyreq = PROXYREQ_PROXY;
        // With this handler the response passes the handler gate only because the name is added to
        // the accepted list on the next line.
        run.req.handler = "proxy-server";
        run.dconf->handlers = "text/html,proxy-server";
        drive(run, PAGE, [&] {
            // A new table, so whatever filter_init wrote to the old one is gone. The headers
            // checked below can only have been set when the first brigade came.
            run.req.headers_out = apr_table_make(run.pool, 4);
            run.req.content_type = "text/html";
            if (c.origin_vary) apr_table_set(run.req.headers_out, "Vary", c.origin_vary);
        });
        ASSERT_FALSE(run.filter_removed()) << c.name;
        EXPECT_STREQ(run.response_header(OPTIONS_HEADER),
                     "Asis,Noframes,Medium,Full,Betsie,Outline,Links,Article")
            << c.name;
        // Counts mentions over all Vary entries, whether one entry lists several names or each has
        // its own. Moving p one character past a hit lets the search go on without counting the
        // same one twice.
        int tokens = 0;
        const apr_array_header_t *arr = apr_table_elts(run.req.headers_out);
        auto *e = reinterpret_cast<const apr_table_entry_t *>(arr->elts);
        for (int i = 0; i < arr->nelts; ++i)
            if (!strcasecmp(e[i].key, "Vary"))
                for (const char *p = e[i].val; (p = strcasestr(p, "x-quendra-view")); ++p) ++tokens;
        EXPECT_EQ(tokens, c.expect_view_tokens) << c.name;
        // The origin's value must survive as it was sent, with the view header added beside it and
        // not merged into it.
        if (c.origin_vary) {
            EXPECT_EQ(count_header(run.req.headers_out, "Vary", c.origin_vary), 1) << c.name;
        }
    }
}

TEST(FilterHeaders, Chunked) {
    // Chunked coding is switched on for one case only: an HTTP/1.1 request that is neither a
    // sub-request nor the result of an internal redirect.
    struct {
        const char *name;
        int proto;
        bool sub;
        bool redirect;
        int chunked;
    } const cases[] = {
        {"HTTP/1.1", HTTP_VERSION(1, 1), false, false, 1},
        {"HTTP/1.0", HTTP_VERSION(1, 0), false, false, 0},
        {"sub-request", HTTP_VERSION(1, 1), true, false, 0},
        {"internal redirect", HTTP_VERSION(1, 1), false, true, 0},
    };
    for (const auto &c : cases) {
        FilterRun run;
        // Merely serves as the parent or the earlier request; its members are all zero.
        request_rec other{};
        run.req.proto_num = c.proto;
        if (c.sub) run.req.main = &other;
        if (c.redirect) run.req.prev = &other;
        filter_init(&run.filter);
        EXPECT_EQ(run.req.chunked, c.chunked) << c.name;
    }
}

TEST(FilterGates, HandlerGate) {
    // A request without a handler passes. Otherwise the handler's name must occur in the
    // configured text, and it may be just a part of it: "html" is accepted by "text/html".
    // "proxy-server" passes only when the setting includes it.
    struct {
        const char *handler;
        const char *handlers;
        bool transformed;
    } const cases[] = {
        {nullptr, "text/html", true},
        {"html", "text/html", true},
        {"text/html", "text/html", true},
        {"cgi-script", "text/html", false},
        {"proxy-server", "text/html", false},
        {"proxy-server", "text/html proxy-server", true},
    };
    for (const auto &c : cases) {
        FilterRun run;
        run.req.handler = c.handler;
        run.dconf->handlers = c.handlers;
        // A type that is not HTML. On a request that is not proxied it does not stop the
        // transformation, so the handler alone decides here.
        run.set_content_type("text/plain");
        // Ends in bytes that are not valid markup, which makes any change to a body that should
        // pass untouched easy to see.
        std::string body = "<p>a &amp; b</p>\x01\xff";
        std::string out = run.run(body);
        EXPECT_EQ(run.filter_removed(), !c.transformed) << (c.handler ? c.handler : "none");
        // A filter that steps aside must leave no trace: same bytes, same type, no added headers
        // and no chunked coding.
        if (!c.transformed) {
            EXPECT_EQ(out, body);
            EXPECT_STREQ(run.req.content_type, "text/plain");
            EXPECT_EQ(run.response_header("Vary"), nullptr);
            EXPECT_EQ(run.response_header(OPTIONS_HEADER), nullptr);
            EXPECT_EQ(run.req.chunked, 0);
        } else {
            EXPECT_NE(out, body);
        }
        EXPECT_EQ(run.capture.eos_count, 1);
    }
}

TEST(FilterGates, ProxyContentTypeGate) {
    // Case and parameters are ignored when the type is compared, and XHTML counts as HTML.
    // "text/htm" shows that a shortened type is not enough.
    struct {
        const char *type;
        bool transformed;
    } const cases[] = {
        {"image/png", false},
        {"text/plain", false},
        {"TEXT/HTML; Charset=UTF-8", true},
        {"application/xhtml+xml", true},
        {"text/htm", false},
    };
    for (const auto &c : cases) {
        FilterRun run;
        run.req.proxyreq = PROXYREQ_PROXY;
        // The length is given because the body contains a zero byte, at which a string built from
        // the literal alone would end.
        std::string body = std::string("\x89PNG\r\n\x1a\n<p>x</p>\0\xff", 17);
        // The type is set after init, as a proxy learns it from the origin's answer. Chunks of 5
        // make four brigades, so the pieces that follow the filter's departure are tested too.
        std::string out = drive(run, body, [&] { run.req.content_type = c.type; }, 5);
        EXPECT_EQ(run.filter_removed(), !c.transformed) << c.type;
        if (!c.transformed) {
            EXPECT_EQ(out, body) << c.type;
        }
        EXPECT_EQ(run.capture.eos_count, 1);
    }
    // Not a proxy request: transformed whatever the type.
    FilterRun run;
    drive(run, "<p>x</p>", [&] { run.req.content_type = "image/png"; });
    EXPECT_FALSE(run.filter_removed());
}

TEST(FilterGates, CompressedResponsePassesUnchanged) {
    // Contains zero bytes, hence the explicit length.
    std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xb3)\xb0\xab\xb0\xd1/\xb0\x03\x00", 21);
    // Apache sends headers from both tables, so a coding announced in either must be noticed.
    for (const char *table : {"headers_out", "err_headers_out"}) {
        FilterRun run;
        run.set_content_type("text/html");
        // The header appears only after init, so the decision has to be made with the first
        // brigade. Compressed bytes read as HTML would be ruined.
        std::string out = drive(run, gz, [&] {
            apr_table_t *t = std::string(table) == "headers_out" ? run.req.headers_out
                                                                : run.req.err_headers_out;
            apr_table_set(t, "Content-Encoding", "gzip");
        });
        EXPECT_TRUE(run.filter_removed()) << table;
        EXPECT_EQ(out, gz) << table;
        // A client still needs the original type to make sense of the body once it is unpacked.
        EXPECT_STREQ(run.req.content_type, "text/html") << table;
    }
    // "identity" means that no coding was applied, so this page is transformed like any other.
    FilterRun identity;
    std::string out = drive(identity, "<p>x</p>", [&] {
        apr_table_set(identity.req.headers_out, "Content-Encoding", "identity");
    });
    EXPECT_FALSE(identity.filter_removed());
    EXPECT_NE(without_skip(out).find("<p>x</p>"), std::string::npos);
}

TEST(FilterGates, AcceptEncodingRemovedOnlyForTransformedProxyRequests) {
    // The request header goes only when the request is proxied and the handler gate lets it
    // through. Whether the filter runs directly or under the harness makes no difference.
    struct {
        bool proxy;
        const char *handler;
        bool harness;
        bool removed;
    } const cases[] = {
        {true, nullptr, false, true},
        {true, nullptr, true, true},
        {false, nullptr, false, false},
        {true, "proxy-server", false, false},  // turned away by the handler gate
    };
    for (const auto &c : cases) {
        FilterRun run;
        // A record of another filter function put in place of our own, the way a harness would
        // call us. It is declared in the loop body after run, and the filter only points to it.
        ap_filter_rec_t harness{};
        if (c.harness) {
            harness.name = "quendra";
            harness.filter_func.out_func = [](ap_filter_t *, apr_bucket_brigade *) -> apr_status_t {
                return APR_SUCCESS;
            };
            run.filter.frec = &harness;
        }
        if (c.proxy) run.req.proxyreq = PROXYREQ_PROXY;
        run.req.handler = c.handler;
        run.set_request_header("Accept-Encoding", "gzip, deflate");
        // Init alone has to remove the header, since the request goes to the origin before any
        // response body can arrive.
        filter_init(&run.filter);
        EXPECT_EQ(apr_table_get(run.req.headers_in, "Accept-Encoding") == nullptr, c.removed)
            << c.proxy << c.harness << (c.handler ? c.handler : "");
    }
}

// mod_filter calls the init function with its own record before the type
// is known; the response must be left alone until a body reaches us.
TEST(FilterHarness, InitLeavesResponseAloneFirstBrigadeSetsUp) {
    FilterRun run;
    // A record with our name but a different output function; the filter can tell from it that it
    // was not called through its own record.
    ap_filter_rec_t harness{};
    harness.name = "quendra";
    harness.filter_func.out_func = [](ap_filter_t *, apr_bucket_brigade *) -> apr_status_t {
        return APR_SUCCESS;
    };
    run.filter.frec = &harness;
    run.set_content_type("image/png");
    filter_init(&run.filter);
    // No context yet: at this point the type is an image, and setting up now would rewrite the
    // headers of a response that may never reach this filter.
    EXPECT_EQ(run.filter.ctx, nullptr);
    EXPECT_STREQ(run.req.content_type, "image/png");
    EXPECT_EQ(run.response_header("Vary"), nullptr);
    EXPECT_EQ(run.response_header(OPTIONS_HEADER), nullptr);
    EXPECT_EQ(run.req.chunked, 0);

    // The harness chose us for an HTML body: the set-up happens now.
    run.set_content_type("text/html");
    // Calls filter_init once more with the harness still in place, then sends the page. The set-up
    // therefore has to come from the first brigade.
    std::string out = drive(run, PAGE, nullptr);
    EXPECT_FALSE(run.filter_removed());
    EXPECT_EQ(out.compare(0, strlen(HTML_DT), HTML_DT), 0);
    EXPECT_STREQ(run.req.content_type, "text/html;charset=utf-8");
    EXPECT_NE(run.response_header("Vary"), nullptr);
    EXPECT_EQ(run.capture.eos_count, 1);
}

// Under mod_filter the set-up waits for the body, by when the core has named
// the handler of a request that had none after its content type: such a
// response is transformed; one whose handler was named before is not.
TEST(FilterHarness, HandlerNamedByTheCoreIsNoHandler) {
    // Holds the handler as it stands at init and again when the body comes, because the core may
    // fill it in between the two.
    struct Case {
        const char *name;
        const char *handler_at_init;
        const char *handler_at_body;
        const char *type;
        bool transformed;
    };
    // The first row is the telling one: its handler at body time is in effect just the content
    // type, and the page is still transformed. The script handler was there from the start and
    // names something else, so it is turned away. The last row shows that a handler equal to the
    // type is accepted even when it was set before init.
    const Case cases[] = {
        {"xhtml file", nullptr, "application/xhtml+xml", "application/xhtml+xml", true},
        {"html file", nullptr, "text/html", "text/html; charset=utf-8", true},
        {"script handler", "cgi-script", "cgi-script", "application/xhtml+xml", false},
        {"handler named like its type", "application/xhtml+xml", "application/xhtml+xml",
         "application/xhtml+xml", true},
    };
    for (const auto &c : cases) {
        FilterRun run;
        ap_filter_rec_t harness{};
        harness.name = "quendra";
        harness.filter_func.out_func = [](ap_filter_t *, apr_bucket_brigade *) -> apr_status_t {
            return APR_SUCCESS;
        };
        run.filter.frec = &harness;
        run.req.handler = c.handler_at_init;
        filter_init(&run.filter);
        // Changed between the first init and the body, as the core does for a request without a
        // handler. The init inside drive then sees the later name too, which must not alter the
        // outcome.
        run.req.handler = c.handler_at_body;
        run.set_content_type(c.type);
        std::string out = drive(run, PAGE, nullptr);
        EXPECT_EQ(!run.filter_removed(), c.transformed) << c.name;
        EXPECT_EQ(out.compare(0, strlen(HTML_DT), HTML_DT) == 0, c.transformed) << c.name << out;
    }
}

// A bucket type whose read always fails.
apr_status_t failing_read(apr_bucket *, const char **, apr_size_t *, apr_read_type_e) {
    // Neither output argument is written, so the caller has nothing it may use after this status.
    return APR_EGENERAL;
}
// Marked as data, so the filter has to read it and cannot pass it by as metadata. Destroying it
// does nothing, as it owns no data, and the remaining operations report that they are not
// implemented.
const apr_bucket_type_t FAILING_BUCKET = {"FAILING", 5, apr_bucket_type_t::APR_BUCKET_DATA,
                                          apr_bucket_destroy_noop, failing_read,
                                          apr_bucket_setaside_notimpl, apr_bucket_split_notimpl,
                                          apr_bucket_copy_notimpl};

TEST(FilterDriver, UnreadableBucketEndsTheResponseAsFailed) {
    FilterRun run;
    run.set_request_header(VIEW_HEADER, "Asis");
    filter_init(&run.filter);
    apr_bucket_brigade *bb = apr_brigade_create(run.pool, run.conn.bucket_alloc);
    auto heap = [&](const char *s) {
        return apr_bucket_heap_create(s, strlen(s), nullptr, run.conn.bucket_alloc);
    };
    APR_BRIGADE_INSERT_TAIL(bb, heap("<p>one"));
    // Taken from the connection's bucket allocator, which is also recorded in the bucket together
    // with its free function. Deleting the brigade's buckets returns it there, so allocator and
    // free function must belong together.
    apr_bucket *bad = static_cast<apr_bucket *>(apr_bucket_alloc(sizeof(apr_bucket), run.conn.bucket_alloc));
    APR_BUCKET_INIT(bad);
    bad->free = apr_bucket_free;
    bad->list = run.conn.bucket_alloc;
    bad->type = &FAILING_BUCKET;
    // A known length other than zero, so the bucket looks like ordinary content until it is read.
    bad->length = 10;
    bad->start = 0;
    bad->data = nullptr;
    APR_BRIGADE_INSERT_TAIL(bb, bad);
    // Readable data after the broken bucket; it must not reach the client, as the page would then
    // have a silent gap.
    APR_BRIGADE_INSERT_TAIL(bb, heap(" two</p>"));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(run.conn.bucket_alloc));
    // The call itself succeeds. The failure is reported downstream by an error bucket, which is
    // what the checks on the captured status look for.
    EXPECT_EQ(quendra_out_filter(&run.filter, bb), APR_SUCCESS);
    // Exactly one message: the failure is logged once, and the buckets after it add nothing.
    auto log = shim_take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Error in bucket read");
    // The error that makes the core end the response as unfinished; nothing
    // after the failure, and no page end.
    EXPECT_EQ(run.capture.out.find("two"), std::string::npos) << run.capture.out;
    EXPECT_EQ(run.capture.out.find("</html>"), std::string::npos) << run.capture.out;
    EXPECT_EQ(run.capture.error_status, HTTP_BAD_GATEWAY);
    // The stream is still ended, once, so that the filters downstream can finish.
    EXPECT_EQ(run.capture.eos_count, 1);
    // A connection whose response broke off must not carry another request.
    EXPECT_EQ(run.conn.keepalive, AP_CONN_CLOSE);
}

// mod_proxy passes an error bucket and the end of stream when the origin's
// body breaks off; the page must not be closed as if it were whole.
TEST(FilterDriver, ErrorBucketPassedOnWithoutThePageEnd) {
    struct Case {
        const char *name;
        const char *target;
        bool header_view;
    };
    // The cases cover different ways of ending a page: toolbar and banner, the lists of the two
    // sub-views, and plain closing tags.
    const Case cases[] = {
        {"Medium with toolbar", "/view=Medium/p.html", false},
        {"Links", "/view=Medium-Links/p.html", false},
        {"Outline", "/view=Full-Outline/p.html", false},
        {"Asis by header", "/p.html", true},
    };
    for (const auto &c : cases) {
        FilterRun run(c.target);
        run.dconf->foot_banner = "<div>FOOT</div>";
        if (c.header_view) run.set_request_header(VIEW_HEADER, "Asis");
        filter_init(&run.filter);
        // Puts the buckets into one brigade in the order given. In the second call the error
        // therefore stands before the end of stream, and the filter must have seen it by the time
        // it reaches the end.
        auto pass = [&](std::initializer_list<apr_bucket *> buckets) {
            apr_bucket_brigade *bb = apr_brigade_create(run.pool, run.conn.bucket_alloc);
            for (apr_bucket *b : buckets) APR_BRIGADE_INSERT_TAIL(bb, b);
            return quendra_out_filter(&run.filter, bb);
        };
        // A page cut off inside a paragraph, with body and html still open. The heading and the
        // link give the sub-views something to collect, and the long text makes the page far
        // larger than a few buffers' worth of markup.
        const std::string first = "<html><head><title>T</title></head><body><h1>Start</h1>"
                                  "<p><a href=\"/a\">a</a>" + std::string(70000, 'x') + "</p><p>cut";
        EXPECT_EQ(pass({apr_bucket_heap_create(first.data(), first.size(), nullptr,
                                               run.conn.bucket_alloc)}),
                  APR_SUCCESS);
        // Remembered so that the next check can tell that the error left with the second call and
        // did not wait for a later one.
        const int passes_before = run.capture.passes;
        EXPECT_EQ(pass({ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, run.pool, run.conn.bucket_alloc),
                        apr_bucket_eos_create(run.conn.bucket_alloc)}),
                  APR_SUCCESS);
        EXPECT_GT(run.capture.passes, passes_before) << c.name;
        EXPECT_EQ(run.capture.error_status, HTTP_BAD_GATEWAY) << c.name;
        EXPECT_EQ(run.capture.eos_count, 1) << c.name;
        EXPECT_FALSE(run.capture.data_after_eos) << c.name;
        // Pieces that belong to a finished page: closing tags, the foot banner, the toolbar's
        // title and the ends of tables and lists. One of them in the output would make a broken
        // page look complete.
        for (const char *end : {"</html>", "</body>", "FOOT", "Quendra Options", "</table>", "</ol>"})
            EXPECT_EQ(run.capture.out.find(end), std::string::npos) << c.name << ": " << end;
        // Later brigades (none should come) change nothing.
        EXPECT_EQ(pass({apr_bucket_eos_create(run.conn.bucket_alloc)}), APR_SUCCESS);
        EXPECT_EQ(run.capture.eos_count, 1) << c.name;
    }
}
TEST(FilterDriver, FlushBucketsNotPassedOnAndOutputUnchanged) {
    std::string plain;
    {
        FilterRun run;
        // Reference output of the same page without a flush.
        plain = run.run(PAGE);
    }
    FilterRun run;
    filter_init(&run.filter);
    apr_bucket_brigade *bb = apr_brigade_create(run.pool, run.conn.bucket_alloc);
    std::string page = PAGE;
    size_t half = page.size() / 2;
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(page.data(), half, nullptr, run.conn.bucket_alloc));
    // Stands between the two halves, so the parser is in the middle of the page when the flush
    // arrives.
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(run.conn.bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(page.data() + half, page.size() - half,
                                                       nullptr, run.conn.bucket_alloc));
    quendra_out_filter(&run.filter, bb);
    // The filter has to use up the incoming brigade, even when it sends nothing on yet.
    EXPECT_TRUE(APR_BRIGADE_EMPTY(bb));
    EXPECT_EQ(run.capture.passes, 0);  // nothing leaves before the buffer fills or the end
    apr_bucket_brigade *eos = apr_brigade_create(run.pool, run.conn.bucket_alloc);
    APR_BRIGADE_INSERT_TAIL(eos, apr_bucket_eos_create(run.conn.bucket_alloc));
    quendra_out_filter(&run.filter, eos);
    // The flush was swallowed: no metadata reached the next filter, not even together with the end
    // of stream.
    EXPECT_EQ(run.capture.metadata_count, 0);
    EXPECT_EQ(without_skip(run.capture.out), plain);
    EXPECT_EQ(run.capture.eos_count, 1);
}

TEST(FilterDriver, BucketsAfterEndOfStreamIgnored) {
    FilterRun run;
    // A full run that has already sent its end of stream. The filter is then called again on the
    // same context.
    run.run(PAGE);
    std::string before = run.capture.out;
    apr_bucket_brigade *bb = apr_brigade_create(run.pool, run.conn.bucket_alloc);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create("<p>late</p>", 11, nullptr, run.conn.bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(run.conn.bucket_alloc));
    quendra_out_filter(&run.filter, bb);
    // Neither the late paragraph nor the second end of stream may get through, since nothing may
    // follow the first one.
    EXPECT_EQ(run.capture.out, before);
    EXPECT_EQ(run.capture.eos_count, 1);
}

// libxml2 stops for good on some errors and then never reports the end of
// the document: the response must still end, once.
TEST(FilterDriver, ParserStoppedEarlyStillEnds) {
    // The parser is stopped once in the middle of a page and once before it has been given
    // anything.
    for (bool before_any_output : {false, true}) {
        FilterRun run;
        run.set_request_header(VIEW_HEADER, "Asis");
        filter_init(&run.filter);
        auto *ctx = filter_engine(&run.filter);
        auto send = [&](const std::string &s) {
            apr_bucket_brigade *bb = apr_brigade_create(run.pool, run.conn.bucket_alloc);
            APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(s.data(), s.size(), nullptr,
                                                               run.conn.bucket_alloc));
            quendra_out_filter(&run.filter, bb);
        };
        // Long enough to put real text in the output, and ending in a start tag that is still
        // pending when the parser stops.
        if (!before_any_output) send("<html><body><p>" + std::string(9000, 'a') + "<p class=\"x\">");
        // From here on libxml2 makes no more callbacks, so the end of the document is never
        // reported and the filter has to end the response itself.
        xmlStopParser(ctx->parser);
        send("<p>lost</p>");
        apr_bucket_brigade *bb = apr_brigade_create(run.pool, run.conn.bucket_alloc);
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(run.conn.bucket_alloc));
        EXPECT_EQ(quendra_out_filter(&run.filter, bb), APR_SUCCESS);
        EXPECT_EQ(run.capture.eos_count, 1);
        EXPECT_FALSE(run.capture.data_after_eos);
        // rfind with position 0 is a prefix test. The doctype has to come first even when the
        // parser was stopped before producing any output.
        EXPECT_EQ(run.capture.out.rfind(HTML_DT, 0), 0u) << run.capture.out;
        if (!before_any_output) {
            // What was parsed before the stop must not be lost.
            EXPECT_NE(run.capture.out.find(std::string(9000, 'a')), std::string::npos);
        }
    }
}

TEST(FilterDriver, NothingLoggedForOrdinaryPages) {
    FilterRun run;
    // Unclosed and stray tags, an unknown entity, an undeclared prefix and a bare attribute all
    // draw complaints from the parser. Pages like this are common, so none of it may end up in the
    // server's log.
    run.run("<p>broken <b>markup<i></p></div>&nosuch; <x:y z></html></body>");
    EXPECT_TRUE(shim_take_log().empty());
}

}  // namespace
