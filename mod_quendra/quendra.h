// mod_quendra's httpd side: the module record, its hooks, directives and
// the filter's entry points. The engine they drive, with its records and
// seams, is declared in quendra_engine.h and built without httpd's headers;
// only the files named here include them:
//   mod_quendra.cpp   module record, configuration records and directives,
//                     the request hooks that take the view out of the URL,
//                     redirects that keep the view
//   filter.cpp        the output filter: set-up (fills the engine's request
//                     record, sink, fetch table and title cache) and the
//                     driver that feeds the engine
//   remote_socache.cpp the title cache through httpd's socache providers,
//                     and the title cache's directives and set-up
//   remote_server.cpp the fetch table the engine gets: subrequests for this
//                     server's documents, the proxy's rules for its targets
//   gateway.cpp       the gateway (QuendraGateway) and the module's own
//                     stylesheets under /.quendra/
#ifndef QUENDRA_H
#define QUENDRA_H

#include "quendra_engine.h"
#include "remote_client.h"
#include "remote_socache.h"

#include "httpd.h"
#include "http_config.h"
#include "http_log.h"
#include "util_filter.h"

// The module record has C linkage: httpd finds it by name in the shared object.
extern "C" {
extern module AP_MODULE_DECLARE_DATA quendra_module;
}
#ifdef APLOG_USE_MODULE
extern "C" {
APLOG_USE_MODULE(quendra);
}
#endif

// ---------------------------------------------------------------------------
// Module frame and configuration (mod_quendra.cpp)

void *create_dir_conf(apr_pool_t *p, char *dir);
void *merge_dir_conf(apr_pool_t *p, void *parent, void *child);
void *create_server_conf(apr_pool_t *p, server_rec *s);
void register_hooks(apr_pool_t *p);
int parse_view_from_uri(request_rec *r);
int mark_proxy_filename(request_rec *r);
int cut_segment_for_proxy(request_rec *r);
const char *set_fetch_limit(cmd_parms *cmd, void *cfg, const char *titles, const char *frames);

// The registered record of "quendra" and "quendra20"; set by register_hooks.
extern ap_filter_rec_t *quendra_filter_rec;
extern ap_filter_rec_t *quendra20_filter_rec;

// ---------------------------------------------------------------------------
// The output filter (filter.cpp)

extern "C" {
int filter_init(ap_filter_t *f);
apr_status_t quendra_out_filter(ap_filter_t *f, apr_bucket_brigade *bb);
}
// The engine of the response the filter transforms, or null.
quendra_filter_ctx *filter_engine(const ap_filter_t *f);

// ---------------------------------------------------------------------------
// The engine's fetches on the server side (remote_server.cpp)

// The fetch table of a response to r: documents of this server through
// subrequests with the client's rights (each within per_fetch), proxy
// targets only as the proxy's rules allow this client, the rest through net.
// gone(gone_baton) says whether the client has gone. Under LogLevel
// quendra:debug every fetch that brings no document says why.
void server_fetch_table(request_rec *r, apr_interval_time_t per_fetch, const quendra_fetch_impl *net,
                        net_client *net_baton, int (*gone)(void *), void *gone_baton,
                        const quendra_fetch_impl **table, void **baton);
// For a client that follows redirects: whether hop number hop, to url, may
// be fetched (baton: the one server_fetch_table gave).
int server_fetch_hop_allowed(void *baton, const char *url, int hop);
// A subrequest that reads a document for the engine: never transformed itself.
bool is_fetch_subrequest(const request_rec *r);
void register_fetch_hooks(apr_pool_t *p);
// Every address and port this server listens on, and the machine's own
// addresses (gathered at post_config): the fetch client never connects there.
const fetch_doors *server_doors();

// ---------------------------------------------------------------------------
// The gateway (gateway.cpp)

const char *set_gateway(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_style_dir(cmd_parms *cmd, void *cfg, const char *arg);
// The request is under this server's gateway path.
bool is_gateway_request(const request_rec *r);
// A gateway page's target (after redirects), once its handler has set it
// up; null for every other response.
const char *gateway_target_of(const request_rec *r);
// This server's gateway path ("/read"), or null.
const char *gateway_prefix_of(const request_rec *r);
// Where the module answers its stylesheets ("/.quendra/").
const char *style_path();
void register_gateway_hooks(apr_pool_t *p);

#endif  // QUENDRA_H
