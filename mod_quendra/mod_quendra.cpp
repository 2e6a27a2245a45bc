// Module frame and configuration: module record, directives, configuration
// records and the request hooks that take the view out of the URL.
#include "quendra.h"
#include "filter_html5.h"

#include <climits>
#include <cstring>

#include "http_core.h"
#include "http_protocol.h"
#include "http_request.h"
#include "apr_file_io.h"
#include "apr_uri.h"

#include <libxml/parser.h>

ap_filter_rec_t *quendra_filter_rec = nullptr;
ap_filter_rec_t *quendra20_filter_rec = nullptr;

// ---------------------------------------------------------------------------
// Configuration records

void *create_dir_conf(apr_pool_t *p, char *) { return dir_conf_defaults(p); }

namespace {

// Each field's default is also its "not set here" marker: a child that holds
// it inherits the parent's value.
template <typename T>
T pick(T child, T parent, T unset) {
    return child == unset ? parent : child;
}

const char *pick_text(const char *child, const char *parent, std::string_view unset) {
    return (child && std::string_view(child) == unset) ? parent : child;
}

}  // namespace

void *merge_dir_conf(apr_pool_t *p, void *parent_v, void *child_v) {
    auto *parent = static_cast<const quendra_dir_conf *>(parent_v);
    auto *child = static_cast<const quendra_dir_conf *>(child_v);
    auto *m = static_cast<quendra_dir_conf *>(apr_pcalloc(p, sizeof(quendra_dir_conf)));

    m->tag_close = pick_text(child->tag_close, parent->tag_close, HTML_TAG_CLOSE);
    m->doctype = pick<unsigned char>(child->doctype, parent->doctype, 0);
    if (m->doctype == DOC_HTML5 + 1) m->tag_close = HTML_TAG_CLOSE;
    if (m->doctype == DOC_XHTML + 1) m->tag_close = XHTML_TAG_CLOSE;
    m->handlers = pick_text(child->handlers, parent->handlers, "text/html");
    m->http_timeout = pick<int32_t>(child->http_timeout, parent->http_timeout, 0);
    m->head_banner = pick<const char *>(child->head_banner, parent->head_banner, nullptr);
    m->top_banner = pick<const char *>(child->top_banner, parent->top_banner, nullptr);
    m->foot_banner = pick<const char *>(child->foot_banner, parent->foot_banner, nullptr);
    m->vars = pick<quendra_var *>(child->vars, parent->vars, nullptr);
    m->url_maps = pick<url_map_entry *>(child->url_maps, parent->url_maps, nullptr);
    m->default_view = pick<int32_t>(child->default_view, parent->default_view, VIEW_UNSET);
    m->default_view_name =
        pick<const char *>(child->default_view_name, parent->default_view_name, nullptr);
    for (const view_def &v : VIEWS) m->*v.key = pick<unsigned char>(child->*v.key, parent->*v.key, 0);
    m->toolbar_pos = pick<int>(child->toolbar_pos, parent->toolbar_pos, TOOLBAR_END);
    m->no_tabindex = pick<int>(child->no_tabindex, parent->no_tabindex, 0);
    m->fetch_allow = pick<const fetch_policy *>(child->fetch_allow, parent->fetch_allow, nullptr);
    m->fetch_ca_file = pick<const char *>(child->fetch_ca_file, parent->fetch_ca_file, nullptr);
    m->fetch_client_kind = pick<int>(child->fetch_client_kind, parent->fetch_client_kind, FETCH_CLIENT_UNSET);
    m->max_title_fetches = pick<int32_t>(child->max_title_fetches, parent->max_title_fetches, -1);
    m->max_frame_fetches = pick<int32_t>(child->max_frame_fetches, parent->max_frame_fetches, -1);
    return m;
}

// ---------------------------------------------------------------------------
// Server-wide state

// Made once per configuration cycle from its pool (the main server's and
// each virtual host's); the engine's whitelist and title caches go with it.
void *create_server_conf(apr_pool_t *p, server_rec *) { return server_state_create(p); }

// ---------------------------------------------------------------------------
// Directives

const char *set_http_timeout(cmd_parms *, void *cfg, const char *arg) {
    static constexpr char err[] = "QuendraHTTPTimeout: takes numeric argument";
    int64_t value = 0;
    for (const char *c = arg; *c; ++c) {
        if (*c < '0' || *c > '9') return err;
        value = value * 10 + (*c - '0');
        // A value that does not fit the stored number would wrap into a
        // negative or unrelated time-out.
        if (value > INT32_MAX) return err;
    }
    static_cast<quendra_dir_conf *>(cfg)->http_timeout = static_cast<int32_t>(value);
    return nullptr;
}

namespace {
// A count of 0 to 100000 (digits only), or -1.
int32_t fetch_count(const char *arg) {
    int32_t value = 0;
    if (!*arg) return -1;
    for (const char *c = arg; *c; ++c) {
        if (*c < '0' || *c > '9') return -1;
        value = value * 10 + (*c - '0');
        if (value > 100000) return -1;
    }
    return value;
}
}  // namespace

const char *set_fetch_limit(cmd_parms *, void *cfg, const char *titles, const char *frames) {
    const int32_t t = fetch_count(titles);
    const int32_t f = fetch_count(frames);
    if (t < 0 || f < 0)
        return "QuendraFetchLimit: takes two numbers from 0 to 100000, the titles and the "
               "frames one response may fetch";
    auto *c = static_cast<quendra_dir_conf *>(cfg);
    c->max_title_fetches = t;
    c->max_frame_fetches = f;
    return nullptr;
}

const char *add_handler(cmd_parms *cmd, void *cfg, const char *arg) {
    auto *c = static_cast<quendra_dir_conf *>(cfg);
    c->handlers = apr_pstrcat(cmd->pool, c->handlers, ",", arg, nullptr);
    return nullptr;
}

const char *set_tabindex(cmd_parms *, void *cfg, const char *arg) {
    auto *c = static_cast<quendra_dir_conf *>(cfg);
    std::string_view a(arg);
    if (a == "NO")
        c->no_tabindex = 1;
    else if (a == "YES")
        c->no_tabindex = -1;  // set: a tab order, as asked (none by default)
    return nullptr;
}

const char *set_toolbar_pos(cmd_parms *, void *cfg, const char *arg) {
    auto *c = static_cast<quendra_dir_conf *>(cfg);
    std::string_view a(arg);
    if (a == "START")
        c->toolbar_pos = TOOLBAR_START;
    else if (a == "END")
        c->toolbar_pos = TOOLBAR_END;
    else if (a == "OFF")
        c->toolbar_pos = TOOLBAR_OFF;
    return nullptr;
}

const char *set_doctype(cmd_parms *, void *cfg, const char *arg) {
    auto *c = static_cast<quendra_dir_conf *>(cfg);
    std::string_view a(arg);
    if (a == "XHTML") {
        c->tag_close = XHTML_TAG_CLOSE;
        c->doctype = DOC_XHTML + 1;
    } else if (a == "HTML") {
        c->tag_close = HTML_TAG_CLOSE;
        c->doctype = 0;
    } else if (a == "HTML5") {
        c->tag_close = HTML_TAG_CLOSE;
        c->doctype = DOC_HTML5 + 1;
    }
    return nullptr;
}

const char *set_head_banner(cmd_parms *cmd, void *cfg, const char *arg) {
    static_cast<quendra_dir_conf *>(cfg)->head_banner = apr_pstrdup(cmd->pool, arg);
    return nullptr;
}

const char *set_top_banner(cmd_parms *cmd, void *cfg, const char *arg) {
    static_cast<quendra_dir_conf *>(cfg)->top_banner = apr_pstrdup(cmd->pool, arg);
    return nullptr;
}

const char *set_foot_banner(cmd_parms *cmd, void *cfg, const char *arg) {
    static_cast<quendra_dir_conf *>(cfg)->foot_banner = apr_pstrdup(cmd->pool, arg);
    return nullptr;
}

const char *add_var(cmd_parms *cmd, void *cfg, const char *name, const char *type,
                    const char *value) {
    std::string_view t(type);
    int is_file;
    if (t == "file")
        is_file = 1;
    else if (t == "inline")
        is_file = 0;
    else
        return "QuendraVar: type must be file or inline";
    // Whoever may write an .htaccess file must not read every file the
    // server can through it.
    if (is_file && ap_check_cmd_context(cmd, NOT_IN_HTACCESS))
        return "QuendraVar: file variables are not allowed in .htaccess files (use inline, or "
               "set the variable in the server configuration)";
    auto *c = static_cast<quendra_dir_conf *>(cfg);
    auto *v = static_cast<quendra_var *>(apr_pcalloc(cmd->pool, sizeof(quendra_var)));
    v->name = apr_pstrdup(cmd->pool, name);
    v->value = apr_pstrdup(cmd->pool, value);
    v->is_file = is_file;
    v->next = c->vars;
    c->vars = v;
    return nullptr;
}

const char *set_default_view(cmd_parms *cmd, void *cfg, const char *arg) {
    auto *c = static_cast<quendra_dir_conf *>(cfg);
    // Outline and Links are sub-views and cannot be a default.
    const view_def *v = find_view(arg);
    if (!v || v->is_subview) return "QuendraDefaultView: invalid argument";
    c->default_view_name = apr_pstrdup(cmd->pool, arg);
    c->default_view = v->mode;
    return nullptr;
}

const char *add_url_map(cmd_parms *cmd, void *cfg, const char *from, const char *to) {
    auto *c = static_cast<quendra_dir_conf *>(cfg);
    auto *e = static_cast<url_map_entry *>(apr_pcalloc(cmd->pool, sizeof(url_map_entry)));
    e->from = apr_pstrdup(cmd->pool, from);
    e->to = apr_pstrdup(cmd->pool, to);
    e->next = c->url_maps;
    c->url_maps = e;
    return nullptr;
}

const char *set_view(cmd_parms *, void *cfg, const char *view, const char *setting) {
    std::string_view s(setting);
    unsigned char key = 0;
    if (s == "OFF")
        key = VIEW_KEY_OFF;
    else if (s.size() == 1)
        key = static_cast<unsigned char>(s[0]);
    auto *c = static_cast<quendra_dir_conf *>(cfg);
    if (const view_def *v = find_view(view)) c->*v->key = key;
    return nullptr;
}

// One argument of QuendraFetchAllow (the directive takes several).
const char *add_fetch_allow(cmd_parms *cmd, void *cfg, const char *arg) {
    auto *c = static_cast<quendra_dir_conf *>(cfg);
    // Lines of one section add up; a section below starts its own list.
    auto *policy = const_cast<fetch_policy *>(c->fetch_allow);
    if (!policy) {
        policy = static_cast<fetch_policy *>(apr_pcalloc(cmd->pool, sizeof(fetch_policy)));
        c->fetch_allow = policy;
    }
    return fetch_policy_add(cmd->pool, policy, arg);
}

const char *set_fetch_ca_file(cmd_parms *cmd, void *cfg, const char *arg) {
    const char *path = ap_server_root_relative(cmd->pool, arg);
    if (!path) return apr_psprintf(cmd->pool, "QuendraFetchCACertificateFile: '%s' is not a valid path", arg);
    // A file that cannot be read would make every https fetch fail, quietly.
    apr_file_t *f = nullptr;
    char head[4096];
    apr_size_t n = sizeof head - 1;
    if (apr_file_open(&f, path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, cmd->pool) != APR_SUCCESS)
        return apr_psprintf(cmd->pool, "QuendraFetchCACertificateFile: cannot read '%s'", path);
    const apr_status_t rv = apr_file_read(f, head, &n);
    apr_file_close(f);
    head[rv == APR_SUCCESS ? n : 0] = '\0';
    if (!strstr(head, "-----BEGIN CERTIFICATE-----"))
        return apr_psprintf(cmd->pool, "QuendraFetchCACertificateFile: '%s' holds no PEM "
                                       "certificate", path);
    static_cast<quendra_dir_conf *>(cfg)->fetch_ca_file = path;
    return nullptr;
}

const char *set_fetch_client_kind(cmd_parms *, void *cfg, const char *arg) {
    auto *c = static_cast<quendra_dir_conf *>(cfg);
    std::string_view a(arg);
    if (a == "curl")
        c->fetch_client_kind = FETCH_CLIENT_CURL;
    else if (a == "socket")
        c->fetch_client_kind = FETCH_CLIENT_SOCKET;
    else
        return "QuendraFetchClient: curl or socket";
    return nullptr;
}

namespace {

quendra_server_conf *server_conf_of(const server_rec *s) {
    return static_cast<quendra_server_conf *>(ap_get_module_config(s->module_config, &quendra_module));
}

const char *set_title_cache(cmd_parms *cmd, void *, const char *arg) {
    return title_cache_set_shared(cmd, &server_conf_of(cmd->server)->titles, arg);
}
const char *set_title_cache_size(cmd_parms *cmd, void *, const char *arg) {
    return title_cache_set_size(cmd, &server_conf_of(cmd->server)->titles, arg);
}
const char *set_title_cache_expiry(cmd_parms *cmd, void *, const char *arg) {
    return title_cache_set_expiry(cmd, &server_conf_of(cmd->server)->titles, arg);
}

int title_cache_pre_config(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *) {
    const apr_status_t rv = title_socache_register_mutex(pconf);
    if (rv != APR_SUCCESS) {
        ap_log_perror(APLOG_MARK, APLOG_CRIT, rv, plog, "cannot register the quendra-title mutex");
        return 500;  // stops the server; no HTTP status meant
    }
    return OK;
}

// Each server's title cache, once its settings and the main server's are known.
int title_cache_post_config(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *main) {
    const quendra_server_conf *mc = server_conf_of(main);
    for (server_rec *s = main; s; s = s->next) {
        quendra_server_conf *sc = server_conf_of(s);
        if (!sc) continue;
        if (title_cache_setup(&sc->titles, mc ? &mc->titles : nullptr, s, pconf, title_cache_lock) !=
            APR_SUCCESS)
            return 500;
    }
    return OK;
}

void title_cache_child_init(apr_pool_t *p, server_rec *s) { title_socache_child_init(p, s); }

// The directive table's slot has no parameter list in C++; going through
// void (*)() says the cast is meant.
template <typename F>
cmd_func as_cmd(F f) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(f));
}

const command_rec quendra_cmds[] = {
    AP_INIT_TAKE1("QuendraHTTPTimeout", as_cmd(set_http_timeout), nullptr, OR_ALL,
                  "0 (to use NanoHTTP) or seconds"),
    AP_INIT_TAKE1("QuendraAddHandler", as_cmd(add_handler), nullptr, OR_ALL,
                  "Work with a handler"),
    AP_INIT_TAKE1("QuendraTabindex", as_cmd(set_tabindex), nullptr, OR_ALL, "YES or NO"),
    AP_INIT_TAKE1("QuendraToolbarPos", as_cmd(set_toolbar_pos), nullptr, OR_ALL,
                  "START, END or OFF"),
    AP_INIT_TAKE1("QuendraDocType", as_cmd(set_doctype), nullptr, OR_ALL, "HTML, XHTML or HTML5"),
    AP_INIT_TAKE1("QuendraHead", as_cmd(set_head_banner), nullptr, OR_ALL, "Header banner"),
    AP_INIT_TAKE1("QuendraTop", as_cmd(set_top_banner), nullptr, OR_ALL, "Top banner"),
    AP_INIT_TAKE1("QuendraFoot", as_cmd(set_foot_banner), nullptr, OR_ALL, "Footer banner"),
    AP_INIT_TAKE3("QuendraVar", as_cmd(add_var), nullptr, OR_ALL, "Define a Variable"),
    AP_INIT_TAKE1("QuendraDefaultView", as_cmd(set_default_view), nullptr, OR_ALL,
                  "Set default view"),
    AP_INIT_TAKE2("QuendraURLMap", as_cmd(add_url_map), nullptr, OR_ALL, "Map URL From To"),
    AP_INIT_TAKE2("QuendraView", as_cmd(set_view), nullptr, OR_ALL,
                  "View; ON, OFF or accesskey value"),
    // The title cache is server-wide state: server config and virtual hosts.
    AP_INIT_TAKE1("QuendraTitleCache", as_cmd(set_title_cache), nullptr, RSRC_CONF,
                  "provider[:arguments] of a shared title cache (shmcb, memcache, redis, dbm), or none"),
    AP_INIT_TAKE1("QuendraTitleCacheSize", as_cmd(set_title_cache_size), nullptr, RSRC_CONF,
                  "bytes of the in-process title cache (4M), 0 for none"),
    AP_INIT_TAKE1("QuendraTitleCacheExpiry", as_cmd(set_title_cache_expiry), nullptr, RSRC_CONF,
                  "seconds a link title is kept (3600)"),
    // What the module may fetch, and whom it trusts, is the administrator's
    // to say: not in .htaccess.
    AP_INIT_ITERATE("QuendraFetchAllow", as_cmd(add_fetch_allow), nullptr, RSRC_CONF | ACCESS_CONF,
                    "networks (CIDR), addresses or host names the module may fetch from, or none"),
    AP_INIT_TAKE1("QuendraFetchCACertificateFile", as_cmd(set_fetch_ca_file), nullptr,
                  RSRC_CONF | ACCESS_CONF, "PEM file of CA certificates for https fetches"),
    AP_INIT_TAKE1("QuendraFetchClient", as_cmd(set_fetch_client_kind), nullptr, RSRC_CONF | ACCESS_CONF,
                  "curl or socket"),
    AP_INIT_TAKE2("QuendraFetchLimit", as_cmd(set_fetch_limit), nullptr, RSRC_CONF | ACCESS_CONF,
                  "Titles and frames one response may fetch"),
    AP_INIT_TAKE1("QuendraGateway", as_cmd(set_gateway), nullptr, RSRC_CONF,
                  "URL path under which the module reads other sites' pages in a view"),
    AP_INIT_TAKE1("QuendraStyleDir", as_cmd(set_style_dir), nullptr, RSRC_CONF,
                  "directory of the stylesheets the module serves under /.quendra/"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

}  // namespace

// ---------------------------------------------------------------------------
// Request hooks

namespace {

// Where the path lies in a request path or an absolute URL: [begin, end).
struct path_span {
    std::size_t begin;
    std::size_t end;
};

path_span find_path(std::string_view u) {
    constexpr auto npos = std::string_view::npos;
    std::size_t begin = 0;
    std::size_t scheme_end = u.find("://");
    // An absolute URL: a scheme before any "/"; its path starts after the
    // authority. Anything else is a path from its first byte.
    if (scheme_end != npos && scheme_end > 0 && u.find('/') > scheme_end) {
        begin = u.find_first_of("/?#", scheme_end + 3);
        if (begin == npos) begin = u.size();
    }
    std::size_t end = u.find_first_of("?#", begin);
    return {begin, end == npos ? u.size() : end};
}

// Cuts `segment` out of the path of `text` when the path's own first view
// segment is exactly that text. The result is still a path: when the segment
// opened it and no "/" follows, one is put in its place. Returns `text`
// itself when nothing is cut.
const char *cut_segment(apr_pool_t *p, const char *text, std::string_view segment) {
    std::string_view t(text);
    path_span span = find_path(t);
    if (span.end - span.begin < segment.size()) return text;
    view_segment_match m;
    if (!find_view_segment(t.substr(span.begin, span.end - span.begin), &m)) return text;
    std::size_t so = m.begin;
    std::size_t eo = m.end;
    if (t.substr(span.begin + so, eo - so) != segment) return text;

    std::size_t cut_from = span.begin + so;
    std::size_t cut_to = span.begin + eo;
    bool need_slash = so == 0 && (cut_to == span.end || t[cut_to] != '/');
    std::size_t len = t.size() - (cut_to - cut_from) + (need_slash ? 1 : 0);
    char *out = static_cast<char *>(apr_palloc(p, len + 1));
    char *w = out;
    std::memcpy(w, text, cut_from);
    w += cut_from;
    if (need_slash) *w++ = '/';
    std::memcpy(w, text + cut_to, t.size() - cut_to);
    w += t.size() - cut_to;
    *w = '\0';
    return out;
}

// The leftmost view segment in the path of the target as received; empty
// when none. A "/view=" in the query string is data of the page's, and
// selects nothing.
std::string_view target_segment(const char *target, view_segment_match *m) {
    if (!target) return {};
    const std::string_view t(target);
    const path_span span = find_path(t);
    if (!find_view_segment(t.substr(span.begin, span.end - span.begin), m)) return {};
    m->begin += span.begin;
    m->view_end += span.begin;
    m->sub_begin += span.begin;
    m->end += span.begin;
    return t.substr(m->begin, m->end - m->begin);
}

bool has_scheme_separator(const char *s) { return s && std::strstr(s, "://"); }

}  // namespace

int parse_view_from_uri(request_rec *r) {
    auto *rv = static_cast<quendra_request_view *>(apr_pcalloc(r->pool, sizeof(quendra_request_view)));
    // The gateway reads its own view segment, right after its path; one in
    // the target's URL is the target's.
    if (!r->proxyreq && is_gateway_request(r)) {
        rv->flags = RVIEW_GATEWAY;
        ap_set_module_config(r->request_config, &quendra_module, rv);
        return DECLINED;
    }
    view_segment_match m;
    std::string_view segment = target_segment(r->unparsed_uri, &m);
    if (!segment.empty()) {
        const char *t = r->unparsed_uri;
        rv->view = apr_pstrmemdup(r->pool, t + m.begin + 6, m.view_end - m.begin - 6);
        if (m.end > m.sub_begin) rv->subview = apr_pstrmemdup(r->pool, t + m.sub_begin, m.end - m.sub_begin);

        // The core leaves uri and parsed_uri.path as one buffer, which later
        // phases decode in place; a proxy has already made uri the absolute
        // URL, and then parsed_uri.path must stay a path of its own.
        const char *old_uri = r->uri;
        if (old_uri) r->uri = const_cast<char *>(cut_segment(r->pool, old_uri, segment));
        if (r->parsed_uri.path == old_uri)
            r->parsed_uri.path = r->uri;
        else if (r->parsed_uri.path)
            r->parsed_uri.path =
                const_cast<char *>(cut_segment(r->pool, r->parsed_uri.path, segment));
    }
    if (has_scheme_separator(r->uri)) rv->flags |= RVIEW_IS_PROXY;
    // The segment is cut before a cache keys the request: the view goes into
    // the request header that the response's Vary names, so that each view
    // of a URL is an entry of its own. A proxy would pass the header on to
    // its origin, which may choose a view by it: its views are marked
    // private instead.
    if (rv->view && !r->proxyreq && !apr_table_get(r->headers_in, VIEW_HEADER)) {
        apr_table_setn(r->headers_in, VIEW_HEADER,
                       rv->subview ? apr_pstrcat(r->pool, rv->view, "-", rv->subview, nullptr) : rv->view);
        rv->flags |= RVIEW_HEADER_OURS;
    }
    ap_set_module_config(r->request_config, &quendra_module, rv);
    return DECLINED;
}

// mod_proxy's own post-read hook makes a forward-proxy request's URL and its
// file name, "proxy:" + URL, which its <Proxy> sections are matched against,
// from the target as received, segment and all. Run after it, so that
// whichever of the two hooks came first, every rule sees the URL that is
// fetched.
int cut_segment_for_proxy(request_rec *r) {
    if (!r->proxyreq || !r->unparsed_uri) return DECLINED;
    auto *rv = static_cast<quendra_request_view *>(
        ap_get_module_config(r->request_config, &quendra_module));
    if (!rv || !rv->view) return DECLINED;
    view_segment_match m;
    std::string_view segment = target_segment(r->unparsed_uri, &m);
    if (segment.empty()) return DECLINED;
    if (r->uri && std::strcmp(r->uri, r->unparsed_uri) == 0)
        r->uri = const_cast<char *>(cut_segment(r->pool, r->uri, segment));
    if (r->filename && starts_with(r->filename, "proxy:") &&
        std::strcmp(r->filename + 6, r->unparsed_uri) == 0)
        r->filename = apr_pstrcat(r->pool, "proxy:", r->uri, nullptr);
    if (has_scheme_separator(r->uri)) rv->flags |= RVIEW_IS_PROXY;
    return DECLINED;
}

// The file name mod_proxy's canon handler gives a forward-proxy request of
// an http or https URL: "proxy:" + scheme "://" host, in lower case, the
// port unless it is the scheme's own, "/" and the rest as sent (a forward
// proxy must not change the path or query); user and password are dropped.
// Any other scheme keeps its URL as it stands.
static const char *proxy_canonical_name(apr_pool_t *p, const char *url) {
    std::string_view u(url);
    const std::size_t colon = u.find(':');
    const std::string_view scheme = colon == std::string_view::npos ? u : u.substr(0, colon);
    const bool http = eq_nocase(scheme, "http"), https = eq_nocase(scheme, "https");
    if (!(http || https) || u.substr(colon + 1, 2) != "//") return apr_pstrcat(p, "proxy:", url, nullptr);
    std::string_view netloc = u.substr(colon + 3);
    // The host ends where the path, the query or the fragment begins.
    const std::size_t end = netloc.find_first_of("/?#");
    std::string_view rest = end == std::string_view::npos ? "" : netloc.substr(end);
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    netloc = netloc.substr(0, end);
    if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
    std::string_view host = netloc, port;
    const std::size_t port_colon = netloc.rfind(':');
    if (port_colon != std::string_view::npos && netloc.find(']', port_colon) == std::string_view::npos) {
        host = netloc.substr(0, port_colon);
        port = netloc.substr(port_colon + 1);
    }
    char *h = apr_pstrmemdup(p, host.data(), host.size());
    for (char *c = h; *c; ++c) *c = (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c + 32) : *c;
    const char *port_part = "";
    if (!port.empty()) {
        const int n = atoi(apr_pstrmemdup(p, port.data(), port.size()));
        if (n != (https ? 443 : 80)) port_part = apr_psprintf(p, ":%d", n);
    }
    return apr_pstrcat(p, "proxy:", https ? "https" : "http", "://", h, port_part, "/",
                       apr_pstrmemdup(p, rest.data(), rest.size()), nullptr);
}

int mark_proxy_filename(request_rec *r) {
    if (!r->proxyreq || !has_scheme_separator(r->uri)) return DECLINED;
    auto *rv = static_cast<quendra_request_view *>(
        ap_get_module_config(r->request_config, &quendra_module));
    // When the proxy's own post-read hook ran after ours, it put the target
    // back into uri, segment and all.
    if (rv && rv->view && r->unparsed_uri && std::strcmp(r->uri, r->unparsed_uri) == 0) {
        view_segment_match m;
        std::string_view segment = target_segment(r->unparsed_uri, &m);
        if (!segment.empty()) r->uri = const_cast<char *>(cut_segment(r->pool, r->uri, segment));
    }
    // Marked here as well: with our hook first, uri was still a path then.
    if (rv) rv->flags |= RVIEW_IS_PROXY;
    r->filename = const_cast<char *>(proxy_canonical_name(r->pool, r->uri));
    return DECLINED;
}

// ---------------------------------------------------------------------------
// Redirects keep the view

namespace {

ap_filter_rec_t *redirect_filter_rec = nullptr;

// The server's own redirects (mod_dir's trailing slash, Redirect within the
// site) are built from the path without the view segment; a reader who
// followed one would land outside the view. This filter, on redirect
// responses of requests that named a view, puts the segment back into a
// Location on this server before the headers go out.
// A name of this virtual host: the one the request named, its own, an
// alias (ServerAlias, wildcards included), as the fetches tell them.
bool is_server_name(request_rec *r, const char *host) {
    if (str_eq_nocase(host, r->hostname) || str_eq_nocase(host, ap_get_server_name(r)) ||
        str_eq_nocase(host, r->server->server_hostname))
        return true;
    if (const apr_array_header_t *a = r->server->names)
        for (int i = 0; i < a->nelts; ++i)
            if (str_eq_nocase(host, APR_ARRAY_IDX(a, i, const char *))) return true;
    if (const apr_array_header_t *w = r->server->wild_names)
        for (int i = 0; i < w->nelts; ++i)
            if (!ap_strcasecmp_match(host, APR_ARRAY_IDX(w, i, const char *))) return true;
    return false;
}

bool names_this_server(request_rec *r, const apr_uri_t &u) {
    if (!u.hostname || !u.scheme || !is_server_name(r, u.hostname)) return false;
    const apr_port_t port = u.port_str ? u.port : apr_uri_port_of_scheme(u.scheme);
    return port == ap_get_server_port(r) ||
           (r->connection->local_addr && port == r->connection->local_addr->port);
}

const char *location_in_view(request_rec *r, const quendra_request_view *rv, const char *loc) {
    if (!loc || !*loc || path_in_view(loc)) return nullptr;
    const char *segment = view_segment(r->pool, rv->view, rv->subview);
    if (loc[0] == '/' && loc[1] != '/') return apr_pstrcat(r->pool, segment, loc, nullptr);
    apr_uri_t u;
    if (apr_uri_parse(r->pool, loc, &u) != APR_SUCCESS || !names_this_server(r, u)) return nullptr;
    u.path = apr_pstrcat(r->pool, segment, u.path ? u.path : "/", nullptr);
    return apr_uri_unparse(r->pool, &u, APR_URI_UNP_REVEALPASSWORD);
}

apr_status_t redirect_view_filter(ap_filter_t *f, apr_bucket_brigade *bb) {
    request_rec *r = f->r;
    const auto *rv = static_cast<quendra_request_view *>(
        ap_get_module_config(r->request_config, &quendra_module));
    if (rv && rv->view && ap_is_HTTP_REDIRECT(r->status)) {
        if (const char *loc = location_in_view(r, rv, apr_table_get(r->headers_out, "Location")))
            apr_table_set(r->headers_out, "Location", loc);
    }
    ap_remove_output_filter(f);
    return ap_pass_brigade(f->next, bb);
}

void insert_redirect_filter(request_rec *r) {
    const auto *rv = static_cast<quendra_request_view *>(
        ap_get_module_config(r->request_config, &quendra_module));
    // Only a view the URL named, and not for the forward proxy, whose
    // redirects are the origin's.
    if (!rv || !rv->view || (rv->flags & (RVIEW_IS_PROXY | RVIEW_GATEWAY)) || r->proxyreq) return;
    if (!ap_is_HTTP_REDIRECT(r->status) || !redirect_filter_rec) return;
    ap_add_output_filter_handle(redirect_filter_rec, nullptr, r, r->connection);
}

apr_status_t end_network_clients(void *) {
    remote_curl_cleanup();
    return APR_SUCCESS;
}

// libcurl's global state, once per configuration cycle, in the parent
// before any child or thread exists.
int init_network_clients(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *s) {
    if (remote_curl_init(REMOTE_PROCESS_PARALLEL) != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "libcurl could not be initialised");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    apr_pool_cleanup_register(pconf, nullptr, end_network_clients, apr_pool_cleanup_null);
    return OK;
}

// "mod_quendra/0.9.0" in the server's version string (under ServerTokens
// Full), as other modules announce theirs; the number comes from the build.
int announce_version(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *) {
    ap_add_version_component(pconf, "mod_quendra/" QUENDRA_VERSION);
    return OK;
}

}  // namespace

void register_hooks(apr_pool_t *p) {
    // Once, in the parent, before any thread can touch libxml2.
    xmlInitParser();
    ap_hook_pre_config(title_cache_pre_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(title_cache_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(title_cache_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_read_request(parse_view_from_uri, nullptr, nullptr, APR_HOOK_FIRST);
    static const char *const after_proxy[] = {"mod_proxy.c", nullptr};
    ap_hook_post_read_request(cut_segment_for_proxy, after_proxy, nullptr, APR_HOOK_FIRST);
    ap_hook_fixups(mark_proxy_filename, nullptr, nullptr, APR_HOOK_LAST);
    ap_hook_post_config(init_network_clients, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(announce_version, nullptr, nullptr, APR_HOOK_MIDDLE);
    quendra_filter_rec =
        ap_register_output_filter("quendra", quendra_out_filter, filter_init, AP_FTYPE_RESOURCE);
    quendra20_filter_rec = ap_register_output_filter("quendra20", quendra_out_filter, filter_init,
                                                     AP_FTYPE_CONTENT_SET);
    redirect_filter_rec = ap_register_output_filter("QUENDRA_REDIRECT", redirect_view_filter,
                                                    nullptr, AP_FTYPE_CONTENT_SET);
    ap_hook_insert_error_filter(insert_redirect_filter, nullptr, nullptr, APR_HOOK_MIDDLE);
    register_fetch_hooks(p);
    register_gateway_hooks(p);
}

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA quendra_module = {
    STANDARD20_MODULE_STUFF, create_dir_conf, merge_dir_conf, create_server_conf, nullptr,
    quendra_cmds, register_hooks, 0};
}
