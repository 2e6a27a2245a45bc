// The title cache through httpd's small-object cache providers (ap_socache:
// shmcb, memcache, redis, dbm), shared by every process of a server and,
// for memcache and redis, by several servers. The engine sees it through
// the same lookup/store table as the in-process cache.
#ifndef QUENDRA_REMOTE_SOCACHE_H
#define QUENDRA_REMOTE_SOCACHE_H

#include "httpd.h"
#include "ap_socache.h"

#include "remote_cache.h"

struct title_socache;

// "provider" or "provider:arguments", as QuendraTitleCache takes it: looks
// the provider up and creates its instance (which checks the arguments).
// Returns an error text for the directive, or nullptr with *out set.
const char *title_socache_create(apr_pool_t *p, apr_pool_t *ptemp, const char *spec,
                                 title_socache **out);

// Once per configuration pass, after the configuration is read: initialises
// the instance (once, however many servers use it) and the global mutex
// that providers unsafe across processes need. fallback: the in-process
// cache that answers while the provider fails. Logs and returns an error
// that stops the server when the provider cannot start.
apr_status_t title_socache_init(title_socache *c, server_rec *s, apr_pool_t *pconf,
                                apr_pool_t *ptemp, apr_interval_time_t ttl,
                                apr_interval_time_t fail_ttl, mem_cache *fallback);

// pre_config: registers the mutex type "quendra-title" (Mutex directive).
apr_status_t title_socache_register_mutex(apr_pool_t *pconf);
// child_init: reattaches the global mutex, when one was made.
void title_socache_child_init(apr_pool_t *p, server_rec *s);

const char *title_socache_spec(const title_socache *c);

extern const title_cache_ops title_socache_ops;

inline title_cache_ref title_socache_ref(title_socache *c) { return title_cache_ref{&title_socache_ops, c}; }

// Directive arguments shared by the configuration and its tests.
// Bytes, with an optional K or M: 0 (no cache) or 64K up to 1024M.
const char *parse_title_cache_size(const char *arg, apr_size_t *out);
// Seconds, 1 up to 30 days.
const char *parse_title_cache_expiry(const char *arg, int *out);

#endif  // QUENDRA_REMOTE_SOCACHE_H
