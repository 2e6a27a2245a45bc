/*
 * Runs a response through the module's httpd output filter on server, connection and request
 * records built by hand. The constructor takes them from one pool and links the module's filter to
 * a capture filter behind it. run() then initializes the filter, sends the body as one brigade per
 * chunk and an EOS brigade last, and returns what was captured. The log lines and the record that
 * marks a removed filter are shared by all FilterRuns in the process.
 */
#include "filter_fixture.h"
#include "http_protocol.h"

#include <cstdlib>

namespace {
// Only its address matters: filter_removed() compares a filter's frec with it.
ap_filter_rec_t removed_rec;
std::vector<std::string> log_lines;

// httpd numbers modules when it loads them; here the index is set by hand. It picks the slot in
// the config vectors, so it must stay below the four that make_vector() allots.
struct ModuleIndex {
    ModuleIndex() { quendra_module.module_index = 0; }
} module_index_once;

// The type is checked before the cast, since other buckets keep other data there. 0 tells
// capture_brigade() that no error was seen.
int error_bucket_status(const apr_bucket *b) {
    return AP_BUCKET_IS_ERROR(b) ? static_cast<const ap_bucket_error *>(b->data)->status : 0;
}
}  // namespace

ap_filter_rec_t *shim_removed_filter_rec() { return &removed_rec; }

void shim_log_line(int level, const char *text) {
    // More severe levels have lower numbers: warnings and errors are kept, notices, info and debug
    // lines dropped.
    if (level <= APLOG_WARNING) log_lines.emplace_back(text);
}

std::vector<std::string> shim_take_log() {
    std::vector<std::string> v;
    // The swap leaves log_lines empty, so a call returns just the lines logged since the last one.
    v.swap(log_lines);
    return v;
}

apr_status_t capture_filter_brigade(Capture *cap, apr_bucket_brigade *bb) {
    return capture_brigade(cap, bb, error_bucket_status);
}

// Zeroed, so a slot that was never set reads as null.
static ap_conf_vector_t *make_vector(apr_pool_t *p) {
    return static_cast<ap_conf_vector_t *>(apr_pcalloc(p, sizeof(void *) * 4));
}

// The records point at one another and at members of this object, so it must not move. The config
// vectors have to exist before ap_set_module_config() stores into them.
FilterRun::FilterRun(const char *uri, const char *host, int port) {
    apr_pool_create(&pool, nullptr);
    process.pool = pool;
    process.pconf = pool;
    process.short_name = "test";

    server.process = &process;
    server.server_hostname = apr_pstrdup(pool, host);
    server.port = static_cast<apr_port_t>(port);
    server.log.level = APLOG_WARNING;
    server.module_config = make_vector(pool);
    server.lookup_defaults = make_vector(pool);
    sconf = static_cast<quendra_server_conf *>(create_server_conf(pool, &server));
    ap_set_module_config(server.module_config, &quendra_module, sconf);

    conn.pool = pool;
    conn.base_server = &server;
    conn.bucket_alloc = apr_bucket_alloc_create(pool);
    conn.conn_config = make_vector(pool);
    conn.notes = apr_table_make(pool, 4);
    apr_sockaddr_info_get(&conn.local_addr, "127.0.0.1", APR_INET, static_cast<apr_port_t>(port), 0,
                          pool);
    conn.local_ip = apr_pstrdup(pool, "127.0.0.1");
    conn.client_ip = apr_pstrdup(pool, "127.0.0.1");

    req.pool = pool;
    req.connection = &conn;
    req.server = &server;
    req.headers_in = apr_table_make(pool, 8);
    req.headers_out = apr_table_make(pool, 8);
    req.err_headers_out = apr_table_make(pool, 4);
    req.subprocess_env = apr_table_make(pool, 4);
    req.notes = apr_table_make(pool, 4);
    req.method = "GET";
    req.method_number = M_GET;
    req.protocol = apr_pstrdup(pool, "HTTP/1.1");
    req.proto_num = HTTP_VERSION(1, 1);
    req.hostname = apr_pstrdup(pool, host);
    req.per_dir_config = make_vector(pool);
    req.request_config = make_vector(pool);
    dconf = static_cast<quendra_dir_conf *>(create_dir_conf(pool, nullptr));
    dconf->fetch_allow = loopback_policy(pool);
    ap_set_module_config(req.per_dir_config, &quendra_module, dconf);

    frec.name = "quendra";
    frec.filter_func.out_func = quendra_out_filter;
    frec.filter_init_func = filter_init;
    frec.ftype = AP_FTYPE_RESOURCE;
    capture_rec.name = "capture";
    capture_filter.frec = &capture_rec;
    capture_filter.ctx = &capture;
    capture_filter.r = &req;
    capture_filter.c = &conn;
    // The request's chain starts at the module's filter and goes on to the capture; the
    // connection's chain starts at the capture itself.
    filter.frec = &frec;
    filter.next = &capture_filter;
    filter.r = &req;
    filter.c = &conn;
    req.output_filters = &filter;
    conn.output_filters = &capture_filter;

    parse_target(uri);
    // Drops lines logged during the setup or left by an earlier run, so a test sees its own.
    shim_take_log();
    // The quick handler through which the filter's lookups run.
    static const bool fetch_hooks = [] {
        // The static's initializer runs once per process, so further FilterRuns do not register
        // the hooks again.
        register_fetch_hooks(nullptr);
        return true;
    }();
    (void)fetch_hooks;
}

// "/p.html?a=1" gives uri "/p.html" and args "a=1"; without a "?" args is null. The view is parsed
// last because it works on the request filled in here.
void FilterRun::parse_target(const char *uri) {
    req.unparsed_uri = apr_pstrdup(pool, uri);
    apr_uri_parse(pool, uri, &req.parsed_uri);
    const char *q = strchr(uri, '?');
    req.uri = q ? apr_pstrndup(pool, uri, q - uri) : apr_pstrdup(pool, uri);
    req.args = q ? apr_pstrdup(pool, q + 1) : nullptr;
    parse_view_from_uri(&req);
}

FilterRun::~FilterRun() { apr_pool_destroy(pool); }

void FilterRun::set_request_header(const char *name, const char *value) {
    apr_table_set(req.headers_in, name, value);
}

const char *FilterRun::response_header(const char *name) const {
    return apr_table_get(req.headers_out, name);
}

bool FilterRun::filter_removed() const { return filter.frec == &removed_rec; }

// A removed filter is bypassed by passing the brigade straight to the capture. This is asked anew
// for every brigade, since the filter may drop out partway through the body.
const std::string &FilterRun::run(const std::string &body, const std::vector<size_t> &chunks) {
    filter_init(&filter);
    ctx = filter_engine(&filter);
    size_t pos = 0, k = 0;
    while (pos < body.size()) {
        size_t n = chunks.empty() ? body.size() : chunks[k++ % chunks.size()];
        if (n == 0) n = 1;
        if (n > body.size() - pos) n = body.size() - pos;
        apr_bucket_brigade *bb = apr_brigade_create(pool, conn.bucket_alloc);
        // With a null free function the heap bucket copies the bytes, so it does not depend on
        // body.
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(body.data() + pos, n, nullptr,
                                                           conn.bucket_alloc));
        pos += n;
        if (filter_removed())
            ap_pass_brigade(filter.next, bb);
        else
            quendra_out_filter(&filter, bb);
    }
    // EOS travels in a brigade of its own after the data, and is sent for an empty body too.
    apr_bucket_brigade *bb = apr_brigade_create(pool, conn.bucket_alloc);
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(conn.bucket_alloc));
    if (filter_removed())
        ap_pass_brigade(filter.next, bb);
    else
        quendra_out_filter(&filter, bb);
    // Asks again at the end if there was no engine right after filter_init().
    if (!ctx) ctx = filter_engine(&filter);
    if (keep_skip) return capture.out;
    seen = without_skip(capture.out);
    return seen;
}

const std::string &FilterRun::run_random(const std::string &body, unsigned seed, size_t max_chunk) {
    return run(body, random_chunks(body.size(), seed, max_chunk));
}
