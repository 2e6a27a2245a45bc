// In-process runs of the filter engine. EngineCtx: a context built from the
// engine's own records (request record, sink, fetch table), for driving
// handlers, URL functions and fetches directly. EngineRun: a whole response
// through the real filter, with httpd's request, connection and server built
// from plain records (httpd_shim.cpp supplies the httpd functions the glue
// calls) and a capture filter in place of the network.
#ifndef ENGINE_FIXTURE_H
#define ENGINE_FIXTURE_H

#include <string>
#include <vector>

#include "module_internals.h"
#include "quendra.h"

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
apr_status_t capture_brigade(Capture *cap, apr_bucket_brigade *bb);
// The same as an engine sink; the baton is the Capture.
apr_status_t capture_sink(void *baton, apr_bucket_brigade *bb);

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
    fetch_client client{};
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

// The colours the module gives its own text and links (frame paragraphs)
// in the views that keep the page's styles.
#define OWN_TEXT_STYLE " style=\"color: #000 !important; background: #fff !important;\""
#define OWN_LINK_STYLE " style=\"color: #00e !important; background: #fff !important;\""

// One request through the filter. Construct, adjust the request and the
// directory record, then call run().
// A policy that allows 127.0.0.0/8, where the tests' origins listen.
const fetch_policy *loopback_policy(apr_pool_t *p);

struct EngineRun {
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
    explicit EngineRun(const char *uri = "/page.html", const char *host = "h", int port = 81);
    ~EngineRun();
    EngineRun(const EngineRun &) = delete;
    EngineRun &operator=(const EngineRun &) = delete;

    void set_content_type(const char *ct) { req.content_type = ct; }
    void set_request_header(const char *name, const char *value);
    const char *response_header(const char *name) const;
    // Runs the post-read-request hook on the target (done by the constructor).
    void parse_target(const char *uri);

    // Feeds the body in the given chunk sizes (cycled; empty = one piece),
    // each chunk in a brigade of its own, then the end of stream. Returns the
    // captured output.
    const std::string &run(const std::string &body, const std::vector<size_t> &chunks = {});
    // Same with random chunk sizes drawn from [1, max_chunk] by the seed.
    const std::string &run_random(const std::string &body, unsigned seed, size_t max_chunk = 64);

    bool filter_removed() const;
    // Set by run(): what the filter saw as its context after filter_init.
    quendra_filter_ctx *ctx = nullptr;
};

std::string read_file(const std::string &path);
// What a page's body became: the text between the body start tag and its
// end (or a note of what is missing, and the output).
std::string body_between(const std::string &out);

#endif
