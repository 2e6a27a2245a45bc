// The module's libcurl client: http and https fetches for titles and frames.
//
// One session per response holds a libcurl multi handle, so connections to
// one origin are kept alive and reused by that response's fetches, and
// several fetches run at once without threads of the module's own. Every
// connection passes the address policy on the address actually connected
// to; redirects are followed here, hop by hop, each hop passing the caller's
// check and the policy again. Each fetch has a wall-clock deadline covering
// connect, headers and body, and the session a deadline for all of them.
//
// APR and libcurl only: no httpd types. Memory comes from the pools given;
// libcurl's own allocations are released with the session's pool.
// Callbacks run in the calling thread and must not use the session.
#ifndef QUENDRA_REMOTE_CURL_H
#define QUENDRA_REMOTE_CURL_H

#include <cstdint>

#include "apr_network_io.h"
#include "apr_pools.h"
#include "apr_time.h"

#include "fetch_seam.h"
#include "remote_policy.h"



// Whether a redirect (hop 1, 2, ...) may be followed to url; hop 0 is the
// URL the caller asked for. Non-zero: go on.
typedef int (*remote_check_fn)(void *baton, const char *url, int hop);
// Non-zero: stop every fetch of the session now (the client went away).
typedef int (*remote_abort_fn)(void *baton);

struct remote_session_conf {
    const fetch_policy *policy;     // null: the default policy
    const apr_sockaddr_t *self;     // this server's own address and port, or null
    bool self_allowed;              // connections to self allowed (else refused)
    const fetch_doors *doors;       // this server's listeners: never connected to (null: none)
    const char *ca_file;            // PEM trust anchors besides the system's, or null
    remote_check_fn check;          // null: every hop passes (the policy still applies)
    void *check_baton;
    remote_abort_fn aborted;        // null: never
    void *abort_baton;
    apr_time_t deadline;            // every fetch of the session ends by then; 0: none
    int max_parallel;               // fetches at once in this session; 0: REMOTE_PARALLEL
    const char *user_agent;         // null: the module's
    int max_hops;                   // redirects all fetches of the session follow together; 0: no bound
};

// Per fetch.
struct remote_limits {
    apr_interval_time_t timeout;          // all hops: connect, headers, body; 0: 10 s
    apr_interval_time_t connect_timeout;  // each connection; 0: timeout
    apr_interval_time_t idle_timeout;     // the longest wait with nothing arriving
                                          // (once connected); 0: no bound of its own
    apr_size_t max_bytes;                 // decoded body bytes handed out; 0: 8 MB
    int max_redirects;                    // -1: REMOTE_MAX_REDIRECTS
    const char *headers;                  // more request header lines, each ending in "\r\n"
    bool keep_redirects;                  // a redirect is the response (not followed):
                                          // remote_stream_location gives its target
};

// The request line of the marker every fetch carries (FETCH_MARKER_HEADER).
inline constexpr char FETCH_MARKER_LINE[] = "X-Quendra-Fetch: 1";

inline constexpr int REMOTE_PARALLEL = 8;
inline constexpr int REMOTE_MAX_REDIRECTS = 5;
inline constexpr int REMOTE_PROCESS_PARALLEL = 64;

// Once per process, before threads start (post_config): libcurl's global
// state, and how many fetches all sessions of the process run at once.
// Returns 0 on success. The cleanup undoes it (register it on the pool that
// goes with the module's configuration).
int remote_curl_init(int max_process_parallel);
void remote_curl_cleanup();
// Fetches the process runs at this moment (for tests).
unsigned remote_curl_running();

struct remote_session;
// A session for one response; closed with p (every handle, every connection).
// conf is copied.
remote_session *remote_session_create(apr_pool_t *p, const remote_session_conf *conf);

// --- One document, read as it arrives (frames) ---

struct remote_stream;
// Follows redirects and returns once the final response's headers are in,
// or null (*result says why). The handle lives until remote_stream_close or
// the session's pool. Any status comes back: the caller judges it.
remote_stream *remote_stream_open(remote_session *s, const char *url, const remote_limits *lim,
                                int *result);
int remote_stream_status(const remote_stream *f);
const char *remote_stream_content_type(const remote_stream *f);  // null when none
const char *remote_stream_url(const remote_stream *f);           // after redirects
// Up to size decoded body bytes; 0 at the end, on the cap, on an error or at
// the deadline (remote_stream_result then tells which).
int remote_stream_read(remote_stream *f, char *buffer, int size);
int remote_stream_result(const remote_stream *f);
// The final response's Content-Language, or null.
const char *remote_stream_content_language(const remote_stream *f);
// With keep_redirects, a redirect's target resolved against the URL
// fetched, or null.
const char *remote_stream_location(const remote_stream *f);
void remote_stream_close(remote_stream *f);

// --- Many documents at once (titles) ---



// Fetches items[0..n) concurrently: at most the session's max_parallel at a
// time, within the process-wide bound, each within lim and all within the
// session's deadline. Results arrive through cb (any member may be null) as
// each completes; returns when all have. Bodies (without on_data) come from
// p. Returns how many got a response.
int remote_fetch_batch(remote_session *s, apr_pool_t *p, remote_item *items, int n,
                       const remote_limits *lim, const remote_batch_cb *cb);

// --- URLs as the client sends them (remote_curl_urls.cpp) ---

// A page URL with what cannot stand in a request line percent-escaped.
const char *wire_url(apr_pool_t *p, const char *url);
// The URL as it goes on the wire (http or https only, no user name,
// password or fragment) and its host; false for anything else.
bool prepare_url(apr_pool_t *p, const char *url, const char **out, const char **host);
// A Location's target resolved against the URL that sent it, or null.
const char *resolve_location(apr_pool_t *p, const char *base, const char *location);

#endif  // QUENDRA_REMOTE_CURL_H
