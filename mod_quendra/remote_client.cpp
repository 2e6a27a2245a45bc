// Remote documents, the fetch clients: the socket client (one HTTP/1.0 GET
// and the reading of its body over a plain socket with a time-out), and the
// two fetch tables through which the engine uses it or the libcurl client.
#include "remote_client.h"

#include <climits>
#include <cstring>

#include "apr_network_io.h"
#include "apr_uri.h"

namespace {

constexpr char REQUEST_FORMAT[] =
    "GET %s HTTP/1.0\r\nAccept: application/xhtml+xml,text/html,*/*;q=0.1\r\n"
    "Connection: Close\r\nHost: %s\r\nUser-Agent: mod_quendra/0.4t\r\nX-Quendra-Fetch: 1\r\n%s\r\n";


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

// Connects d->sock to the first address of host that the policy allows and
// that answers; a refused address is never connected.
bool connect_allowed(remote_doc *d, apr_pool_t *p, const char *host, apr_port_t port,
                     apr_interval_time_t timeout, const fetch_rules *rules) {
    const fetch_policy *policy = rules ? rules->policy : nullptr;
    const apr_sockaddr_t *self = rules ? rules->self : nullptr;
    const bool self_allowed = rules && rules->self_allowed;
    apr_sockaddr_t *addrs = nullptr;
    if (!fetch_policy_on(policy) ||
        apr_sockaddr_info_get(&addrs, host, APR_UNSPEC, port, APR_IPV4_ADDR_OK, p) != APR_SUCCESS)
        return false;
    for (apr_sockaddr_t *a = addrs; a; a = a->next) {
        if (!fetch_policy_allows_apr(policy, host, a, self, self_allowed, rules ? rules->doors : nullptr)) continue;
        apr_socket_t *sock = nullptr;
        if (apr_socket_create(&sock, a->family, SOCK_STREAM, APR_PROTO_TCP, p) != APR_SUCCESS)
            continue;
        if (apr_socket_timeout_set(sock, timeout) == APR_SUCCESS &&
            apr_socket_connect(sock, a) == APR_SUCCESS) {
            d->sock = sock;
            return true;
        }
        apr_socket_close(sock);
    }
    return false;
}

void *socket_open(int32_t http_timeout, apr_pool_t *p, const char *url, char **content_type,
                  const char *extra_headers, const fetch_rules *rules) {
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
    // The port the URL names belongs in Host: a server on another
    // port, this one included, otherwise builds its own URLs for port 80.
    const char *host = strchr(uri.hostname, ':') ? apr_pstrcat(p, "[", uri.hostname, "]", nullptr)
                                                 : uri.hostname;
    if (uri.port_str && *uri.port_str) host = apr_pstrcat(p, host, ":", uri.port_str, nullptr);
    const char *request = apr_psprintf(p, REQUEST_FORMAT, target, host,
                                       extra_headers ? extra_headers : "");

    // Each connect and each receive; formed in 64 bits, so that a large
    // setting cannot wrap round to a negative value, which APR takes as
    // "block for ever".
    const apr_interval_time_t timeout = fetch_time_bounds_of(http_timeout).connect;
    bool ok = connect_allowed(d, p, uri.hostname, uri.port ? uri.port : static_cast<apr_port_t>(80),
                              timeout, rules);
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
        if (d->sock) apr_socket_close(d->sock);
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
        apr_size_t want = static_cast<apr_size_t>(size) < SOCKET_BLOCK ? static_cast<apr_size_t>(size)
                                                                       : SOCKET_BLOCK;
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

}  // namespace

// ---------------------------------------------------------------------------
// Fetch client

void *remote_open(int32_t http_timeout, apr_pool_t *p, const char *url, char **content_type,
                  const char *extra_headers, const fetch_rules *rules) {
    if (content_type) *content_type = nullptr;
    if (!url) return nullptr;
    url = pct_escape(p, url, false);
    return socket_open(http_timeout, p, url, content_type, extra_headers, rules);
}

int remote_read(void *handle, char *buffer, int size) {
    if (!handle) return 0;
    return socket_read(static_cast<remote_doc *>(handle), buffer, size);
}

void remote_close(void *handle) {
    if (handle) apr_socket_close(static_cast<remote_doc *>(handle)->sock);
}

int remote_status(void *handle) {
    if (!handle) return 500;
    return static_cast<remote_doc *>(handle)->status;
}

// ---------------------------------------------------------------------------
// The fetch tables

namespace {

// What the engine reads of a frame document at most (titles stop sooner).
constexpr apr_size_t MAX_BODY = 8 * 1024 * 1024;

net_client *client_of(void *baton) { return static_cast<net_client *>(baton); }

void *socket_fetch_open(void *baton, apr_pool_t *p, const char *url, char **content_type,
                        const char *extra_headers) {
    net_client *c = client_of(baton);
    const fetch_rules rules{c->conf.policy, c->conf.self, c->conf.self_allowed, c->conf.doors};
    void *doc = remote_open(c->dconf->http_timeout, p, url, content_type, extra_headers, &rules);
    // The socket client does not say why it found no connection.
    c->last_result = doc ? REMOTE_OK : REMOTE_UNREACHABLE;
    return doc;
}

int socket_fetch_status(void *, void *doc) { return remote_status(doc); }

int socket_fetch_read(void *, void *doc, char *block, int size, apr_interval_time_t) {
    return remote_read(doc, block, size);
}

void socket_fetch_close(void *, void *doc) { remote_close(doc); }

void *curl_fetch_open(void *baton, apr_pool_t *p, const char *url, char **content_type,
                      const char *extra_headers) {
    net_client *c = client_of(baton);
    if (content_type) *content_type = nullptr;
    c->last_result = REMOTE_UNREACHABLE;
    remote_session *s = net_client_session(c);
    if (!s) return nullptr;
    const remote_limits lim = net_client_limits(c, MAX_BODY, extra_headers);
    remote_stream *doc = remote_stream_open(s, url, &lim, &c->last_result);
    if (doc && content_type) {
        const char *type = remote_stream_content_type(doc);
        *content_type = type ? apr_pstrdup(p, type) : nullptr;
    }
    return doc;
}

int curl_fetch_status(void *, void *doc) { return remote_stream_status(static_cast<remote_stream *>(doc)); }

// The fetch's own deadline bounds the wait.
int curl_fetch_read(void *, void *doc, char *block, int size, apr_interval_time_t) {
    return remote_stream_read(static_cast<remote_stream *>(doc), block, size);
}

void curl_fetch_close(void *, void *doc) { remote_stream_close(static_cast<remote_stream *>(doc)); }

// Over the connections and within the deadline of the response's session.
int curl_fetch_batch(void *baton, apr_pool_t *p, remote_item *items, int n, apr_size_t max_bytes,
                     const char *extra_headers, const remote_batch_cb *cb) {
    net_client *c = client_of(baton);
    remote_session *s = net_client_session(c);
    if (!s) return 0;
    const remote_limits lim = net_client_limits(c, max_bytes, extra_headers);
    return remote_fetch_batch(s, p, items, n, &lim, cb);
}

const char *curl_fetch_url(void *, void *doc) { return remote_stream_url(static_cast<remote_stream *>(doc)); }

}  // namespace

remote_session *net_client_session(net_client *c) {
    if (!c->session) {
        // The response's clock starts at its first fetch.
        if (!c->conf.deadline)
            c->conf.deadline = apr_time_now() + fetch_time_bounds_of(c->dconf->http_timeout).per_response;
        c->session = remote_session_create(c->pool, &c->conf);
    }
    return c->session;
}

remote_limits net_client_limits(const net_client *c, apr_size_t max_bytes, const char *headers) {
    const fetch_time_bounds b = fetch_time_bounds_of(c->dconf->http_timeout);
    remote_limits lim{};
    lim.timeout = b.per_fetch;
    lim.connect_timeout = b.connect;
    // As the socket client's receives: each wait for the origin is bounded.
    lim.idle_timeout = b.idle;
    lim.max_bytes = max_bytes;
    lim.max_redirects = -1;
    lim.headers = headers;
    return lim;
}

// The socket client follows no redirects: its document is the URL asked for.
const quendra_fetch_impl socket_fetch = {socket_fetch_open, socket_fetch_status, socket_fetch_read,
                                         socket_fetch_close, nullptr, nullptr, nullptr, nullptr};
const quendra_fetch_impl curl_fetch = {curl_fetch_open, curl_fetch_status, curl_fetch_read,
                                       curl_fetch_close, curl_fetch_batch, nullptr, nullptr,
                                       curl_fetch_url};
