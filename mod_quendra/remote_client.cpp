// Remote documents, the fetch client: one HTTP/1.0 GET and the reading of
// its body, over plain sockets with a time-out or through libxml2's
// NanoHTTP, and the fetch table through which the engine uses it.
#include "quendra_engine.h"

#include <climits>
#include <cstring>

#include "apr_network_io.h"
#include "apr_uri.h"

#include <libxml/nanohttp.h>
#include <libxml/xmlmemory.h>

namespace {

constexpr char NANO_HEADERS[] =
    "Accept: text/html,application/xhtml+xml,*/*;q=0.1\r\nUser-Agent: mod_quendra 0.4n\r\n";
constexpr char REQUEST_FORMAT[] =
    "GET %s HTTP/1.0\r\nAccept: application/xhtml+xml,text/html,*/*;q=0.1\r\n"
    "Connection: Close\r\nHost: %s\r\nUser-Agent: mod_quendra/0.4t\r\n%s\r\n";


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
    if (!str_eq_nocase(uri.scheme, "http")) return nullptr;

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
}  // namespace

// ---------------------------------------------------------------------------
// Fetch client

void *remote_open(int32_t http_timeout, apr_pool_t *p, const char *url, char **content_type,
                  const char *extra_headers) {
    if (!url) {
        if (content_type) *content_type = nullptr;
        return nullptr;
    }
    url = pct_escape(p, url, false);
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
// The fetch table

namespace {

int32_t timeout_of(void *baton) { return static_cast<const quendra_dir_conf *>(baton)->http_timeout; }

void *fetch_open(void *baton, apr_pool_t *p, const char *url, char **content_type,
                 const char *extra_headers) {
    return remote_open(timeout_of(baton), p, url, content_type, extra_headers);
}

int fetch_status(void *baton, void *doc) { return remote_status(timeout_of(baton), doc); }

int fetch_read(void *baton, void *doc, char *block, int size, apr_interval_time_t wait) {
    const int32_t timeout = timeout_of(baton);
    if (timeout > 0) return remote_read(timeout, doc, block, size);
    // xmlNanoHTTPRead returns only once it holds all it was asked for,
    // receive after receive: a byte at a time, the wait is checked between
    // receives (a byte already buffered costs no receive).
    int n = 0;
    apr_time_t start = apr_time_now();
    while (n < size) {
        const int got = remote_read(0, doc, block + n, 1);
        const apr_time_t now = apr_time_now();
        wait -= now - start;
        start = now;
        if (got <= 0) {
            if (n == 0) n = got;
            break;
        }
        n += got;
        if (wait <= 0) break;
    }
    return n;
}

void fetch_close(void *baton, void *doc) { remote_close(timeout_of(baton), doc); }

}  // namespace

const quendra_fetch_impl remote_fetch = {fetch_open, fetch_status, fetch_read, fetch_close};
