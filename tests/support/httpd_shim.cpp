// The few httpd functions that the module's httpd side (module frame,
// filter driver) calls, for running it in-process without a server. Output
// that the filter passes on is collected by the capture filter
// (filter_fixture.h); nothing else here has behaviour of its own. The engine
// itself calls none of them.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "filter_fixture.h"
#include "ap_listen.h"
#include "http_core.h"
#include "http_protocol.h"
#include "http_request.h"
#include "ap_provider.h"
#include "util_mutex.h"
#include "apr_global_mutex.h"

// Stands in for the parts of httpd the module calls, answering from state held in memory. A lookup
// builds a subrequest in its own pool, offers it to the registered quick handler, and otherwise
// takes its access answer from the documents filed by target; running it counts a hit and hands
// the body to its output filter. Brigades passed on land in a Capture, and log lines go to
// shim_log_line. The state is global and unlocked: documents must be in place before a lookup, and
// shim_local_reset clears documents and hits but not the quick handler, filter records, counters
// or providers.
ap_HOOK_quick_handler_t *shim_quick_handler = nullptr;

namespace {

struct local_doc_entry {
    ShimDoc doc;
};
// Built on first call, so a static initialiser in another file can already use it.
std::map<std::string, local_doc_entry> &local_docs() {
    static std::map<std::string, local_doc_entry> docs;
    return docs;
}
// Kept apart from the documents so that a target without one can be counted too.
std::map<std::string, int> &local_hits() {
    static std::map<std::string, int> hits;
    return hits;
}

// The target of a subrequest: for a proxy check the URL, else path and query.
std::string target_of(const request_rec *sub) {
    // This string is the key of both maps, so it must match what a test passed to shim_local_doc
    // character for character: uri "/a.html" with args "x=1" looks up "/a.html?x=1". Args that are
    // empty but not null still add the "?".
    if (sub->proxyreq) return sub->unparsed_uri ? sub->unparsed_uri : "";
    std::string t = sub->uri ? sub->uri : "/";
    if (sub->args) t += std::string("?") + sub->args;
    return t;
}

}  // namespace

// Filing a target again replaces its document but leaves its hit count as it was.
void shim_local_doc(const std::string &target, const ShimDoc &doc) { local_docs()[target].doc = doc; }
int shim_local_hits(const std::string &target) { return local_hits()[target]; }
void shim_local_reset() {
    local_docs().clear();
    local_hits().clear();
}

// Both ap_process_request_internal and ap_run_access_checker end here, so one subrequest may be
// asked about more than once; no hit is counted for that. The cast to unsigned char matters: where
// char is signed, byte 0xC3 would be -61 and pass for a control character.
int shim_local_access(request_rec *sub) {
    // As mod_proxy_http does for a URL it cannot forward: it logs an error.
    if (sub->proxyreq && sub->unparsed_uri)
        for (const char *c = sub->unparsed_uri; *c; ++c)
            if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7f) {
                shim_log_line(APLOG_ERR, "AH10415: To be forwarded path contains control "
                                         "characters or spaces");
                return HTTP_BAD_REQUEST;
            }
    auto it = local_docs().find(target_of(sub));
    // An unknown target passes the access checks; its 404 comes later, from shim_serve_local.
    if (it == local_docs().end()) return OK;
    return it->second.doc.access;
}

int shim_serve_local(request_rec *sub) {
    const std::string target = target_of(sub);
    // Counted before the document is looked up, so a request that ends in 404 is a hit as well.
    ++local_hits()[target];
    auto it = local_docs().find(target);
    if (it == local_docs().end()) return HTTP_NOT_FOUND;
    const ShimDoc &d = it->second.doc;
    sub->status = d.status;
    // An empty type stands for a response without a content type. The strings are copied to the
    // subrequest's pool because the document can be replaced or cleared while the subrequest is
    // still in use.
    sub->content_type = d.type.empty() ? nullptr : apr_pstrdup(sub->pool, d.type.c_str());
    if (!d.encoding.empty())
        apr_table_setn(sub->headers_out, "Content-Encoding", apr_pstrdup(sub->pool, d.encoding.c_str()));
    apr_bucket_brigade *bb = apr_brigade_create(sub->pool, sub->connection->bucket_alloc);
    apr_brigade_write(bb, nullptr, nullptr, d.body.data(), d.body.size());
    // Added and then deleted, so the filter below sees the body alone and must not wait for an end
    // of stream from a subrequest.
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(sub->connection->bucket_alloc));
    // The end of stream stays with the subrequest, as its core filter keeps it.
    apr_bucket_delete(APR_BRIGADE_LAST(bb));
    // The first filter is called directly with itself as argument, so it finds its own ctx. With
    // no filter the body is dropped and the run still counts as a success.
    ap_filter_t *f = sub->output_filters;
    const apr_status_t rv = f ? f->frec->filter_func.out_func(f, bb) : APR_SUCCESS;
    apr_brigade_destroy(bb);
    // A filter's error reaches the caller only as a 500; the apr status itself is not kept.
    return rv == APR_SUCCESS ? OK : HTTP_INTERNAL_SERVER_ERROR;
}

extern "C" {

// The ctx of next is taken to be a Capture without a check, so the filter after the module's must
// be the fixture's capture filter.
AP_DECLARE(apr_status_t) ap_pass_brigade(ap_filter_t *next, apr_bucket_brigade *bb) {
    return capture_filter_brigade(next ? static_cast<Capture *>(next->ctx) : nullptr, bb);
}

// As httpd tells an .htaccess file: its directives are read with the
// temporary pool as their pool.
AP_DECLARE(const char *) ap_check_cmd_context(cmd_parms *cmd, unsigned forbidden) {
    // Only the NOT_IN_HTACCESS bit is looked at; other forbidden contexts are let through. Null
    // means the directive is allowed.
    if ((forbidden & NOT_IN_HTACCESS) && cmd->pool == cmd->temp_pool)
        return apr_pstrcat(cmd->pool, cmd->cmd ? cmd->cmd->name : "directive",
                           " cannot occur within htaccess files", nullptr);
    return nullptr;
}

// Error buckets as httpd makes them: metadata that carries a status.
static apr_status_t shim_error_read(apr_bucket *, const char **str, apr_size_t *len,
                                    apr_read_type_e) {
    *str = nullptr;
    *len = 0;
    // Success with no bytes, so code that reads through a brigade can step over an error bucket.
    return APR_SUCCESS;
}

// Copies of the bucket share one ap_bucket_error; apr_bucket_shared_destroy is true only for the
// last of them, and freeing it sooner would leave the others dangling.
static void shim_error_destroy(void *data) {
    if (apr_bucket_shared_destroy(data)) apr_bucket_free(data);
}

// AP_BUCKET_IS_ERROR compares a bucket's type with the address of this object, so there must be
// just one of it in the program.
AP_DECLARE_DATA const apr_bucket_type_t ap_bucket_type_error = {
    "ERROR", 5, apr_bucket_type_t::APR_BUCKET_METADATA, shim_error_destroy, shim_error_read,
    apr_bucket_setaside_notimpl, apr_bucket_split_notimpl, apr_bucket_shared_copy};

AP_DECLARE(apr_bucket *) ap_bucket_error_create(int error, const char *buf, apr_pool_t *p,
                                                apr_bucket_alloc_t *list) {
    // The bucket and its shared data both come from list, which is what lets apr_bucket_free give
    // them back; the message is copied to p and lives as long as that pool.
    auto *b = static_cast<apr_bucket *>(apr_bucket_alloc(sizeof(apr_bucket), list));
    APR_BUCKET_INIT(b);
    b->free = apr_bucket_free;
    b->list = list;
    auto *h = static_cast<ap_bucket_error *>(apr_bucket_alloc(sizeof(ap_bucket_error), list));
    h->status = error;
    h->data = buf ? apr_pstrdup(p, buf) : nullptr;
    // Start and length are 0, so the bucket adds nothing to a brigade's length. The type is set
    // afterwards because apr_bucket_shared_make leaves it alone.
    b = apr_bucket_shared_make(b, h, 0, 0);
    b->type = &ap_bucket_type_error;
    return b;
}

// The filter stays linked and keeps its ctx; only its record is swapped, which leaves a mark that
// can be compared later.
AP_DECLARE(void) ap_remove_output_filter(ap_filter_t *f) {
    if (f) f->frec = shim_removed_filter_rec();
}

AP_DECLARE(ap_filter_rec_t *) ap_get_output_filter_handle(const char *) { return nullptr; }

// Registrations are kept so that tests can see what the module registered.
ap_filter_rec_t shim_registered_filters[16];
// Counts registrations, not slots in use: it runs on past 16.
int shim_registered_filter_count = 0;
// -1 until the hook is registered; a second registration overwrites the first one's order.
int shim_post_read_request_order = -1;
int shim_fixups_order = -1;

AP_DECLARE(ap_filter_rec_t *) ap_register_output_filter(const char *name, ap_out_filter_func func,
                                                        ap_init_filter_func init,
                                                        ap_filter_type ftype) {
    // The slots are used in a ring: the 17th registration has index 16 % 16 = 0 and overwrites the
    // first record, to which an earlier caller may still hold a pointer. The name is stored as a
    // pointer, so it must outlive the record.
    ap_filter_rec_t &rec = shim_registered_filters[shim_registered_filter_count++ % 16];
    rec.name = name;
    rec.filter_func.out_func = func;
    rec.filter_init_func = init;
    rec.ftype = ftype;
    return &rec;
}

// Only the pointer is stored, so ct must live as long as the request uses it.
AP_DECLARE(void) ap_set_content_type(request_rec *r, const char *ct) { r->content_type = ct; }

// The scheme the request came in on; a test of https sets it.
const char *shim_http_scheme = "http";
AP_DECLARE(const char *) ap_run_http_scheme(const request_rec *) { return shim_http_scheme; }

// The name the request asked for comes first; the server's own is the fallback when hostname is
// null.
AP_DECLARE(const char *) ap_get_server_name(request_rec *r) {
    return r->hostname ? r->hostname : r->server->server_hostname;
}

// A port of 0 counts as not set and gives 80.
AP_DECLARE(apr_port_t) ap_get_server_port(const request_rec *r) {
    return r->server->port ? r->server->port : 80;
}

// Every log function formats its line and hands it to the fixture.
#define SHIM_LOG_LINE(level, fmt)              \
    do {                                       \
        va_list ap;                            \
        va_start(ap, fmt);                     \
        char buf[1024];                        \
        vsnprintf(buf, sizeof buf, fmt, ap);   \
        va_end(ap);                            \
        shim_log_line(level, buf);             \
    } while (0)

// Only the level and the text survive. The text is cut to 1023 characters by the macro's buffer,
// and it is a macro because va_start has to run in the variadic function itself.
AP_DECLARE(void) ap_log_rerror_(const char *, int, int, int level, apr_status_t, const request_rec *,
                                const char *fmt, ...) {
    SHIM_LOG_LINE(level, fmt);
}

AP_DECLARE(void) ap_log_error_(const char *, int, int, int level, apr_status_t, const server_rec *,
                               const char *fmt, ...) {
    SHIM_LOG_LINE(level, fmt);
}

AP_DECLARE(void) ap_log_perror_(const char *, int, int, int level, apr_status_t, apr_pool_t *,
                                const char *fmt, ...) {
    SHIM_LOG_LINE(level, fmt);
}

// Hook registration is the server's business; in-process runs call the
// hook functions directly.
AP_DECLARE(void) ap_hook_post_read_request(ap_HOOK_post_read_request_t *, const char *const *,
                                           const char *const *, int order) {
    shim_post_read_request_order = order;
}
AP_DECLARE(void) ap_hook_fixups(ap_HOOK_fixups_t *, const char *const *, const char *const *,
                                int order) {
    shim_fixups_order = order;
}
AP_DECLARE(void) ap_hook_pre_config(ap_HOOK_pre_config_t *, const char *const *,
                                    const char *const *, int) {}
AP_DECLARE(void) ap_hook_post_config(ap_HOOK_post_config_t *, const char *const *,
                                     const char *const *, int) {}
AP_DECLARE(void) ap_hook_child_init(ap_HOOK_child_init_t *, const char *const *,
                                    const char *const *, int) {}
AP_DECLARE(void) ap_add_version_component(apr_pool_t *, const char *) {}
AP_DECLARE(apr_socket_t *) ap_get_conn_socket(conn_rec *) { return nullptr; }
// Relative paths are taken as they stand.
AP_DECLARE(char *) ap_server_root_relative(apr_pool_t *p, const char *fname) {
    return apr_pstrdup(p, fname);
}
AP_DECLARE(void) ap_hook_insert_filter(ap_HOOK_insert_filter_t *, const char *const *,
                                       const char *const *, int) {}
AP_DECLARE(void) ap_hook_insert_error_filter(ap_HOOK_insert_error_filter_t *, const char *const *,
                                             const char *const *, int) {}
// Nothing joins the request's filter chain; the caller gets null.
AP_DECLARE(ap_filter_t *) ap_add_output_filter_handle(ap_filter_rec_t *, void *, request_rec *,
                                                      conn_rec *) {
    return nullptr;
}
// This registration has an effect: ap_sub_req_method_uri calls the handler kept here, so it must
// be registered before the first lookup that relies on it. The last one registered wins.
AP_DECLARE(void) ap_hook_quick_handler(ap_HOOK_quick_handler_t *h, const char *const *,
                                       const char *const *, int) {
    shim_quick_handler = h;
}
// Lookups here run no sections, so no log configuration is taken from them.
AP_DECLARE(void) ap_hook_post_perdir_config(ap_HOOK_post_perdir_config_t *, const char *const *,
                                            const char *const *, int) {}
// No module but the one under test is loaded.
AP_DECLARE_DATA module *ap_top_module = nullptr;
AP_DECLARE(void) ap_set_module_loglevel(apr_pool_t *p, ap_logconf *l, int index, int level) {
    constexpr int modules = 64;
    // An index outside 0 to 63 is ignored, which keeps the write below inside the array.
    if (index < 0 || index >= modules) return;
    if (!l->module_levels) {
        l->module_levels = static_cast<signed char *>(apr_palloc(p, modules));
        // Entries are one byte wide, so memset can give every module the "no level of its own"
        // value before the one asked for is set.
        memset(l->module_levels, APLOG_NO_MODULE, modules);
    }
    l->module_levels[index] = static_cast<signed char>(level);
}

AP_DECLARE(apr_port_t) ap_run_default_port(const request_rec *) {
    return str_eq(shim_http_scheme, "https") ? 443 : 80;
}
// 0 means a match, as with strcmp. The whole strings are compared without regard to case, and
// wildcard characters stand for themselves.
AP_DECLARE(int) ap_strcasecmp_match(const char *str, const char *expected) {
    return strcasecmp(str, expected) != 0;
}

// Subrequests: made as httpd makes them (the quick handler first for a
// lookup), answered from the documents a test put in place.
AP_DECLARE(request_rec *) ap_sub_req_method_uri(const char *method, const char *uri, const request_rec *r,
                                                ap_filter_t *next) {
    // A child of the parent's pool: it goes with ap_destroy_sub_req, or at the latest with the
    // parent request.
    apr_pool_t *p = nullptr;
    apr_pool_create(&p, r->pool);
    // Zeroed memory, so whatever is not set below is null or 0; proxyreq among them, which makes
    // target_of use path and query until a caller turns the lookup into a proxy check.
    auto *sub = static_cast<request_rec *>(apr_pcalloc(p, sizeof(request_rec)));
    sub->pool = p;
    sub->main = const_cast<request_rec *>(r);
    sub->connection = r->connection;
    sub->server = r->server;
    sub->hostname = r->hostname;
    sub->method = method;
    sub->method_number = M_GET;
    // A copy, so that changing the subrequest's headers leaves the parent's as they were.
    sub->headers_in = apr_table_copy(p, r->headers_in);
    sub->headers_out = apr_table_make(p, 4);
    sub->err_headers_out = apr_table_make(p, 4);
    sub->notes = apr_table_make(p, 4);
    sub->subprocess_env = apr_table_make(p, 4);
    sub->output_filters = next;
    sub->status = HTTP_OK;
    ap_parse_uri(sub, uri);
    // Without a next filter the quick handler is passed over. When it answers OK the lookup is
    // settled and no access check is made; the 1 tells it that this is a lookup.
    if (!next || !shim_quick_handler || shim_quick_handler(sub, 1) != OK) {
        const int rv = ap_process_request_internal(sub);
        // A refusal, say 403, is reported only through the status. ap_run_sub_req does not look at
        // it, so the caller has to decide whether to go on.
        if (rv != OK) sub->status = rv;
    }
    return sub;
}
AP_DECLARE(int) ap_run_sub_req(request_rec *sub) { return shim_serve_local(sub); }
// The request record lies in this pool too, so sub must not be touched afterwards.
AP_DECLARE(void) ap_destroy_sub_req(request_rec *sub) { apr_pool_destroy(sub->pool); }
AP_DECLARE(int) ap_process_request_internal(request_rec *sub) { return shim_local_access(sub); }
// The phases the module runs again for a lookup: the shim's access answer
// stands for all of them.
AP_DECLARE(int) ap_run_header_parser(request_rec *) { return OK; }
AP_DECLARE(module *) ap_find_linked_module(const char *) { return nullptr; }
// No listeners: the tests' origins are other processes.
AP_DECLARE_DATA ap_listen_rec *ap_listeners = nullptr;
AP_DECLARE(int) ap_run_access_checker(request_rec *sub) { return shim_local_access(sub); }
AP_DECLARE(int) ap_run_access_checker_ex(request_rec *) { return OK; }
AP_DECLARE(int) ap_run_check_user_id(request_rec *) { return OK; }
AP_DECLARE(int) ap_run_auth_checker(request_rec *) { return OK; }
AP_DECLARE(int) ap_satisfies(request_rec *) { return SATISFY_NOSPEC; }
AP_DECLARE(const char *) ap_auth_type(request_rec *) { return nullptr; }
// The target "/a.html?x=1" becomes uri "/a.html" and args "x=1", which target_of joins again; a
// fragment is in neither. A target without a path gets "/". Since uri and args point into
// parsed_uri, editing them in place changes both views, while unparsed_uri is a copy of its own.
AP_CORE_DECLARE(void) ap_parse_uri(request_rec *r, const char *uri) {
    r->unparsed_uri = apr_pstrdup(r->pool, uri);
    apr_uri_parse(r->pool, uri, &r->parsed_uri);
    r->uri = r->parsed_uri.path ? r->parsed_uri.path : apr_pstrdup(r->pool, "/");
    r->args = r->parsed_uri.query;
}


// Providers (the title cache tests' socache providers), by group, name and
// version; registering a name again replaces the provider.
struct shim_provider {
    // The three strings are copies, but the provider is only pointed to and must outlive its
    // lookups.
    std::string group, name, version;
    const void *provider;
};
static shim_provider shim_providers[16];
static int shim_provider_count = 0;

AP_DECLARE(apr_status_t) ap_register_provider(apr_pool_t *, const char *group, const char *name,
                                              const char *version, const void *provider) {
    for (int i = 0; i < shim_provider_count; ++i) {
        shim_provider &p = shim_providers[i];
        // All three parts have to be equal; the same name under another version is a separate
        // entry.
        if (p.group == group && p.name == name && p.version == version) {
            p.provider = provider;
            return APR_SUCCESS;
        }
    }
    // Reached only for a new key, so replacing a provider still works when the table is full.
    if (shim_provider_count == 16) return APR_ENOMEM;
    shim_providers[shim_provider_count++] = shim_provider{group, name, version, provider};
    return APR_SUCCESS;
}

// Null when nothing matches. The cast is there because httpd's signature returns a plain void
// pointer for what was registered as const.
AP_DECLARE(void *) ap_lookup_provider(const char *group, const char *name, const char *version) {
    for (int i = 0; i < shim_provider_count; ++i) {
        const shim_provider &p = shim_providers[i];
        if (p.group == group && p.name == name && p.version == version)
            return const_cast<void *>(p.provider);
    }
    return nullptr;
}

AP_DECLARE(apr_status_t) ap_mutex_register(apr_pool_t *, const char *, const char *, apr_lockmech_e,
                                           apr_int32_t) {
    return APR_SUCCESS;
}

// Nothing here sets it back to 0, so a test that wants its own count has to compare before and
// after.
int shim_global_mutexes_made = 0;

AP_DECLARE(apr_status_t) ap_global_mutex_create(apr_global_mutex_t **mutex, const char **, const char *,
                                                const char *, server_rec *, apr_pool_t *pool,
                                                apr_int32_t) {
    // Counted before the attempt, so a failed creation is included. The mutex itself is a real apr
    // one with the default mechanism and no lock file, whatever type the caller named.
    ++shim_global_mutexes_made;
    return apr_global_mutex_create(mutex, nullptr, APR_LOCK_DEFAULT, pool);
}

}  // extern "C"

// The gateway's handler and hooks (gateway.cpp): registered, never run here.
AP_DECLARE(void) ap_hook_translate_name(ap_HOOK_translate_name_t *, const char *const *,
                                        const char *const *, int) {}
// These definitions stand outside the extern "C" block and get C linkage from their declarations
// in httpd's headers, so those headers must stay included.
AP_DECLARE(void) ap_hook_map_to_storage(ap_HOOK_map_to_storage_t *, const char *const *,
                                        const char *const *, int) {}
AP_DECLARE(void) ap_hook_handler(ap_HOOK_handler_t *, const char *const *, const char *const *, int) {}
// Returns a plain copy with nothing escaped.
AP_DECLARE(char *) ap_escape_html2(apr_pool_t *p, const char *s, int) { return apr_pstrdup(p, s); }
AP_DECLARE(int) ap_unescape_urlencoded(char *) { return OK; }
AP_DECLARE_NONSTD(int) ap_rprintf(request_rec *, const char *, ...) { return 0; }
// Reports all n bytes as written, so a caller sees success, though the data goes nowhere.
AP_DECLARE(int) ap_rwrite(const void *, int n, request_rec *) { return n; }
AP_DECLARE(void) ap_finalize_request_protocol(request_rec *) {}
AP_DECLARE(void) ap_set_content_length(request_rec *, apr_off_t) {}
AP_DECLARE(void) ap_set_last_modified(request_rec *) {}
