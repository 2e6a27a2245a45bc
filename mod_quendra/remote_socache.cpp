// The title cache through an ap_socache provider (see remote_socache.h).
#include "remote_socache.h"

#include <cstring>

#include "http_log.h"
#include "ap_provider.h"
#include "util_mutex.h"
#include "apr_atomic.h"
#include "apr_global_mutex.h"
#include "apr_sha1.h"
#include "apr_strings.h"

#include "quendra.h"

// One configured provider instance, shared by the servers that inherit it. It passes through
// title_socache_create, then title_socache_init, which sets initialised; until then lookups and
// stores go to the in-process cache. The failure state is ordinary process memory, so each process
// backs off and recovers by itself, across all servers bound to the instance.
struct title_socache {
    const char *setting;  // as configured, for messages
    const ap_socache_provider_t *provider;
    ap_socache_instance_t *instance;
    server_rec *s;     // for the provider's and our log lines
    bool initialised;
    // While the provider fails, the in-process cache answers and the
    // provider is left alone until retry_at (seconds), each failure in a
    // row doubling the wait; down: a failure was reported and no success
    // has followed.
    volatile apr_uint32_t retry_at;
    // Seconds of the latest wait, 0 before a first failure. It outlasts the wait itself, so that a
    // failed retry doubles it; an answer after a reported failure clears it.
    volatile apr_uint32_t backoff;
    volatile apr_uint32_t down;
};

// What one server's requests use: the shared instance with this server's
// expiry, and this server's in-process cache for when the provider fails.
struct title_socache_binding {
    // Shared, not owned: servers with different expiries may point to the same instance, and so
    // rest and recover together.
    title_socache *c;
    apr_interval_time_t ttl;
    apr_interval_time_t fail_ttl;
    mem_cache *fallback;
};

namespace {

constexpr char MUTEX_TYPE[] = "quendra-title";
// The consumer's name within a provider (memcache and redis put it before
// each key, so that servers sharing one memcached share titles).
constexpr char CACHE_NAME[] = "quendra-title";
// Typical id length, typical value size and the expiry interval, as hints for the provider. The id
// length is exact, since make_id yields nothing but whole SHA-1 digests.
constexpr ap_socache_hints HINTS = {APR_SHA1_DIGESTSIZE, 200, apr_time_from_sec(30)};

constexpr apr_uint32_t BACKOFF_FIRST = 10;  // seconds
constexpr apr_uint32_t BACKOFF_MAX = 300;

// A stored value: this version byte, the key, a NUL, the text. The key is
// kept to tell apart keys whose digests (the ids) are the same.
constexpr unsigned char VALUE_VERSION = 1;
// Lookup and store both put a buffer of this size on the stack. A key and a text at their limits
// fill it exactly, so a changed layout must change this sum too.
constexpr apr_size_t VALUE_MAX = 1 + TITLE_CACHE_KEY_MAX + 1 + TITLE_CACHE_TEXT_MAX;

// One mutex serves every instance whose provider needs one. Non-null means it has been made, which
// title_socache_init relies on to make it once.
apr_global_mutex_t *socache_mutex = nullptr;

// The mutex lives in pconf, but this pointer outlives a clearing of that pool. Left set, it would
// dangle and the next title_socache_init would skip making a new mutex.
apr_status_t forget_mutex(void *) {
    socache_mutex = nullptr;
    return APR_SUCCESS;
}

// Pool cleanup for a started instance. Clearing initialised sends later calls to the fallback and
// keeps destroy from running twice.
apr_status_t destroy_instance(void *data) {
    auto *c = static_cast<title_socache *>(data);
    if (c->instance && c->initialised) c->provider->destroy(c->instance, c->s);
    c->initialised = false;
    return APR_SUCCESS;
}

inline bool needs_mutex(const title_socache *c) {
    return (c->provider->flags & AP_SOCACHE_FLAG_NOTMPSAFE) != 0;
}

// Succeeds at once for a provider that does its own locking. When a mutex is needed but absent,
// the error makes callers treat it as a provider failure and use the in-process cache. Call unlock
// only after success.
apr_status_t lock(const title_socache *c) {
    if (!needs_mutex(c)) return APR_SUCCESS;
    return socache_mutex ? apr_global_mutex_lock(socache_mutex) : APR_EGENERAL;
}
void unlock(const title_socache *c) {
    if (needs_mutex(c) && socache_mutex) apr_global_mutex_unlock(socache_mutex);
}

// Cut to 32 bits because the APR atomics that hold retry_at are that wide.
inline apr_uint32_t now_sec() { return static_cast<apr_uint32_t>(apr_time_sec(apr_time_now())); }

// A retry_at of 0 means no wait is set. Once the time has passed this returns false with backoff
// still in place, so the next call tries the provider again.
bool provider_resting(title_socache *c) {
    const apr_uint32_t until = apr_atomic_read32(&c->retry_at);
    return until && now_sec() < until;
}

void provider_failed(title_socache *c, apr_status_t rv, const char *what) {
    apr_uint32_t wait = apr_atomic_read32(&c->backoff);
    // Failures in a row wait 10, 20, 40, 80, 160 and then 300 seconds: 160 is at least half of
    // BACKOFF_MAX, so it goes to the maximum instead of 320.
    wait = wait ? (wait >= BACKOFF_MAX / 2 ? BACKOFF_MAX : wait * 2) : BACKOFF_FIRST;
    apr_atomic_set32(&c->backoff, wait);
    apr_atomic_set32(&c->retry_at, now_sec() + wait);
    // One line when the provider stops answering, none while it stays down.
    if (apr_atomic_cas32(&c->down, 1, 0) == 0)
        ap_log_error(APLOG_MARK, APLOG_WARNING, rv, c->s,
                     "QuendraTitleCache %s: %s failed; link titles are kept in this process "
                     "until the shared cache answers again",
                     c->setting, what);
}

// Called after a miss as well as a hit. The plain read comes first so that the normal case,
// nothing reported down, writes no shared state.
void provider_answered(title_socache *c) {
    if (apr_atomic_read32(&c->down) == 0) return;
    apr_atomic_set32(&c->backoff, 0);
    apr_atomic_set32(&c->retry_at, 0);
    // The exchange returns the old value, so of several threads that see the recovery just one
    // gets 1 and logs it.
    if (apr_atomic_cas32(&c->down, 0, 1) == 1)
        ap_log_error(APLOG_MARK, APLOG_INFO, 0, c->s,
                     "QuendraTitleCache %s: the shared cache answers again", c->setting);
}

// The provider's id of a key: its SHA-1, short enough for every provider
// (memcache and redis allow little more than 100 bytes).
void make_id(const char *key, apr_size_t len, unsigned char (&id)[APR_SHA1_DIGESTSIZE]) {
    apr_sha1_ctx_t sha;
    apr_sha1_init(&sha);
    apr_sha1_update(&sha, key, static_cast<unsigned int>(len));
    apr_sha1_final(id, &sha);
}

const char *socache_lookup(void *baton, const char *key, apr_pool_t *p) {
    auto *b = static_cast<title_socache_binding *>(baton);
    if (!b || !key) return nullptr;
    title_socache *c = b->c;
    // The fallback is asked before the key's length is checked, so the limit below applies to the
    // provider alone.
    if (!c->initialised || provider_resting(c)) return mem_cache_lookup(b->fallback, key, p);
    const apr_size_t klen = strlen(key);
    // socache_store refuses such a key too, so the provider can hold nothing for it.
    if (klen > TITLE_CACHE_KEY_MAX) return nullptr;
    unsigned char id[APR_SHA1_DIGESTSIZE];
    make_id(key, klen, id);

    // The provider's own allocations (memcache's and redis's copy of the
    // value) go into a pool of their own, gone with this lookup.
    apr_pool_t *tmp = nullptr;
    if (apr_pool_create(&tmp, p) != APR_SUCCESS) return nullptr;
    unsigned char value[VALUE_MAX];
    // In and out: the room in the buffer going in, the length of the stored value coming back.
    unsigned int len = sizeof value;
    apr_status_t rv = lock(c);
    if (rv == APR_SUCCESS) {
        rv = c->provider->retrieve(c->instance, c->s, id, sizeof id, value, &len, tmp);
        unlock(c);
    }
    // Nothing in this pool is needed any more: the value has been copied to the stack buffer.
    apr_pool_destroy(tmp);
    // Not finding a key is a working provider's answer, so it ends a reported failure instead of
    // starting a wait. The fallback is not asked, even for titles it took in while the provider
    // was down.
    if (APR_STATUS_IS_NOTFOUND(rv)) {
        provider_answered(c);
        return nullptr;
    }
    if (rv != APR_SUCCESS) {
        provider_failed(c, rv, "a lookup");
        return mem_cache_lookup(b->fallback, key, p);
    }
    provider_answered(c);
    // Another key with the same digest, or a value written otherwise: a miss.
    if (len < klen + 2 || value[0] != VALUE_VERSION || memcmp(value + 1, key, klen) != 0 ||
        value[1 + klen] != '\0')
        return nullptr;
    // The length test above comes first so that only bytes the provider returned are compared.
    // With a 9-byte key and the text "Home", len is 15, the text starts at offset 11 and tlen is
    // 15 - 11 = 4.
    const unsigned char *text = value + 1 + klen + 1;
    const apr_size_t tlen = len - (klen + 2);
    // An empty text, or one with a NUL that would cut the returned C string short, counts as a
    // miss.
    if (tlen == 0 || memchr(text, '\0', tlen)) return nullptr;
    return apr_pstrmemdup(p, reinterpret_cast<const char *>(text), tlen);
}

void socache_store(void *baton, const char *key, const char *text, int failed, apr_pool_t *p) {
    auto *b = static_cast<title_socache_binding *>(baton);
    if (!b || !key || !text) return;
    title_socache *c = b->c;
    if (!c->initialised || provider_resting(c)) {
        mem_cache_store(b->fallback, key, text, failed, p);
        return;
    }
    const apr_size_t klen = strlen(key);
    const apr_size_t tlen = strlen(text);
    // These limits are what keep the copies below within value. An empty text is not stored, as a
    // lookup would take it for a miss.
    if (klen > TITLE_CACHE_KEY_MAX || tlen > TITLE_CACHE_TEXT_MAX || tlen == 0) return;
    unsigned char id[APR_SHA1_DIGESTSIZE];
    make_id(key, klen, id);
    unsigned char value[VALUE_MAX];
    value[0] = VALUE_VERSION;
    memcpy(value + 1, key, klen);
    value[1 + klen] = '\0';
    memcpy(value + 2 + klen, text, tlen);
    // Version byte, key, NUL and text; the text's own NUL is not stored, so a lookup derives its
    // length from len.
    const auto len = static_cast<unsigned int>(2 + klen + tlen);
    // memcache and redis take the time left in whole seconds, rounded down:
    // without the extra part of a second, an expiry of 1 s would be 0 there
    // and refused.
    const apr_time_t expiry =
        apr_time_now() + (failed ? b->fail_ttl : b->ttl) + apr_time_from_msec(999);

    apr_pool_t *tmp = nullptr;
    if (apr_pool_create(&tmp, p) != APR_SUCCESS) return;
    apr_status_t rv = lock(c);
    if (rv == APR_SUCCESS) {
        rv = c->provider->store(c->instance, c->s, id, sizeof id, expiry, value, len, tmp);
        unlock(c);
    }
    apr_pool_destroy(tmp);
    // The title goes to the in-process cache, where lookups look while the provider rests, so the
    // fetch that produced it is not wasted.
    if (rv != APR_SUCCESS) {
        provider_failed(c, rv, "a store");
        mem_cache_store(b->fallback, key, text, failed, p);
        return;
    }
    provider_answered(c);
}

}  // namespace

const quendra_title_cache_impl title_socache_ops = {socache_lookup, socache_store};

const char *title_socache_create(apr_pool_t *p, apr_pool_t *ptemp, const char *setting,
                                 title_socache **out) {
    const char *colon = strchr(setting, ':');
    // Split at the first colon only: "redis:host:6379" gives the name "redis" and the arguments
    // "host:6379". Without a colon the arguments are null.
    const char *name = colon ? apr_pstrmemdup(ptemp, setting, static_cast<apr_size_t>(colon - setting)) : setting;
    const char *args = colon ? colon + 1 : nullptr;
    const auto *provider = static_cast<const ap_socache_provider_t *>(
        ap_lookup_provider(AP_SOCACHE_PROVIDER_GROUP, name, AP_SOCACHE_PROVIDER_VERSION));
    if (!provider)
        return apr_psprintf(p,
                            "QuendraTitleCache: unknown cache provider '%s' (is mod_socache_%s "
                            "loaded before this line?)",
                            name, name);
    // Zeroed memory is the right starting state: not initialised, no wait, not down.
    auto *c = static_cast<title_socache *>(apr_pcalloc(p, sizeof(title_socache)));
    c->setting = apr_pstrdup(p, setting);
    c->provider = provider;
    if (const char *err = provider->create(&c->instance, args, ptemp, p))
        return apr_psprintf(p, "QuendraTitleCache %s: %s", setting, err);
    *out = c;
    return nullptr;
}

apr_status_t title_socache_init(title_socache *c, server_rec *s, apr_pool_t *pconf) {
    // Servers that inherit the main server's instance each come here; the first one starts it, and
    // its server_rec stays in use for the log lines.
    if (c->initialised) return APR_SUCCESS;
    c->s = s;
    if (needs_mutex(c) && !socache_mutex) {
        const apr_status_t rv =
            ap_global_mutex_create(&socache_mutex, nullptr, MUTEX_TYPE, nullptr, s, pconf, 0);
        if (rv != APR_SUCCESS) {
            ap_log_error(APLOG_MARK, APLOG_CRIT, rv, s,
                         "QuendraTitleCache %s: cannot create the %s mutex", c->setting, MUTEX_TYPE);
            return rv;
        }
        // APR runs cleanups last registered first, so the pointer is forgotten before the mutex it
        // names is destroyed.
        apr_pool_cleanup_register(pconf, nullptr, forget_mutex, apr_pool_cleanup_null);
    }
    const apr_status_t rv = c->provider->init(c->instance, CACHE_NAME, &HINTS, s, pconf);
    if (rv != APR_SUCCESS) {
        ap_log_error(APLOG_MARK, APLOG_CRIT, rv, s, "QuendraTitleCache %s: cannot start the cache",
                     c->setting);
        return rv;
    }
    c->initialised = true;
    // Registered after the provider's init succeeded, so it runs before the cleanups registered
    // above and before those init itself put on pconf.
    apr_pool_cleanup_register(pconf, c, destroy_instance, apr_pool_cleanup_null);
    return APR_SUCCESS;
}

apr_status_t title_socache_register_mutex(apr_pool_t *pconf) {
    // httpd must know the type before ap_global_mutex_create can use it, so this has to run before
    // title_socache_init.
    return ap_mutex_register(pconf, MUTEX_TYPE, nullptr, APR_LOCK_DEFAULT, 0);
}

void title_socache_child_init(apr_pool_t *p, server_rec *s) {
    // No mutex was made when no started provider needs one.
    if (!socache_mutex) return;
    const apr_status_t rv =
        apr_global_mutex_child_init(&socache_mutex, apr_global_mutex_lockfile(socache_mutex), p);
    if (rv != APR_SUCCESS) {
        ap_log_error(APLOG_MARK, APLOG_CRIT, rv, s,
                     "QuendraTitleCache: cannot attach the %s mutex in this process", MUTEX_TYPE);
        // Without it every lookup fails and the in-process cache answers.
        socache_mutex = nullptr;
    }
}

const char *title_socache_setting(const title_socache *c) { return c ? c->setting : nullptr; }

title_cache_ref title_socache_bind(apr_pool_t *p, title_socache *c, apr_interval_time_t ttl,
                                   apr_interval_time_t fail_ttl, mem_cache *fallback) {
    auto *b = static_cast<title_socache_binding *>(apr_pcalloc(p, sizeof(title_socache_binding)));
    b->c = c;
    b->ttl = ttl;
    b->fail_ttl = fail_ttl;
    b->fallback = fallback;
    return title_cache_ref{&title_socache_ops, b};
}

// ---------------------------------------------------------------------------
// Server configuration

const char *title_cache_set_shared(cmd_parms *cmd, title_cache_conf *tc, const char *arg) {
    title_socache *c = nullptr;
    if (strcmp(arg, "none") != 0) {
        if (const char *err = title_socache_create(cmd->pool, cmd->temp_pool, arg, &c)) return err;
    }
    tc->shared = c;
    // Set for "none" too: a null shared with this flag means the server wants no shared cache, and
    // title_cache_setup then does not take the main server's.
    tc->shared_set = 1;
    return nullptr;
}

const char *title_cache_set_size(cmd_parms *, title_cache_conf *tc, const char *arg) {
    return parse_title_cache_size(arg, &tc->size);
}

const char *title_cache_set_expiry(cmd_parms *, title_cache_conf *tc, const char *arg) {
    return parse_title_cache_expiry(arg, &tc->expiry);
}

apr_status_t title_cache_setup(title_cache_conf *tc, const title_cache_conf *main, server_rec *s,
                               apr_pool_t *pconf, apr_thread_mutex_t *lock) {
    if (main == tc) main = nullptr;
    // 0 is a real setting (no cache), so an unset size needs a marker of its own. For expiry, 0
    // can mean unset because the parser refuses it.
    const apr_size_t size = tc->size != TITLE_CACHE_SIZE_UNSET ? tc->size
                            : main && main->size != TITLE_CACHE_SIZE_UNSET ? main->size
                                                                           : TITLE_CACHE_DEFAULT_SIZE;
    const int expiry = tc->expiry ? tc->expiry
                       : main && main->expiry ? main->expiry
                                              : TITLE_CACHE_DEFAULT_EXPIRY;
    title_socache *shared = tc->shared_set ? tc->shared : main ? main->shared : nullptr;
    // Made even when a shared cache is configured, since it then becomes the fallback.
    mem_cache *mem = make_mem_cache(pconf, size, expiry, lock);
    if (!shared) {
        tc->cache = mem_cache_ref(mem);
        return APR_SUCCESS;
    }
    const apr_status_t rv = title_socache_init(shared, s, pconf);
    if (rv != APR_SUCCESS) return rv;
    // Failures are kept no longer than titles: an expiry below TITLE_CACHE_FAILURE_EXPIRY applies
    // to both.
    const int fail = expiry < TITLE_CACHE_FAILURE_EXPIRY ? expiry : TITLE_CACHE_FAILURE_EXPIRY;
    tc->cache = title_socache_bind(pconf, shared, apr_time_from_sec(expiry), apr_time_from_sec(fail), mem);
    return APR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Directive arguments

const char *parse_title_cache_size(const char *arg, apr_size_t *out) {
    static constexpr char err[] =
        "QuendraTitleCacheSize: takes bytes, 0 (no cache) or from 65536 (64K) to 1024M";
    if (!arg || !*arg) return err;
    apr_uint64_t n = 0;
    const char *c = arg;
    for (; *c >= '0' && *c <= '9'; ++c) {
        n = n * 10 + static_cast<apr_uint64_t>(*c - '0');
        // Checked at each digit, so a long number is refused before n can overflow, and the shifts
        // below stay well within 64 bits.
        if (n > TITLE_CACHE_MAX_SIZE) return err;
    }
    if (c == arg) return err;
    if (*c == 'K' || *c == 'k') {
        n <<= 10;
        ++c;
    } else if (*c == 'M' || *c == 'm') {
        n <<= 20;
        ++c;
    }
    // The range applies to the scaled value: "2048M" passes the digit loop but is 2147483648
    // bytes, over the limit. Anything after the suffix, as in "64KB", is refused.
    if (*c || n > TITLE_CACHE_MAX_SIZE || (n != 0 && n < TITLE_CACHE_MIN_SIZE)) return err;
    *out = static_cast<apr_size_t>(n);
    return nullptr;
}

const char *parse_title_cache_expiry(const char *arg, int *out) {
    static constexpr char err[] =
        "QuendraTitleCacheExpiry: takes seconds, from 1 to 2592000 (30 days)";
    if (!arg || !*arg) return err;
    long long n = 0;
    for (const char *c = arg; *c; ++c) {
        if (*c < '0' || *c > '9') return err;
        n = n * 10 + (*c - '0');
        // Stopping here keeps n small however many digits follow, so neither the multiplication
        // nor the later cast to int can overflow.
        if (n > TITLE_CACHE_MAX_EXPIRY) return err;
    }
    if (n < 1) return err;
    *out = static_cast<int>(n);
    return nullptr;
}
