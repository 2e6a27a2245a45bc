// A whole response through the module's httpd filter in-process: httpd's
// request, connection and server built from plain records (httpd_shim.cpp
// supplies the httpd functions the glue calls), with a capture filter in
// place of the network. For what the httpd side decides: the set-up, the
// handler gate, headers, subrequests, turning a response away.
#ifndef FILTER_FIXTURE_H
#define FILTER_FIXTURE_H

#include "engine_fixture.h"
#include "module_internals.h"
#include "quendra.h"

// What the shim's subrequests find at a target (a path and query of "this
// server", or for a proxy check the absolute URL): the answer of the access
// checks (OK or an HTTP status), and of the handler.
struct ShimDoc {
    std::string body;
    std::string type = "text/html";
    int status = 200;
    int access = 0;  // OK
    std::string encoding;
};
void shim_local_doc(const std::string &target, const ShimDoc &doc);
// How often the handler served it; the documents are forgotten by reset.
int shim_local_hits(const std::string &target);
void shim_local_reset();
// The shim's own: access checks and handler of a subrequest.
int shim_local_access(request_rec *sub);
int shim_serve_local(request_rec *sub);
extern ap_HOOK_quick_handler_t *shim_quick_handler;

ap_filter_rec_t *shim_removed_filter_rec();
// What ap_http_scheme says ("http" unless a test sets it).
extern "C" const char *shim_http_scheme;
void shim_log_line(int level, const char *text);
// Log lines the module wrote at or above APLOG_WARNING since the last call.
std::vector<std::string> shim_take_log();
// Global mutexes made through ap_global_mutex_create.
extern "C" int shim_global_mutexes_made;

// Takes a brigade as the next filter would, error buckets' status included.
apr_status_t capture_filter_brigade(Capture *cap, apr_bucket_brigade *bb);

// One request through the filter. Construct, adjust the request and the
// directory record, then call run().
struct FilterRun {
    apr_pool_t *pool = nullptr;
    process_rec process{};
    server_rec server{};
    conn_rec conn{};
    request_rec req{};
    ap_filter_rec_t frec{};
    ap_filter_rec_t capture_rec{};
    ap_filter_t filter{};
    ap_filter_t capture_filter{};
    Capture capture;
    quendra_dir_conf *dconf = nullptr;
    quendra_server_conf *sconf = nullptr;

    // uri: the request target as the client sent it, view segment included.
    explicit FilterRun(const char *uri = "/page.html", const char *host = "h", int port = 81);
    ~FilterRun();
    FilterRun(const FilterRun &) = delete;
    FilterRun &operator=(const FilterRun &) = delete;

    void set_content_type(const char *ct) { req.content_type = ct; }
    void set_request_header(const char *name, const char *value);
    const char *response_header(const char *name) const;
    // Runs the post-read-request hook on the target (done by the constructor).
    void parse_target(const char *uri);

    // As EngineRun: the skip block and its target are cut from what run()
    // returns unless keep_skip is set; capture.out holds it all.
    bool keep_skip = false;
    std::string seen;
    // Feeds the body in the given chunk sizes (cycled; empty = one piece),
    // each chunk in a brigade of its own, then the end of stream. Returns the
    // captured output.
    const std::string &run(const std::string &body, const std::vector<size_t> &chunks = {});
    // Same with random chunk sizes drawn from [1, max_chunk] by the seed.
    const std::string &run_random(const std::string &body, unsigned seed, size_t max_chunk = 64);

    bool filter_removed() const;
    // Set by run(): the engine of the response after filter_init (null when
    // the filter stepped aside).
    quendra_filter_ctx *ctx = nullptr;
};

#endif
