// Every libxml2 block a response allocates is gone once its request pool
// is: responses turned away after the set-up and responses that never see
// their end of stream (an aborted request) included. A leaked parser costs
// some 30 KB per response in a long-running child.
#include <gtest/gtest.h>

#include <mutex>
#include <unordered_set>

#include <libxml/xmlmemory.h>

#include "filter_fixture.h"

namespace {

// libxml2 allocations made while a Tracker is alive and not yet freed.
std::mutex track_mutex;
std::unordered_set<void *> *live = nullptr;
xmlFreeFunc orig_free;
xmlMallocFunc orig_malloc;
xmlReallocFunc orig_realloc;
xmlStrdupFunc orig_strdup;

void *track(void *p) {
    if (p) {
        std::lock_guard<std::mutex> g(track_mutex);
        if (live) live->insert(p);
    }
    return p;
}
void untrack(void *p) {
    std::lock_guard<std::mutex> g(track_mutex);
    if (live) live->erase(p);
}
extern "C" void t_free(void *p) {
    untrack(p);
    orig_free(p);
}
extern "C" void *t_malloc(size_t n) { return track(orig_malloc(n)); }
extern "C" void *t_realloc(void *p, size_t n) {
    bool tracked;
    {
        std::lock_guard<std::mutex> g(track_mutex);
        tracked = live && live->erase(p);
    }
    void *q = orig_realloc(p, n);
    if (!q && tracked) return track(p);
    return tracked ? track(q) : q;
}
extern "C" char *t_strdup(const char *s) { return static_cast<char *>(track(orig_strdup(s))); }

struct Tracker {
    std::unordered_set<void *> blocks;
    Tracker() {
        xmlMemGet(&orig_free, &orig_malloc, &orig_realloc, &orig_strdup);
        live = &blocks;
        xmlMemSetup(t_free, t_malloc, t_realloc, t_strdup);
    }
    ~Tracker() {
        xmlMemSetup(orig_free, orig_malloc, orig_realloc, orig_strdup);
        std::lock_guard<std::mutex> g(track_mutex);
        live = nullptr;
    }
    size_t outstanding() {
        std::lock_guard<std::mutex> g(track_mutex);
        return blocks.size();
    }
};

void pass(FilterRun &run, const std::string &data, bool eos) {
    apr_bucket_brigade *bb = apr_brigade_create(run.pool, run.conn.bucket_alloc);
    if (!data.empty())
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(data.data(), data.size(), nullptr,
                                                           run.conn.bucket_alloc));
    if (eos) APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(run.conn.bucket_alloc));
    if (run.filter_removed())
        ap_pass_brigade(run.filter.next, bb);
    else
        quendra_out_filter(&run.filter, bb);
}

TEST(ParserLifetime, EveryResponseFreesItsParserWithTheRequest) {
    {
        // libxml2's own one-time state (encoding tables, the dictionary
        // seed) is made here, outside the measurement.
        FilterRun warm;
        warm.set_content_type("text/html; charset=iso-8859-1");
        warm.run("<title>t</title><p>caf\xE9</p>");
    }
    struct Case {
        const char *name;
        const char *content_encoding;  // set after the set-up, as a handler does
        bool proxy_image;              // a proxied origin answering image/png
        const char *body;
        bool eos;
    } const cases[] = {
        {"whole page", nullptr, false, "<p>a</p>", true},
        {"compressed, turned away", "gzip", false, "\x1f\x8b\x08", true},
        {"proxied image, turned away", nullptr, true, "\x89PNG", true},
        {"aborted before the end of stream", nullptr, false, "<html><body><p>half", false},
        {"aborted before any body", nullptr, false, "", false},
    };
    for (const auto &c : cases) {
        Tracker t;
        {
            FilterRun run;
            run.set_content_type("text/html");
            if (c.proxy_image) run.req.proxyreq = PROXYREQ_PROXY;
            filter_init(&run.filter);
            if (c.content_encoding)
                apr_table_set(run.req.headers_out, "Content-Encoding", c.content_encoding);
            if (c.proxy_image) run.req.content_type = "image/png";
            pass(run, c.body, c.eos);
        }
        EXPECT_EQ(t.outstanding(), 0u) << c.name;
    }
}

}  // namespace
