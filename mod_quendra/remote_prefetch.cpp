// Link titles fetched together. A title that neither this response nor the
// title cache knows is not fetched where its link is written: the output
// keeps its place, and the titles of a stretch of the page are fetched at
// the same time, over the response's kept-alive connections, before that
// output goes downstream. Each place then gets its title, escaped, as if it
// had been written there; the output is the one the page gets when every
// title is fetched on the spot.
//
// A place is a byte offset in a heap bucket of the output (where the title
// goes between two writes), or a marker bucket of no length where there is
// no such bucket to hold the offset. Writes after a place only append to its
// bucket, so the offset stays true until the place is filled; places are
// filled from the last to the first, so splitting a bucket for one leaves
// the offsets of those before it in the same bucket as they were.
#include "engine_internal.h"
#include "filter_html5.h"

#include <cstring>

#include "apr_hash.h"

// One title of the response: fetched, or waiting to be.
struct title_wait {
    const char *key;   // the title cache key
    const char *text;  // once known (a placeholder, or in the record's pool)
    title_wait *next;  // the titles still to fetch, in page order
};

namespace {

// Where a title goes in the output.
struct title_place {
    apr_bucket *b;
    apr_size_t off;    // after this many bytes of b (a marker: in place of b)
    title_wait *w;
    bool marker;
    bool text;         // in the markup's text, where a placeholder gets its language
};

// The module's own words in place of a title: what a fetch writes when it
// finds none. The title cache keeps them as text, so they are known by what
// they say.
bool is_placeholder(const char *t) {
    return str_eq(t, "(unreachable)") || str_eq(t, "(nothing)") || str_eq(t, "(error)") ||
           str_eq(t, "(non-HTML link)");
}

// A placeholder in a span of the module's language, into buf; its length.
// Placeholders hold nothing to escape.
apr_size_t own_words_span(const quendra_filter_ctx *ctx, const char *t, char *buf, apr_size_t room) {
    const int n = apr_snprintf(buf, room, "<span lang=\"en\"%s dir=\"ltr\">%s</span>",
                               ctx->doc == DOC_XHTML ? " xml:lang=\"en\"" : "", t);
    return n > 0 && apr_size_t(n) < room ? apr_size_t(n) : 0;
}
constexpr apr_size_t SPAN_ROOM = 128;

// A stretch ends with this many titles waiting, or with this many places
// waiting for them (one title may be linked many times): what the output
// holds back is bounded, however long the page.
constexpr int STRETCH_TITLES = 64;
constexpr int STRETCH_PLACES = 256;
// A page whose title is in is still read, unparsed, up to this many bytes,
// so that a short page ends on its own and leaves its connection for the
// next fetch: stopping in the middle closes it.
constexpr apr_size_t KEEP_ALIVE_READ = 32 * 1024;
// Keys the response remembers at most; past them it starts afresh (a page of
// more distinct links than this may fetch one of them again).
constexpr unsigned RECORD_MAX = 4096;
// libcurl may end a fetch at the response's deadline a millisecond or so
// before the engine's clock reaches it (it counts whole milliseconds from its
// own clock): a time-out this close to the deadline is the deadline's.
constexpr apr_interval_time_t DEADLINE_SLACK = apr_time_from_msec(5);

}  // namespace

struct title_batch {
    apr_pool_t *pool;           // the record's: keys, texts, waits
    apr_hash_t *seen;           // key -> title_wait: each key once per response
    unsigned noted;
    title_wait *first, *last;   // still to fetch
    int waiting;
    title_place places[STRETCH_PLACES];
    int nplaces;
    bool busy;                  // fetching: nothing starts another batch
};

namespace {

title_batch *batch_of(quendra_filter_ctx *ctx) {
    if (!ctx->title_batch) {
        auto *tb = static_cast<title_batch *>(apr_pcalloc(ctx->req->pool, sizeof(title_batch)));
        if (apr_pool_create(&tb->pool, ctx->req->pool) != APR_SUCCESS) tb->pool = ctx->req->pool;
        tb->seen = apr_hash_make(tb->pool);
        ctx->title_batch = tb;
    }
    return ctx->title_batch;
}

// ---------------------------------------------------------------------------
// One fetch of the batch: the title parser fed as the body arrives.

struct title_fetch {
    title_wait *w;
    apr_pool_t *pool;           // the parser's, from the first bytes to the end
    htmlParserCtxtPtr parser;
    htmlSAXHandler sax;
    title_state ts;
    char first[4];              // fewer than four bytes are no page
    apr_size_t first_len;
    apr_size_t bytes;
    const char *result;         // a placeholder decided before the body
    bool headers;
    bool failed;
};

extern "C" {
void title_start(void *state, const xmlChar *name, const xmlChar **attrs);
void title_end(void *state, const xmlChar *name);
void title_chars(void *state, const xmlChar *text, int len);
}

int on_headers(void *, remote_item *it) {
    auto *tf = static_cast<title_fetch *>(it->user);
    tf->headers = true;
    if (!it->content_type)
        tf->result = "(error)";
    else if (!html_type(it->content_type))
        tf->result = "(non-HTML link)";
    return tf->result ? 0 : 1;
}

bool start_parser(title_fetch *tf, const char *content_type, apr_pool_t *parent) {
    if (apr_pool_create(&tf->pool, parent) != APR_SUCCESS) {
        tf->pool = nullptr;
        return false;
    }
    tf->ts.pool = tf->pool;
    tf->sax.startElement = title_start;
    tf->sax.endElement = title_end;
    tf->sax.characters = title_chars;
    tf->parser = create_doc_parser(&tf->sax, &tf->ts, content_type, tf->pool);
    return tf->parser != nullptr;
}

void push(title_fetch *tf, const char *data, apr_size_t len) {
    while (len > 0 && tf->ts.state < 2) {
        const apr_size_t n = len < REMOTE_BLOCK ? len : REMOTE_BLOCK;
        push_chunk(tf->parser, data, static_cast<int>(n), 0);
        data += n;
        len -= n;
    }
}

struct batch_baton {
    apr_pool_t *pool;
};

int on_data(void *baton, remote_item *it, const char *data, apr_size_t len) {
    auto *tf = static_cast<title_fetch *>(it->user);
    if (tf->result) return 0;
    tf->bytes += len;
    if (!tf->parser) {
        if (tf->first_len + len < sizeof tf->first) {
            memcpy(tf->first + tf->first_len, data, len);
            tf->first_len += len;
            return 1;
        }
        if (!start_parser(tf, it->content_type, static_cast<batch_baton *>(baton)->pool)) {
            tf->result = "(unreachable)";
            return 0;
        }
        push(tf, tf->first, tf->first_len);
    }
    push(tf, data, len);
    // Parsing stops at the end of the title element.
    if (tf->ts.state < 2) return tf->bytes < TITLE_READ_LIMIT ? 1 : 0;
    return tf->bytes < KEEP_ALIVE_READ ? 1 : 0;
}

// The fetch's text, in p; the parser goes.
void on_done(void *baton, remote_item *it) {
    auto *tf = static_cast<title_fetch *>(it->user);
    apr_pool_t *p = static_cast<batch_baton *>(baton)->pool;
    const char *text;
    tf->failed = true;
    if (tf->result) {
        text = tf->result;
    } else if (!tf->headers) {
        text = "(unreachable)";
    } else if (!tf->parser) {
        text = "(nothing)";
    } else {
        push_chunk(tf->parser, nullptr, 0, 1);
        if (tf->ts.text && tf->ts.len) {
            text = apr_pstrmemdup(p, tf->ts.text, tf->ts.len);
            tf->failed = false;
        } else {
            text = "(unreachable)";
        }
    }
    if (tf->parser) htmlFreeParserCtxt(tf->parser);
    tf->parser = nullptr;
    if (tf->pool) apr_pool_destroy(tf->pool);
    tf->pool = nullptr;
    tf->result = text;
}

// Fetches every title waiting, together, and notes and caches each.
void fetch_waiting(quendra_filter_ctx *ctx, title_batch *tb) {
    const int n = tb->waiting;
    title_wait *list = tb->first;
    tb->first = tb->last = nullptr;
    tb->waiting = 0;
    if (n <= 0) return;
    apr_pool_t *bp = nullptr;
    const bool can = ctx->fetch && ctx->fetch->batch && fetching_open(ctx) &&
                     apr_pool_create(&bp, ctx->req->pool) == APR_SUCCESS;
    if (!can) {
        // Nothing more may be fetched: what waits has no title, and the
        // cache learns nothing about its page.
        for (title_wait *w = list; w; w = w->next) w->text = "(unreachable)";
        return;
    }
    auto *items = static_cast<remote_item *>(apr_pcalloc(bp, sizeof(remote_item) * n));
    auto *fetches = static_cast<title_fetch *>(apr_pcalloc(bp, sizeof(title_fetch) * n));
    int i = 0;
    for (title_wait *w = list; w && i < n; w = w->next, ++i) {
        fetches[i].w = w;
        items[i].url = w->key;
        items[i].user = &fetches[i];
    }
    batch_baton baton{tb->pool};
    const remote_batch_cb cb{on_headers, on_data, on_done, &baton};
    ctx->fetch->batch(ctx->fetch_baton, bp, items, i, TITLE_READ_LIMIT, TITLE_FETCH_LINE, &cb);
    const bool spent = apr_time_now() + DEADLINE_SLACK >= ctx->fetch_deadline;
    const title_cache_ref cache{ctx->titles, ctx->titles_baton};
    for (int k = 0; k < i; ++k) {
        title_fetch &tf = fetches[k];
        if (tf.parser || !tf.result) on_done(&baton, &items[k]);  // a batch that ended early
        tf.w->text = tf.result;
        // A fetch cut short by the client's leaving or by the end of the
        // response's time says nothing about the page.
        const bool cut = items[k].result == REMOTE_ABORTED ||
                         (spent && !tf.headers && items[k].result == REMOTE_TIMEOUT);
        if (!cut) title_cache_store(cache, tf.w->key, tf.result, tf.failed ? 1 : 0, bp);
    }
    apr_pool_destroy(bp);
}

// The title, escaped, as a bucket of its own; null when it is empty.
apr_bucket *escaped_bucket(const char *text, apr_bucket_alloc_t *alloc) {
    apr_size_t len = 0;
    for (const char *c = text; *c; ++c) {
        switch (*c) {
        case '"': len += 6; break;
        case '&': len += 5; break;
        case '<':
        case '>': len += 4; break;
        default: ++len;
        }
    }
    if (!len) return nullptr;
    char *buf = static_cast<char *>(apr_bucket_alloc(len, alloc));
    if (!buf) return nullptr;
    char *o = buf;
    for (const char *c = text; *c; ++c) {
        std::string_view e;
        switch (*c) {
        case '"': e = "&quot;"; break;
        case '&': e = "&amp;"; break;
        case '<': e = "&lt;"; break;
        case '>': e = "&gt;"; break;
        default: *o++ = *c; continue;
        }
        memcpy(o, e.data(), e.size());
        o += e.size();
    }
    return apr_bucket_heap_create(buf, len, apr_bucket_free, alloc);
}

void fill_places(quendra_filter_ctx *ctx, title_batch *tb) {
    apr_bucket_alloc_t *alloc = ctx->bb->bucket_alloc;
    for (int i = tb->nplaces - 1; i >= 0; --i) {
        const title_place &p = tb->places[i];
        const char *text = p.w->text ? p.w->text : "(unreachable)";
        apr_bucket *t = nullptr;
        char span[SPAN_ROOM];
        const apr_size_t n = p.text && is_placeholder(text) ? own_words_span(ctx, text, span, sizeof span) : 0;
        if (n)
            t = apr_bucket_heap_create(span, n, nullptr, alloc);  // copied
        else
            t = escaped_bucket(text, alloc);
        if (p.marker) {
            if (t) APR_BUCKET_INSERT_BEFORE(p.b, t);
            apr_bucket_delete(p.b);
        } else if (!t) {
            continue;
        } else if (p.off >= p.b->length) {
            APR_BUCKET_INSERT_AFTER(p.b, t);
        } else if (p.off == 0) {
            APR_BUCKET_INSERT_BEFORE(p.b, t);
        } else if (apr_bucket_split(p.b, p.off) == APR_SUCCESS) {
            APR_BUCKET_INSERT_AFTER(p.b, t);
        } else {
            apr_bucket_destroy(t);
        }
    }
    tb->nplaces = 0;
}

}  // namespace

// ---------------------------------------------------------------------------

title_ref noted_title(quendra_filter_ctx *ctx, const char *key) {
    if (!ctx->title_batch || !key) return {};
    auto *w = static_cast<title_wait *>(apr_hash_get(ctx->title_batch->seen, key, APR_HASH_KEY_STRING));
    if (!w) return {};
    return w->text ? title_ref{w->text, nullptr} : title_ref{nullptr, w};
}

void note_title(quendra_filter_ctx *ctx, const char *key, const char *text) {
    if (!key || !text) return;
    title_batch *tb = batch_of(ctx);
    auto *w = static_cast<title_wait *>(apr_pcalloc(tb->pool, sizeof(title_wait)));
    w->key = apr_pstrdup(tb->pool, key);
    w->text = apr_pstrdup(tb->pool, text);
    apr_hash_set(tb->seen, w->key, APR_HASH_KEY_STRING, w);
    ++tb->noted;
}

title_ref want_title(quendra_filter_ctx *ctx, const char *url) {
    // A client that fetches one document at a time fetches it now.
    if (!ctx->fetch || !ctx->fetch->batch) return {fetch_title(ctx, scratch_pool(ctx), url), nullptr};
    const title_step t = title_before_fetch(ctx, url, scratch_pool(ctx), true);
    if (t.text || t.wait) return {t.text, t.wait};
    // Only what every client may have waits with others: a page this client
    // reads with its own rights is read now, one at a time, and never cached.
    if (t.how != FETCH_SHARED) return {fetch_title_now(ctx, scratch_pool(ctx), t), nullptr};
    const char *key = t.key;

    title_batch *tb = batch_of(ctx);
    auto *w = static_cast<title_wait *>(apr_pcalloc(tb->pool, sizeof(title_wait)));
    w->key = apr_pstrdup(tb->pool, key);
    apr_hash_set(tb->seen, w->key, APR_HASH_KEY_STRING, w);
    ++tb->noted;
    if (tb->last)
        tb->last->next = w;
    else
        tb->first = w;
    tb->last = w;
    ++tb->waiting;
    return {nullptr, w};
}

namespace {

void put_known(quendra_filter_ctx *ctx, const char *text, bool in_text) {
    char span[SPAN_ROOM];
    const apr_size_t n = in_text && is_placeholder(text) ? own_words_span(ctx, text, span, sizeof span) : 0;
    if (n)
        put_text(ctx, span);
    else
        put_escaped(ctx, text);
}

void put_title_at(quendra_filter_ctx *ctx, title_ref t, bool in_text) {
    if (!t.wait || t.wait->text) {
        put_known(ctx, t.wait ? t.wait->text : t.text ? t.text : "(unreachable)", in_text);
        return;
    }
    title_batch *tb = batch_of(ctx);
    if (tb->nplaces >= STRETCH_PLACES) {
        resolve_titles(ctx);
        put_known(ctx, t.wait->text ? t.wait->text : "(unreachable)", in_text);
        return;
    }
    title_place &p = tb->places[tb->nplaces];
    p.w = t.wait;
    p.text = in_text;
    apr_bucket_brigade *bb = ctx->bb;
    apr_bucket *last = APR_BRIGADE_EMPTY(bb) ? nullptr : APR_BRIGADE_LAST(bb);
    if (last && APR_BUCKET_IS_HEAP(last)) {
        p.b = last;
        p.off = last->length;
        p.marker = false;
    } else {
        p.b = apr_bucket_immortal_create("", 0, bb->bucket_alloc);
        p.off = 0;
        p.marker = true;
        APR_BRIGADE_INSERT_TAIL(bb, p.b);
    }
    ++tb->nplaces;
    if (tb->waiting >= STRETCH_TITLES) resolve_titles(ctx);
}

}  // namespace

// In an attribute (Full's title="") a placeholder can carry no language.
void put_title(quendra_filter_ctx *ctx, title_ref t) { put_title_at(ctx, t, false); }
void put_title_text(quendra_filter_ctx *ctx, title_ref t) { put_title_at(ctx, t, true); }

void resolve_titles(quendra_filter_ctx *ctx) {
    title_batch *tb = ctx->title_batch;
    if (!tb || tb->busy || (!tb->waiting && !tb->nplaces)) return;
    tb->busy = true;
    fetch_waiting(ctx, tb);
    fill_places(ctx, tb);
    tb->busy = false;
}

int titles_waiting(const quendra_filter_ctx *ctx) {
    return ctx->title_batch ? ctx->title_batch->waiting : 0;
}

void titles_after_brigade(quendra_filter_ctx *ctx) {
    title_batch *tb = ctx->title_batch;
    if (!tb) return;
    if (tb->waiting >= FETCH_PARALLEL) resolve_titles(ctx);
    // Between brigades no handler holds a text or a wait of the record.
    if (!tb->waiting && !tb->nplaces && tb->noted >= RECORD_MAX && tb->pool != ctx->req->pool) {
        apr_pool_clear(tb->pool);
        tb->seen = apr_hash_make(tb->pool);
        tb->noted = 0;
    }
}
