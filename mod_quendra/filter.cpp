// The output filter: its set-up, which fills the engine's records and seams
// from httpd's, and the driver that feeds the body to the engine.
#include "quendra.h"
#include "remote_client.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "http_connection.h"
#include "http_core.h"
#include "http_protocol.h"
#include "apr_portable.h"

namespace {

constexpr const char *OUR_CONTENT_TYPE = QUENDRA_CONTENT_TYPE;

// Under LogLevel quendra:debug the title cache's answers are counted, for
// the line at the end of the response.
struct counted_titles {
    title_cache_ref cache;
    unsigned hits, misses;
};

// The filter's own record of a response it transforms (f->ctx).
struct filter_response {
    ap_filter_t *f;
    quendra_filter_ctx *engine;
    const char *orig_content_type;  // the response's type before we set ours
    const quendra_dir_conf *dconf;
    counted_titles *counts;         // null: not counted
    const quendra_request_view *rview;
    bool fetching;                  // the response has a fetch table
};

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
    // The gateway's handler put the filter in front of its page itself.
    if (gateway_target_of(r)) return true;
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
void set_privacy_headers(request_rec *r, const filter_response *fr) {
    const int mode = quendra_engine_mode(fr->engine);
    const bool fetching = mode != VIEW_OUTLINE && (mode & (VM_INLINE_FRAMES | VM_LINK_TITLES)) && fr->fetching;
    const bool unkeyed = r->proxyreq && fr->rview && fr->rview->view;
    if (!fetching && !unkeyed) return;
    apr_table_unset(r->headers_out, "Last-Modified");
    apr_table_unset(r->headers_out, "ETag");
    apr_table_setn(r->headers_out, "Cache-Control", "private");
}

// The sink: output goes to the next filter, whichever that is by then.
apr_status_t pass_to_next(void *baton, apr_bucket_brigade *bb) {
    return ap_pass_brigade(static_cast<filter_response *>(baton)->f->next, bb);
}

// The document starts: the headers of the transformed response.
void start_response(void *baton, const char *content_type) {
    auto *fr = static_cast<filter_response *>(baton);
    request_rec *r = fr->f->r;
    ap_set_content_type(r, content_type);
    set_view_headers(r, fr->dconf);
    set_privacy_headers(r, fr);
    apr_table_unset(r->headers_out, "Content-Length");
    apr_table_unset(r->headers_out, "ETag");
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

// The network client of the configuration, for this response, behind the
// server's own table: this server's documents by subrequest, the rest by
// the client. Never a connection to this server's own address and port.
void attach_fetch_table(quendra_engine_setup *es, request_rec *r, const quendra_dir_conf *dconf) {
    auto *fc = static_cast<net_client *>(apr_pcalloc(r->pool, sizeof(net_client)));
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
    fc->conf.max_hops = title_fetch_limit(dconf) + frame_fetch_limit(dconf);
    if (fc->conf.max_hops <= 0) fc->conf.max_hops = -1;
    es->fetch_baton = fc;
    if (!fetch_policy_on(dconf->fetch_allow)) {
        es->fetch = nullptr;
        return;
    }
    const quendra_fetch_impl *net = dconf->fetch_client_kind == FETCH_CLIENT_SOCKET ? &socket_fetch : &curl_fetch;
    server_fetch_table(r, fetch_time_bounds_of(dconf->http_timeout).per_fetch, net, fc, client_gone,
                       watch, &es->fetch, &es->fetch_baton);
    // Each redirect the client follows passes the same rules as the first URL.
    fc->conf.check = server_fetch_hop_allowed;
    fc->conf.check_baton = es->fetch_baton;
}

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

void attach_title_cache(quendra_engine_setup *es, filter_response *fr, const quendra_server_conf *sconf,
                        request_rec *r) {
    es->titles = sconf->titles.cache.ops;
    es->titles_baton = sconf->titles.cache.baton;
    if (!es->titles) return;
    if (const char *scope = policy_scope(r->pool, fr->dconf->fetch_allow)) {
        auto *s = static_cast<scoped_titles *>(apr_pcalloc(r->pool, sizeof(scoped_titles)));
        s->cache = title_cache_ref{es->titles, es->titles_baton};
        s->scope = scope;
        es->titles = &scoped_titles_ops;
        es->titles_baton = s;
    }
    if (!APLOG_R_IS_LEVEL(r, APLOG_DEBUG)) return;
    auto *c = static_cast<counted_titles *>(apr_pcalloc(r->pool, sizeof(counted_titles)));
    c->cache = title_cache_ref{es->titles, es->titles_baton};
    es->titles = &counted_titles_ops;
    es->titles_baton = c;
    fr->counts = c;
}

// One line for the response's link titles and fetches, when it had any.
void log_fetches(const filter_response *fr) {
    if (!fr->counts) return;
    const counted_titles *c = fr->counts;
    quendra_fetch_report rep;
    quendra_engine_fetch_report(fr->engine, &rep);
    if (!c->hits && !c->misses && !rep.titles && !rep.frames) return;
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, fr->f->r,
                  "title cache: %u found, %u not found; fetches made: %d for titles (at most %d), "
                  "%d for frames (at most %d)%s",
                  c->hits, c->misses, rep.titles, rep.title_limit, rep.frames, rep.frame_limit,
                  rep.stopped);
}

// This server's port as its own URLs name it: the configured one, else the
// one the request came in on.
apr_port_t own_port(request_rec *r) {
    return r->server->port ? r->server->port
         : r->connection->local_addr ? r->connection->local_addr->port
                                     : ap_default_port(r);
}

// This server's gateway as a proxied page names it (httpd answers its own
// name and port itself, also through the proxy), or null.
const char *proxy_gateway(request_rec *r) {
    const char *gw = gateway_prefix_of(r);
    if (!gw || !r->server->server_hostname) return nullptr;
    return apr_psprintf(r->pool, "http://%s:%u%s", r->server->server_hostname,
                        static_cast<unsigned>(own_port(r)), gw);
}

// A proxied page's redirect to https leads to the gateway, in the same view:
// the reader is not dropped from the views at the first move to https.
void hand_redirect_to_gateway(request_rec *r) {
    if (r->proxyreq != PROXYREQ_PROXY || !ap_is_HTTP_REDIRECT(r->status)) return;
    const char *loc = apr_table_get(r->headers_out, "Location");
    if (!loc || !starts_with_nocase(loc, "https://")) return;
    const char *gw = proxy_gateway(r);
    if (!gw) return;
    const quendra_request_view *rv = request_view(r);
    const auto *d = static_cast<const quendra_dir_conf *>(ap_get_module_config(r->per_dir_config, &quendra_module));
    const char *view = rv->view ? rv->view : d && d->default_view_name ? d->default_view_name : "Medium";
    apr_table_set(r->headers_out, "Location",
                  apr_pstrcat(r->pool, gw, view_segment(r->pool, view, rv->subview), "/",
                              pct_escape(r->pool, loc, false), nullptr));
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
    info->view_header_ours = view_header_ours(r);
    info->method = r->method;
    info->method_get = r->method_number == M_GET;
    info->head_only = r->header_only;
    info->proxy_request = r->proxyreq != 0;
    if (const char *target = gateway_target_of(r)) {
        // A gateway page: its links become gateway URLs, and no script of
        // any site runs under this server's origin.
        info->path = target;
        info->query = nullptr;
        info->gateway_prefix = gateway_prefix_of(r);
        info->without_scripts = true;
        info->style_base = style_path();
    } else if (r->proxyreq == PROXYREQ_PROXY) {
        // The target site has no stylesheets of ours: this server's, by the
        // name the browser reaches it by through the proxy.
        info->style_base = apr_psprintf(r->pool, "http://%s:%u%s", r->server->server_hostname,
                                        static_cast<unsigned>(own_port(r)), style_path());
        info->https_gateway = proxy_gateway(r);
    }
    if (APLOG_R_IS_LEVEL(r, APLOG_DEBUG)) {
        info->debug = debug_line;
        info->debug_baton = r;
    }
    return info;
}

// Proxied origins must answer in identity coding: compressed bytes are never parsed.
void ask_identity_coding(request_rec *r) {
    if (r->proxyreq && apr_table_get(r->headers_in, "Accept-Encoding")) {
        apr_table_unset(r->headers_in, "Accept-Encoding");
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Accept-Encoding removed from proxy request");
    }
}

// The page's own URL, against which its links resolve. Not from the Host
// header: relative links would otherwise lead wherever a client says, and
// the module's fetches with them. The server's name and port, as with
// UseCanonicalName On.
const char *base_url(request_rec *r) {
    if (const char *target = gateway_target_of(r)) return target;
    if (r->proxyreq && r->uri && strstr(r->uri, "://")) return r->uri;
    const apr_port_t port = r->server->port ? r->server->port
                          : r->connection->local_addr ? r->connection->local_addr->port
                                                      : ap_default_port(r);
    return apr_psprintf(r->pool, "%s://%s:%u%s", ap_http_scheme(r), r->server->server_hostname,
                        static_cast<unsigned>(port), r->uri ? r->uri : "");
}

// The real set-up of a response to transform; null when the handler gate
// turns it away.
filter_response *setup(ap_filter_t *f) {
    request_rec *r = f->r;
    auto *dconf = static_cast<quendra_dir_conf *>(ap_get_module_config(r->per_dir_config,
                                                                       &quendra_module));
    if (!dconf) {
        f->ctx = nullptr;
        ap_remove_output_filter(f);
        return nullptr;
    }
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
    // A gateway page is transformed once, whatever else of the configuration
    // put the filter on it too.
    if (gateway_target_of(r)) {
        if (apr_table_get(r->notes, "quendra-gateway-engine")) {
            f->ctx = nullptr;
            ap_remove_output_filter(f);
            return nullptr;
        }
        apr_table_setn(r->notes, "quendra-gateway-engine", "1");
    }
    ask_identity_coding(r);

    auto *fr = static_cast<filter_response *>(apr_pcalloc(r->pool, sizeof(filter_response)));
    fr->f = f;
    fr->dconf = dconf;
    f->ctx = fr;
    auto *sconf = static_cast<quendra_server_conf *>(
        ap_get_module_config(r->server->module_config, &quendra_module));
    quendra_engine_setup es{};
    es.req = request_info(r);
    es.dconf = dconf;
    es.sconf = sconf;
    es.rview = request_view(r);
    es.base_url = base_url(r);
    es.bucket_alloc = r->connection->bucket_alloc;
    es.sink = {pass_to_next, fr, start_response};
    attach_fetch_table(&es, r, dconf);
    if (sconf) attach_title_cache(&es, fr, sconf, r);

    // The charset is decided when the body arrives (a proxy sets the type
    // only then); keep the type the response had before ours.
    fr->orig_content_type = r->content_type;
    ap_set_content_type(r, OUR_CONTENT_TYPE);
    if (r->proto_num >= 1001 && !r->main && !r->prev) r->chunked = 1;
    set_view_headers(r, dconf);

    fr->engine = quendra_engine_open(&es);
    fr->fetching = es.fetch != nullptr;
    fr->rview = es.rview;
    set_privacy_headers(r, fr);

    if (ap_filter_rec_t *cl = ap_get_output_filter_handle("CONTENT_LENGTH")) {
        for (ap_filter_t *n = f->next; n;) {
            ap_filter_t *next = n->next;
            if (n->frec == cl) ap_remove_output_filter(n);
            n = next;
        }
    }
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "transforming in mode %d (view %s)",
                  quendra_engine_mode(fr->engine), es.rview->view);
    return fr;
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
const char *body_content_type(const filter_response *fr) {
    const request_rec *r = fr->f->r;
    if (r->content_type && strcmp(r->content_type, OUR_CONTENT_TYPE) != 0)
        return r->content_type;
    return fr->orig_content_type;
}

// The body broke off before its end: mod_proxy's error bucket for an origin
// that failed, or a bucket that cannot be read. What was transformed so far
// goes on with the error, which tells the core that the response is not
// whole (no last chunk, the connection closed); the page's end is not
// written, so no client takes what it got for the whole page.
void abort_response(filter_response *fr, apr_bucket *error) {
    request_rec *r = fr->f->r;
    r->connection->keepalive = AP_CONN_CLOSE;
    if (!error)
        error = ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, r->pool,
                                       r->connection->bucket_alloc);
    quendra_engine_abort(fr->engine, error);
}

}  // namespace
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

namespace {

// The response's record, set up at the first call; null once the filter
// has stepped aside.
filter_response *response_of(ap_filter_t *f) {
    // Before the headers go out, whether or not the body is transformed.
    hand_redirect_to_gateway(f->r);
    if (!f->ctx) setup(f);
    auto *fr = static_cast<filter_response *>(f->ctx);
    if (!fr) return nullptr;
    request_rec *r = f->r;
    if (!quendra_engine_body_begun(fr->engine)) {
        // Nothing of the body read yet: a compressed body is never parsed.
        const char *ce = content_encoding(r);
        if (ce && !str_eq_nocase(ce, "identity")) {
            if (str_eq(r->content_type, OUR_CONTENT_TYPE)) r->content_type = fr->orig_content_type;
            turn_away(f, "content encoding");
            return nullptr;
        }
    }
    if (r->proxyreq && r->content_type && !starts_with_nocase(r->content_type, "text/html") &&
        !starts_with_nocase(r->content_type, "application/xhtml+xml")) {
        turn_away(f, "content type");
        return nullptr;
    }
    return fr;
}

}  // namespace

extern "C" apr_status_t quendra_out_filter(ap_filter_t *f, apr_bucket_brigade *bb) {
    filter_response *fr = response_of(f);
    if (!fr) return ap_pass_brigade(f->next, bb);
    quendra_filter_ctx *engine = fr->engine;
    apr_status_t ended_with = APR_SUCCESS;
    bool ended = false;
    while (!APR_BRIGADE_EMPTY(bb)) {
        apr_bucket *b = APR_BRIGADE_FIRST(bb);
        if (APR_BUCKET_IS_EOS(b)) {
            ended_with = quendra_engine_end(engine, body_content_type(fr));
            log_fetches(fr);
            ended = true;
            break;
        }
        if (quendra_engine_ended(engine)) {
            apr_bucket_delete(b);
            continue;
        }
        if (AP_BUCKET_IS_ERROR(b)) {
            APR_BUCKET_REMOVE(b);
            abort_response(fr, b);
            continue;
        }
        if (!APR_BUCKET_IS_METADATA(b)) {
            const char *data;
            apr_size_t len;
            // Read files in buffer-sized pieces rather than mapping megabytes
            // that are parsed once and unmapped (TLB flushes on every core).
            if (APR_BUCKET_IS_FILE(b)) apr_bucket_file_enable_mmap(b, 0);
            if (apr_bucket_read(b, &data, &len, APR_BLOCK_READ) == APR_SUCCESS) {
                if (len) quendra_engine_write(engine, data, len, body_content_type(fr));
            } else {
                ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, f->r, "Error in bucket read");
                abort_response(fr, nullptr);
            }
        }
        // Consumed buckets go at once, so a long body is never kept whole.
        apr_bucket_delete(b);
    }
    if (!ended) quendra_engine_pause(engine);
    // The caller may reuse its brigade (mod_proxy does): empty it, keep it.
    apr_brigade_cleanup(bb);
    return ended ? ended_with : APR_SUCCESS;
}

quendra_filter_ctx *filter_engine(const ap_filter_t *f) {
    const auto *fr = static_cast<const filter_response *>(f->ctx);
    return fr ? fr->engine : nullptr;
}
