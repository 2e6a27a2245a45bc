// The gateway (QuendraGateway): a path of this server under which the module
// reads other sites' pages itself and answers them in a view, so that a
// reader needs no proxy set up:
//   /read/                                   the start page (a short form)
//   /read/?url=ADDRESS&view=VIEW             redirected to the form below
//   /read/view=Betsie/https://host/path?x=1  that page in that view
//   /read/https://host/path                  in the default view
// The handler fetches the page (this server's own documents by subrequest,
// the rest through the libcurl client, under the address policy) and writes
// its body into the response with the module's filter in front: the engine
// transforms it as any page, its links written as gateway URLs. Only what
// describes the page passes from the target; nothing of the reader's
// credentials reaches it.
//
// The module's own stylesheets are answered here too, under STYLE_PATH.
#include "quendra.h"

#include <cstring>

#include "apr_file_info.h"
#include "apr_file_io.h"
#include "apr_strings.h"
#include "apr_uri.h"
#include "http_core.h"
#include "http_protocol.h"
#include "http_request.h"

#ifndef QUENDRA_DATA_DIR
#define QUENDRA_DATA_DIR "/usr/share/libapache2-mod-quendra"
#endif

namespace {

constexpr char GATEWAY_HANDLER[] = "quendra-gateway";
constexpr char STYLE_HANDLER[] = "quendra-style";
// Where the module answers its stylesheets, on every server it is loaded in.
constexpr char STYLE_PATH[] = "/.quendra/";
constexpr char TARGET_NOTE[] = "quendra-gateway-target";
// Gateway fetches carry this server's name in it; a request that already
// does came through this gateway before, and the chain stops there.
constexpr char LOOP_HEADER[] = "X-Quendra-Gateway";
// What every fetch of a server with this module carries: such a server
// answers it without fetching, so a gateway request with it is refused.
constexpr char MODULE_FETCH_HEADER[] = "X-Quendra-Fetch";
// Well below httpd's own LimitRequestLine (8190), so that the reader gets
// this module's page rather than the core's.
constexpr std::size_t MAX_TARGET = 4096;
// The most of a page the gateway reads; the rest is cut with a note.
constexpr apr_size_t MAX_PAGE_BYTES = 8 * 1024 * 1024;
constexpr apr_size_t BLOCK = 16384;

quendra_server_conf *sconf_of(const server_rec *s) {
    return static_cast<quendra_server_conf *>(ap_get_module_config(s->module_config, &quendra_module));
}

// The path of the request line (an absolute URI's own path), up to its end.
std::string_view line_path(const request_rec *r) {
    std::string_view u(r->unparsed_uri ? r->unparsed_uri : "");
    if (!u.empty() && u[0] != '/') {
        const std::size_t sep = u.find("://");
        if (sep == std::string_view::npos) return {};
        const std::size_t p = u.find('/', sep + 3);
        return p == std::string_view::npos ? std::string_view{} : u.substr(p);
    }
    return u;
}

// What follows the gateway path in the request line ("", "/", "/view=...");
// false when the request is not the gateway's.
bool gateway_rest(const request_rec *r, std::string_view *rest) {
    const quendra_server_conf *sc = sconf_of(r->server);
    if (!sc || !sc->gateway_path) return false;
    const std::string_view path = line_path(r);
    const std::string_view gw(sc->gateway_path);
    if (path.substr(0, gw.size()) != gw) return false;
    const std::string_view after = path.substr(gw.size());
    if (!after.empty() && after[0] != '/' && after[0] != '?') return false;
    *rest = after;
    return true;
}

// ---------------------------------------------------------------------------
// Pages of the gateway's own

void set_safety_headers(request_rec *r) {
    // Every site read here shares this server's origin: none of them may run
    // a script under it, send the reader's address on, or have its bytes
    // taken for another type.
    apr_table_setn(r->err_headers_out, "Content-Security-Policy", "sandbox allow-forms allow-popups");
    apr_table_setn(r->err_headers_out, "Referrer-Policy", "no-referrer");
    apr_table_setn(r->err_headers_out, "X-Content-Type-Options", "nosniff");
    apr_table_unset(r->headers_out, "Set-Cookie");
    apr_table_unset(r->err_headers_out, "Set-Cookie");
}

const char *esc(apr_pool_t *p, const char *s) { return ap_escape_html2(p, s ? s : "", 1); }

const char *gateway_path(const request_rec *r) { return sconf_of(r->server)->gateway_path; }

void put_page_start(request_rec *r, const char *title) {
    ap_set_content_type(r, QUENDRA_CONTENT_TYPE);
    ap_rprintf(r,
               "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML+ARIA 1.0//EN\" "
               "\"http://www.w3.org/WAI/ARIA/schemata/html4-aria-1.dtd\">\n"
               "<html lang=\"en\"><head>\n"
               "<meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\">\n"
               "<meta name=\"viewport\" content=\"width=device-width\">\n"
               "<title>%s</title>\n"
               "<link rel=\"stylesheet\" type=\"text/css\" href=\"%sbetsie.css\">\n"
               "</head><body>\n<div role=\"main\">\n<h1>%s</h1>\n",
               esc(r->pool, title), STYLE_PATH, esc(r->pool, title));
}

// The form of the start page, with view (may be null) chosen.
void put_form(request_rec *r, const char *address, const char *view) {
    const quendra_dir_conf *d =
        static_cast<const quendra_dir_conf *>(ap_get_module_config(r->per_dir_config, &quendra_module));
    ap_rprintf(r,
               "<form action=\"%s/\" method=\"get\">\n"
               "<p><label for=\"quendra-url\">Address of the page to read</label><br>\n"
               "<input type=\"text\" id=\"quendra-url\" name=\"url\" size=\"60\" value=\"%s\"></p>\n"
               "<p><label for=\"quendra-view\">View</label><br>\n"
               "<select id=\"quendra-view\" name=\"view\">\n",
               esc(r->pool, gateway_path(r)), esc(r->pool, address));
    for (const view_def &v : VIEWS) {
        if (v.is_subview || v.mode == VIEW_ASIS || (d && !view_on(d->*v.key))) continue;
        const bool chosen = view ? v.name == view : v.name == "Medium";
        ap_rprintf(r, "<option%s>%.*s</option>\n", chosen ? " selected" : "",
                   static_cast<int>(v.name.size()), v.name.data());
    }
    ap_rputs("</select></p>\n<p><input type=\"submit\" value=\"Read the page\"></p>\n</form>\n", r);
}

void put_page_end(request_rec *r) {
    ap_rprintf(r, "</div>\n</body></html>\n");
}

// A clear answer for what the gateway will not or could not do; the error
// log hears nothing of it (a reader's bad address is no fault of the server).
int answer(request_rec *r, int status, const char *title, const char *reason) {
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "gateway: %d %s: %s", status, title, reason);
    set_safety_headers(r);
    r->status = status;
    apr_table_setn(r->err_headers_out, "Cache-Control", "no-store");
    put_page_start(r, title);
    ap_rprintf(r, "<p>%s</p>\n", esc(r->pool, reason));
    ap_rprintf(r, "<p><a href=\"%s/\">Read another address</a></p>\n", esc(r->pool, gateway_path(r)));
    put_page_end(r);
    return OK;
}

// The same answer about a target that is an http or https URL, in the view
// asked for: the engine writes it as it writes that view, with its toolbar
// (the other views of the same target, the original page, the start page).
int answer_in_view(request_rec *r, const char *target, int status, const char *title,
                   const char *reason) {
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "gateway: %d %s: %s", status, title, reason);
    apr_table_setn(r->notes, TARGET_NOTE, target);
    set_safety_headers(r);
    r->status = status;
    apr_table_setn(r->err_headers_out, "Cache-Control", "no-store");
    ap_set_content_type(r, QUENDRA_CONTENT_TYPE);
    if (r->header_only) return OK;
    ap_add_output_filter_handle(quendra_filter_rec, nullptr, r, r->connection);
    ap_rprintf(r,
               "<html lang=\"en\"><head><title>%s</title></head><body>\n<div role=\"main\">\n"
               "<h1>%s</h1>\n<p>%s</p>\n<p><a href=\"%s/\">Read another address</a></p>\n</div>\n"
               "</body></html>\n",
               esc(r->pool, title), esc(r->pool, title), esc(r->pool, reason), esc(r->pool, gateway_path(r)));
    ap_finalize_request_protocol(r);
    return OK;
}

int redirect_to(request_rec *r, int status, const char *location) {
    set_safety_headers(r);
    apr_table_setn(r->headers_out, "Location", location);
    return status;
}

// ---------------------------------------------------------------------------
// The request line's target

struct gateway_target {
    const char *view;     // the view segment's view, or null
    const char *subview;
    const char *url;      // the target, http or https, as written
    const char *wanted;   // the view in force
};

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The scheme of text, lower case, or null when text begins with none.
const char *scheme_of(apr_pool_t *p, std::string_view text, std::size_t *len) {
    std::size_t i = 0;
    while (i < text.size() && is_scheme_char(text[i])) ++i;
    if (i == 0 || i == text.size() || text[i] != ':' ||
        !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
        return nullptr;
    // "host:8080/path" is a host and port, not a scheme.
    if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') return nullptr;
    *len = i;
    char *s = apr_pstrmemdup(p, text.data(), i);
    for (char *c = s; *c; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + 32);
    return s;
}

// An address as typed or written after the gateway path: a scheme-less
// one is taken as https, "https:/host" (slashes merged) as "https://host".
// Returns null with *status and *why set when it is no address to read.
const char *normalise(apr_pool_t *p, std::string_view text, int *status, const char **why) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::size_t n = 0;
    const char *scheme = scheme_of(p, text, &n);
    if (!scheme) {
        if (text.empty()) {
            *status = HTTP_BAD_REQUEST;
            *why = "No address was given.";
            return nullptr;
        }
        scheme = "https";
        n = 0;
        text = apr_pstrcat(p, "//", apr_pstrmemdup(p, text.data(), text.size()), nullptr);
    } else {
        text.remove_prefix(n + 1);
    }
    if (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0) {
        *status = HTTP_BAD_REQUEST;
        *why = apr_psprintf(p, "Only http and https addresses can be read here, not %s: addresses.",
                            scheme);
        return nullptr;
    }
    std::size_t slashes = 0;
    while (slashes < text.size() && text[slashes] == '/') ++slashes;
    const std::string_view rest = text.substr(slashes);
    const char *url = apr_pstrcat(p, scheme, "://", apr_pstrmemdup(p, rest.data(), rest.size()), nullptr);
    apr_uri_t u;
    if (apr_uri_parse(p, url, &u) != APR_SUCCESS) {
        *status = HTTP_BAD_REQUEST;
        *why = "The address could not be read as a web address.";
        return nullptr;
    }
    if (!u.hostname || !*u.hostname || rest.empty() || rest[0] == '/' || rest[0] == '?') {
        *status = HTTP_BAD_REQUEST;
        *why = "The address names no host.";
        return nullptr;
    }
    for (const char *c = url; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20) {
            *status = HTTP_BAD_REQUEST;
            *why = "The address could not be read as a web address.";
            return nullptr;
        }
    return url;
}

// The canonical gateway URL of an absolute http(s) URL, in a view.
const char *gateway_url(request_rec *r, const char *view, const char *subview, const char *url) {
    return apr_pstrcat(r->pool, gateway_path(r), view ? view_segment(r->pool, view, subview) : "", "/",
                       pct_escape(r->pool, url, false), nullptr);
}

const char *default_view(request_rec *r) {
    const auto *d =
        static_cast<const quendra_dir_conf *>(ap_get_module_config(r->per_dir_config, &quendra_module));
    return d && d->default_view_name ? d->default_view_name : "Medium";
}

// A query parameter of the start page's form, decoded, or null.
const char *form_value(request_rec *r, const char *name) {
    if (!r->args) return nullptr;
    const std::size_t n = std::strlen(name);
    for (const char *a = r->args; *a;) {
        const char *end = a + std::strcspn(a, "&;");
        if (static_cast<std::size_t>(end - a) > n && std::strncmp(a, name, n) == 0 && a[n] == '=') {
            char *v = apr_pstrmemdup(r->pool, a + n + 1, static_cast<std::size_t>(end - a - n - 1));
            if (ap_unescape_urlencoded(v) != OK) return nullptr;
            return v;
        }
        a = *end ? end + 1 : end;
    }
    return nullptr;
}

// The view named (its segment's name and sub-view), checked.
bool known_view(const char *view, const char *subview) {
    const view_def *v = find_view(view ? view : "");
    if (!v || v->is_subview) return false;
    if (subview && *subview) {
        const view_def *s = find_view(subview);
        return s && s->is_subview;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Fetching

// The request headers of a gateway fetch: the reader's language, and the
// loop marker with this server's name added.
const char *fetch_headers(request_rec *r, const char *self) {
    const char *out = "";
    if (const char *lang = apr_table_get(r->headers_in, "Accept-Language"))
        if (!std::strpbrk(lang, "\r\n")) out = apr_pstrcat(r->pool, "Accept-Language: ", lang, "\r\n", nullptr);
    const char *marks = apr_table_get(r->headers_in, LOOP_HEADER);
    const char *value = marks && !std::strpbrk(marks, "\r\n") ? apr_pstrcat(r->pool, marks, ", ", self, nullptr) : self;
    return apr_pstrcat(r->pool, out, LOOP_HEADER, ": ", value, "\r\n", nullptr);
}

// This server as the loop marker names it.
const char *self_mark(request_rec *r) {
    return apr_psprintf(r->pool, "%s:%u", r->server->server_hostname ? r->server->server_hostname : "",
                        static_cast<unsigned>(ap_get_server_port(r)));
}

bool marked_by_us(request_rec *r, const char *self) {
    const char *marks = apr_table_get(r->headers_in, LOOP_HEADER);
    if (!marks) return false;
    for (const char *m = marks; *m;) {
        m += std::strspn(m, " ,");
        const std::size_t n = std::strcspn(m, ",");
        std::size_t t = n;
        while (t > 0 && m[t - 1] == ' ') --t;
        if (t == std::strlen(self) && strncasecmp(m, self, t) == 0) return true;
        m += n;
    }
    return false;
}

bool is_html(const char *type) {
    // A page without a type is taken for a page (the engine reads its charset
    // from the body); anything else that is not HTML goes to the browser.
    return !type || !*type || starts_with_nocase(type, "text/html") ||
           starts_with_nocase(type, "application/xhtml+xml");
}

// The reason a fetch brought no page, for the reader.
int failed_fetch(request_rec *r, int result, const char *url) {
    switch (result) {
    case REMOTE_REFUSED:
        return answer_in_view(r, url, HTTP_FORBIDDEN, "Address refused",
                      apr_psprintf(r->pool, "The gateway does not read %s: it leads to a network "
                                            "behind this server (a private, loopback or link-local "
                                            "address), which this server's policy refuses. No "
                                            "connection was made.", url));
    case REMOTE_TIMEOUT:
        return answer_in_view(r, url, HTTP_GATEWAY_TIME_OUT, "The site did not answer in time",
                      apr_psprintf(r->pool, "%s did not answer in time.", url));
    case REMOTE_ABORTED:
        return answer_in_view(r, url, HTTP_BAD_GATEWAY, "Stopped", "The request was stopped.");
    default:
        return answer_in_view(r, url, HTTP_BAD_GATEWAY, "The site could not be reached",
                      apr_psprintf(r->pool, "%s could not be reached: no connection could be made, "
                                            "its certificate could not be verified, or it gave no "
                                            "web page.", url));
    }
}

// The filter in front of the body, set up for a gateway page of url.
void start_page(request_rec *r, const char *url, int status, const char *type, const char *lang) {
    apr_table_setn(r->notes, TARGET_NOTE, url);
    set_safety_headers(r);
    r->status = status;
    ap_set_content_type(r, type && *type ? apr_pstrdup(r->pool, type) : "text/html");
    if (lang && *lang && !std::strpbrk(lang, "\r\n"))
        apr_table_setn(r->headers_out, "Content-Language", lang);
    // A page fetched for one reader is theirs alone.
    apr_table_setn(r->err_headers_out, "Cache-Control", "private");
    if (!r->header_only) ap_add_output_filter_handle(quendra_filter_rec, nullptr, r, r->connection);
    else ap_set_content_type(r, QUENDRA_CONTENT_TYPE);
}

// Writes the body to the filter, with a note at the end when it was cut.
void send_body(request_rec *r, int (*read)(void *, char *, int), void *baton, int (*why)(void *)) {
    apr_bucket_alloc_t *ba = r->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, ba);
    char *block = static_cast<char *>(apr_palloc(r->pool, BLOCK));
    apr_size_t total = 0;
    bool failed = false;
    for (;;) {
        const int n = read(baton, block, static_cast<int>(BLOCK));
        if (n <= 0) break;
        total += static_cast<apr_size_t>(n);
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_transient_create(block, static_cast<apr_size_t>(n), ba));
        if (ap_pass_brigade(r->output_filters, bb) != APR_SUCCESS) {
            failed = true;
            break;
        }
        apr_brigade_cleanup(bb);
    }
    apr_brigade_cleanup(bb);
    if (failed || r->connection->aborted) return;
    const int result = why ? why(baton) : REMOTE_OK;
    if (result != REMOTE_OK) {
        const char *note = result == REMOTE_TRUNCATED && total >= MAX_PAGE_BYTES
                               ? "<p>(The gateway read only the first 8 MB of this page: the rest is left out.)</p>"
                               : "<p>(The page broke off before its end: what came is shown.)</p>";
        ap_rputs(note, r);
    }
    ap_finalize_request_protocol(r);
}

int stream_read(void *doc, char *buf, int n) { return remote_stream_read(static_cast<remote_stream *>(doc), buf, n); }
int stream_why(void *doc) { return remote_stream_result(static_cast<remote_stream *>(doc)); }

struct table_doc {
    const quendra_fetch_impl *table;
    void *baton;
    void *doc;
};
int table_read(void *d, char *buf, int n) {
    auto *t = static_cast<table_doc *>(d);
    const int got = t->table->read(t->baton, t->doc, buf, n, apr_time_from_sec(10));
    return got < 0 ? 0 : got;
}

int read_page(request_rec *r, const gateway_target &t) {
    const auto *dconf =
        static_cast<const quendra_dir_conf *>(ap_get_module_config(r->per_dir_config, &quendra_module));
    auto *fc = static_cast<net_client *>(apr_pcalloc(r->pool, sizeof(net_client)));
    fc->pool = r->pool;
    fc->dconf = dconf;
    fc->conf.policy = dconf->fetch_allow;
    fc->conf.self = r->connection->local_addr;
    fc->conf.self_allowed = false;
    fc->conf.ca_file = dconf->fetch_ca_file;
    fc->conf.max_parallel = 1;
    const char *ua = apr_table_get(r->headers_in, "User-Agent");
    fc->conf.user_agent = ua && !std::strpbrk(ua, "\r\n") ? ua : nullptr;
    if (!fetch_policy_on(dconf->fetch_allow))
        return answer_in_view(r, t.url, HTTP_FORBIDDEN, "Address refused",
                              "This server's policy lets the gateway read no address at all.");

    const quendra_fetch_impl *table = nullptr;
    void *baton = nullptr;
    server_fetch_table(r, fetch_time_bounds_of(dconf->http_timeout).per_fetch, &curl_fetch, fc, nullptr,
                       nullptr, &table, &baton);
    if (table->classify && table->classify(baton, t.url) == FETCH_PRIVATE) {
        // A page of this very server: read as its documents are, with the
        // reader's own access rights; never through the gateway again.
        apr_uri_t u;
        if (apr_uri_parse(r->pool, t.url, &u) == APR_SUCCESS && u.path) {
            const std::string_view gw(gateway_path(r));
            const std::string_view path(u.path);
            if (path.substr(0, gw.size()) == gw &&
                (path.size() == gw.size() || path[gw.size()] == '/'))
                return answer(r, HTTP_BAD_REQUEST, "Address refused",
                              "That address is this gateway itself.");
        }
        char *type = nullptr;
        void *doc = table->open(baton, r->pool, t.url, &type, nullptr);
        if (!doc)
            return answer_in_view(r, t.url, HTTP_NOT_FOUND, "Page not found",
                          apr_psprintf(r->pool, "This server has no page at %s that you may read.", t.url));
        if (!is_html(type)) {
            table->close(baton, doc);
            return redirect_to(r, HTTP_MOVED_TEMPORARILY, t.url);
        }
        start_page(r, t.url, table->status(baton, doc), type, nullptr);
        if (!r->header_only) {
            table_doc td{table, baton, doc};
            send_body(r, table_read, &td, nullptr);
        }
        table->close(baton, doc);
        return OK;
    }

    remote_session *s = remote_session_create(r->pool, &fc->conf);
    remote_limits lim = net_client_limits(fc, MAX_PAGE_BYTES, fetch_headers(r, self_mark(r)));
    lim.max_redirects = 0;
    lim.keep_redirects = true;
    int result = REMOTE_UNREACHABLE;
    remote_stream *doc = remote_stream_open(s, t.url, &lim, &result);
    if (!doc) return failed_fetch(r, result, t.url);
    const int status = remote_stream_status(doc);
    const char *final_url = remote_stream_url(doc);
    if (status >= 300 && status < 400) {
        const char *loc = remote_stream_location(doc);
        remote_stream_close(doc);
        if (!loc || !(starts_with_nocase(loc, "http://") || starts_with_nocase(loc, "https://")))
            return answer_in_view(r, t.url, HTTP_BAD_GATEWAY, "Redirect not followed",
                          apr_psprintf(r->pool, "%s redirects to an address that is not an http or "
                                                "https page.", t.url));
        // The reader follows the move in the gateway, in the same view.
        const int code = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
                             ? status
                             : HTTP_MOVED_TEMPORARILY;
        return redirect_to(r, code, gateway_url(r, t.wanted, t.subview, loc));
    }
    const char *type = remote_stream_content_type(doc);
    if (!is_html(type)) {
        remote_stream_close(doc);
        // Downloads, images and documents go to the browser itself.
        return redirect_to(r, HTTP_MOVED_TEMPORARILY, final_url ? final_url : t.url);
    }
    start_page(r, final_url ? apr_pstrdup(r->pool, final_url) : t.url, status, type,
               remote_stream_content_language(doc));
    if (!r->header_only) send_body(r, stream_read, doc, stream_why);
    remote_stream_close(doc);
    return OK;
}

// ---------------------------------------------------------------------------
// The handler

int start_page_or_form(request_rec *r) {
    const char *address = form_value(r, "url");
    const char *view = form_value(r, "view");
    if (view && !known_view(view, nullptr)) view = nullptr;
    if (!address) {
        set_safety_headers(r);
        put_page_start(r, "Read a page");
        ap_rputs("<p>Type the address of a web page to read it here in a simpler, accessible "
                 "view. Its links lead on in the same view.</p>\n", r);
        put_form(r, "", view);
        put_page_end(r);
        return OK;
    }
    int status = 0;
    const char *why = nullptr;
    const char *url = normalise(r->pool, address, &status, &why);
    if (!url) return answer(r, status, "Address not read", why);
    return redirect_to(r, HTTP_SEE_OTHER, gateway_url(r, view ? view : default_view(r), nullptr, url));
}

int gateway_handler(request_rec *r) {
    if (!r->handler || std::strcmp(r->handler, GATEWAY_HANDLER) != 0 || r->proxyreq) return DECLINED;
    // A subrequest never reads through the gateway (nor a fetch of ours).
    if (r->main) return HTTP_NOT_FOUND;
    std::string_view rest;
    if (!gateway_rest(r, &rest)) return DECLINED;
    if (r->method_number != M_GET) {
        r->allowed = (AP_METHOD_BIT << M_GET);
        return answer(r, HTTP_METHOD_NOT_ALLOWED, "Only reading",
                      "The gateway reads pages: it sends nothing on to a site.");
    }
    if (line_path(r).size() > MAX_TARGET)
        return answer(r, HTTP_REQUEST_URI_TOO_LARGE, "Address too long",
                      apr_psprintf(r->pool, "The gateway reads addresses of up to %u characters.",
                                   static_cast<unsigned>(MAX_TARGET)));
    if (rest.empty() || rest[0] == '?')
        return redirect_to(r, HTTP_MOVED_PERMANENTLY, apr_pstrcat(r->pool, gateway_path(r), "/",
                                                                  r->args ? "?" : "", r->args, nullptr));
    if (rest == "/" || rest[1] == '?') return start_page_or_form(r);

    gateway_target t{};
    rest.remove_prefix(1);
    // A view segment counts right after the gateway path only.
    if (rest.substr(0, 5) == "view=") {
        const std::size_t end = rest.find('/');
        const std::string_view seg = rest.substr(5, end == std::string_view::npos ? rest.size() - 5 : end - 5);
        const std::size_t dash = seg.find('-');
        t.view = apr_pstrmemdup(r->pool, seg.data(), dash == std::string_view::npos ? seg.size() : dash);
        if (dash != std::string_view::npos)
            t.subview = apr_pstrmemdup(r->pool, seg.data() + dash + 1, seg.size() - dash - 1);
        if (!known_view(t.view, t.subview))
            return answer(r, HTTP_NOT_FOUND, "No such view",
                          "The address names a view that this server does not have.");
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (rest.empty())
            return redirect_to(r, HTTP_MOVED_TEMPORARILY,
                               apr_pstrcat(r->pool, gateway_path(r), "/?view=", t.view, nullptr));
    }
    t.wanted = t.view ? t.view : default_view(r);
    int status = 0;
    const char *why = nullptr;
    std::size_t n = 0;
    const bool had_scheme = scheme_of(r->pool, rest, &n) != nullptr;
    t.url = normalise(r->pool, rest, &status, &why);
    if (!t.url) return answer(r, status, "Address not read", why);
    // An address written without its scheme is sent to its canonical form
    // (the merged-slash spelling "https:/host/" is read as it is).
    if (!had_scheme) return redirect_to(r, HTTP_MOVED_TEMPORARILY, gateway_url(r, t.view, t.subview, t.url));

    auto *rv = static_cast<quendra_request_view *>(ap_get_module_config(r->request_config, &quendra_module));
    if (!rv) {
        rv = static_cast<quendra_request_view *>(apr_pcalloc(r->pool, sizeof(quendra_request_view)));
        ap_set_module_config(r->request_config, &quendra_module, rv);
    }
    rv->view = t.wanted;
    rv->subview = t.subview;
    rv->flags = static_cast<unsigned char>((rv->flags & ~RVIEW_IS_PROXY) | RVIEW_GATEWAY);

    if (marked_by_us(r, self_mark(r)) || apr_table_get(r->headers_in, MODULE_FETCH_HEADER))
        return answer_in_view(r, t.url, HTTP_LOOP_DETECTED, "Address refused",
                              "This page was asked for through this gateway already: the chain of "
                              "gateways stops here.");
    return read_page(r, t);
}

// ---------------------------------------------------------------------------
// The module's stylesheets

constexpr const char *STYLESHEETS[] = {"betsie.css", "outline.css", "links.css"};

int style_handler(request_rec *r) {
    if (!r->handler || std::strcmp(r->handler, STYLE_HANDLER) != 0) return DECLINED;
    if (r->method_number != M_GET) return HTTP_METHOD_NOT_ALLOWED;
    const char *name = r->uri + sizeof STYLE_PATH - 1;
    bool known = false;
    for (const char *s : STYLESHEETS) known = known || std::strcmp(s, name) == 0;
    if (!known) return HTTP_NOT_FOUND;
    const quendra_server_conf *sc = sconf_of(r->server);
    const char *dir = sc && sc->style_dir ? sc->style_dir : QUENDRA_DATA_DIR "/css";
    const char *path = apr_pstrcat(r->pool, dir, "/", name, nullptr);
    apr_file_t *f = nullptr;
    apr_finfo_t fi;
    if (apr_file_open(&f, path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, r->pool) != APR_SUCCESS ||
        apr_file_info_get(&fi, APR_FINFO_SIZE | APR_FINFO_MTIME, f) != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "stylesheet %s cannot be read", path);
        return HTTP_NOT_FOUND;
    }
    ap_set_content_type(r, "text/css");
    ap_set_content_length(r, fi.size);
    r->mtime = fi.mtime;
    ap_set_last_modified(r);
    apr_table_setn(r->headers_out, "Cache-Control", "max-age=86400");
    apr_table_setn(r->headers_out, "X-Content-Type-Options", "nosniff");
    if (r->header_only) return OK;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    apr_brigade_insert_file(bb, f, 0, fi.size, r->pool);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(r->connection->bucket_alloc));
    return ap_pass_brigade(r->output_filters, bb) == APR_SUCCESS ? OK : AP_FILTER_ERROR;
}

// ---------------------------------------------------------------------------
// Claiming the paths

int claim_paths(request_rec *r) {
    // A forward proxy request for another site's /read/ is that site's.
    if (r->proxyreq) return DECLINED;
    std::string_view rest;
    if (gateway_rest(r, &rest)) {
        r->handler = GATEWAY_HANDLER;
        r->filename = apr_pstrcat(r->pool, GATEWAY_HANDLER, ":", r->uri, nullptr);
        return OK;
    }
    if (r->uri && starts_with(r->uri, STYLE_PATH) && !std::strchr(r->uri + sizeof STYLE_PATH - 1, '/')) {
        r->handler = STYLE_HANDLER;
        r->filename = apr_pstrcat(r->pool, STYLE_HANDLER, ":", r->uri, nullptr);
        return OK;
    }
    return DECLINED;
}

// No filesystem walk for what the module answers itself; <Location>
// sections still apply.
int skip_storage(request_rec *r) {
    if (r->handler && (std::strcmp(r->handler, GATEWAY_HANDLER) == 0 ||
                       std::strcmp(r->handler, STYLE_HANDLER) == 0))
        return OK;
    return DECLINED;
}

// Virtual hosts without a gateway of their own take the main server's.
int inherit_gateway(apr_pool_t *, apr_pool_t *, apr_pool_t *, server_rec *main) {
    const quendra_server_conf *mc = sconf_of(main);
    if (!mc) return OK;
    for (server_rec *s = main->next; s; s = s->next) {
        quendra_server_conf *sc = sconf_of(s);
        if (!sc) continue;
        if (!sc->gateway_path) sc->gateway_path = mc->gateway_path;
        if (!sc->style_dir) sc->style_dir = mc->style_dir;
    }
    return OK;
}

}  // namespace

const char *set_gateway(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ap_check_cmd_context(cmd, NOT_IN_DIR_CONTEXT)) return err;
    std::string_view a(arg);
    while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
    if (a.size() < 2 || a[0] != '/' || a.find_first_of("?#% \t") != std::string_view::npos ||
        a.substr(0, sizeof STYLE_PATH - 2) == std::string_view(STYLE_PATH, sizeof STYLE_PATH - 2))
        return "QuendraGateway: takes a URL path such as /read (not / itself)";
    sconf_of(cmd->server)->gateway_path = apr_pstrmemdup(cmd->pool, a.data(), a.size());
    return nullptr;
}

const char *set_style_dir(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ap_check_cmd_context(cmd, NOT_IN_DIR_CONTEXT)) return err;
    // Not looked at here: a package may install the files after the
    // configuration is written; a stylesheet missing is a 404 then, with a
    // debug line saying where it was looked for.
    const char *path = ap_server_root_relative(cmd->pool, arg);
    if (!path) return apr_psprintf(cmd->pool, "QuendraStyleDir: '%s' is not a valid path", arg);
    sconf_of(cmd->server)->style_dir = path;
    return nullptr;
}

bool is_gateway_request(const request_rec *r) {
    std::string_view rest;
    return gateway_rest(r, &rest);
}

const char *gateway_target_of(const request_rec *r) {
    const auto *rv = static_cast<const quendra_request_view *>(
        ap_get_module_config(r->request_config, &quendra_module));
    if (!rv || !(rv->flags & RVIEW_GATEWAY)) return nullptr;
    return apr_table_get(r->notes, TARGET_NOTE);
}

const char *gateway_prefix_of(const request_rec *r) {
    const quendra_server_conf *sc = sconf_of(r->server);
    return sc ? sc->gateway_path : nullptr;
}

const char *style_path() { return STYLE_PATH; }

void register_gateway_hooks(apr_pool_t *) {
    ap_hook_translate_name(claim_paths, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
    ap_hook_map_to_storage(skip_storage, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
    ap_hook_handler(gateway_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_handler(style_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(inherit_gateway, nullptr, nullptr, APR_HOOK_MIDDLE);
}
