// Remote documents, titles: the bounds of the engine's fetches, the Links
// view's rows and the titles of link targets (their caches: remote_cache.h).
#include "filter_html5.h"
#include "engine_internal.h"

#include <cstring>

apr_thread_mutex_t *title_cache_lock = nullptr;

// The title parser's SAX callbacks.
extern "C" {
void title_start(void *state, const xmlChar *name, const xmlChar **attrs);
void title_end(void *state, const xmlChar *name);
void title_chars(void *state, const xmlChar *text, int len);
}

namespace {

// Longest title kept: one page's title must not crowd many others out of
// the title cache.
constexpr apr_size_t TITLE_MAX = 2048;

constexpr std::string_view ROW_CLOSING = "</td></tr>\n";  // after the title


// Marks the module's own title fetches. A page fetched for its title may be
// served by this server in a view that fetches titles itself; it must not,
// or every link back to a page starts a chain of requests to this server
// that ends only when the workers or the time-outs run out.
constexpr char TITLE_FETCH_HEADER[] = "X-quendra-title-fetch";

}  // namespace

const char TITLE_FETCH_LINE[] = "X-quendra-title-fetch: 1\r\n";

// ---------------------------------------------------------------------------
// Fetch bounds

bool fetching_open(quendra_filter_ctx *ctx) {
    if (!ctx->fetch || ctx->req->head_only || (ctx->fetch_state & FETCH_ST_CLIENT_GONE)) return false;
    const apr_time_t now = apr_time_now();
    if (!(ctx->fetch_state & FETCH_ST_BUDGET)) {
        // The clock starts at the response's first fetch.
        ctx->fetch_deadline = now + fetch_time_bounds_of(ctx->dconf->http_timeout).per_response;
        // Only its title is read: it fetches nothing.
        if (apr_table_get(ctx->req->headers_in, TITLE_FETCH_HEADER) ||
            apr_table_get(ctx->req->headers_in, FETCH_MARKER_HEADER))
            ctx->fetch_deadline = now;
        ctx->fetch_state |= FETCH_ST_BUDGET;
    }
    if (now >= ctx->fetch_deadline) return false;
    if (ctx->fetch->gone && ctx->fetch->gone(ctx->fetch_baton)) {
        ctx->fetch_state |= FETCH_ST_CLIENT_GONE;
        return false;
    }
    return true;
}

bool count_fetch(quendra_filter_ctx *ctx, char kind) {
    const bool title = kind == 't';
    const int32_t limit = title ? title_fetch_limit(ctx->dconf) : frame_fetch_limit(ctx->dconf);
    int32_t &made = title ? ctx->titles_fetched : ctx->frames_fetched;
    if (made >= limit) return false;
    ++made;
    return true;
}

namespace {
// "t" or "f" and the URL, the key of the response's own record.
const char *fetched_key(apr_pool_t *p, char kind, const char *url) {
    const char k[2] = {kind, '\0'};
    return apr_pstrcat(p, k, url, nullptr);
}
}  // namespace

const char *fetched_before(quendra_filter_ctx *ctx, char kind, const char *url) {
    if (!ctx->fetched) return nullptr;
    return static_cast<const char *>(
        apr_hash_get(ctx->fetched, fetched_key(scratch_pool(ctx), kind, url), APR_HASH_KEY_STRING));
}

void note_fetched(quendra_filter_ctx *ctx, char kind, const char *url, const char *value) {
    // One entry per fetch made, so the record is as bounded as the fetches.
    if (!ctx->fetched) ctx->fetched = apr_hash_make(ctx->req->pool);
    apr_hash_set(ctx->fetched, fetched_key(ctx->req->pool, kind, url), APR_HASH_KEY_STRING,
                 apr_pstrdup(ctx->req->pool, value ? value : ""));
}

fetch_budget make_budget(const quendra_filter_ctx *ctx, apr_size_t byte_limit) {
    // An origin that keeps every receive short of the time-out still ends
    // its fetch at the fetch's bound.
    return fetch_budget{fetch_time_bounds_of(ctx->dconf->http_timeout).per_fetch, byte_limit};
}

// Only the time spent waiting for the origin counts against the fetch, and
// nothing goes on past the response's deadline or its client.
int budget_read(quendra_filter_ctx *ctx, fetch_budget &b, void *doc, char *block) {
    if (b.bytes_left == 0 || b.wait_left <= 0) return 0;
    const apr_time_t start = apr_time_now();
    apr_interval_time_t wait = b.wait_left;
    if (ctx->fetch_state & FETCH_ST_BUDGET) {
        if (start >= ctx->fetch_deadline) return 0;
        if (ctx->fetch_deadline - start < wait) wait = ctx->fetch_deadline - start;
    }
    if ((ctx->fetch_state & FETCH_ST_CLIENT_GONE) ||
        (ctx->fetch->gone && ctx->fetch->gone(ctx->fetch_baton))) {
        ctx->fetch_state |= FETCH_ST_CLIENT_GONE;
        return 0;
    }
    const int n = ctx->fetch->read(ctx->fetch_baton, doc, block, static_cast<int>(REMOTE_BLOCK), wait);
    b.wait_left -= apr_time_now() - start;
    if (n > 0) b.bytes_left = static_cast<apr_size_t>(n) >= b.bytes_left ? 0 : b.bytes_left - n;
    return n;
}

// ---------------------------------------------------------------------------
// Titles

namespace {

// failed: set when the result is a placeholder rather than the page's title.
const char *read_title(quendra_filter_ctx *ctx, apr_pool_t *p, void *doc, const char *ct, bool *failed) {
    fetch_budget budget = make_budget(ctx, TITLE_READ_LIMIT);
    char buf[REMOTE_BLOCK];
    int n = budget_read(ctx, budget, doc, buf);
    if (n < 4) return "(nothing)";

    title_state ts{};
    ts.pool = p;
    htmlSAXHandler sax{};
    sax.startElement = title_start;
    sax.endElement = title_end;
    sax.characters = title_chars;
    htmlParserCtxtPtr parser = create_doc_parser(&sax, &ts, ct, p);
    if (!parser) return "(unreachable)";
    push_chunk(parser, buf, n, 0);
    while (ts.state < 2) {
        n = budget_read(ctx, budget, doc, buf);
        if (n <= 0) break;
        push_chunk(parser, buf, n, 0);
    }
    push_chunk(parser, nullptr, 0, 1);
    htmlFreeParserCtxt(parser);
    if (!ts.text || !ts.len) return "(unreachable)";
    *failed = false;
    return ts.text;
}

// The title of the page at key, fetched now; a placeholder (failed set) when
// it has none or cannot be had.
const char *fetch_page_title(quendra_filter_ctx *ctx, apr_pool_t *fp, const char *key, bool *failed) {
    char *ct = nullptr;
    void *doc = ctx->fetch->open(ctx->fetch_baton, fp, key, &ct, TITLE_FETCH_LINE);
    if (!doc) return "(unreachable)";
    const char *result;
    if (!ct)
        result = "(error)";
    else if (!starts_with_nocase(ct, "text/html") && !starts_with_nocase(ct, "application/xhtml+xml"))
        result = "(non-HTML link)";
    else
        result = read_title(ctx, fp, doc, ct, failed);
    ctx->fetch->close(ctx->fetch_baton, doc);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Links view and titles

namespace {

// Keeps text for the row's end in the row buffer (grown to the longest row,
// once per response, not per row): the tag's own strings are gone by then.
const char *keep_for_row(quendra_filter_ctx *ctx, const char *url, const char *title) {
    const apr_size_t u = strlen(url) + 1, t = title ? strlen(title) + 1 : 0;
    if (u + t > ctx->row_room) {
        ctx->row_room = 2 * (u + t) < 256 ? 256 : 2 * (u + t);
        ctx->row_buf = static_cast<char *>(apr_palloc(ctx->req->pool, ctx->row_room));
    }
    memcpy(ctx->row_buf, url, u);
    if (title) memcpy(ctx->row_buf + u, title, t);
    ctx->row_title.text = title ? ctx->row_buf + u : nullptr;
    return ctx->row_buf;
}

// The end of a row: the link named by its text (else its title or file
// name) closes, then its URL and the title of what it leads to.
void finish_row(quendra_filter_ctx *ctx) {
    if (!(ctx->state & ST_ROW_OPEN)) return;
    link_name_end(ctx);
    if (ctx->row_web) put_sv(ctx, "</a>");
    put_sv(ctx, "</td><td>");
    put_escaped(ctx, ctx->row_buf);
    put_sv(ctx, "</td><td>");
    put_title_text(ctx, ctx->row_title);
}

}  // namespace

int links_row(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (is_end) {
        finish_row(ctx);
        close_text_block(ctx, ST_ROW_OPEN, ROW_CLOSING);
        return ELT_DONE;
    }
    const char *url = nullptr;
    const char *title = nullptr;
    if (attrs) {
        // A value-less attribute (download, nohref) names no URL or title;
        // an href or title after it still counts.
        for (const xmlChar **a = attrs; a[0]; a += 2) {
            if (!a[1]) continue;
            const char *n = xc(a[0]);
            if (str_eq(n, "href") || str_eq(n, "src"))
                url = resolve_url(ctx, xc(a[1]), ctx->base_url, 0);
            else if (str_eq(n, "title"))
                // A blank title names nothing: the page's own is fetched.
                title = is_blank(xc(a[1])) ? nullptr : xc(a[1]);
        }
    }
    if (!url) return ELT_DONE;
    // Only a web page has a title to fetch, or a row that leads to it: a
    // mailto:, javascript: or data: target is shown as text.
    const bool web = is_fetchable_url(url);
    const title_ref fetched = title ? title_ref{title, nullptr}
                              : web ? want_title(ctx, url)
                                    : title_ref{"(non-HTML link)", nullptr};

    // A row still open (a frame inside a link) is closed first, so rows never
    // nest and the level saved at the outer row is the one restored.
    finish_row(ctx);
    if (!open_text_block(ctx, ST_ROW_OPEN, ROW_CLOSING)) return ELT_DONE;
    ctx->row_web = web;
    ctx->row_title.wait = fetched.wait;
    keep_for_row(ctx, url, fetched.text);
    // The row's link leads to the page itself, in the main view in force.
    put_sv(ctx, "<tr><td>");
    if (web) {
        put_sv(ctx, "<a href=\"");
        put_escaped(ctx, add_view_prefix_in(ctx, url, nullptr));
        put_sv(ctx, "\">");
    }
    // Named by its text as the page streams; a frame, which has none, by
    // its title or file name.
    link_name_start(ctx, attrs);
    if (str_eq(name, "frame") || str_eq(name, "iframe")) link_name_end(ctx);
    return ELT_DONE;
}

int title_fetch_kind(quendra_filter_ctx *ctx, const char *key) {
    // Where nothing may be fetched (QuendraFetchAllow none), no title that
    // another section fetched is shown either.
    if (!ctx->fetch) return FETCH_REFUSED;
    return ctx->fetch->classify ? ctx->fetch->classify(ctx->fetch_baton, key) : FETCH_SHARED;
}

const char *known_title(quendra_filter_ctx *ctx, const char *key, apr_pool_t *pool) {
    const title_ref noted = noted_title(ctx, key);
    if (noted.text) return apr_pstrdup(pool, noted.text);
    if (noted.wait) {
        resolve_titles(ctx);
        const title_ref done = noted_title(ctx, key);
        return apr_pstrdup(pool, done.text ? done.text : "(unreachable)");
    }
    if (!ctx->fetch) return nullptr;
    return title_cache_lookup(title_cache_ref{ctx->titles, ctx->titles_baton}, key, pool);
}

title_step title_before_fetch(quendra_filter_ctx *ctx, const char *url, apr_pool_t *pool, bool may_wait) {
    title_step t{};
    // The request a browser would make, spaces and controls encoded, or none.
    t.key = url ? request_url(scratch_pool(ctx), url) : nullptr;
    if (!t.key) {
        t.text = "(unreachable)";
        return t;
    }
    // Each key is fetched once per response; one still waiting with others
    // is fetched now, with them, unless the caller can wait too.
    const title_ref noted = noted_title(ctx, t.key);
    if (noted.text) {
        t.text = apr_pstrdup(pool, noted.text);
        return t;
    }
    if (noted.wait) {
        if (may_wait) {
            t.wait = noted.wait;
            return t;
        }
        resolve_titles(ctx);
        const title_ref done = noted_title(ctx, t.key);
        t.text = apr_pstrdup(pool, done.text ? done.text : "(unreachable)");
        return t;
    }
    // What this client may not have is never looked up, nor fetched; what it
    // reads with its own rights is no one else's.
    t.how = title_fetch_kind(ctx, t.key);
    if (t.how == FETCH_REFUSED) {
        note_title(ctx, t.key, "(unreachable)");
        t.text = "(unreachable)";
        return t;
    }
    if (t.how == FETCH_SHARED)
        t.text = title_cache_lookup(title_cache_ref{ctx->titles, ctx->titles_baton}, t.key, pool);
    if (!t.text && (!fetching_open(ctx) || !count_fetch(ctx, 't'))) t.text = "(unreachable)";
    return t;
}

bool html_type(const char *content_type) {
    return starts_with_nocase(content_type, "text/html") ||
           starts_with_nocase(content_type, "application/xhtml+xml");
}

const char *fetch_title(quendra_filter_ctx *ctx, apr_pool_t *pool, const char *url) {
    const title_step t = title_before_fetch(ctx, url, pool, false);
    return t.text ? t.text : fetch_title_now(ctx, pool, t);
}

const char *fetch_title_now(quendra_filter_ctx *ctx, apr_pool_t *pool, const title_step &t) {
    const char *key = t.key;
    const title_cache_ref cache{t.how == FETCH_SHARED ? ctx->titles : nullptr, ctx->titles_baton};
    // Everything of one fetch lives in a pool of its own: a page with
    // thousands of links must not keep thousands of fetch buffers.
    apr_pool_t *fp = nullptr;
    if (apr_pool_create(&fp, ctx->req->pool) != APR_SUCCESS) return "(unreachable)";
    bool failed = true;
    const char *result = fetch_page_title(ctx, fp, key, &failed);
    // A fetch that the client's leaving, or the end of the response's time
    // for fetches, cut short says nothing of the page.
    if ((ctx->fetch_state & FETCH_ST_CLIENT_GONE) || (failed && apr_time_now() >= ctx->fetch_deadline)) {
        apr_pool_destroy(fp);
        return "(unreachable)";
    }
    // The cache keeps a copy of its own; this one is the caller's.
    const char *copy = apr_pstrdup(pool, result);
    title_cache_store(cache, key, copy, failed ? 1 : 0, fp);
    note_title(ctx, key, copy);
    apr_pool_destroy(fp);
    return copy;
}

extern "C" void title_start(void *state, const xmlChar *name, const xmlChar **) {
    auto *ts = static_cast<title_state *>(state);
    if (ts->state == 0 && str_eq(xc(name), "title")) ts->state = 1;
}

extern "C" void title_end(void *state, const xmlChar *name) {
    auto *ts = static_cast<title_state *>(state);
    if (ts->state == 1 && str_eq(xc(name), "title")) ts->state = 2;
}

extern "C" void title_chars(void *state, const xmlChar *text, int len) {
    auto *ts = static_cast<title_state *>(state);
    if (ts->state != 1 || len <= 0) return;
    auto n = static_cast<apr_size_t>(len);
    if (ts->len + n > TITLE_MAX) {
        // Cut at a character boundary and stop reading: enough is known.
        n = TITLE_MAX - ts->len;
        while (n > 0 && (text[n] & 0xC0) == 0x80) --n;
        ts->state = 2;
    }
    if (ts->len + n + 1 > ts->cap) {
        apr_size_t cap = ts->cap ? ts->cap : 64;
        while (cap < ts->len + n + 1) cap *= 2;
        auto *grown = static_cast<char *>(apr_palloc(ts->pool, cap));
        if (ts->len) memcpy(grown, ts->text, ts->len);
        ts->text = grown;
        ts->cap = cap;
    }
    memcpy(ts->text + ts->len, text, n);
    ts->len += n;
    ts->text[ts->len] = '\0';
}

