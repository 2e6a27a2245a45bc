// Remote documents: the HTTP/1.0 fetch client, the Links view with its title
// cache, and frame inlining.
#include "quendra.h"

#include <climits>
#include <cstring>

#include "apr_uri.h"

#include <libxml/nanohttp.h>
#include <libxml/xmlmemory.h>

namespace {

constexpr char NANO_HEADERS[] =
    "Accept: text/html,application/xhtml+xml,*/*;q=0.1\r\nUser-Agent: mod_quendra 0.4n\r\n";
constexpr char REQUEST_FORMAT[] =
    "GET %s HTTP/1.0\r\nAccept: application/xhtml+xml,text/html,*/*;q=0.1\r\n"
    "Connection: Close\r\nHost: %s\r\nUser-Agent: mod_quendra/0.4t\r\n%s\r\n";

// Longest title kept; a page's title ends up in the process pool for good,
// so a page must not be able to park megabytes there.
constexpr apr_size_t TITLE_MAX = 2048;

inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Scans the status line of the first receive. Returns whether a whole line
// (up to its CR LF) was found; buf_pos then points past it.
bool scan_status_line(remote_doc *d) {
    int state = 0;
    const auto len = static_cast<int32_t>(d->buf_len);
    for (int32_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(d->buf[i]);
        switch (state) {
        case 0:
            if (!is_space(c)) state = 1;
            continue;
        case 1:
            if (is_space(c)) state = 2;
            continue;
        case 2:
            if (is_digit(c)) {
                d->status = c - '0';
                state = 3;
            }
            continue;
        case 3:
            if (is_digit(c)) {
                // Past any real code; keep the number from overflowing.
                if (d->status < 100000) d->status = d->status * 10 + (c - '0');
                continue;
            }
            state = 4;
            [[fallthrough]];
        case 4:
            if (!is_space(c)) state = 5;
            [[fallthrough]];
        default:
            if (c == '\r' && i + 1 < len && d->buf[i + 1] == '\n') {
                d->buf_pos = i + 2;
                return true;
            }
            continue;
        }
    }
    return false;
}

void parse_header_block(remote_doc *d, apr_pool_t *p) {
    const auto len = static_cast<int32_t>(d->buf_len);
    const char *last_name = nullptr;
    while (d->buf_pos < len) {
        const int32_t start = d->buf_pos;
        const void *cr_found = memchr(d->buf + start, '\r', static_cast<size_t>(len - start));
        // A line whose CR is the last byte received is not complete yet: it
        // stays body, like any other unfinished line.
        if (!cr_found) return;
        const auto cr = static_cast<int32_t>(static_cast<const char *>(cr_found) - d->buf);
        if (cr + 1 >= len) return;
        if (cr == start) {
            d->buf_pos = cr + 2;
            return;
        }
        const char *line = d->buf + start;
        const auto line_len = static_cast<size_t>(cr - start);
        const void *colon = memchr(line, ':', line_len);
        if (colon) {
            const auto name_len = static_cast<size_t>(static_cast<const char *>(colon) - line);
            size_t v = name_len + 1;
            while (v < line_len && is_space(static_cast<unsigned char>(line[v]))) ++v;
            last_name = apr_pstrmemdup(p, line, name_len);
            apr_table_set(d->headers, last_name, apr_pstrmemdup(p, line + v, line_len - v));
        } else if (last_name) {
            apr_table_merge(d->headers, last_name, apr_pstrmemdup(p, line, line_len));
        }
        d->buf_pos = cr + 2;
    }
}

int32_t leading_number(const char *s) {
    if (!s) return 0;
    while (is_space(static_cast<unsigned char>(*s))) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    long long n = 0;
    while (is_digit(static_cast<unsigned char>(*s))) {
        if (n < INT32_MAX) n = n * 10 + (*s - '0');
        ++s;
    }
    if (n > INT32_MAX) n = INT32_MAX;
    return static_cast<int32_t>(neg ? -n : n);
}

void *socket_open(int32_t http_timeout, apr_pool_t *p, const char *url, char **content_type,
                  const char *extra_headers) {
    auto *d = static_cast<remote_doc *>(apr_pcalloc(p, sizeof(remote_doc)));
    if (content_type) *content_type = nullptr;
    d->status = 500;

    apr_uri_t uri;
    if (apr_uri_parse(p, url, &uri) != APR_SUCCESS) return nullptr;
    if (!uri.hostname || !*uri.hostname) return nullptr;
    // Only plain HTTP is spoken here; anything else would get an HTTP/1.0
    // request on a port that expects another protocol.
    if (!uri.scheme || strcasecmp(uri.scheme, "http") != 0) return nullptr;

    const char *path = (uri.path && *uri.path) ? uri.path : "/";
    const char *target = uri.query ? apr_psprintf(p, "%s?%s", path, uri.query) : path;
    // The port belongs in Host (as NanoHTTP sends it): a server on another
    // port, this one included, otherwise builds its own URLs for port 80.
    const char *host = strchr(uri.hostname, ':') ? apr_pstrcat(p, "[", uri.hostname, "]", nullptr)
                                                 : uri.hostname;
    if (uri.port_str && *uri.port_str) host = apr_pstrcat(p, host, ":", uri.port_str, nullptr);
    const char *request = apr_psprintf(p, REQUEST_FORMAT, target, host,
                                       extra_headers ? extra_headers : "");

    if (apr_socket_create(&d->sock, APR_INET, SOCK_STREAM, APR_PROTO_TCP, p) != APR_SUCCESS)
        return nullptr;
    // Milliseconds; formed in 64 bits so that a large setting cannot wrap
    // round to a negative value, which APR takes as "block for ever".
    const apr_interval_time_t timeout = static_cast<apr_interval_time_t>(http_timeout) * 1000;
    apr_sockaddr_t *addr = nullptr;
    bool ok = apr_socket_timeout_set(d->sock, timeout) == APR_SUCCESS &&
              apr_sockaddr_info_get(&addr, uri.hostname, APR_UNSPEC,
                                    uri.port ? uri.port : static_cast<apr_port_t>(80),
                                    APR_IPV4_ADDR_OK, p) == APR_SUCCESS &&
              addr && apr_socket_connect(d->sock, addr) == APR_SUCCESS;
    // The whole request must go out, even if the kernel takes it in parts.
    for (apr_size_t sent = 0, total = strlen(request); ok && sent < total;) {
        apr_size_t n = total - sent;
        ok = apr_socket_send(d->sock, request + sent, &n) == APR_SUCCESS && n > 0;
        sent += n;
    }
    apr_size_t got = sizeof d->buf;
    if (ok) {
        const apr_status_t rv = apr_socket_recv(d->sock, d->buf, &got);
        ok = got > 0 && (rv == APR_SUCCESS || rv == APR_EOF);
    }
    if (!ok) {
        apr_socket_close(d->sock);
        return nullptr;
    }
    d->buf_len = static_cast<uint32_t>(got);
    d->buf_pos = 0;
    d->delivered = 0;

    // Without a whole status line the response cannot be judged: it counts
    // as failed, whatever digits came before the receive ended.
    if (!scan_status_line(d)) d->status = 500;
    d->headers = apr_table_make(p, 12);
    parse_header_block(d, p);
    if (content_type) {
        const char *ct = apr_table_get(d->headers, "Content-Type");
        *content_type = ct ? const_cast<char *>(ct) : nullptr;
    }
    d->content_length = leading_number(apr_table_get(d->headers, "Content-Length"));
    return d;
}

int socket_read(remote_doc *d, char *buffer, int size) {
    if (size <= 0) return 0;
    // Bytes past the Content-Length are not the document's, also when they
    // came in the first receive together with the header block.
    if (d->content_length > 0 && d->delivered >= d->content_length) return 0;
    const auto held = static_cast<int32_t>(d->buf_len) - d->buf_pos;
    int n;
    if (held > 0) {
        n = held < size ? held : size;
        if (d->content_length > 0 && n > d->content_length - d->delivered)
            n = d->content_length - d->delivered;
        memcpy(buffer, d->buf + d->buf_pos, static_cast<size_t>(n));
        d->buf_pos += n;
        if (d->buf_pos >= static_cast<int32_t>(d->buf_len)) d->buf_len = 0;
    } else {
        d->buf_len = 0;
        d->buf_pos = 0;
        apr_size_t want = static_cast<apr_size_t>(size) < REMOTE_BLOCK ? static_cast<apr_size_t>(size)
                                                                       : REMOTE_BLOCK;
        if (d->content_length > 0) {
            if (d->delivered >= d->content_length) return 0;
            const auto rest = static_cast<apr_size_t>(d->content_length - d->delivered);
            if (rest < want) want = rest;
        }
        apr_socket_recv(d->sock, buffer, &want);
        n = static_cast<int>(want);
    }
    d->delivered += n;
    return n;
}

// Each receive is bounded by the time-out, but an origin that keeps every
// receive short of it (one byte a second, an endless body or header block)
// would hold the request for good. A fetch therefore ends once it has
// waited FETCH_WAIT_FACTOR time-outs in all for its origin, or has read its
// byte limit; what came so far is the document, as after a read error.
constexpr int FETCH_WAIT_FACTOR = 4;
// NanoHTTP has no configured time-out (libxml2's own is 60 s per receive).
constexpr apr_interval_time_t NANO_FETCH_WAIT = apr_time_from_sec(10);
// A title belongs in the head; a page that has none there has none.
constexpr apr_size_t TITLE_READ_LIMIT = 256 * 1024;
constexpr apr_size_t FRAME_READ_LIMIT = 8 * 1024 * 1024;

// All fetches of one response together (titles and frames that miss the
// cache) may take this many time-outs: a page of thousands of links to a
// stalling origin would otherwise hold its worker for hours. Past it, titles
// not yet cached are written as "(unreachable)" without caching them, and
// frames keep their paragraph only.
constexpr int RESPONSE_FETCH_FACTOR = 30;
constexpr apr_interval_time_t NANO_RESPONSE_FETCH_WAIT = apr_time_from_sec(60);

// Marks the module's own title fetches. A page fetched for its title may be
// served by this server in a view that fetches titles itself; it must not,
// or every link back to a page starts a chain of requests to this server
// that ends only when the workers or the time-outs run out.
constexpr char TITLE_FETCH_HEADER[] = "X-quendra-title-fetch";
constexpr char TITLE_FETCH_LINE[] = "X-quendra-title-fetch: 1\r\n";

bool response_budget_left(quendra_filter_ctx *ctx) {
    if (!(ctx->state & ST_FETCH_BUDGET)) {
        const int32_t t = ctx->dconf->http_timeout;
        ctx->fetch_time_left = t > 0 ? static_cast<apr_interval_time_t>(t) * 1000 * RESPONSE_FETCH_FACTOR
                                     : NANO_RESPONSE_FETCH_WAIT;
        // Only its title is read: it fetches nothing.
        if (apr_table_get(ctx_request(ctx)->headers_in, TITLE_FETCH_HEADER)) ctx->fetch_time_left = 0;
        ctx->state |= ST_FETCH_BUDGET;
    }
    return ctx->fetch_time_left > 0;
}

inline void charge_response_budget(quendra_filter_ctx *ctx, apr_time_t started) {
    ctx->fetch_time_left -= apr_time_now() - started;
}

struct fetch_budget {
    int32_t http_timeout;
    apr_interval_time_t wait_left;
    apr_size_t bytes_left;
};

fetch_budget make_budget(int32_t http_timeout, apr_size_t byte_limit) {
    const apr_interval_time_t wait =
        http_timeout > 0 ? static_cast<apr_interval_time_t>(http_timeout) * 1000 * FETCH_WAIT_FACTOR
                         : NANO_FETCH_WAIT;
    return fetch_budget{http_timeout, wait, byte_limit};
}

// One block read within the budget (only the time spent waiting for the
// origin counts, not the parse); 0 once the budget is spent.
int budget_read(fetch_budget &b, void *doc, char *block) {
    if (b.bytes_left == 0 || b.wait_left <= 0) return 0;
    apr_time_t start = apr_time_now();
    int n;
    if (b.http_timeout > 0) {
        n = remote_read(b.http_timeout, doc, block, static_cast<int>(REMOTE_BLOCK));
        b.wait_left -= apr_time_now() - start;
    } else {
        // xmlNanoHTTPRead returns only once it holds all it was asked for,
        // receive after receive: a byte at a time, the budget is checked
        // between receives (a byte already buffered costs no receive).
        n = 0;
        while (n < static_cast<int>(REMOTE_BLOCK)) {
            const int got = remote_read(0, doc, block + n, 1);
            const apr_time_t now = apr_time_now();
            b.wait_left -= now - start;
            start = now;
            if (got <= 0) {
                if (n == 0) n = got;
                break;
            }
            n += got;
            if (b.wait_left <= 0) break;
        }
    }
    if (n > 0) b.bytes_left = static_cast<apr_size_t>(n) >= b.bytes_left ? 0 : b.bytes_left - n;
    return n;
}

inline apr_pool_t *process_pool(quendra_filter_ctx *ctx) {
    return ctx_request(ctx)->connection->base_server->process->pool;
}

inline void lock_titles() {
    if (title_cache_lock) apr_thread_mutex_lock(title_cache_lock);
}
inline void unlock_titles() {
    if (title_cache_lock) apr_thread_mutex_unlock(title_cache_lock);
}

// The cache key: the URL without its fragment and without a view segment.
const char *title_key(quendra_filter_ctx *ctx, apr_pool_t *p, const char *url) {
    const char *key = url;
    if (const char *hash = strchr(url, '#')) key = apr_pstrmemdup(p, url, static_cast<apr_size_t>(hash - url));
    ap_regmatch_t m[1];
    if (ctx->sconf && ctx->sconf->view_pattern &&
        ap_regexec(ctx->sconf->view_pattern, key, 1, m, 0) == 0 && m[0].rm_eo > m[0].rm_so) {
        const auto so = static_cast<size_t>(m[0].rm_so);
        const auto eo = static_cast<size_t>(m[0].rm_eo);
        const size_t len = strlen(key);
        char *k = static_cast<char *>(apr_palloc(p, len - (eo - so) + 1));
        memcpy(k, key, so);
        memcpy(k + so, key + eo, len - eo + 1);
        key = k;
    }
    return key;
}

const char *read_title(quendra_filter_ctx *ctx, apr_pool_t *p, void *doc, const char *ct) {
    fetch_budget budget = make_budget(ctx->dconf->http_timeout, TITLE_READ_LIMIT);
    char buf[REMOTE_BLOCK];
    int n = budget_read(budget, doc, buf);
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
        n = budget_read(budget, doc, buf);
        if (n <= 0) break;
        push_chunk(parser, buf, n, 0);
    }
    push_chunk(parser, nullptr, 0, 1);
    htmlFreeParserCtxt(parser);
    return (ts.text && ts.len) ? ts.text : "(unreachable)";
}

// Depth of the request's own document among frame documents that this
// server inlines into one another.
unsigned inherited_depth(quendra_filter_ctx *ctx) {
    if (ctx->inherited_depth == 0) {
        const char *h = apr_table_get(ctx_request(ctx)->headers_in, DEPTH_HEADER);
        int32_t d = leading_number(h);
        if (d > 0) ctx->inherited_depth = static_cast<unsigned char>(d > 255 ? 255 : d);
    }
    return ctx->inherited_depth;
}

// "end" + frame_count, unless an earlier frame of this response already
// used that number (a frame with an id does not advance the count); then a
// serial keeps the name apart. end_serial: low 9 bits the last number used
// plus one, the rest a serial.
const char *end_name(quendra_filter_ctx *ctx, apr_pool_t *p) {
    const unsigned n = ctx->frame_count;
    const unsigned used = ctx->end_serial & 0x1FFu;
    unsigned serial = ctx->end_serial >> 9;
    const char *name;
    if (used == 0 || n + 1 > used) {
        name = apr_psprintf(p, "end%u", n);
        ctx->end_serial = (serial << 9) | (n + 1);
    } else {
        ++serial;
        name = apr_psprintf(p, "end%u-%u", n, serial);
        ctx->end_serial = (serial << 9) | used;
    }
    return name;
}

// Bytes that cannot stand in a request line as they are. Page URLs arrive
// with character references decoded: a space would split the request line,
// a CR LF would end it and let the page write headers of its own.
inline bool needs_pct(unsigned char c) { return c <= 0x20 || c >= 0x7f; }

// url with those bytes percent-escaped, as a browser sends them.
const char *wire_url(apr_pool_t *p, const char *url) {
    size_t extra = 0;
    for (const char *s = url; *s; ++s)
        if (needs_pct(static_cast<unsigned char>(*s))) extra += 2;
    if (!extra) return url;
    static constexpr char hex[] = "0123456789ABCDEF";
    char *out = static_cast<char *>(apr_palloc(p, strlen(url) + extra + 1));
    char *o = out;
    for (const char *s = url; *s; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (needs_pct(c)) {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o = '\0';
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fetch client

void *remote_open(int32_t http_timeout, apr_pool_t *p, const char *url, char **content_type,
                  const char *extra_headers) {
    if (!url) {
        if (content_type) *content_type = nullptr;
        return nullptr;
    }
    url = wire_url(p, url);
    if (http_timeout > 0) return socket_open(http_timeout, p, url, content_type, extra_headers);

    const char *headers =
        extra_headers ? apr_pstrcat(p, NANO_HEADERS, extra_headers, nullptr) : NANO_HEADERS;
    char *ct = nullptr;
    void *h = xmlNanoHTTPMethod(url, "GET", nullptr, &ct, headers, 0);
    // libxml2 mallocs the type; callers work with pool strings.
    if (content_type) *content_type = ct ? apr_pstrdup(p, ct) : nullptr;
    if (ct) xmlFree(ct);
    return h;
}

int remote_read(int32_t http_timeout, void *handle, char *buffer, int size) {
    if (!handle) return 0;
    if (http_timeout > 0) return socket_read(static_cast<remote_doc *>(handle), buffer, size);
    return xmlNanoHTTPRead(handle, buffer, size);
}

void remote_close(int32_t http_timeout, void *handle) {
    if (!handle) return;
    if (http_timeout > 0)
        apr_socket_close(static_cast<remote_doc *>(handle)->sock);
    else
        xmlNanoHTTPClose(handle);
}

int remote_status(int32_t http_timeout, void *handle) {
    if (!handle) return 500;
    if (http_timeout > 0) return static_cast<remote_doc *>(handle)->status;
    return xmlNanoHTTPReturnCode(handle);
}

// ---------------------------------------------------------------------------
// Links view and titles

int links_row(quendra_filter_ctx *ctx, const char *, const xmlChar **attrs, int is_end) {
    if (is_end) {
        if (ctx->state & ST_ROW_OPEN) {
            put_sv(ctx, "</td></tr>\n");
            ctx->suppress = ctx->entry_saved_suppress;
            ctx->state &= ~ST_ROW_OPEN;
        }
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
                title = xc(a[1]);
        }
    }
    if (!url) return ELT_DONE;
    if (!title) title = fetch_title(ctx, process_pool(ctx), url);

    // A row still open (a frame inside a link) is closed first, so rows never
    // nest and the level saved at the outer row is the one restored.
    if (ctx->state & ST_ROW_OPEN) {
        put_sv(ctx, "</td></tr>\n");
        // Elements opened inside the outer row (an applet) still have their
        // ends to come, which step down from the level this row leaves behind.
        if (ctx->suppress > 0) {
            const int level = ctx->entry_saved_suppress + ctx->suppress;
            ctx->entry_saved_suppress = static_cast<signed char>(level > 127 ? 127 : level);
        }
    } else {
        ctx->entry_saved_suppress = ctx->suppress;
    }
    put_sv(ctx, "<tr><td><a href=\"");
    put_escaped(ctx, add_view_prefix(ctx, url));
    put_sv(ctx, "\">");
    put_escaped(ctx, url);
    put_sv(ctx, "</a></td><td>");
    put_escaped(ctx, title);
    put_sv(ctx, "</td><td>");
    ctx->suppress = -1;
    ctx->state |= ST_ROW_OPEN;
    return ELT_DONE;
}

const char *fetch_title(quendra_filter_ctx *ctx, apr_pool_t *pool, const char *url) {
    request_rec *r = ctx_request(ctx);
    if (!url) return "(unreachable)";
    xmlHashTablePtr cache = ctx->sconf ? ctx->sconf->title_cache : nullptr;

    const char *key = title_key(ctx, scratch_pool(ctx), url);
    if (cache) {
        lock_titles();
        const auto *hit = static_cast<const char *>(xmlHashLookup(cache, BAD_CAST key));
        unlock_titles();
        if (hit) return hit;
    }
    if (!response_budget_left(ctx)) return "(unreachable)";

    // Everything of one fetch lives in a pool of its own: a page with
    // thousands of links must not keep thousands of fetch buffers.
    apr_pool_t *fp = nullptr;
    if (apr_pool_create(&fp, r->pool) != APR_SUCCESS) return "(unreachable)";
    const apr_time_t started = apr_time_now();
    const int32_t timeout = ctx->dconf->http_timeout;
    char *ct = nullptr;
    const char *result;
    void *doc = remote_open(timeout, fp, key, &ct, TITLE_FETCH_LINE);
    if (!doc) {
        result = "(unreachable)";
    } else {
        if (!ct)
            result = "(error)";
        else if (!starts_with_nocase(ct, "text/html") && !starts_with_nocase(ct, "application/xhtml+xml"))
            result = "(non-HTML link)";
        else
            result = read_title(ctx, fp, doc, ct);
        remote_close(timeout, doc);
    }
    charge_response_budget(ctx, started);

    lock_titles();
    char *copy = apr_pstrdup(pool, result);
    if (cache) xmlHashAddEntry(cache, BAD_CAST key, copy);
    unlock_titles();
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

// ---------------------------------------------------------------------------
// Frames

int frame_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    switch (ctx->mode) {
    case VIEW_ASIS: return ELT_DEFAULT;
    case VIEW_OUTLINE: return ELT_DONE;
    case VIEW_LINKS: return links_row(ctx, name, attrs, is_end);
    default: break;
    }
    if (is_end || !attrs) return ELT_DONE;

    const char *src = nullptr, *fname = nullptr, *title = nullptr, *id = nullptr;
    for (const xmlChar **a = attrs; a[0]; a += 2) {
        const char *n = xc(a[0]);
        const char *v = xc(a[1]);
        if (!v) continue;
        if (strcasecmp(n, "src") == 0) src = v;
        else if (strcasecmp(n, "name") == 0) fname = v;
        else if (strcasecmp(n, "title") == 0) title = v;
        else if (strcasecmp(n, "id") == 0) id = v;
    }
    if (!src) return ELT_DONE;

    request_rec *r = ctx_request(ctx);
    put_sv(ctx, "<p class=\"frame\"><strong>FRAME: </strong><a href=\"");
    put_escaped(ctx, r->proxyreq ? view_link(ctx, apr_pstrdup(scratch_pool(ctx), src)) : src);
    if (id) {
        put_sv(ctx, "\" id=\"");
        put_escaped(ctx, id);
    } else {
        ++ctx->frame_count;
        put_text(ctx, apr_psprintf(scratch_pool(ctx), "\" id=\"frame:%u",
                                   static_cast<unsigned>(ctx->frame_count)));
    }
    put_sv(ctx, "\">");
    // A blank title or name would leave an unlabelled link: fall through.
    put_escaped(ctx, !is_blank(title) ? title : !is_blank(fname) ? fname : src);
    put_sv(ctx, "</a></p>\n");

    if ((ctx->mode & VM_INLINE_FRAMES) && ctx->rview) {
        ctx->rview->subview = "Framed";
        inline_frame(ctx, src);
        ctx->rview->subview = nullptr;
    }
    return ELT_DONE;
}

namespace {

// url with "-Framed" after its view segment "/view=" + view, or url itself
// when it carries no such segment (a frame on another server).
const char *framed_url(apr_pool_t *p, const char *url, const char *view) {
    if (!view) return url;
    const char *seg = apr_pstrcat(p, "/view=", view, nullptr);
    const char *at = strstr(url, seg);
    if (!at) return url;
    at += strlen(seg);
    if (*at != '/' && *at != '?' && *at != '#' && *at != '\0') return url;
    return apr_pstrcat(p, apr_pstrndup(p, url, static_cast<apr_size_t>(at - url)), "-",
                       FRAMED_SUBVIEW, at, nullptr);
}

}  // namespace

int inline_frame(quendra_filter_ctx *ctx, const char *src) {
    request_rec *r = ctx_request(ctx);
    // The frame document would stand one level below this one; a document
    // that frames itself stops here, also across this server's own requests.
    const unsigned depth = ctx->frame_depth + inherited_depth(ctx) + 1;
    if (depth > static_cast<unsigned>(MAX_FRAME_DEPTH)) return -1;

    const bool is_proxy = ctx->rview && (ctx->rview->flags & RVIEW_IS_PROXY);
    // The frame document's links resolve against its URL in the view itself;
    // only the request for it names the "Framed" sub-view.
    const char *url = resolve_url(ctx, src, ctx->base_url, is_proxy ? 0 : 1);
    // Through the proxy the frame comes straight from its origin, which knows
    // no view segment: an absolute src came back from resolve_url with one.
    if (url && is_proxy) url = title_key(ctx, scratch_pool(ctx), url);
    if (!url || !response_budget_left(ctx)) return -1;
    // Everything of one inlining lives in a pool of its own, destroyed when
    // the frame is done: a page of thousands of frames stays small.
    apr_pool_t *fp = nullptr;
    if (apr_pool_create(&fp, r->pool) != APR_SUCCESS) return -1;
    const char *fetch_url = framed_url(fp, url, ctx->rview->view);
    const int32_t timeout = ctx->dconf->http_timeout;
    const char *extra = apr_psprintf(fp, "%s: %u\r\n", DEPTH_HEADER, depth);
    char *ct = nullptr;
    const apr_time_t opening = apr_time_now();
    void *doc = remote_open(timeout, fp, fetch_url, &ct, extra);
    charge_response_budget(ctx, opening);
    if (!doc) {
        apr_pool_destroy(fp);
        return -1;
    }
    const char *end = end_name(ctx, fp);

    const int status = remote_status(timeout, doc);
    char *block = static_cast<char *>(apr_palloc(fp, REMOTE_BLOCK));
    int n = 0;
    htmlParserCtxtPtr parser = nullptr;
    apr_pool_t *frame_scratch = nullptr;
    fetch_budget budget = make_budget(timeout, FRAME_READ_LIMIT);
    // Only the waits for the origin count against the response, not the
    // parse (whose own fetches charge themselves).
    const apr_interval_time_t wait_allowed = budget.wait_left;
    if (status >= 200 && status <= 299 && ct && strlen(ct) >= 4 && starts_with_nocase(ct, "text") &&
        (n = budget_read(budget, doc, block)) >= 4 &&
        apr_pool_create(&frame_scratch, fp) == APR_SUCCESS)
        parser = create_doc_parser(ctx->sax, ctx, ct, fp);
    if (!parser) {
        ctx->fetch_time_left -= wait_allowed - budget.wait_left;
        remote_close(timeout, doc);
        apr_pool_destroy(fp);
        return -1;
    }

    put_sv(ctx, "<div class=\"frame\">\n<p><a href=\"#");
    put_text(ctx, end);
    put_sv(ctx, "\">Skip Frame</a></p>\n");

    // The frame document's tags clear a pool of their own: the strings of the
    // frame tag being handled out here must outlive them.
    htmlParserCtxtPtr saved_parser = ctx->parser;
    const char *saved_base = ctx->base_url;
    apr_pool_t *saved_scratch = ctx->scratch;
    ++ctx->frame_depth;
    ctx->base_url = url;
    ctx->parser = parser;
    ctx->scratch = frame_scratch;
    push_chunk(parser, block, n, 0);
    while ((n = budget_read(budget, doc, block)) > 0) push_chunk(parser, block, n, 0);
    push_chunk(parser, nullptr, 0, 1);
    htmlFreeParserCtxt(parser);
    --ctx->frame_depth;
    ctx->base_url = saved_base;
    ctx->parser = saved_parser;
    ctx->scratch = saved_scratch;

    put_sv(ctx, "<p><a name=\"");
    put_text(ctx, end);
    put_sv(ctx, "\" id=\"");
    put_text(ctx, end);
    put_sv(ctx, "\">End of Frame</a></p>\n</div>\n");
    ctx->fetch_time_left -= wait_allowed - budget.wait_left;
    remote_close(timeout, doc);
    apr_pool_destroy(fp);
    return 0;
}
