// The title cache through httpd's small-object cache providers (ap_socache:
// shmcb, memcache, redis, dbm), shared by every process of a server and,
// for memcache and redis, by several servers. The engine sees it through
// the same lookup/store table as the in-process cache.
#ifndef QUENDRA_REMOTE_SOCACHE_H
#define QUENDRA_REMOTE_SOCACHE_H

#include "httpd.h"
#include "http_config.h"
#include "ap_socache.h"

#include "remote_cache.h"

// "provider" or "provider:arguments", as QuendraTitleCache takes it: looks
// the provider up and creates its instance (which checks the arguments).
// Returns an error text for the directive, or nullptr with *out set.
const char *title_socache_create(apr_pool_t *p, apr_pool_t *ptemp, const char *setting,
                                 title_socache **out);

// Once per configuration pass, after the configuration is read: initialises
// the instance (once, however many servers use it) and the global mutex
// that providers unsafe across processes need. Logs and returns an error
// that stops the server when the provider cannot start.
apr_status_t title_socache_init(title_socache *c, server_rec *s, apr_pool_t *pconf);

// The cache one server's requests use: the instance, this server's expiry
// for titles and for failures, and its in-process cache, which answers
// while the provider fails.
title_cache_ref title_socache_bind(apr_pool_t *p, title_socache *c, apr_interval_time_t ttl,
                                   apr_interval_time_t fail_ttl, mem_cache *fallback);

// pre_config: registers the mutex type "quendra-title" (Mutex directive).
apr_status_t title_socache_register_mutex(apr_pool_t *pconf);
// child_init: reattaches the global mutex, when one was made.
void title_socache_child_init(apr_pool_t *p, server_rec *s);

const char *title_socache_setting(const title_socache *c);

extern const quendra_title_cache_impl title_socache_ops;

// ---------------------------------------------------------------------------
// The title cache's part of a server's configuration record.

const char *title_cache_set_shared(cmd_parms *cmd, title_cache_conf *tc, const char *arg);
const char *title_cache_set_size(cmd_parms *cmd, title_cache_conf *tc, const char *arg);
const char *title_cache_set_expiry(cmd_parms *cmd, title_cache_conf *tc, const char *arg);
// After the configuration is read, for each server: what it does not set
// comes from the main server's record (main; null for the main server
// itself); then its cache is made. An error stops the server.
apr_status_t title_cache_setup(title_cache_conf *tc, const title_cache_conf *main, server_rec *s,
                               apr_pool_t *pconf, apr_thread_mutex_t *lock);

// Directive arguments shared by the configuration and its tests.
// Bytes, with an optional K or M: 0 (no cache) or 64K up to 1024M.
const char *parse_title_cache_size(const char *arg, apr_size_t *out);
// Seconds, 1 up to 30 days.
const char *parse_title_cache_expiry(const char *arg, int *out);

#endif  // QUENDRA_REMOTE_SOCACHE_H
