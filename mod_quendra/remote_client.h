// The network clients' fetch tables: the plain HTTP/1.0 socket client and
// the libcurl client (remote_curl.h) behind the engine's fetch seam, with
// the bounds of the configuration. APR, libxml2 and libcurl only: no httpd
// types, though the httpd side is what sets them up.
#ifndef QUENDRA_REMOTE_CLIENT_H
#define QUENDRA_REMOTE_CLIENT_H

#include "quendra_engine.h"
#include "remote_curl.h"
#include "remote_policy.h"

#include "apr_network_io.h"
#include "apr_strings.h"
#include "apr_tables.h"

inline constexpr std::size_t SOCKET_BLOCK = 4096;

// The socket client's handle.
struct remote_doc {
    apr_socket_t *sock;
    int32_t status;
    apr_table_t *headers;
    char buf[SOCKET_BLOCK];
    uint32_t buf_len;
    int32_t buf_pos;
    int32_t delivered;
    int32_t content_length;
};

// The socket client: one HTTP/1.0 GET over a plain socket whose time-out is
// http_timeout milliseconds (the default connect bound when 0). Every
// address the host name resolves to passes the address policy of rules
// (null: the default policy) before it is connected.
void *remote_open(int32_t http_timeout, apr_pool_t *p, const char *url, char **content_type,
                  const char *extra_headers = nullptr, const fetch_rules *rules = nullptr);
int remote_read(void *handle, char *buffer, int size);
void remote_close(void *handle);
int remote_status(void *handle);

// The baton of the two network fetch tables below: one per response.
struct net_client {
    apr_pool_t *pool;            // the request's: the curl session lives there
    const quendra_dir_conf *dconf; // its http_timeout: QuendraHTTPTimeout (ms), 0 the defaults
    remote_session_conf conf;    // policy, this server's address, CA file, abort
    remote_session *session;     // curl: made at the response's first fetch
    int last_result;             // how the last open ended (remote_result), for the log
};
// libcurl: http and https, connections kept for the response, redirects
// followed through the policy, within fetch_time_bounds_of(http_timeout).
extern const quendra_fetch_impl curl_fetch;
// The socket client (http only, no redirects).
extern const quendra_fetch_impl socket_fetch;
// The libcurl session of a response (made at its first use, with the
// response's deadline) and the bounds of one fetch from the configured time-out:
// for fetches of many documents at once (remote_fetch_batch) that share the
// connections and the deadline of curl_fetch's.
remote_session *net_client_session(net_client *c);
remote_limits net_client_limits(const net_client *c, apr_size_t max_bytes, const char *headers);

#endif  // QUENDRA_REMOTE_CLIENT_H
