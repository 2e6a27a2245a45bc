// The fetch seam: how the engine fetches other documents (frame documents,
// pages for their titles) through a table the server side fills, and the
// records of fetching many documents at once. The network clients
// (remote_client.h, remote_curl.h) and the server's own table
// (remote_server.cpp) implement it. APR only.
#ifndef QUENDRA_FETCH_SEAM_H
#define QUENDRA_FETCH_SEAM_H

#include "apr_pools.h"
#include "apr_time.h"

// Every fetch of the module says so: a server with this module answers it
// untransformed and fetches nothing for it, so two servers that frame or
// link each other stop at the first repeat.
inline constexpr char FETCH_MARKER_HEADER[] = "X-Quendra-Fetch";

// How a fetch ended, beside its HTTP status.
enum remote_result : int {
    REMOTE_OK = 0,        // a response, its body complete
    REMOTE_TRUNCATED,     // the byte cap or the caller ended the body early
    REMOTE_REFUSED,       // the policy or the check refused a hop: nothing was connected
    REMOTE_UNREACHABLE,   // no connection, TLS not verified, not HTTP, a bad URL
    REMOTE_TIMEOUT,       // the fetch's or the session's deadline passed
    REMOTE_ABORTED,       // the abort callback said stop
    REMOTE_REDIRECTS,     // more redirects than allowed
    REMOTE_PENDING,       // still running (a handle being read)
};
const char *remote_result_name(int result);

struct remote_item {
    const char *url;            // in
    void *user;                 // in: the caller's
    int result;                 // out: remote_result
    int status;                 // out: the final HTTP status, 0 without a response
    const char *content_type;   // out, null when none
    const char *final_url;      // out: after redirects
    char *body;                 // out, when the callbacks have no on_data: the body
    apr_size_t body_len;        //   collected up to the cap, in the batch's pool
};

struct remote_batch_cb {
    // The final response's headers are in (status, content_type set).
    // Return 0 when no body is wanted: the fetch ends there.
    int (*on_headers)(void *baton, remote_item *item);
    // Body bytes in order. Return 0 once enough is known: the fetch ends.
    int (*on_data)(void *baton, remote_item *item, const char *data, apr_size_t len);
    // The fetch is over; result and status are final. Called once per item.
    void (*on_done)(void *baton, remote_item *item);
    void *baton;
};

// How the fetch table would get a URL (its classify).
enum : int {
    FETCH_SHARED = 0,   // the same for every client: its title may be kept for all
    FETCH_PRIVATE = 1,  // read with this client's own rights: kept for this response only
    FETCH_REFUSED = 2,  // not for this client: nothing is fetched
};

// Fetching other documents (frame documents, pages for their titles). One
// table per kind of client; the context holds the table and its baton. A
// fetch runs synchronously in the thread of the response.
struct quendra_fetch_impl {
    // Starts a GET of url; returns a handle, or null when no response came.
    // content_type (may be null) receives the response's type, a string in
    // p or null. extra_headers: further request header lines, each ending
    // in "\r\n", or null. Everything the fetch allocates comes from p, which
    // the caller destroys after close.
    void *(*open)(void *baton, apr_pool_t *p, const char *url, char **content_type,
                  const char *extra_headers);
    // The response's status code (500 when none could be read).
    int (*status)(void *baton, void *doc);
    // Up to size bytes of the body; 0 at its end, below 0 on an error. wait
    // is what the caller may still spend waiting for the origin: a client
    // whose single receive can block longer returns early once it is spent.
    int (*read)(void *baton, void *doc, char *buffer, int size, apr_interval_time_t wait);
    void (*close)(void *baton, void *doc);
    // Fetches items[0..n) at once, each read up to max_bytes and sent with
    // extra_headers, as remote_fetch_batch does (results through cb as each
    // ends); returns when all have ended. Null: one document at a time.
    int (*batch)(void *baton, apr_pool_t *p, remote_item *items, int n, apr_size_t max_bytes,
                 const char *extra_headers, const remote_batch_cb *cb);
    // FETCH_SHARED, FETCH_PRIVATE or FETCH_REFUSED for url (null: shared).
    int (*classify)(void *baton, const char *url);
    // Non-zero once the client has gone (null: never).
    int (*gone)(void *baton);
    // The URL the document came from after redirects; null when it is the
    // page's own server's, read with the client's rights (null member: the
    // URL asked for).
    const char *(*final_url)(void *baton, void *doc);
};

#endif  // QUENDRA_FETCH_SEAM_H
