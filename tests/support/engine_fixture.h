// In-process runs of the filter engine on its own records, with no httpd.
// EngineCtx: a context built from the engine's records (request record,
// sink, fetch table), for driving handlers, URL functions and fetches
// directly. EngineRun: a whole response through the engine's face (open,
// write, end), fed in chunks, its output captured. The network clients'
// tables fetch from the tests' loopback origins.
#ifndef ENGINE_FIXTURE_H
#define ENGINE_FIXTURE_H

#include <string>
#include <vector>

#include "engine_internal.h"
#include "remote_client.h"

struct Capture {
    std::string out;
    int eos_count = 0;
    int metadata_count = 0;
    int error_status = 0;  // status of the first error bucket passed on, if any
    int passes = 0;
    bool data_after_eos = false;
    // Set aside every bucket into a pool of its own before reading it, and
    // destroy that pool after each pass, as the core does with output that
    // waits for the socket.
    bool set_aside = false;
};

// Takes a brigade as the next filter would: its data is appended to out.
// error_status (may be null) reads the status of an error bucket.
apr_status_t capture_brigade(Capture *cap, apr_bucket_brigade *bb,
                             int (*error_status)(const apr_bucket *b) = nullptr);
// The same as an engine sink; the baton is the Capture.
apr_status_t capture_sink(void *baton, apr_bucket_brigade *bb);

// A policy that allows 127.0.0.0/8, where the tests' origins listen.
const fetch_policy *loopback_policy(apr_pool_t *p);

// A filter context on the engine's records alone. Adjust info, dconf or the
// context, then call handlers on &ctx; flushed() passes what the brigade
// still holds to the capture and returns all output so far.
struct EngineCtx {
    apr_pool_t *pool = nullptr;
    apr_bucket_alloc_t *alloc = nullptr;
    quendra_request_info info{};
    quendra_dir_conf *dconf = nullptr;
    quendra_server_conf *sconf = nullptr;
    quendra_request_view rv{};
    quendra_filter_ctx ctx{};
    // The socket client, allowed the loopback origins of the tests.
    net_client client{};
    Capture capture;

    // path: the request's path as the server decoded it; host and port:
    // what it addressed.
    explicit EngineCtx(const char *path = "/d/p.html", const char *host = "127.0.0.1",
                       unsigned port = 1);
    ~EngineCtx();
    EngineCtx(const EngineCtx &) = delete;
    EngineCtx &operator=(const EngineCtx &) = delete;

    std::string flushed();
};

// The colours the module gives its own text and links (frame paragraphs)
// in the views that keep the page's styles.
#define OWN_TEXT_STYLE " style=\"color: #000 !important; background: #fff !important;\""
#define OWN_LINK_STYLE " style=\"color: #00e !important; background: #fff !important;\""

// One response through the engine's face. Construct, adjust the records
// (info, dconf, rv), then call run(). The view segment of uri is read as
// the server's hook reads it; the fetch table is the network client that
// dconf names (libcurl by default), within dconf's policy (loopback here).
struct EngineRun {
    apr_pool_t *pool = nullptr;
    apr_bucket_alloc_t *alloc = nullptr;
    quendra_request_info info{};
    quendra_request_view rv{};
    quendra_dir_conf *dconf = nullptr;
    quendra_server_conf *sconf = nullptr;
    net_client client{};
    Capture capture;
    // What the response's headers became when the document started.
    apr_table_t *headers_out = nullptr;
    apr_table_t *headers_in = nullptr;  // info.headers_in
    // The response's content type as the body came (its charset is read).
    const char *content_type = nullptr;
    const char *base_url = nullptr;  // null: made from the request's host, port and path

    // uri: the request target as the client sent it, view segment included.
    explicit EngineRun(const char *uri = "/page.html", const char *host = "h", int port = 81);
    ~EngineRun();
    EngineRun(const EngineRun &) = delete;
    EngineRun &operator=(const EngineRun &) = delete;

    void set_content_type(const char *ct) { content_type = ct; }
    void set_request_header(const char *name, const char *value);
    // A header the document's start set (Content-Type), else null.
    const char *response_header(const char *name) const;
    // Reads the target (path, query, view segment) as the server does.
    void parse_target(const char *uri);

    // Every view opens the body with the skip block and places its target in
    // the page: run() returns the output without them (the tests of
    // everything else compare the page's own output), unless keep_skip is
    // set; capture.out holds it all.
    bool keep_skip = false;
    std::string seen;
    // Feeds the body in the given chunk sizes (cycled; empty = one piece),
    // then ends it. Returns the captured output.
    const std::string &run(const std::string &body, const std::vector<size_t> &chunks = {});
    // Same with random chunk sizes drawn from [1, max_chunk] by the seed.
    const std::string &run_random(const std::string &body, unsigned seed, size_t max_chunk = 64);

    // Set by run(): the response's engine.
    quendra_filter_ctx *ctx = nullptr;
};

std::string read_file(const std::string &path);
// The output without the skip block and its target, for the tests of
// everything else (the reader views' tests check those).
std::string without_skip(const std::string &out);
// What a page's body became: the text between the body start tag and its
// end (or a note of what is missing, and the output), without the skip
// block and its target.
std::string body_between(const std::string &out);

// Random chunk sizes from [1, max_chunk] covering total bytes.
std::vector<size_t> random_chunks(size_t total, unsigned seed, size_t max_chunk);

#endif
