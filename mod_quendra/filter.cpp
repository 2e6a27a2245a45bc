// Response filter: the output filter's set-up, which fills the engine's
// seams from httpd's records, the driver that feeds the body to the engine,
// and the SAX dispatch from the parser to the element handlers and the
// default serialisation.
#include "quendra.h"
#include "filter_html5.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "http_connection.h"
#include "http_core.h"
#include "http_protocol.h"
#include "apr_portable.h"

namespace {

constexpr const char OUR_CONTENT_TYPE[] = "text/html;charset=utf-8";
constexpr const char INITIAL_CHUNK[] = "<!DOCTYPE html>\n";

// ---------------------------------------------------------------------------
// The filter

quendra_filter_ctx *ctx_of(void *user) { return static_cast<quendra_filter_ctx *>(user); }

request_rec *ctx_request(const quendra_filter_ctx *ctx) {
    return static_cast<ap_filter_t *>(ctx->f)->r;
}

void set_options_header(request_rec *r, const quendra_dir_conf *d) {
    char buf[64];
    apr_size_t n = 0;
    for (const view_def &v : VIEWS) {
        if (!view_on(d->*v.key)) continue;
        if (n) buf[n++] = ',';
        memcpy(buf + n, v.name.data(), v.name.size());
        n += v.name.size();
    }
    if (n == 0) return;
    apr_table_set(r->headers_out, OPTIONS_HEADER, apr_pstrndup(r->pool, buf, n));
}

// While its handler runs, a request that named no handler carries the
// core's stand-in for one: its content type without parameters.
bool handler_named_by_core(const request_rec *r) {
    if (!r->content_type) return false;
    std::size_t n = strcspn(r->content_type, ";");
    while (n > 0 && r->content_type[n - 1] == ' ') --n;
    return strlen(r->handler) == n && strncmp(r->handler, r->content_type, n) == 0;
}

quendra_request_view *request_view(request_rec *r) {
    auto *rv = static_cast<quendra_request_view *>(
        ap_get_module_config(r->request_config, &quendra_module));
    if (!rv) {
        rv = static_cast<quendra_request_view *>(apr_pcalloc(r->pool, sizeof(quendra_request_view)));
        ap_set_module_config(r->request_config, &quendra_module, rv);
    }
    return rv;
}

bool handler_gate_passes(request_rec *r, const quendra_dir_conf *dconf) {
    if (!r->handler || handler_named_by_core(r)) return true;
    const auto *rv = static_cast<const quendra_request_view *>(
        ap_get_module_config(r->request_config, &quendra_module));
    if (rv && (rv->flags & RVIEW_HANDLER_PASSED)) return true;
    return strstr(dconf->handlers ? dconf->handlers : "", r->handler) != nullptr;
}

// The headers of every transformed response. A proxy replaces the response
// headers with the origin's after the set-up, so they are set again when the
// document starts; Vary names the view header once, beside the origin's.
void set_view_headers(request_rec *r, const quendra_dir_conf *d) {
    set_options_header(r, d);
    const apr_array_header_t *arr = apr_table_elts(r->headers_out);
    const auto *e = reinterpret_cast<const apr_table_entry_t *>(arr->elts);
    for (int i = 0; i < arr->nelts; ++i) {
        if (!e[i].key || !e[i].val || strcasecmp(e[i].key, "Vary") != 0) continue;
        for (const char *v = e[i].val; *v;) {
            v += strspn(v, " \t,");
            const std::size_t n = strcspn(v, " \t,");
            if (eq_nocase(std::string_view(v, n), VIEW_HEADER)) return;
            v += n;
        }
    }
    apr_table_add(r->headers_out, "Vary", VIEW_HEADER);
}

// Whether the request's view header is the one the module set from its URL
// (an internal redirect or subrequest has the first request's headers).
bool view_header_ours(const request_rec *r) {
    while (r->prev || r->main) r = r->prev ? r->prev : r->main;
    if (!r->request_config) return false;
    const auto *rv = static_cast<const quendra_request_view *>(
        ap_get_module_config(r->request_config, &quendra_module));
    return rv && (rv->flags & RVIEW_HEADER_OURS);
}

// A view that may read documents of this server with the client's rights
// (frames inlined, titles) is the client's alone: no shared cache keeps it,
// and the original's validators do not stand for it. The set-up cannot wait
// to see whether such a read comes: the headers may be out by then (through
// the forward proxy too, whose targets on this server are read so). A
// proxied view that its URL names cannot be keyed (see parse_view_from_uri).
void set_privacy_headers(request_rec *r, const quendra_filter_ctx *ctx) {
    const bool fetching = ctx->mode != VIEW_OUTLINE && (ctx->mode & (VM_INLINE_FRAMES | VM_LINK_TITLES)) &&
                          ctx->fetch;
    const bool unkeyed = r->proxyreq && ctx->rview && ctx->rview->view;
    if (!fetching && !unkeyed) return;
    apr_table_unset(r->headers_out, "Last-Modified");
    apr_table_unset(r->headers_out, "ETag");
    apr_table_setn(r->headers_out, "Cache-Control", "private");
}

// The sink: output goes to the next filter, whichever that is by then.
apr_status_t pass_to_next(void *baton, apr_bucket_brigade *bb) {
    return ap_pass_brigade(static_cast<ap_filter_t *>(baton)->next, bb);
}

void debug_line(void *baton, const char *line) {
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, static_cast<const request_rec *>(baton), "%s", line);
}

// Whether the client has gone, for the fetch client: once a write to it has
// failed, or once its connection has been closed (looked at every 50 ms,
// without taking anything the client sent).
struct client_watch {
    conn_rec *c;
    apr_time_t next_look;
    int gone;
};

extern "C" int client_gone(void *baton) {
    auto *w = static_cast<client_watch *>(baton);
    if (w->gone) return 1;
    if (w->c->aborted) return w->gone = 1;
    const apr_time_t now = apr_time_now();
    if (now < w->next_look) return 0;
    w->next_look = now + apr_time_from_msec(50);
    apr_socket_t *sock = ap_get_conn_socket(w->c);
    apr_os_sock_t fd;
    if (!sock || apr_os_sock_get(&fd, sock) != APR_SUCCESS) return 0;
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) w->gone = 1;
    return w->gone;
}

// How long one fetch may wait for its document, as the engine's own bound.
apr_interval_time_t per_fetch_wait(const quendra_dir_conf *d) {
    return d->http_timeout > 0 ? static_cast<apr_interval_time_t>(d->http_timeout) * 1000 * 4
                               : apr_time_from_sec(10);
}

// The fetch client of the configuration, for this response, behind the
// server's own table: this server's documents by subrequest, the rest by
// the client. Never a connection to this server's own address and port.
void set_fetch_client(quendra_filter_ctx *ctx, request_rec *r, const quendra_dir_conf *dconf) {
    auto *fc = static_cast<fetch_client *>(apr_pcalloc(r->pool, sizeof(fetch_client)));
    auto *watch = static_cast<client_watch *>(apr_pcalloc(r->pool, sizeof(client_watch)));
    watch->c = r->connection;
    fc->pool = r->pool;
    fc->dconf = dconf;
    fc->conf.policy = dconf->fetch_allow;
    fc->conf.self = r->connection->local_addr;
    // This server's own documents come by subrequest, never by a connection
    // to itself, at any of its addresses and ports: the forward proxy's own
    // address and port are this server too.
    fc->conf.self_allowed = false;
    fc->conf.doors = server_doors();
    fc->conf.ca_file = dconf->fetch_ca_file;
    fc->conf.aborted = client_gone;
    fc->conf.abort_baton = watch;
    fc->conf.max_parallel = FETCH_PARALLEL;
    // The redirects the response's fetches follow are requests too: as many
    // as its fetches may be, in all.
    fc->conf.max_hops = (dconf->max_title_fetches < 0 ? DEFAULT_TITLE_FETCHES : dconf->max_title_fetches) +
                        (dconf->max_frame_fetches < 0 ? DEFAULT_FRAME_FETCHES : dconf->max_frame_fetches);
    if (fc->conf.max_hops <= 0) fc->conf.max_hops = -1;
    ctx->fetch_baton = fc;
    if (!fetch_policy_on(dconf->fetch_allow)) {
        ctx->fetch = nullptr;
        return;
    }
    const quendra_fetch_impl *net = dconf->fetch_client == FETCH_CLIENT_SOCKET ? &remote_fetch : &curl_fetch;
    server_fetch_table(r, per_fetch_wait(dconf), net, fc, client_gone, watch, &ctx->fetch, &ctx->fetch_baton);
    // Each redirect the client follows passes the same rules as the first URL.
    fc->conf.check = server_fetch_hop_allowed;
    fc->conf.check_baton = ctx->fetch_baton;
}

// Under LogLevel quendra:debug the title cache's answers are counted, for
// the line at the end of the response.
struct counted_titles {
    title_cache_ref cache;
    unsigned hits, misses;
};

const char *counted_lookup(void *baton, const char *key, apr_pool_t *p) {
    auto *c = static_cast<counted_titles *>(baton);
    const char *text = title_cache_lookup(c->cache, key, p);
    ++(text ? c->hits : c->misses);
    return text;
}

void counted_store(void *baton, const char *key, const char *text, int failed, apr_pool_t *p) {
    title_cache_store(static_cast<counted_titles *>(baton)->cache, key, text, failed, p);
}

constexpr quendra_title_cache_impl counted_titles_ops = {counted_lookup, counted_store};

// A title is kept for, and found by, the fetches of the policy that read it
// (QuendraFetchAllow of the section): under a policy that may reach the
// intranet a title is no title for a section whose policy may not, and a
// placeholder one section got is no answer for another. The key starts
// with the policy's scope.
struct scoped_titles {
    title_cache_ref cache;
    const char *scope;
};

const char *scoped_key(const scoped_titles *s, const char *key, apr_pool_t *p) {
    return s->scope ? apr_pstrcat(p, s->scope, key, nullptr) : key;
}

const char *scoped_lookup(void *baton, const char *key, apr_pool_t *p) {
    auto *s = static_cast<scoped_titles *>(baton);
    return title_cache_lookup(s->cache, scoped_key(s, key, p), p);
}

void scoped_store(void *baton, const char *key, const char *text, int failed, apr_pool_t *p) {
    auto *s = static_cast<scoped_titles *>(baton);
    title_cache_store(s->cache, scoped_key(s, key, p), text, failed, p);
}

constexpr quendra_title_cache_impl scoped_titles_ops = {scoped_lookup, scoped_store};

// The policy as text, hashed: the same entries give the same scope in every
// process and server that shares the cache. The default policy has none.
const char *policy_scope(apr_pool_t *p, const fetch_policy *policy) {
    if (!policy) return nullptr;
    uint32_t h = 2166136261u;  // FNV-1a
    auto mix = [&h](const void *data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char *>(data)[i]) * 16777619u;
    };
    mix(&policy->off, sizeof policy->off);
    for (const fetch_allow *e = policy->allow; e; e = e->next) {
        if (e->name) mix(e->name, std::strlen(e->name) + 1);
        else mix(&e->net, sizeof e->net);
    }
    return apr_psprintf(p, "p%08x ", static_cast<unsigned>(h));
}

void set_title_cache(quendra_filter_ctx *ctx, request_rec *r) {
    ctx->titles = ctx->sconf->titles.cache.ops;
    ctx->titles_baton = ctx->sconf->titles.cache.baton;
    if (!ctx->titles) return;
    if (const char *scope = policy_scope(r->pool, ctx->dconf->fetch_allow)) {
        auto *s = static_cast<scoped_titles *>(apr_pcalloc(r->pool, sizeof(scoped_titles)));
        s->cache = title_cache_ref{ctx->titles, ctx->titles_baton};
        s->scope = scope;
        ctx->titles = &scoped_titles_ops;
        ctx->titles_baton = s;
    }
    if (!APLOG_R_IS_LEVEL(r, APLOG_DEBUG)) return;
    auto *c = static_cast<counted_titles *>(apr_pcalloc(r->pool, sizeof(counted_titles)));
    c->cache = title_cache_ref{ctx->titles, ctx->titles_baton};
    ctx->titles = &counted_titles_ops;
    ctx->titles_baton = c;
}

// One line for the response's link titles and fetches, when it had any.
void log_fetches(const quendra_filter_ctx *ctx, request_rec *r) {
    if (ctx->titles != &counted_titles_ops) return;
    const auto *c = static_cast<const counted_titles *>(ctx->titles_baton);
    if (!c->hits && !c->misses && !ctx->titles_fetched && !ctx->frames_fetched) return;
    const int32_t titles = ctx->dconf->max_title_fetches < 0 ? DEFAULT_TITLE_FETCHES
                                                             : ctx->dconf->max_title_fetches;
    const int32_t frames = ctx->dconf->max_frame_fetches < 0 ? DEFAULT_FRAME_FETCHES
                                                             : ctx->dconf->max_frame_fetches;
    const char *why = "";
    if (!ctx->fetch)
        why = "; QuendraFetchAllow none: nothing is fetched";
    else if (ctx->state & ST_CLIENT_GONE)
        why = "; the client went away, the rest was not fetched";
    else if ((ctx->state & ST_FETCH_BUDGET) && apr_time_now() >= ctx->fetch_deadline)
        why = "; the response's time for fetches ran out (QuendraHTTPTimeout), the rest was not fetched";
    else if (ctx->titles_fetched >= titles || ctx->frames_fetched >= frames)
        why = "; QuendraFetchLimit reached, the rest was not fetched";
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                  "title cache: %u found, %u not found; fetches made: %d for titles (at most %d), "
                  "%d for frames (at most %d)%s",
                  c->hits, c->misses, ctx->titles_fetched, titles, ctx->frames_fetched, frames, why);
}

// What the engine needs of the request, read once.
const quendra_request_info *request_info(request_rec *r) {
    auto *info = static_cast<quendra_request_info *>(apr_pcalloc(r->pool, sizeof(quendra_request_info)));
    info->pool = r->pool;
    info->path = r->uri;
    info->query = r->args;
    info->scheme = r->parsed_uri.scheme;
    info->hostinfo = r->parsed_uri.hostinfo;
    info->target_path = r->parsed_uri.path;
    // A request without a Host header (HTTP/1.0) has no hostname; the base
    // URL of such a page carries the server name instead.
    const char *host = r->hostname ? r->hostname : ap_get_server_name(r);
    info->host = host ? host : "";
    info->server_name = r->server ? r->server->server_hostname : nullptr;
    info->server_aliases = r->server ? r->server->names : nullptr;
    info->server_wild_aliases = r->server ? r->server->wild_names : nullptr;
    info->port = (r->connection && r->connection->local_addr) ? r->connection->local_addr->port : 0;
    info->tls = str_eq_nocase(ap_http_scheme(r), "https");
    info->headers_in = r->headers_in;
    info->method = r->method;
    info->method_get = r->method_number == M_GET;
    info->head_only = r->header_only;
    info->proxy_request = r->proxyreq != 0;
    if (APLOG_R_IS_LEVEL(r, APLOG_DEBUG)) {
        info->debug = debug_line;
        info->debug_baton = r;
    }
    return info;
}

int choose_mode(const quendra_filter_ctx *ctx, const char *view, int fallback) {
    const quendra_dir_conf *d = ctx->dconf;
    const char *sub = ctx->rview->subview;
    if (sub)
        for (const view_def &v : VIEWS)
            if (v.is_subview && v.name == sub && view_on(d->*v.key)) return v.mode;
    if (view)
        for (const view_def &v : VIEWS)
            if (!v.is_subview && v.name == view && view_on(d->*v.key)) return v.mode;
    return fallback;
}

// Proxied origins must answer in identity coding: compressed bytes are never parsed.
void ask_identity_coding(request_rec *r) {
    if (r->proxyreq && apr_table_get(r->headers_in, "Accept-Encoding")) {
        apr_table_unset(r->headers_in, "Accept-Encoding");
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Accept-Encoding removed from proxy request");
    }
}

// A response that never reaches its end of stream (turned away after the
// set-up, aborted, its client gone) frees its parser with the request.
apr_status_t free_response_parser(void *data) {
    auto *ctx = static_cast<quendra_filter_ctx *>(data);
    if (ctx->parser) htmlFreeParserCtxt(ctx->parser);
    ctx->parser = nullptr;
    return APR_SUCCESS;
}

// The page's own URL, against which its links resolve. Not from the Host
// header: relative links would otherwise lead wherever a client says, and
// the module's fetches with them. The server's name and port, as with
// UseCanonicalName On.
const char *base_url(request_rec *r) {
    if (r->proxyreq && r->uri && strstr(r->uri, "://")) return r->uri;
    const apr_port_t port = r->server->port ? r->server->port
                          : r->connection->local_addr ? r->connection->local_addr->port
                                                      : ap_default_port(r);
    return apr_psprintf(r->pool, "%s://%s:%u%s", ap_http_scheme(r), r->server->server_hostname,
                        static_cast<unsigned>(port), r->uri ? r->uri : "");
}

// The real set-up of a response to transform; null when the handler gate
// turns it away.
quendra_filter_ctx *setup(ap_filter_t *f) {
    request_rec *r = f->r;
    auto *dconf = static_cast<quendra_dir_conf *>(ap_get_module_config(r->per_dir_config,
                                                                       &quendra_module));
    if (!dconf) {
        f->ctx = nullptr;
        ap_remove_output_filter(f);
        return nullptr;
    }
    int fallback = dconf->default_view != VIEW_UNSET ? dconf->default_view
                                                     : (r->proxyreq ? VIEW_MEDIUM : VIEW_ASIS);
    // A document read for the engine of another response is that one's to
    // transform, also when that response is another server's.
    const bool marked = apr_table_get(r->headers_in, FETCH_MARKER_HEADER) != nullptr;
    if (is_fetch_subrequest(r) || marked) {
        // A cache must not give the page as it is to those who get a view.
        if (marked && !r->main) apr_table_merge(r->headers_out, "Vary", FETCH_MARKER_HEADER);
        f->ctx = nullptr;
        ap_remove_output_filter(f);
        return nullptr;
    }
    if (!handler_gate_passes(r, dconf)) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "handler %s not in QuendraAddHandler list",
                      r->handler);
        f->ctx = nullptr;
        ap_remove_output_filter(f);
        return nullptr;
    }
    ask_identity_coding(r);

    auto *ctx = static_cast<quendra_filter_ctx *>(apr_pcalloc(r->pool, sizeof(quendra_filter_ctx)));
    f->ctx = ctx;
    ctx->sax = make_sax_handler(r->pool);
    ctx->f = f;
    ctx->req = request_info(r);
    ctx->sink = {pass_to_next, f};
    ctx->bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    if (apr_pool_create(&ctx->scratch, r->pool) != APR_SUCCESS) ctx->scratch = nullptr;
    ctx->dconf = dconf;
    ctx->sconf = static_cast<quendra_server_conf *>(
        ap_get_module_config(r->server->module_config, &quendra_module));
    ctx->rview = request_view(r);
    ctx->base_url = base_url(r);
    ctx->next_tabindex = '0';
    ctx->elt_count = 0;
    ctx->frame_count = 0;
    set_fetch_client(ctx, r, dconf);
    if (ctx->sconf) set_title_cache(ctx, r);

    // The charset is decided when the body arrives (a proxy sets the type
    // only then); keep the type the response had before ours.
    ctx->orig_content_type = r->content_type;
    ap_set_content_type(r, OUR_CONTENT_TYPE);
    if (r->proto_num >= 1001 && !r->main && !r->prev) r->chunked = 1;
    set_view_headers(r, dconf);

    const char *view = view_header_ours(r) ? nullptr : apr_table_get(r->headers_in, VIEW_HEADER);
    if (view)
        ctx->flags |= CTX_VIEW_FROM_HEADER;
    else
        view = ctx->rview->view;
    ctx->mode = choose_mode(ctx, view, fallback);
    set_privacy_headers(r, ctx);

    ctx->parser = create_response_parser(ctx->sax, ctx, INITIAL_CHUNK,
                                         static_cast<int>(sizeof INITIAL_CHUNK - 1), r->pool,
                                         ctx->req);
    apr_pool_cleanup_register(r->pool, ctx, free_response_parser, apr_pool_cleanup_null);
    ctx->flags |= CTX_HEAD_PENDING;

    if (ap_filter_rec_t *cl = ap_get_output_filter_handle("CONTENT_LENGTH")) {
        for (ap_filter_t *n = f->next; n;) {
            ap_filter_t *next = n->next;
            if (n->frec == cl) ap_remove_output_filter(n);
            n = next;
        }
    }
    if (!ctx->rview->view) {
        if (dconf->default_view_name)
            ctx->rview->view = dconf->default_view_name;
        else
            ctx->rview->view = apr_pstrdup(r->pool, r->proxyreq ? "Medium" : "Asis");
    }
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "transforming in mode %d (view %s)", ctx->mode,
                  ctx->rview->view);
    return ctx;
}

bool under_harness(const ap_filter_t *f) {
    return f->frec && f->frec->filter_func.out_func != quendra_out_filter;
}

void turn_away(ap_filter_t *f, const char *why) {
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, f->r, "response passed unchanged: %s", why);
    f->ctx = nullptr;
    ap_remove_output_filter(f);
}

const char *content_encoding(const request_rec *r) {
    const char *ce = apr_table_get(r->headers_out, "Content-Encoding");
    if (!ce) ce = apr_table_get(r->err_headers_out, "Content-Encoding");
    return ce;
}

// The charset the body was sent in: the type set after ours (a proxied
// origin's) wins over the one the response had when the filter started.
const char *body_content_type(const quendra_filter_ctx *ctx) {
    const request_rec *r = ctx_request(ctx);
    if (r->content_type && strcmp(r->content_type, OUR_CONTENT_TYPE) != 0)
        return r->content_type;
    return ctx->orig_content_type;
}

void feed(quendra_filter_ctx *ctx, const char *data, apr_size_t len, bool final) {
    if (!ctx->parser || (ctx->state & ST_PARSER_DEAD)) return;
    if (input_feed(ctx->parser, data, len, final, body_content_type(ctx)) < 0)
        ctx->state |= ST_PARSER_DEAD;
}

// The body broke off before its end: mod_proxy's error bucket for an origin
// that failed, or a bucket that cannot be read. What was transformed so far
// goes on with the error, which tells the core that the response is not
// whole (no last chunk, the connection closed); the page's end is not
// written, so no client takes what it got for the whole page.
void abort_response(quendra_filter_ctx *ctx, apr_bucket *error) {
    request_rec *r = ctx_request(ctx);
    if (ctx->parser) {
        htmlFreeParserCtxt(ctx->parser);
        ctx->parser = nullptr;
    }
    r->connection->keepalive = AP_CONN_CLOSE;
    if (!error)
        error = ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, r->pool,
                                       r->connection->bucket_alloc);
    end_document_with(ctx, error);
}

void finish(quendra_filter_ctx *ctx) {
    if (ctx->parser) {
        feed(ctx, nullptr, 0, true);
        htmlFreeParserCtxt(ctx->parser);
        ctx->parser = nullptr;
    }
    if (!(ctx->state & ST_DOC_ENDED)) {
        // The parser stopped before the end: the response still ends.
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, ctx_request(ctx),
                      "parser stopped early; document closed");
        if (!(ctx->state & ST_DOC_STARTED)) {
            ctx->frame_depth = 0;
            on_start_document(ctx);
        }
        if (ctx->flags & CTX_TAG_OPEN) {
            ctx->flags &= static_cast<unsigned char>(~CTX_TAG_OPEN);
            put_char(ctx, '>');
        }
        end_document(ctx);
    }
}

}  // namespace
htmlSAXHandler *make_sax_handler(apr_pool_t *p) {
    auto *sax = static_cast<htmlSAXHandler *>(apr_pcalloc(p, sizeof(htmlSAXHandler)));
    sax->startDocument = on_start_document;
    sax->endDocument = on_end_document;
    sax->startElement = on_start_element;
    sax->endElement = on_end_element;
    sax->characters = on_characters;
    sax->comment = on_comment;
    sax->cdataBlock = on_cdata;
    return sax;
}
// ---------------------------------------------------------------------------
// Filter entry points

extern "C" int filter_init(ap_filter_t *f) {
    if (!f || !f->r) return 0;
    if (under_harness(f)) {
        // mod_filter asks before the type is known: leave the response alone
        // until a matching body arrives. Only the proxy's request is adjusted.
        auto *dconf = static_cast<quendra_dir_conf *>(
            ap_get_module_config(f->r->per_dir_config, &quendra_module));
        if (dconf && handler_gate_passes(f->r, dconf)) {
            ask_identity_coding(f->r);
            // By the first brigade the core has named the handler.
            request_view(f->r)->flags |= RVIEW_HANDLER_PASSED;
        }
        return 0;
    }
    setup(f);
    return 0;
}

quendra_filter_ctx *get_filter_ctx(ap_filter_t *f) {
    if (!f->ctx) setup(f);
    auto *ctx = static_cast<quendra_filter_ctx *>(f->ctx);
    if (!ctx) return nullptr;
    request_rec *r = f->r;
    if (ctx->parser && !input_started(ctx->parser)) {
        // Nothing of the body read yet: a compressed body is never parsed.
        const char *ce = content_encoding(r);
        if (ce && !str_eq_nocase(ce, "identity")) {
            if (str_eq(r->content_type, OUR_CONTENT_TYPE)) r->content_type = ctx->orig_content_type;
            turn_away(f, "content encoding");
            return nullptr;
        }
    }
    if (r->proxyreq && r->content_type && !starts_with_nocase(r->content_type, "text/html") &&
        !starts_with_nocase(r->content_type, "application/xhtml+xml")) {
        turn_away(f, "content type");
        return nullptr;
    }
    return ctx;
}

extern "C" apr_status_t quendra_out_filter(ap_filter_t *f, apr_bucket_brigade *bb) {
    quendra_filter_ctx *ctx = get_filter_ctx(f);
    if (!ctx) return ap_pass_brigade(f->next, bb);
    bool ended = false;
    while (!APR_BRIGADE_EMPTY(bb)) {
        apr_bucket *b = APR_BRIGADE_FIRST(bb);
        if (APR_BUCKET_IS_EOS(b)) {
            if (!(ctx->state & ST_DOC_ENDED)) finish(ctx);
            log_fetches(ctx, f->r);
            ended = true;
            break;
        }
        if (ctx->state & ST_DOC_ENDED) {
            apr_bucket_delete(b);
            continue;
        }
        if (AP_BUCKET_IS_ERROR(b)) {
            APR_BUCKET_REMOVE(b);
            abort_response(ctx, b);
            continue;
        }
        if (!APR_BUCKET_IS_METADATA(b)) {
            const char *data;
            apr_size_t len;
            // Read files in buffer-sized pieces rather than mapping megabytes
            // that are parsed once and unmapped (TLB flushes on every core).
            if (APR_BUCKET_IS_FILE(b)) apr_bucket_file_enable_mmap(b, 0);
            if (apr_bucket_read(b, &data, &len, APR_BLOCK_READ) == APR_SUCCESS) {
                if (len) feed(ctx, data, len, false);
            } else {
                ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, f->r, "Error in bucket read");
                abort_response(ctx, nullptr);
            }
        }
        // Consumed buckets go at once, so a long body is never kept whole.
        apr_bucket_delete(b);
    }
    if (!ended) titles_after_brigade(ctx);
    // The caller may reuse its brigade (mod_proxy does): empty it, keep it.
    apr_brigade_cleanup(bb);
    if (ended && ctx->pass_status != APR_SUCCESS) return ctx->pass_status;
    return APR_SUCCESS;
}

extern "C" void on_start_document(void *user) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->frame_depth) return;
    request_rec *r = ctx_request(ctx);
    ctx->state |= ST_DOC_STARTED;
    ap_set_content_type(r, OUR_CONTENT_TYPE);
    set_view_headers(r, ctx->dconf);
    set_privacy_headers(r, ctx);
    const quendra_dir_conf *d = ctx->dconf;
    ctx->doc = d->doctype ? static_cast<unsigned char>(d->doctype - 1)
                          : static_cast<unsigned char>(str_eq(d->tag_close, XHTML_TAG_CLOSE)
                                                           ? DOC_XHTML
                                                           : DOC_HTML4);
    put_sv(ctx, doctype_line(static_cast<doc_kind>(ctx->doc)));
    apr_table_unset(r->headers_out, "Content-Length");
    apr_table_unset(r->headers_out, "ETag");
}

extern "C" void on_end_document(void *user) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->frame_depth) return;
    end_document(ctx);
}

namespace {
void start_element(quendra_filter_ctx *ctx, const xmlChar *xname, const xmlChar **attrs) {
    const char *name = xc(xname);
    close_pending_tag(ctx);
    end_script(ctx);
    ctx->tag_name = name;
    if (modern_start(ctx, name, attrs)) return;
    if (ctx->state & ST_NOTE_ELEMENTS) note_element_start(ctx, name, attrs);
    int result = ELT_DEFAULT;
    if (element_handler_fn h = find_element_handler(name)) {
        result = h(ctx, name, attrs, 0);
        if (result == ELT_DONE) return;
    }
    if (ctx->suppress != 0) return;
    for (const quendra_var *v = ctx->dconf->vars; v; v = v->next) {
        if (!str_eq(v->name, name)) continue;
        if (v->is_file)
            put_file_var(ctx, v);
        else
            put_text(ctx, v->value);
        return;
    }
    const char *entry = whitelist_entry(ctx, name);
    if (!entry) return;
    put_char(ctx, '<');
    put_text(ctx, name);
    int has_id = put_allowed_attrs(ctx, entry, attrs, ctx->mode & VM_NO_STYLING);
    if (result == ELT_DEFAULT_WITH_ID && !has_id) {
        char id[32];
        int n = snprintf(id, sizeof id, " id=\"eltId%d\"", static_cast<int>(ctx->elt_count));
        if (n > 0) put_bytes(ctx, id, static_cast<apr_size_t>(n));
    }
    ctx->flags |= CTX_TAG_OPEN;
}

void end_element(quendra_filter_ctx *ctx, const xmlChar *xname) {
    const char *name = xc(xname);
    if (modern_end(ctx, name)) return;
    if (ctx->flags & CTX_TAG_OPEN) {
        ctx->flags &= static_cast<unsigned char>(~CTX_TAG_OPEN);
        // A script has no empty form: it ends at its end tag alone.
        if (ctx->flags & CTX_IN_SCRIPT) {
            put_char(ctx, '>');
            end_script(ctx);
            return;
        }
        // An element that is not void must not end at its start tag: an
        // unclosed textarea, style, object, form or heading would swallow
        // the rest of the page, and a browser reads an empty "<p>" (or
        // "<p />") as a paragraph still open, which takes in what follows
        // (inside a link it splits the link in two). It gets ">" and its end
        // tag as if it had content; void elements keep tag_close. The head
        // and html ends are where the module writes its own head content and
        // the end of the page: their handlers always run.
        const htmlElemDesc *d = htmlTagLookup(xname);
        const element_handler_fn h = find_element_handler(name);
        const bool ends_document_part = h == head_handler || h == html_handler;
        if (!ends_document_part && (!d || d->empty)) {
            put_text(ctx, ctx->dconf->tag_close);
            return;
        }
        put_char(ctx, '>');
    }
    if (end_script(ctx)) return;
    if (element_handler_fn h = find_element_handler(name)) {
        if (h(ctx, name, nullptr, 1) == 0) return;
    }
    if (ctx->suppress != 0) return;
    if (!whitelist_entry(ctx, name)) return;
    const htmlElemDesc *desc = htmlTagLookup(xname);
    if (!desc || desc->empty || desc->depr || desc->dtd) return;
    put_sv(ctx, "</");
    put_text(ctx, name);
    put_char(ctx, '>');
}

// The tag's working strings are written out by now; the pool is the current
// document's (an inlined frame document has its own while it is parsed).
inline void clear_scratch(quendra_filter_ctx *ctx) {
    if (ctx->scratch) apr_pool_clear(ctx->scratch);
}
}  // namespace

extern "C" void on_start_element(void *user, const xmlChar *xname, const xmlChar **attrs) {
    quendra_filter_ctx *ctx = ctx_of(user);
    start_element(ctx, xname, attrs);
    clear_scratch(ctx);
}

extern "C" void on_end_element(void *user, const xmlChar *xname) {
    quendra_filter_ctx *ctx = ctx_of(user);
    end_element(ctx, xname);
    clear_scratch(ctx);
}

extern "C" void on_characters(void *user, const xmlChar *text, int len) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->hide_depth) {
        modern_text(ctx, xc(text), len);
        return;
    }
    close_pending_tag(ctx);
    if (ctx->suppress > 0 || len <= 0) return;
    put_page_text(ctx, xc(text), static_cast<apr_size_t>(len));
}

namespace {
// Script or style content with "<\/" for every "</" (mark_raw_escape); the
// content comes in pieces, and a "<" may end one and its "/" start the next.
void put_raw_escaped(quendra_filter_ctx *ctx, const char *t, apr_size_t n) {
    apr_size_t from = 0;
    if ((ctx->state & ST_RAW_LT) && t[0] == '/') put_char(ctx, '\\');
    for (apr_size_t i = 0; i + 1 < n; ++i) {
        if (t[i] == '<' && t[i + 1] == '/') {
            put_bytes(ctx, t + from, i + 1 - from);
            put_char(ctx, '\\');
            from = i + 1;
        }
    }
    put_bytes(ctx, t + from, n - from);
    if (t[n - 1] == '<')
        ctx->state |= ST_RAW_LT;
    else
        ctx->state &= ~ST_RAW_LT;
}
}  // namespace

extern "C" void on_cdata(void *user, const xmlChar *text, int len) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->hide_depth) return;
    close_pending_tag(ctx);
    if (ctx->suppress != 0 || len <= 0) return;
    if (ctx->state & ST_RAW_ESCAPE)
        put_raw_escaped(ctx, xc(text), static_cast<apr_size_t>(len));
    else
        put_section_text(ctx, xc(text), static_cast<apr_size_t>(len));
}

extern "C" void on_comment(void *user, const xmlChar *text) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->hide_depth) return;
    close_pending_tag(ctx);
    if (ctx->mode == VIEW_BETSIE || ctx->suppress != 0) return;
    put_comment(ctx, xc(text));
}
