// The engine's face: a response is opened with the engine's own records and
// seams, fed the bytes of its body and ended or aborted; the configuration
// records' defaults and the bounds of the engine's fetches.
#include "engine_internal.h"

#include <cstring>

namespace {

// Sixteen bytes go to the parser as its first input; the length passed with it is sizeof less one,
// so the terminating null stays out.
constexpr const char INITIAL_CHUNK[] = "<!DOCTYPE html>\n";

// The lock belongs to the configuration cycle whose pool made it; when that
// pool goes, the next cycle must make a new one.
apr_status_t forget_title_cache_lock(void *) {
    title_cache_lock = nullptr;
    return APR_SUCCESS;
}

// The view the request asked for (its header over its URL), among those
// switched on; a sub-view wins over its main view, except Article, which
// runs the main view's rules (*article set).
int choose_mode(const quendra_filter_ctx *ctx, const char *view, int fallback, bool *article) {
    const quendra_dir_conf *d = ctx->dconf;
    const char *sub = ctx->rview->subview;
    *article = false;
    if (sub)
        for (const view_def &v : VIEWS)
            if (v.is_subview && v.name == sub && view_on(d->*v.key)) {
                // An Article match only sets the flag and lets the search go on to the main views,
                // so the mode returned is still a main view's or the fallback.
                if (v.mode != VIEW_ARTICLE) return v.mode;
                *article = true;
            }
    if (view)
        for (const view_def &v : VIEWS)
            if (!v.is_subview && v.name == view && view_on(d->*v.key)) return v.mode;
    // Reached when no view was named, or the one named is unknown or switched off. The fallback
    // itself is not checked against the switches.
    return fallback;
}

// A response that never reaches its end of stream (turned away after the
// set-up, aborted, its client gone) frees its parser with the request.
apr_status_t free_response_parser(void *data) {
    auto *ctx = static_cast<quendra_filter_ctx *>(data);
    // quendra_engine_end and quendra_engine_abort free the parser themselves and set it to null;
    // the test keeps this later cleanup from freeing it twice.
    if (ctx->parser) htmlFreeParserCtxt(ctx->parser);
    ctx->parser = nullptr;
    return APR_SUCCESS;
}

void debug_note(const quendra_filter_ctx *ctx, const char *line) {
    if (ctx->req->debug) ctx->req->debug(ctx->req->debug_baton, line);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

apr_status_t server_state_cleanup(void *data) {
    auto *s = static_cast<quendra_server_conf *>(data);
    // The table is null when its creation failed. No deallocator is passed, so the entries' values
    // are left alone and only the table is freed.
    if (s->allowed_attrs) xmlHashFree(s->allowed_attrs, nullptr);
    s->allowed_attrs = nullptr;
    return APR_SUCCESS;
}

quendra_dir_conf *dir_conf_defaults(apr_pool_t *p) {
    auto *c = static_cast<quendra_dir_conf *>(apr_pcalloc(p, sizeof(quendra_dir_conf)));
    c->tag_close = HTML_TAG_CLOSE;
    c->handlers = "text/html";
    c->http_timeout = 0;
    c->default_view = VIEW_UNSET;
    c->toolbar_pos = TOOLBAR_END;
    c->no_tabindex = 0;
    // Negative means not set, since 0 is a limit in its own right: title_fetch_limit turns -1 into
    // the default but returns 0 as it is.
    c->max_title_fetches = -1;
    c->max_frame_fetches = -1;
    return c;
}

quendra_server_conf *server_state_create(apr_pool_t *p) {
    auto *s = static_cast<quendra_server_conf *>(apr_pcalloc(p, sizeof(quendra_server_conf)));
    // The first record of a cycle makes the lock and later ones find it set, so all of them share
    // it.
    if (!title_cache_lock &&
        apr_thread_mutex_create(&title_cache_lock, APR_THREAD_MUTEX_DEFAULT, p) == APR_SUCCESS)
        apr_pool_cleanup_register(p, nullptr, forget_title_cache_lock, apr_pool_cleanup_null);
    title_cache_conf_init(&s->titles, p, title_cache_lock);
    // At configuration, before any thread: the element tables of libxml2's.
    html_elements_init();
    s->allowed_attrs = xmlHashCreate(80);
    s->pool = p;
    // libxml2 allocates the table outside the pool, so destroying the pool would leak it without
    // this cleanup.
    apr_pool_cleanup_register(p, s, server_state_cleanup, apr_pool_cleanup_null);
    if (s->allowed_attrs) fill_whitelist(s->allowed_attrs);
    return s;
}

// ---------------------------------------------------------------------------
// Fetch bounds

int32_t title_fetch_limit(const quendra_dir_conf *d) {
    return d->max_title_fetches < 0 ? DEFAULT_TITLE_FETCHES : d->max_title_fetches;
}

int32_t frame_fetch_limit(const quendra_dir_conf *d) {
    return d->max_frame_fetches < 0 ? DEFAULT_FRAME_FETCHES : d->max_frame_fetches;
}

fetch_time_bounds fetch_time_bounds_of(int32_t http_timeout_ms) {
    // Zero or less selects fixed bounds instead of a timeout of no length.
    if (http_timeout_ms <= 0)
        return {apr_time_from_sec(10), 0, apr_time_from_sec(10), apr_time_from_sec(60)};
    // Milliseconds become APR's microseconds, widened before multiplying because 32 bits would
    // overflow above 2147483 ms. For 2000 ms, t is 2000000, and the bounds are 2 s, 2 s, 8 s and
    // 60 s.
    const apr_interval_time_t t = static_cast<apr_interval_time_t>(http_timeout_ms) * 1000;
    return {t, t, t * 4, t * 30};
}

// ---------------------------------------------------------------------------
// A response

quendra_filter_ctx *quendra_engine_open(const quendra_engine_setup *s) {
    const quendra_request_info *req = s->req;
    apr_pool_t *pool = req->pool;
    // Zeroed memory from the request's pool: flags, life, state and the fetch counts start at 0,
    // and the context lasts as long as the request.
    auto *ctx = static_cast<quendra_filter_ctx *>(apr_pcalloc(pool, sizeof(quendra_filter_ctx)));
    ctx->sax = engine_sax();
    ctx->req = req;
    ctx->sink = s->sink;
    ctx->bb = apr_brigade_create(pool, s->bucket_alloc);
    // Failure is not fatal: with a null scratch, scratch_pool hands out the request pool, and
    // per-tag strings then stay until the request ends.
    if (apr_pool_create(&ctx->scratch, pool) != APR_SUCCESS) ctx->scratch = nullptr;
    ctx->dconf = s->dconf;
    ctx->sconf = s->sconf;
    ctx->rview = s->rview;
    ctx->base_url = s->base_url;
    ctx->next_tabindex = '0';
    ctx->fetch = s->fetch;
    ctx->fetch_baton = s->fetch_baton;
    ctx->titles = s->titles;
    ctx->titles_baton = s->titles_baton;

    const quendra_dir_conf *d = s->dconf;
    const int fallback = d->default_view != VIEW_UNSET ? d->default_view
                                                       : (req->proxy_request ? VIEW_MEDIUM : VIEW_ASIS);
    // A header marked as ours does not count as the reader's choice. One that does count replaces
    // the URL's view even if it names an unknown view, in which case the fallback applies.
    const char *view = req->headers_in && !req->view_header_ours ? apr_table_get(req->headers_in, VIEW_HEADER)
                                                                 : nullptr;
    if (view)
        ctx->flags |= CTX_VIEW_FROM_HEADER;
    else
        view = ctx->rview->view;
    bool article = false;
    ctx->mode = choose_mode(ctx, view, fallback, &article);

    ctx->parser = create_response_parser(ctx->sax, ctx, INITIAL_CHUNK,
                                         static_cast<int>(sizeof INITIAL_CHUNK - 1), pool, req);
    apr_pool_cleanup_register(pool, ctx, free_response_parser, apr_pool_cleanup_null);
    ctx->flags |= CTX_HEAD_PENDING;
    // Filled in only after the mode is chosen, so the choice rests on what the request itself
    // named. The name written is the default's, which can differ from the mode when a header chose
    // it.
    if (!ctx->rview->view) {
        if (d->default_view_name)
            ctx->rview->view = d->default_view_name;
        else
            ctx->rview->view = req->proxy_request ? "Medium" : "Asis";
    }
    if (article) article_open(ctx);
    return ctx;
}

int quendra_engine_mode(const quendra_filter_ctx *ctx) { return ctx->mode; }

// Also true when there is no parser, as after the response was ended or aborted.
bool quendra_engine_body_begun(const quendra_filter_ctx *ctx) {
    return !ctx->parser || input_started(ctx->parser);
}

void quendra_engine_write(quendra_filter_ctx *ctx, const char *data, apr_size_t len,
                          const char *body_type) {
    // Once the parser is dead, further body bytes are dropped without an error; quendra_engine_end
    // closes the document.
    if (!ctx->parser || (ctx->life & LIFE_PARSER_DEAD)) return;
    if (input_feed(ctx->parser, data, len, false, body_type) < 0) ctx->life |= LIFE_PARSER_DEAD;
}

void quendra_engine_pause(quendra_filter_ctx *ctx) { titles_after_brigade(ctx); }

apr_status_t quendra_engine_end(quendra_filter_ctx *ctx, const char *body_type) {
    // A repeated call writes nothing and returns the same status.
    if (ctx->life & LIFE_ENDED) return ctx->pass_status;
    if (ctx->parser) {
        // The empty final feed tells the parser that the input is complete. It can end the
        // document through the callbacks, which is why LIFE_ENDED is tested again below.
        if (!(ctx->life & LIFE_PARSER_DEAD) && input_feed(ctx->parser, nullptr, 0, true, body_type) < 0)
            ctx->life |= LIFE_PARSER_DEAD;
        htmlFreeParserCtxt(ctx->parser);
        ctx->parser = nullptr;
    }
    if (!(ctx->life & LIFE_ENDED)) {
        // The parser stopped before the end: the response still ends.
        debug_note(ctx, "parser stopped early; document closed");
        // Nothing has been written yet, so the document is opened here first, at depth 0: as the
        // page itself, not an inlined frame.
        if (!(ctx->life & LIFE_STARTED)) {
            ctx->frame_depth = 0;
            start_output_document(ctx);
        }
        // A start tag still waiting for its ">" gets it now, or the closing markup would land
        // inside that tag.
        if (ctx->flags & CTX_TAG_OPEN) {
            ctx->flags &= static_cast<unsigned char>(~CTX_TAG_OPEN);
            put_char(ctx, '>');
        }
        end_document(ctx);
    }
    return ctx->pass_status;
}

// Unlike quendra_engine_end, this gives the parser no final feed, so input it still holds is never
// written.
void quendra_engine_abort(quendra_filter_ctx *ctx, apr_bucket *error) {
    if (ctx->parser) {
        htmlFreeParserCtxt(ctx->parser);
        ctx->parser = nullptr;
    }
    end_document_with(ctx, error);
}

bool quendra_engine_ended(const quendra_filter_ctx *ctx) { return ctx->life & LIFE_ENDED; }

// The first reason that holds is the only one reported: with the client gone and a limit reached,
// only the client is named. The deadline is compared only once FETCH_ST_BUDGET is set, since
// before the first fetch it is still 0 and would seem long past. The reason is a string literal,
// so the caller must not free it.
void quendra_engine_fetch_report(const quendra_filter_ctx *ctx, quendra_fetch_report *out) {
    out->titles = ctx->titles_fetched;
    out->frames = ctx->frames_fetched;
    out->title_limit = title_fetch_limit(ctx->dconf);
    out->frame_limit = frame_fetch_limit(ctx->dconf);
    out->stopped = "";
    if (!ctx->fetch)
        out->stopped = "; QuendraFetchAllow none: nothing is fetched";
    else if (ctx->fetch_state & FETCH_ST_CLIENT_GONE)
        out->stopped = "; the client went away, the rest was not fetched";
    else if ((ctx->fetch_state & FETCH_ST_BUDGET) && apr_time_now() >= ctx->fetch_deadline)
        out->stopped = "; the response's time for fetches ran out (QuendraHTTPTimeout), the rest was not fetched";
    else if (ctx->titles_fetched >= out->title_limit || ctx->frames_fetched >= out->frame_limit)
        out->stopped = "; QuendraFetchLimit reached, the rest was not fetched";
}
