// The bounded in-process title cache: one block of memory holding a bucket
// index and a ring of variable-sized entries (see remote_cache.h).
#include "remote_cache.h"

#include <cstdlib>
#include <cstring>

#include "apr_general.h"
#include "apr_strings.h"

struct mem_cache {
    mem_cache_settings set;
    unsigned char *block;  // malloc'd on the first store: buckets, then the ring
    uint32_t *buckets;     // first entry of each chain: offset + 1, 0 for none
    uint32_t mask;         // buckets - 1 (a power of two less one)
    unsigned char *ring;
    uint32_t cap;          // bytes of the ring; 0: the cache keeps nothing
    // Entries lie in [tail, head), or, once the head has wrapped round to the
    // start, in [tail, end) and [0, head).
    uint32_t tail, head, end;
    bool wrapped;
    bool alloc_failed;
    uint32_t seed;
    apr_size_t nbuckets;
    mem_cache_stats st;
};

namespace {

// One entry: this header, the key's bytes, then the text's bytes (neither
// terminated), the whole rounded up to 8 bytes.
struct entry {
    uint32_t size;
    uint32_t next;  // next entry of the same bucket: offset + 1, 0 for none
    uint32_t hash;
    uint16_t key_len;
    uint16_t text_len;
    apr_time_t expires;
    uint32_t live;  // 0 once removed; its bytes wait for the tail
    uint32_t failed;
};
static_assert(sizeof(entry) == 32);
static_assert(TITLE_CACHE_KEY_MAX <= UINT16_MAX && TITLE_CACHE_TEXT_MAX <= UINT16_MAX);

// A chain this long means keys made to collide: they are not cached, so
// no lookup walks further than this.
constexpr int CHAIN_MAX = 24;
// Bytes of ring per bucket of the index (entries are 150-250 bytes).
constexpr apr_size_t RING_PER_BUCKET = 256;

inline uint32_t align8(apr_size_t n) { return static_cast<uint32_t>((n + 7) & ~apr_size_t{7}); }

inline entry *at(mem_cache *c, uint32_t off) { return reinterpret_cast<entry *>(c->ring + off); }
inline const char *key_of(const entry *e) { return reinterpret_cast<const char *>(e + 1); }
inline const char *text_of(const entry *e) { return key_of(e) + e->key_len; }

inline apr_time_t now(const mem_cache *c) {
    return c->set.clock ? c->set.clock(c->set.clock_baton) : apr_time_now();
}

// FNV-1a from a random basis, then murmur's finaliser: keys that a page
// picks cannot be lined up on one bucket without knowing the basis.
uint32_t hash_key(const mem_cache *c, const char *key, apr_size_t len) {
    uint32_t h = 2166136261u ^ c->seed;
    for (apr_size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(key[i]);
        h *= 16777619u;
    }
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

class locked {
public:
    explicit locked(mem_cache *c) : lock_(c->set.lock) {
        if (lock_) apr_thread_mutex_lock(lock_);
    }
    ~locked() {
        if (lock_) apr_thread_mutex_unlock(lock_);
    }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    apr_thread_mutex_t *lock_;
};

apr_status_t free_block(void *data) {
    auto *c = static_cast<mem_cache *>(data);
    std::free(c->block);
    c->block = nullptr;
    c->buckets = nullptr;
    c->ring = nullptr;
    c->st.footprint = 0;
    return APR_SUCCESS;
}

bool ensure_block(mem_cache *c) {
    if (c->block) return true;
    if (c->alloc_failed || c->cap == 0) return false;
    const apr_size_t index_bytes = c->nbuckets * sizeof(uint32_t);
    c->block = static_cast<unsigned char *>(std::malloc(index_bytes + c->cap));
    if (!c->block) {
        c->alloc_failed = true;
        return false;
    }
    // Only the index is touched now; the ring's pages are touched, and so
    // become resident, as entries fill it.
    std::memset(c->block, 0, index_bytes);
    c->buckets = reinterpret_cast<uint32_t *>(c->block);
    c->ring = c->block + index_bytes;
    c->st.footprint = sizeof(mem_cache) + index_bytes + c->cap;
    return true;
}

// The entry whose key this is: its offset + 1, or 0. chain: how many
// entries the walk passed.
uint32_t find(mem_cache *c, const char *key, apr_size_t len, uint32_t h, int *chain) {
    int n = 0;
    for (uint32_t ref = c->buckets[h & c->mask]; ref; ref = at(c, ref - 1)->next) {
        const entry *e = at(c, ref - 1);
        ++n;
        if (e->hash == h && e->key_len == len && std::memcmp(key_of(e), key, len) == 0) {
            if (chain) *chain = n;
            return ref;
        }
    }
    if (chain) *chain = n;
    return 0;
}

void unlink(mem_cache *c, uint32_t off) {
    entry *e = at(c, off);
    uint32_t *link = &c->buckets[e->hash & c->mask];
    while (*link) {
        if (*link == off + 1) {
            *link = e->next;
            break;
        }
        link = &at(c, *link - 1)->next;
    }
    e->live = 0;
    c->st.entries--;
    c->st.used -= e->size;
}

// Room for n bytes at the head, made by letting the oldest entries go.
uint32_t make_room(mem_cache *c, uint32_t n) {
    for (;;) {
        if (!c->wrapped) {
            if (c->cap - c->head >= n) {
                const uint32_t off = c->head;
                c->head += n;
                return off;
            }
            if (c->tail == c->head) {  // empty: start again at the front
                c->tail = c->head = 0;
                continue;
            }
            c->end = c->head;
            c->head = 0;
            c->wrapped = true;
            continue;
        }
        if (c->tail - c->head >= n) {
            const uint32_t off = c->head;
            c->head += n;
            return off;
        }
        entry *e = at(c, c->tail);
        if (e->live) {
            unlink(c, c->tail);
            c->st.evictions++;
        }
        c->tail += e->size;
        if (c->tail >= c->end) {
            c->tail = 0;
            c->wrapped = false;
        }
    }
}

void insert(mem_cache *c, const char *key, apr_size_t klen, uint32_t h, const char *text,
            apr_size_t tlen, apr_time_t expires, bool failed) {
    const uint32_t size = align8(sizeof(entry) + klen + tlen);
    const uint32_t off = make_room(c, size);
    entry *e = at(c, off);
    e->size = size;
    e->hash = h;
    e->key_len = static_cast<uint16_t>(klen);
    e->text_len = static_cast<uint16_t>(tlen);
    e->expires = expires;
    e->live = 1;
    e->failed = failed ? 1 : 0;
    std::memcpy(e + 1, key, klen);
    std::memcpy(reinterpret_cast<char *>(e + 1) + klen, text, tlen);
    uint32_t *head = &c->buckets[h & c->mask];
    e->next = *head;
    *head = off + 1;
    c->st.entries++;
    c->st.used += size;
}

// How far behind the head an entry lies, in ring bytes.
uint32_t age_of(const mem_cache *c, uint32_t off) {
    if (!c->wrapped || off < c->head) return c->head - off;
    return c->head + (c->end - off);
}

bool fits(const mem_cache *c, apr_size_t klen, apr_size_t tlen) {
    return klen <= TITLE_CACHE_KEY_MAX && tlen <= TITLE_CACHE_TEXT_MAX &&
           align8(sizeof(entry) + klen + tlen) <= c->cap / 4;
}

}  // namespace

mem_cache *mem_cache_create(apr_pool_t *p, const mem_cache_settings &settings) {
    auto *c = static_cast<mem_cache *>(apr_pcalloc(p, sizeof(mem_cache)));
    c->set = settings;
    c->st.ceiling = settings.ceiling;
    // The ceiling covers this record, the index and the ring.
    const apr_size_t ceiling = settings.ceiling > TITLE_CACHE_MAX_SIZE ? TITLE_CACHE_MAX_SIZE
                                                                       : settings.ceiling;
    apr_size_t nb = 16;
    while (nb * 2 * RING_PER_BUCKET <= ceiling) nb *= 2;
    const apr_size_t index_bytes = nb * sizeof(uint32_t);
    if (ceiling > sizeof(mem_cache) + index_bytes + 4096) {
        c->nbuckets = nb;
        c->mask = static_cast<uint32_t>(nb - 1);
        c->cap = static_cast<uint32_t>((ceiling - sizeof(mem_cache) - index_bytes) & ~apr_size_t{7});
    }
    if (apr_generate_random_bytes(reinterpret_cast<unsigned char *>(&c->seed), sizeof c->seed) !=
        APR_SUCCESS)
        c->seed = static_cast<uint32_t>(apr_time_now()) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c));
    apr_pool_cleanup_register(p, c, free_block, apr_pool_cleanup_null);
    return c;
}

const char *mem_cache_lookup(void *cache, const char *key, apr_pool_t *p) {
    auto *c = static_cast<mem_cache *>(cache);
    if (!c || !key) return nullptr;
    const apr_size_t klen = std::strlen(key);
    locked hold(c);
    if (!c->block || klen > TITLE_CACHE_KEY_MAX) {
        c->st.misses++;
        return nullptr;
    }
    const uint32_t h = hash_key(c, key, klen);
    const uint32_t ref = find(c, key, klen, h, nullptr);
    if (!ref) {
        c->st.misses++;
        return nullptr;
    }
    const uint32_t off = ref - 1;
    entry *e = at(c, off);
    if (e->expires <= now(c)) {
        unlink(c, off);
        c->st.expiries++;
        c->st.misses++;
        return nullptr;
    }
    const char *text = apr_pstrmemdup(p, text_of(e), e->text_len);
    c->st.hits++;
    // Past half the ring an entry is on its way out: a hit brings it back
    // to the head. Younger entries stay put, which keeps the copying (and
    // the holes that moved entries leave) to one per half turn.
    if (age_of(c, off) > c->cap / 2) {
        const apr_time_t expires = e->expires;
        const bool failed = e->failed != 0;
        const apr_size_t tlen = e->text_len;
        unlink(c, off);
        insert(c, key, klen, h, text, tlen, expires, failed);
    }
    return text;
}

void mem_cache_store(void *cache, const char *key, const char *text, int failed, apr_pool_t *) {
    auto *c = static_cast<mem_cache *>(cache);
    if (!c || !key || !text) return;
    const apr_size_t klen = std::strlen(key);
    const apr_size_t tlen = std::strlen(text);
    const apr_interval_time_t ttl = failed ? c->set.fail_ttl : c->set.ttl;
    if (ttl <= 0 || !fits(c, klen, tlen)) return;
    locked hold(c);
    if (!ensure_block(c)) return;
    const apr_time_t t = now(c);
    const uint32_t h = hash_key(c, key, klen);
    int chain = 0;
    if (const uint32_t ref = find(c, key, klen, h, &chain)) {
        // Two requests that missed at once: the first one's text stays.
        if (at(c, ref - 1)->expires > t) return;
        unlink(c, ref - 1);
        c->st.expiries++;
        --chain;
    }
    if (chain >= CHAIN_MAX) return;
    insert(c, key, klen, h, text, tlen, t + ttl, failed != 0);
    c->st.stores++;
}

void mem_cache_get_stats(mem_cache *c, mem_cache_stats *out) {
    if (!c || !out) return;
    locked hold(c);
    *out = c->st;
}

const quendra_title_cache_impl mem_cache_ops = {mem_cache_lookup, mem_cache_store};

// ---------------------------------------------------------------------------
// A server's title cache before its directives

mem_cache *make_mem_cache(apr_pool_t *p, apr_size_t size, int expiry, apr_thread_mutex_t *lock) {
    mem_cache_settings ms;
    ms.ceiling = size;
    ms.ttl = apr_time_from_sec(expiry);
    ms.fail_ttl = apr_time_from_sec(expiry < TITLE_CACHE_FAILURE_EXPIRY ? expiry : TITLE_CACHE_FAILURE_EXPIRY);
    ms.lock = lock;
    return mem_cache_create(p, ms);
}

void title_cache_conf_init(title_cache_conf *tc, apr_pool_t *p, apr_thread_mutex_t *lock) {
    tc->size = TITLE_CACHE_SIZE_UNSET;
    tc->expiry = 0;
    tc->shared_set = 0;
    tc->shared = nullptr;
    tc->cache = mem_cache_ref(make_mem_cache(p, TITLE_CACHE_DEFAULT_SIZE, TITLE_CACHE_DEFAULT_EXPIRY, lock));
}
