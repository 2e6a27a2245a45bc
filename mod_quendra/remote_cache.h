// The title cache as the engine sees it (a lookup/store table with a baton),
// and its bounded in-process implementation. APR only: no httpd types, so
// that the engine and its tests can use it without a server.
#ifndef QUENDRA_REMOTE_CACHE_H
#define QUENDRA_REMOTE_CACHE_H

#include <cstddef>
#include <cstdint>

#include "apr_pools.h"
#include "apr_thread_mutex.h"
#include "apr_time.h"

// The titles of link targets, kept across requests, as the engine calls
// them. Keys are URLs without fragment and view segment; texts are plain
// (escaped by whoever writes them). Both functions are safe to call from
// any number of request threads at once, and neither fails visibly: a cache
// that cannot answer misses, one that cannot keep a text forgets it.
struct quendra_title_cache_impl {
    // A copy, from p, of the text kept under key; nullptr on a miss.
    const char *(*lookup)(void *baton, const char *key, apr_pool_t *p);
    // Keeps text under key. failed: text is a placeholder for a page that
    // could not be read, kept for a shorter time than a title. p: for
    // working memory that the store needs.
    void (*store)(void *baton, const char *key, const char *text, int failed, apr_pool_t *p);
};

struct title_cache_ref {
    const quendra_title_cache_impl *ops;
    void *baton;
};

inline const char *title_cache_lookup(const title_cache_ref &c, const char *key, apr_pool_t *p) {
    return c.ops && c.ops->lookup ? c.ops->lookup(c.baton, key, p) : nullptr;
}
inline void title_cache_store(const title_cache_ref &c, const char *key, const char *text, int failed,
                              apr_pool_t *p) {
    if (c.ops && c.ops->store) c.ops->store(c.baton, key, text, failed, p);
}

// Defaults of the directives.
inline constexpr apr_size_t TITLE_CACHE_DEFAULT_SIZE = 4 * 1024 * 1024;
inline constexpr int TITLE_CACHE_DEFAULT_EXPIRY = 3600;       // seconds
inline constexpr int TITLE_CACHE_FAILURE_EXPIRY = 60;         // seconds, at most
inline constexpr apr_size_t TITLE_CACHE_MIN_SIZE = 64 * 1024;  // smallest non-zero setting
inline constexpr apr_size_t TITLE_CACHE_MAX_SIZE = apr_size_t{1} << 30;
inline constexpr int TITLE_CACHE_MAX_EXPIRY = 30 * 24 * 3600;  // memcached's relative limit

// Longest key and text that a cache keeps; longer ones are never cached
// (the page is fetched each time), so that no one entry can crowd out
// many others.
inline constexpr apr_size_t TITLE_CACHE_KEY_MAX = 4096;
inline constexpr apr_size_t TITLE_CACHE_TEXT_MAX = 4096;

// ---------------------------------------------------------------------------
// In-process cache: one block of memory of a fixed size, used as a ring.
// New entries go in at the head; when the block is full the oldest entries
// at the tail give way, so memory is reused in place and never grows. A hit
// on an entry that has aged past half the ring moves it to the head: the
// entries that go are the least recently used ones, give or take half a
// ring. Entries expire after their time to live, failures sooner.

struct mem_cache_settings {
    apr_size_t ceiling = TITLE_CACHE_DEFAULT_SIZE;  // every byte of the cache, index included
    apr_interval_time_t ttl = apr_time_from_sec(TITLE_CACHE_DEFAULT_EXPIRY);
    apr_interval_time_t fail_ttl = apr_time_from_sec(TITLE_CACHE_FAILURE_EXPIRY);
    // Held for each lookup and store, never longer; none: one thread only.
    apr_thread_mutex_t *lock = nullptr;
    // The time; none: apr_time_now. Tests turn it by hand.
    apr_time_t (*clock)(void *baton) = nullptr;
    void *clock_baton = nullptr;
};

struct mem_cache;

struct mem_cache_stats {
    apr_size_t ceiling;    // as configured
    apr_size_t footprint;  // bytes the cache holds, this record included (0 before the first store)
    apr_size_t entries;    // live entries, expired ones not yet met included
    apr_size_t used;       // bytes of the ring in live entries
    uint64_t hits, misses, stores, evictions, expiries;
};

// The cache record comes from p; its memory block is allocated on the first
// store and released when p is cleared. A ceiling too small to hold any
// entry (below a few kilobytes) gives a cache that keeps nothing.
mem_cache *mem_cache_create(apr_pool_t *p, const mem_cache_settings &settings);
const char *mem_cache_lookup(void *cache, const char *key, apr_pool_t *p);
void mem_cache_store(void *cache, const char *key, const char *text, int failed, apr_pool_t *p = nullptr);
void mem_cache_get_stats(mem_cache *cache, mem_cache_stats *out);

extern const quendra_title_cache_impl mem_cache_ops;

inline title_cache_ref mem_cache_ref(mem_cache *c) { return title_cache_ref{&mem_cache_ops, c}; }

// ---------------------------------------------------------------------------
// The title cache's part of a server's configuration record (directives and
// set-up: remote_socache.h).

struct title_socache;

inline constexpr apr_size_t TITLE_CACHE_SIZE_UNSET = ~apr_size_t{0};

struct title_cache_conf {
    apr_size_t size;         // QuendraTitleCacheSize, or TITLE_CACHE_SIZE_UNSET
    int expiry;              // QuendraTitleCacheExpiry in seconds; 0: not set here
    int shared_set;          // QuendraTitleCache given here ("none" leaves shared null)
    title_socache *shared;
    title_cache_ref cache;   // what this server's requests use
};

// The process-wide lock of the in-process title caches, held for each
// lookup and store (remote_titles.cpp; created with the first server-wide state of a
// configuration cycle).
extern apr_thread_mutex_t *title_cache_lock;

// An in-process cache of size bytes whose titles live expiry seconds and
// failures at most TITLE_CACHE_FAILURE_EXPIRY.
mem_cache *make_mem_cache(apr_pool_t *p, apr_size_t size, int expiry, apr_thread_mutex_t *lock);
// A server's record (remote_cache.cpp) before its directives: nothing set here, and an
// in-process cache of the defaults, so that the engine has a cache before
// the set-up after the configuration (and in tests without a server).
void title_cache_conf_init(title_cache_conf *tc, apr_pool_t *p, apr_thread_mutex_t *lock);

#endif  // QUENDRA_REMOTE_CACHE_H
