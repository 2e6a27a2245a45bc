// The fetch table the filter gives the engine: documents of this server are
// read through subrequests of the client's own request, so its access rules
// and authentication apply and no connection to the server itself is made;
// for the forward proxy, a target is fetched only when the proxy's own
// sections let this client ask for it; everything else goes to the network
// client.
#include "quendra.h"

#include <cstring>

#include "apr_lib.h"
#include "ap_listen.h"
#include "apr_uri.h"
#include "http_config.h"
#include "http_core.h"
#include "http_protocol.h"
#include "http_request.h"

namespace {

// On the client's request while one of our lookups runs: which kind, and for
// a proxy check the URL. Read by our quick handler for the subrequest.
constexpr char LOOKUP_NOTE[] = "quendra-fetch-lookup";
constexpr char PROXY_URL_NOTE[] = "quendra-fetch-url";
// On a subrequest of ours: the output filter passes it unchanged.
constexpr char SUBREQ_NOTE[] = "quendra-fetch";
// On a proxy check of ours: it runs with a quiet log configuration.
constexpr char QUIET_NOTE[] = "quendra-fetch-quiet";
// On every lookup of ours: it meets what the client's own request would.
constexpr char CHECK_NOTE[] = "quendra-fetch-check";

// The most a proxy check logs: a fault of the server, never a refusal.
constexpr int QUIET_LEVEL = APLOG_CRIT;

// How much of a document of this server is read at most.
constexpr apr_size_t LOCAL_READ_LIMIT = 8 * 1024 * 1024;

ap_filter_rec_t *collect_filter_rec = nullptr;

// A document of this server, read by a subrequest. Its body is collected
// (files stay file buckets, nothing is copied) up to a limit.
struct local_doc {
    request_rec *sub;
    apr_bucket_brigade *body;
    apr_size_t held;
    apr_size_t limit;
    apr_time_t deadline;
    bool full;
    int status;
};

struct fetch_state {
    request_rec *r;                    // the client's request
    apr_interval_time_t per_fetch;     // how long a document of this server may take
    const quendra_fetch_impl *net;     // everything not of this server
    net_client *net_baton;
    apr_hash_t *verdicts;              // proxy checks made: URL -> "y" or "n"
    int (*gone)(void *);               // whether the client has gone
    void *gone_baton;
    int logged;                        // debug lines of failed fetches so far
};

// A handle of this table: a local document or the network client's.
struct fetch_handle {
    local_doc *local;
    void *net;
    const char *url;  // as asked for
};

// ---------------------------------------------------------------------------
// Which URLs are this server's

bool host_is_server(const request_rec *r, const char *host) {
    const server_rec *s = r->server;
    if (str_eq_nocase(host, s->server_hostname)) return true;
    // The host the request named chose this virtual host.
    if (r->hostname && str_eq_nocase(host, r->hostname)) return true;
    if (s->names) {
        auto **names = reinterpret_cast<char **>(s->names->elts);
        for (int i = 0; i < s->names->nelts; ++i)
            if (str_eq_nocase(host, names[i])) return true;
    }
    if (s->wild_names) {
        auto **names = reinterpret_cast<char **>(s->wild_names->elts);
        for (int i = 0; i < s->wild_names->nelts; ++i)
            if (!ap_strcasecmp_match(host, names[i])) return true;
    }
    return false;
}

// The path and query of url when it names this very server (its scheme, a
// name of this virtual host, the port the request came in on); else null.
const char *local_target(request_rec *r, apr_pool_t *p, const char *url) {
    apr_uri_t u;
    if (apr_uri_parse(p, url, &u) != APR_SUCCESS || !u.scheme || !u.hostname) return nullptr;
    if (!str_eq_nocase(u.scheme, ap_http_scheme(r))) return nullptr;
    const apr_port_t port = u.port_str ? u.port : apr_uri_port_of_scheme(u.scheme);
    const apr_port_t local = r->connection->local_addr ? r->connection->local_addr->port : 0;
    if (port != local && !(r->server->port && port == r->server->port)) return nullptr;
    if (!host_is_server(r, u.hostname)) return nullptr;
    const char *path = (u.path && *u.path) ? u.path : "/";
    return u.query ? apr_pstrcat(p, path, "?", u.query, nullptr) : path;
}

fetch_doors doors;

// Through the forward proxy, a target that this very listener answers (its
// host resolves to an address of this server, on the port the request came
// in on) is this server: its path and query, read by subrequest as for the
// client's own request; null for anything else. Only a target on that port
// is resolved.
const char *proxy_self_target(request_rec *r, apr_pool_t *p, const char *url) {
    apr_uri_t u;
    if (apr_uri_parse(p, url, &u) != APR_SUCCESS || !u.scheme || !u.hostname) return nullptr;
    if (!str_eq_nocase(u.scheme, ap_http_scheme(r))) return nullptr;
    const apr_port_t port = u.port_str ? u.port : apr_uri_port_of_scheme(u.scheme);
    const apr_port_t local = r->connection->local_addr ? r->connection->local_addr->port : 0;
    if (port != local) return nullptr;
    apr_sockaddr_t *sa = nullptr;
    if (apr_sockaddr_info_get(&sa, u.hostname, APR_UNSPEC, port, 0, p) != APR_SUCCESS) return nullptr;
    for (; sa; sa = sa->next)
        if (fetch_at_door(&doors, reinterpret_cast<const sockaddr *>(&sa->sa))) {
            const char *path = (u.path && *u.path) ? u.path : "/";
            return u.query ? apr_pstrcat(p, path, "?", u.query, nullptr) : path;
        }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Lookups: a subrequest whose access checks we run ourselves

// The log configuration in force for r, with no level above QUIET_LEVEL.
// A proxy check is the module's own question: the refusal, or a complaint
// about the URL, that it meets was asked for by no one, and the module says
// why under its own debug level. Lower levels the administrator set stay.
ap_logconf *quiet_logconf(request_rec *r) {
    const ap_logconf *from = ap_get_request_logconf(r);
    auto *q = static_cast<ap_logconf *>(apr_pcalloc(r->pool, sizeof(ap_logconf)));
    q->level = from->level < QUIET_LEVEL ? from->level : QUIET_LEVEL;
    if (from->module_levels)
        for (const module *m = ap_top_module; m; m = m->next) {
            const int level = from->module_levels[m->module_index];
            if (level >= 0 && level < q->level)
                ap_set_module_loglevel(r->pool, q, m->module_index, level);
        }
    return q;
}

// Runs right after httpd set the request's log configuration from its
// sections (<Proxy> ones included), before any access check: a proxy check
// of ours keeps to the quiet one. Only the subrequest's own record changes.
int quiet_post_perdir_config(request_rec *r) {
    if (r->main && apr_table_get(r->notes, QUIET_NOTE)) r->log = quiet_logconf(r);
    // httpd runs the header parsers (a per-directory SetEnvIf, say) for main
    // requests only; the client's own request for this URL would meet them,
    // before its access checks.
    if (r->main && apr_table_get(r->notes, CHECK_NOTE)) {
        // mod_setenvif takes its server-wide rules at a request's first call
        // (post_read_request, never run for a subrequest) and its
        // per-directory ones at the next: both, against this URL.
        static const module *setenvif = ap_find_linked_module("mod_setenvif.c");
        const bool first = setenvif && !ap_get_module_config(r->request_config, setenvif);
        for (int pass = first ? 2 : 1; pass > 0; --pass)
            if (const int rv = ap_run_header_parser(r)) return rv;
    }
    return DECLINED;
}

// What ap_process_request_internal runs for access, authentication and
// authorization. It skips them for a subrequest whose per-directory
// configuration is the main request's (the same directory), taking the
// main request's user: a rule on the URL itself (Require expr on
// REQUEST_URI, an env set by URL) would then never be asked about this one.
int decl_die(int status) { return status == DECLINED ? HTTP_INTERNAL_SERVER_ERROR : status; }

int run_access_phases(request_rec *r) {
    r->user = nullptr;
    r->ap_auth_type = nullptr;
    const int satisfy = ap_satisfies(r);
    int rv = ap_run_access_checker(r);
    if (satisfy == SATISFY_ANY) {
        if (rv == OK) return OK;
    } else if (rv != OK) {
        return decl_die(rv);
    }
    rv = ap_run_access_checker_ex(r);
    if (rv == DECLINED || (rv == OK && ap_auth_type(r))) {
        if ((rv = ap_run_check_user_id(r)) != OK) return decl_die(rv);
        if (!r->user) return HTTP_INTERNAL_SERVER_ERROR;
        if ((rv = ap_run_auth_checker(r)) != OK) return decl_die(rv);
        return OK;
    }
    return rv == OK ? OK : decl_die(rv);
}

// Runs for the subrequests of ap_sub_req_method_uri before their access
// checks. For ours it runs them itself, so that no other quick handler can
// answer a lookup from a cache before they are made.
int lookup_quick_handler(request_rec *sub, int lookup) {
    if (!lookup || !sub->main) return DECLINED;
    const char *kind = apr_table_get(sub->main->notes, LOOKUP_NOTE);
    if (!kind) return DECLINED;
    apr_table_unset(sub->main->notes, LOOKUP_NOTE);
    if (kind[0] == 'p') {
        // A forward proxy request for the URL, as mod_proxy makes one of
        // what a client sends: its <Proxy> sections and their rules apply.
        const char *url = apr_table_get(sub->main->notes, PROXY_URL_NOTE);
        if (!url) return DECLINED;
        ap_parse_uri(sub, url);
        sub->proxyreq = PROXYREQ_PROXY;
        sub->uri = sub->unparsed_uri;
        sub->filename = apr_pstrcat(sub->pool, "proxy:", sub->uri, nullptr);
        sub->handler = "proxy-server";
        // Quiet from here; once httpd has walked the sections it takes
        // their log configuration, and quiet_post_perdir_config caps it.
        apr_table_setn(sub->notes, QUIET_NOTE, "1");
        sub->log = quiet_logconf(sub);
    }
    // A document of this server is the client's to read: a denial is logged
    // as for the client's own request.
    apr_table_setn(sub->notes, CHECK_NOTE, "1");
    int rv = ap_process_request_internal(sub);
    if (rv == OK && sub->per_dir_config == sub->main->per_dir_config) rv = run_access_phases(sub);
    sub->status = rv == OK ? HTTP_OK : rv;
    return OK;
}

request_rec *lookup(request_rec *r, const char *kind, const char *uri, ap_filter_t *collect) {
    apr_table_setn(r->notes, LOOKUP_NOTE, kind);
    request_rec *sub = ap_sub_req_method_uri("GET", uri, r, collect);
    apr_table_unset(r->notes, LOOKUP_NOTE);
    return sub;
}

// ---------------------------------------------------------------------------
// Documents of this server

bool past(apr_time_t deadline) { return deadline && apr_time_now() >= deadline; }

// The end of the subrequest's chain: keeps the body, up to the limit.
apr_status_t collect_filter(ap_filter_t *f, apr_bucket_brigade *bb) {
    auto *d = static_cast<local_doc *>(f->ctx);
    if (!d) {
        apr_brigade_cleanup(bb);
        return APR_SUCCESS;
    }
    while (!APR_BRIGADE_EMPTY(bb)) {
        apr_bucket *b = APR_BRIGADE_FIRST(bb);
        if (d->full || APR_BUCKET_IS_METADATA(b)) {
            apr_bucket_delete(b);
            continue;
        }
        if (b->length == static_cast<apr_size_t>(-1)) {
            // A pipe or socket: read it into memory, a piece at a time.
            const char *data;
            apr_size_t n;
            if (apr_bucket_read(b, &data, &n, APR_BLOCK_READ) != APR_SUCCESS) {
                d->full = true;
                continue;
            }
        }
        if (b->length > d->limit - d->held) {
            apr_bucket_split(b, d->limit - d->held);
            d->full = true;
        }
        if (apr_bucket_setaside(b, d->sub->pool) != APR_SUCCESS) {
            d->full = true;
            apr_bucket_delete(b);
            continue;
        }
        APR_BUCKET_REMOVE(b);
        APR_BRIGADE_INSERT_TAIL(d->body, b);
        d->held += b->length;
        if (d->held >= d->limit) d->full = true;
    }
    // A handler that would go on past the deadline is told to stop.
    if (past(d->deadline)) {
        d->full = true;
        return APR_ECONNABORTED;
    }
    return APR_SUCCESS;
}

ap_filter_t *collector(request_rec *r, local_doc *d, apr_pool_t *p = nullptr) {
    auto *f = static_cast<ap_filter_t *>(apr_pcalloc(p ? p : r->pool, sizeof(ap_filter_t)));
    f->frec = collect_filter_rec;
    f->ctx = d;
    f->c = r->connection;
    return f;
}

// Conditions and ranges are the client's for its own page, not for the
// documents read for it.
void unconditional(request_rec *sub) {
    static constexpr const char *drop[] = {"If-Modified-Since", "If-Unmodified-Since", "If-None-Match",
                                           "If-Match", "If-Range", "Range", "Cache-Control"};
    for (const char *h : drop) apr_table_unset(sub->headers_in, h);
}

// Whether a path has a segment longer than any file name can be (NAME_MAX
// of the common filesystems), counted as the server decodes it. No file has
// such a name, and the core's walk of the filesystem would log an error
// (AH00036) for each link to one, in each view: such a document is not
// asked for.
bool overlong_segment(const char *path) {
    constexpr unsigned NAME_BYTES = 255;
    unsigned n = 0;
    for (const char *c = path; *c && *c != '?'; ++c) {
        if (*c == '/') {
            n = 0;
            continue;
        }
        if (*c == '%' && apr_isxdigit(c[1]) && apr_isxdigit(c[2])) c += 2;
        if (++n > NAME_BYTES) return true;
    }
    return false;
}

// The document at target (a path and query of this server), read as the
// client may read it; null when it may not, or there is none (*status then
// says what the server answered, 0 when it did not).
local_doc *local_open(request_rec *r, apr_pool_t *p, const char *target, char **content_type,
                      apr_time_t deadline, int *status) {
    auto *d = static_cast<local_doc *>(apr_pcalloc(p, sizeof(local_doc)));
    d->limit = LOCAL_READ_LIMIT;
    d->deadline = deadline;
    *status = 0;
    if (overlong_segment(target)) return nullptr;
    ap_filter_t *f = collector(r, nullptr);
    request_rec *sub = lookup(r, "l", pct_escape(p, target, false), f);
    if (!sub) return nullptr;
    if (sub->status != HTTP_OK) {
        *status = sub->status;
        ap_destroy_sub_req(sub);
        return nullptr;
    }
    d->sub = sub;
    d->body = apr_brigade_create(sub->pool, r->connection->bucket_alloc);
    f->ctx = d;
    apr_table_setn(sub->notes, SUBREQ_NOTE, "1");
    unconditional(sub);
    const int rv = ap_run_sub_req(sub);
    d->status = (rv == OK || rv == DONE) ? sub->status : rv;
    *status = d->status;
    const char *ce = apr_table_get(sub->headers_out, "Content-Encoding");
    // Only a whole answer of the document itself is read; an error page,
    // a compressed body or a redirect is not the document.
    if (d->status < 200 || d->status > 299 || (ce && !str_eq_nocase(ce, "identity"))) {
        apr_brigade_cleanup(d->body);
        ap_destroy_sub_req(sub);
        return nullptr;
    }
    if (content_type) *content_type = sub->content_type ? apr_pstrdup(p, sub->content_type) : nullptr;
    return d;
}

int local_read(local_doc *d, char *buffer, int size) {
    while (!APR_BRIGADE_EMPTY(d->body)) {
        apr_bucket *b = APR_BRIGADE_FIRST(d->body);
        const char *data;
        apr_size_t n;
        if (apr_bucket_read(b, &data, &n, APR_BLOCK_READ) != APR_SUCCESS) return -1;
        if (n == 0) {
            apr_bucket_delete(b);
            continue;
        }
        const apr_size_t take = n < static_cast<apr_size_t>(size) ? n : static_cast<apr_size_t>(size);
        memcpy(buffer, data, take);
        if (take < n) apr_bucket_split(b, take);
        apr_bucket_delete(APR_BRIGADE_FIRST(d->body));
        return static_cast<int>(take);
    }
    return 0;
}

void local_close(local_doc *d) {
    apr_brigade_cleanup(d->body);
    ap_destroy_sub_req(d->sub);
}

// ---------------------------------------------------------------------------
// The table

apr_time_t local_deadline(fetch_state *s) { return apr_time_now() + s->per_fetch; }

// Why a fetch brought no document, for LogLevel quendra:debug: one line for
// each fetch that fails (fetches are bounded per response), none for those
// that succeed.
const char *why_not(int result) {
    switch (result) {
    case REMOTE_REFUSED:
        return "refused: the address policy (QuendraFetchAllow) allows no address of its host "
               "(a documentation or reserved range, or another port of this machine), its address "
               "is one this server listens on, or a redirect led where no fetch may go";
    case REMOTE_TIMEOUT: return "timed out (QuendraHTTPTimeout)";
    case REMOTE_ABORTED: return "stopped: the client went away";
    case REMOTE_REDIRECTS: return "too many redirects";
    default:
        return "unreachable: no connection that the address policy allows, an https peer not "
               "verified, or no HTTP answer";
    }
}

// A page of many links to a dead host says so in a few lines, not hundreds.
constexpr int LOGGED_MAX = 20;

bool debugging(const fetch_state *s) {
    return s->logged <= LOGGED_MAX && APLOG_R_IS_LEVEL(s->r, APLOG_DEBUG);
}

void log_fetch(fetch_state *s, const char *url, const char *what) {
    if (s->logged > LOGGED_MAX) return;
    if (++s->logged > LOGGED_MAX) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, s->r,
                      "further fetches of this response that fail are not logged");
        return;
    }
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, s->r, "fetch of %s: %s", url, what);
}

// ---------------------------------------------------------------------------
// The forward proxy's rules

// Verdicts remembered per response at most: a page of a million distinct
// links is checked link by link in bounded memory.
constexpr unsigned VERDICTS_MAX = 4096;

bool proxy_allows(fetch_state *s, const char *url) {
    if (!s->verdicts) s->verdicts = apr_hash_make(s->r->pool);
    if (const char *v = static_cast<const char *>(apr_hash_get(s->verdicts, url, APR_HASH_KEY_STRING)))
        return *v == 'y';
    request_rec *r = s->r;
    const bool keep = apr_hash_count(s->verdicts) < VERDICTS_MAX;
    apr_pool_t *tp = nullptr;
    if (!keep && apr_pool_create(&tp, r->pool) != APR_SUCCESS) return false;
    const char *copy = apr_pstrdup(keep ? r->pool : tp, url);
    apr_table_setn(r->notes, PROXY_URL_NOTE, copy);
    request_rec *sub = lookup(r, "p", "/", collector(r, nullptr, tp));
    apr_table_unset(r->notes, PROXY_URL_NOTE);
    const bool ok = sub && sub->status == HTTP_OK && sub->proxyreq == PROXYREQ_PROXY;
    if (sub) ap_destroy_sub_req(sub);
    if (keep) apr_hash_set(s->verdicts, copy, APR_HASH_KEY_STRING, ok ? "y" : "n");
    // The check logs nothing itself: this line says it, once for each URL
    // of the response, whether a title, a frame or a redirect hop asked.
    if (!ok && debugging(s))
        log_fetch(s, url, "refused: the forward proxy's sections do not allow this client to ask "
                          "for it");
    if (tp) apr_pool_destroy(tp);
    return ok;
}

void log_status(fetch_state *s, const char *url, const char *where, int status) {
    if (debugging(s) && (status < 200 || status > 299))
        log_fetch(s, url, apr_psprintf(s->r->pool, "%s answered %d", where, status));
}

void *server_open(void *baton, apr_pool_t *p, const char *url, char **content_type,
                  const char *extra_headers) {
    auto *s = static_cast<fetch_state *>(baton);
    if (content_type) *content_type = nullptr;
    if (!url) return nullptr;
    auto *h = static_cast<fetch_handle *>(apr_pcalloc(p, sizeof(fetch_handle)));
    h->url = url;
    const bool proxy = s->r->proxyreq && s->r->proxyreq != PROXYREQ_REVERSE;
    if (proxy && !proxy_allows(s, url)) return nullptr;
    if (const char *target = proxy ? proxy_self_target(s->r, p, url) : local_target(s->r, p, url)) {
        int status = 0;
        h->local = local_open(s->r, p, target, content_type, local_deadline(s), &status);
        if (!h->local && debugging(s))
            log_fetch(s, url, status ? apr_psprintf(p, "this server answered %d to the "
                                                       "client's subrequest", status)
                                     : "this server's document could not be asked for");
        return h->local ? h : nullptr;
    }
    h->net = s->net->open(s->net_baton, p, url, content_type, extra_headers);
    if (!h->net) {
        if (debugging(s)) log_fetch(s, url, why_not(s->net_baton->last_result));
        return nullptr;
    }
    log_status(s, url, "the origin", s->net->status(s->net_baton, h->net));
    return h;
}

int server_status(void *baton, void *doc) {
    auto *s = static_cast<fetch_state *>(baton);
    auto *h = static_cast<fetch_handle *>(doc);
    return h->local ? h->local->status : s->net->status(s->net_baton, h->net);
}

int server_read(void *baton, void *doc, char *buffer, int size, apr_interval_time_t wait) {
    auto *s = static_cast<fetch_state *>(baton);
    auto *h = static_cast<fetch_handle *>(doc);
    return h->local ? local_read(h->local, buffer, size)
                    : s->net->read(s->net_baton, h->net, buffer, size, wait);
}

void server_close(void *baton, void *doc) {
    auto *s = static_cast<fetch_state *>(baton);
    auto *h = static_cast<fetch_handle *>(doc);
    if (h->local)
        local_close(h->local);
    else
        s->net->close(s->net_baton, h->net);
}

int server_classify(void *baton, const char *url) {
    auto *s = static_cast<fetch_state *>(baton);
    request_rec *r = s->r;
    const bool proxy = r->proxyreq == PROXYREQ_PROXY;
    if (proxy && !proxy_allows(s, url)) return FETCH_REFUSED;
    apr_pool_t *p = nullptr;
    if (apr_pool_create(&p, r->pool) != APR_SUCCESS) return FETCH_REFUSED;
    const bool local = (proxy ? proxy_self_target(r, p, url) : local_target(r, p, url)) != nullptr;
    apr_pool_destroy(p);
    return local ? FETCH_PRIVATE : FETCH_SHARED;
}

// A document of the page's own server has no URL to compare; through the
// forward proxy the page is another site's, and the proxy's own documents
// are of their URL's origin.
const char *server_final_url(void *baton, void *doc) {
    auto *s = static_cast<fetch_state *>(baton);
    auto *h = static_cast<fetch_handle *>(doc);
    if (h->local) return s->r->proxyreq == PROXYREQ_PROXY ? h->url : nullptr;
    const char *u = s->net->final_url ? s->net->final_url(s->net_baton, h->net) : nullptr;
    return u ? u : h->url;
}

int server_gone(void *baton) {
    auto *s = static_cast<fetch_state *>(baton);
    return s->gone && s->gone(s->gone_baton);
}

// Titles fetched together are only ones every client may have (the engine
// reads this server's own one at a time): the network client's batch.
int server_batch(void *baton, apr_pool_t *p, remote_item *items, int n, apr_size_t max_bytes,
                 const char *extra_headers, const remote_batch_cb *cb) {
    auto *s = static_cast<fetch_state *>(baton);
    const int answered = s->net->batch(s->net_baton, p, items, n, max_bytes, extra_headers, cb);
    if (debugging(s))
        for (int i = 0; i < n; ++i) {
            const remote_item &it = items[i];
            if (it.result == REMOTE_OK || it.result == REMOTE_TRUNCATED)
                log_status(s, it.url, "the origin", it.status);
            else
                log_fetch(s, it.url, why_not(it.result));
        }
    return answered;
}

const quendra_fetch_impl server_fetch = {server_open,  server_status, server_read,     server_close,
                                         nullptr,      server_classify, server_gone, server_final_url};
const quendra_fetch_impl server_fetch_batched = {server_open,  server_status,   server_read,
                                                 server_close, server_batch,    server_classify,
                                                 server_gone,  server_final_url};

}  // namespace

bool is_fetch_subrequest(const request_rec *r) {
    return r->main && apr_table_get(r->notes, SUBREQ_NOTE);
}

void server_fetch_table(request_rec *r, apr_interval_time_t per_fetch, const quendra_fetch_impl *net,
                        net_client *net_baton, int (*gone)(void *), void *gone_baton,
                        const quendra_fetch_impl **table, void **baton) {
    auto *s = static_cast<fetch_state *>(apr_pcalloc(r->pool, sizeof(fetch_state)));
    s->r = r;
    s->per_fetch = per_fetch;
    s->net = net;
    s->net_baton = net_baton;
    s->gone = gone;
    s->gone_baton = gone_baton;
    *table = net->batch ? &server_fetch_batched : &server_fetch;
    *baton = s;
}

int server_fetch_hop_allowed(void *baton, const char *url, int) {
    auto *s = static_cast<fetch_state *>(baton);
    request_rec *r = s->r;
    if (r->proxyreq == PROXYREQ_PROXY) return proxy_allows(s, url);
    // A redirect to this server would be a request from the server to itself,
    // past the client's own access rules.
    apr_pool_t *p = nullptr;
    if (apr_pool_create(&p, r->pool) != APR_SUCCESS) return 0;
    const bool local = local_target(r, p, url) != nullptr;
    apr_pool_destroy(p);
    return !local;
}

namespace {

// Every Listen record, and the addresses and ports of every virtual host.
int collect_doors(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *main) {
    doors = fetch_doors{};
    for (const ap_listen_rec *l = ap_listeners; l; l = l->next) fetch_doors_add(pconf, &doors, l->bind_addr, 0);
    for (const server_rec *s = main; s; s = s->next)
        for (const server_addr_rec *a = s->addrs; a; a = a->next)
            if (a->host_port) fetch_doors_add(pconf, &doors, a->host_addr, a->host_port);
    fetch_doors_add_interfaces(pconf, &doors);
    return OK;
}

}  // namespace

const fetch_doors *server_doors() { return &doors; }

void register_fetch_hooks(apr_pool_t *) {
    ap_hook_post_config(collect_doors, nullptr, nullptr, APR_HOOK_MIDDLE);
    collect_filter_rec = ap_register_output_filter("QUENDRA_FETCH", collect_filter, nullptr,
                                                   AP_FTYPE_PROTOCOL);
    ap_hook_quick_handler(lookup_quick_handler, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
    ap_hook_post_perdir_config(quiet_post_perdir_config, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
}
