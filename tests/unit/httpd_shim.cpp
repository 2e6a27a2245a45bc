// The few httpd functions that the module calls, for running the module's
// real code in-process without a server. Output that the filter passes on is
// collected by the capture filter (engine_fixture.h); nothing else here has
// behaviour of its own.
#include <regex.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine_fixture.h"
#include "http_protocol.h"
#include "http_request.h"

extern "C" {

// Stands at the end of the output chain: ap_pass_brigade walks each brigade it is given, copies
// the data into the Capture found in the next filter's ctx, and empties the brigade. The three log
// functions format their message and hand it to shim_log_line, while the registration functions
// store what they were given for tests to read. The regex functions keep a heap-allocated regex_t
// behind ap_regex_t, which ap_pregcomp ties to a pool so that it is freed with it.
AP_DECLARE(apr_status_t) ap_pass_brigade(ap_filter_t *next, apr_bucket_brigade *bb) {
    auto *cap = next ? static_cast<Capture *>(next->ctx) : nullptr;
    apr_pool_t *deferred = nullptr;
    // With set_aside on, the buckets are set aside as a filter that holds output back would do.
    // The pool has no parent given, so its lifetime is separate from the request's pool.
    if (cap && cap->set_aside && apr_pool_create(&deferred, nullptr) == APR_SUCCESS)
        for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
             b = APR_BUCKET_NEXT(b))
            apr_bucket_setaside(b, deferred);
    for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
         b = APR_BUCKET_NEXT(b)) {
        // An EOS bucket is a metadata bucket too, so it has to be tested first or it would be
        // counted in metadata_count.
        if (APR_BUCKET_IS_EOS(b)) {
            if (cap) cap->eos_count++;
            continue;
        }
        if (APR_BUCKET_IS_METADATA(b)) {
            if (cap) cap->metadata_count++;
            continue;
        }
        const char *data;
        apr_size_t len;
        // Reading may split a bucket of unknown length and insert the rest after it, which the
        // loop then reaches as the next bucket.
        if (apr_bucket_read(b, &data, &len, APR_BLOCK_READ) == APR_SUCCESS && cap) {
            // eos_count is not reset here, so data in a later brigade is caught as well as data
            // behind EOS in the same one.
            if (cap->eos_count) cap->data_after_eos = true;
            cap->out.append(data, len);
        }
    }
    if (cap) cap->passes++;
    // The buckets go before the deferred pool does, since after the set-aside their data may live
    // in that pool.
    apr_brigade_cleanup(bb);
    if (deferred) apr_pool_destroy(deferred);
    return APR_SUCCESS;
}

// The signature is that of an APR brigade flush callback, with the filter to pass to as ctx.
AP_DECLARE_NONSTD(apr_status_t) ap_filter_flush(apr_bucket_brigade *bb, void *ctx) {
    return ap_pass_brigade(static_cast<ap_filter_t *>(ctx), bb);
}

AP_DECLARE(void) ap_remove_output_filter(ap_filter_t *f) {
    // The filter stays linked in the chain; only its record changes, which a test can compare.
    if (f) f->frec = shim_removed_filter_rec();
}

AP_DECLARE(ap_filter_rec_t *) ap_get_output_filter_handle(const char *) { return nullptr; }

// Registrations are kept so that tests can see what the module registered.
ap_filter_rec_t shim_registered_filters[4];
int shim_registered_filter_count = 0;
// Stays -1 until the hook is registered.
int shim_post_read_request_order = -1;
int shim_fixups_order = -1;

AP_DECLARE(ap_filter_rec_t *) ap_register_output_filter(const char *name, ap_out_filter_func func,
                                                        ap_init_filter_func init,
                                                        ap_filter_type ftype) {
    // The count keeps rising while the slot wraps: a fifth registration overwrites slot 0 and
    // leaves the count at 5.
    ap_filter_rec_t &rec = shim_registered_filters[shim_registered_filter_count++ % 4];
    rec.name = name;
    rec.filter_func.out_func = func;
    rec.filter_init_func = init;
    rec.ftype = ftype;
    return &rec;
}

AP_DECLARE(void) ap_set_content_type(request_rec *r, const char *ct) { r->content_type = ct; }

AP_DECLARE(const char *) ap_get_server_name(request_rec *r) {
    return r->hostname ? r->hostname : r->server->server_hostname;
}

AP_DECLARE(apr_port_t) ap_get_server_port(const request_rec *r) {
    // A server port of 0 counts as unset and gives 80.
    return r->server->port ? r->server->port : 80;
}

AP_DECLARE(void) ap_log_rerror_(const char *, int, int, int level, apr_status_t, const request_rec *,
                                const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    // A longer message is cut to 1023 characters and the terminator.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    shim_log_line(level, buf);
}

AP_DECLARE(void) ap_log_error_(const char *, int, int, int level, apr_status_t, const server_rec *,
                               const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    shim_log_line(level, buf);
}

AP_DECLARE(void) ap_log_perror_(const char *, int, int, int level, apr_status_t, apr_pool_t *,
                                const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    shim_log_line(level, buf);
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
AP_DECLARE(void) ap_hook_child_init(ap_HOOK_child_init_t *, const char *const *,
                                    const char *const *, int) {}
AP_DECLARE(void) ap_hook_insert_filter(ap_HOOK_insert_filter_t *, const char *const *,
                                       const char *const *, int) {}
AP_DECLARE(void) ap_hook_insert_error_filter(ap_HOOK_insert_error_filter_t *, const char *const *,
                                             const char *const *, int) {}
AP_DECLARE(ap_filter_t *) ap_add_output_filter_handle(ap_filter_rec_t *, void *, request_rec *,
                                                      conn_rec *) {
    return nullptr;
}

// Regular expressions through POSIX regex: the module's patterns are plain EREs.
AP_DECLARE(int) ap_regcomp(ap_regex_t *preg, const char *pattern, int) {
    auto *re = new regex_t;
    // The caller's flags are ignored, so a pattern compiles as case-sensitive whatever was asked.
    // On failure preg is left untouched and only the allocation has to be released.
    if (regcomp(re, pattern, REG_EXTENDED) != 0) {
        delete re;
        return AP_REG_INVARG;
    }
    // ap_regexec and ap_regfree cast this pointer back to regex_t.
    preg->re_pcre = re;
    preg->re_nsub = static_cast<int>(re->re_nsub);
    preg->re_erroffset = 0;
    return 0;
}

AP_DECLARE(void) ap_regfree(ap_regex_t *preg) {
    auto *re = static_cast<regex_t *>(preg->re_pcre);
    if (re) {
        regfree(re);
        delete re;
    }
    // Clearing the pointer makes a second ap_regfree on the same object do nothing.
    preg->re_pcre = nullptr;
}

AP_DECLARE(int) ap_regexec(const ap_regex_t *preg, const char *string, apr_size_t nmatch,
                           ap_regmatch_t *pmatch, int) {
    regmatch_t m[10];
    // Entries of pmatch from index 10 on are not written.
    if (nmatch > 10) nmatch = 10;
    int rc = regexec(static_cast<regex_t *>(preg->re_pcre), string, nmatch, m, 0);
    if (rc != 0) return AP_REG_NOMATCH;
    for (apr_size_t i = 0; i < nmatch; ++i) {
        // A group that took no part in the match has offsets of -1, which carry over unchanged.
        pmatch[i].rm_so = static_cast<int>(m[i].rm_so);
        pmatch[i].rm_eo = static_cast<int>(m[i].rm_eo);
    }
    return 0;
}

static apr_status_t regex_cleanup(void *preg) {
    ap_regfree(static_cast<ap_regex_t *>(preg));
    return APR_SUCCESS;
}

AP_DECLARE(ap_regex_t *) ap_pregcomp(apr_pool_t *p, const char *pattern, int cflags) {
    auto *preg = static_cast<ap_regex_t *>(apr_pcalloc(p, sizeof(ap_regex_t)));
    // A failed compile returns before the cleanup is registered, so the pool never tries to free
    // it.
    if (ap_regcomp(preg, pattern, cflags) != 0) return nullptr;
    apr_pool_cleanup_register(p, preg, regex_cleanup, apr_pool_cleanup_null);
    return preg;
}

AP_DECLARE(void) ap_pregfree(apr_pool_t *p, ap_regex_t *preg) {
    // Runs the cleanup now and unregisters it, so destroying the pool later does not free the
    // expression again.
    apr_pool_cleanup_run(p, preg, regex_cleanup);
}

}  // extern "C"
