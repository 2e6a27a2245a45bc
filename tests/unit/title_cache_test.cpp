// The bounded in-process title cache on its own: its memory ceiling under a
// stream of distinct keys, which entries give way first, expiry of titles
// and of failures on a clock turned by hand, and many threads at once.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "remote_cache.h"
#include "remote_socache.h"

// The caches that the configuration makes read APR's clock and take their
// hash seed from APR's random bytes. This binary's own definitions stand in
// for APR's: the real ones, unless a test turns the clock on or fixes the
// seed.
namespace {
std::atomic<apr_interval_time_t> clock_ahead{0};
std::atomic<bool> zero_random{false};
}  // namespace

extern "C" apr_time_t apr_time_now(void) {
    using real_fn = apr_time_t (*)(void);
    static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "apr_time_now"));
    return real() + clock_ahead.load();
}

extern "C" apr_status_t apr_generate_random_bytes(unsigned char *buf, apr_size_t length) {
    using real_fn = apr_status_t (*)(unsigned char *, apr_size_t);
    static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "apr_generate_random_bytes"));
    if (!zero_random) return real(buf, length);
    std::memset(buf, 0, length);
    return APR_SUCCESS;
}

namespace {

// Turns APR's clock forward for as long as it lives.
struct ClockAhead {
    ClockAhead() = default;
    ~ClockAhead() { clock_ahead = 0; }
    void advance(int seconds) { clock_ahead += apr_time_from_sec(seconds); }
};

struct Clock {
    apr_time_t t = apr_time_from_sec(1000000);
    static apr_time_t read(void *b) { return static_cast<Clock *>(b)->t; }
    void advance(int seconds) { t += apr_time_from_sec(seconds); }
};

struct Cache {
    apr_pool_t *pool = nullptr;   // the cache's own (configuration) pool
    apr_pool_t *req = nullptr;    // where lookups copy their texts
    Clock clock;
    mem_cache *c = nullptr;
    explicit Cache(apr_size_t ceiling, int ttl = 3600, int fail_ttl = 60,
                   apr_thread_mutex_t *lock = nullptr) {
        apr_pool_create(&pool, nullptr);
        apr_pool_create(&req, nullptr);
        mem_cache_settings s;
        s.ceiling = ceiling;
        s.ttl = apr_time_from_sec(ttl);
        s.fail_ttl = apr_time_from_sec(fail_ttl);
        s.lock = lock;
        s.clock = Clock::read;
        s.clock_baton = &clock;
        c = mem_cache_create(pool, s);
    }
    ~Cache() {
        apr_pool_destroy(req);
        apr_pool_destroy(pool);
    }
    // Through the engine's table, as fetch_title uses it.
    std::string get(const std::string &key) {
        const char *t = title_cache_lookup(mem_cache_ref(c), key.c_str(), req);
        return t ? t : "<miss>";
    }
    void put(const std::string &key, const std::string &text, bool failed = false) {
        title_cache_store(mem_cache_ref(c), key.c_str(), text.c_str(), failed ? 1 : 0, req);
    }
    mem_cache_stats stats() {
        mem_cache_stats s{};
        mem_cache_get_stats(c, &s);
        return s;
    }
};

std::string url(int i) { return "http://origin.example:8080/section/page-" + std::to_string(i) + ".html"; }
std::string title(int i) {
    return "Title of page " + std::to_string(i) + std::string(120, 'x');  // a long one
}

TEST(TitleCache, CeilingHoldsUnderDistinctKeys) {
    for (apr_size_t ceiling : {apr_size_t{64 * 1024}, apr_size_t{1024 * 1024}}) {
        SCOPED_TRACE(ceiling);
        Cache k(ceiling);
        const int n = static_cast<int>(ceiling / 8);  // many times what fits
        apr_size_t footprint = 0;
        for (int i = 0; i < n; ++i) {
            k.put(url(i), title(i), i % 5 == 0);
            const mem_cache_stats s = k.stats();
            ASSERT_LE(s.footprint, ceiling) << "after " << i;
            if (i == 0) footprint = s.footprint;
            ASSERT_EQ(s.footprint, footprint) << "the block never grows";
            ASSERT_LE(s.used, s.footprint);
        }
        const mem_cache_stats s = k.stats();
        EXPECT_GT(s.evictions, static_cast<uint64_t>(n / 2));
        // Entries of ~230 bytes: the ring is used, not left mostly empty.
        EXPECT_GT(s.entries, ceiling / 400);
        EXPECT_EQ(s.entries + s.evictions, static_cast<uint64_t>(n));
        // The newest are all there, the oldest gone.
        for (int i = n - 20; i < n; ++i) EXPECT_EQ(k.get(url(i)), title(i));
        for (int i = 0; i < 20; ++i) EXPECT_EQ(k.get(url(i)), "<miss>");
    }
}

// How many of these entries a fresh cache of this ceiling holds.
int capacity(apr_size_t ceiling) {
    Cache k(ceiling);
    int i = 0;
    while (k.stats().evictions == 0) {
        k.put(url(i), title(i));
        ++i;
    }
    return i - 1;
}

TEST(TitleCache, LeastRecentlyUsedGoFirst) {
    const apr_size_t ceiling = 64 * 1024;
    const int cap = capacity(ceiling);
    ASSERT_GT(cap, 100);
    Cache k(ceiling);
    for (int i = 0; i < cap; ++i) k.put(url(i), title(i));
    ASSERT_EQ(k.stats().evictions, 0u);
    // The two oldest entries are read again; the third is not.
    EXPECT_EQ(k.get(url(0)), title(0));
    EXPECT_EQ(k.get(url(1)), title(1));
    // Room for a third of the cache: the oldest unread entries give way.
    for (int i = cap; i < cap + cap / 3; ++i) k.put(url(i), title(i));
    EXPECT_EQ(k.get(url(0)), title(0));
    EXPECT_EQ(k.get(url(1)), title(1));
    // (Give or take the few entries' worth that the ring's wrap leaves unused.)
    for (int i = 2; i < cap / 4; ++i) EXPECT_EQ(k.get(url(i)), "<miss>") << i;
    for (int i = cap / 2; i < cap + cap / 3; ++i) EXPECT_EQ(k.get(url(i)), title(i)) << i;
}

TEST(TitleCache, TitlesAndFailuresExpire) {
    Cache k(256 * 1024, 3600, 60);
    k.put("http://h/title.html", "A title");
    k.put("http://h/down.html", "(unreachable)", true);
    k.clock.advance(59);
    EXPECT_EQ(k.get("http://h/title.html"), "A title");
    EXPECT_EQ(k.get("http://h/down.html"), "(unreachable)");
    k.clock.advance(2);
    EXPECT_EQ(k.get("http://h/down.html"), "<miss>");
    EXPECT_EQ(k.get("http://h/title.html"), "A title");
    // Fetched again after its failure expired: the new text is kept.
    k.put("http://h/down.html", "Back up");
    EXPECT_EQ(k.get("http://h/down.html"), "Back up");
    k.clock.advance(3600 - 62);
    EXPECT_EQ(k.get("http://h/title.html"), "A title");
    k.clock.advance(1);
    EXPECT_EQ(k.get("http://h/title.html"), "<miss>");
    // An expired entry that nobody read is replaced by the next store.
    k.clock.advance(3600);
    k.put("http://h/down.html", "Newer");
    EXPECT_EQ(k.get("http://h/down.html"), "Newer");
    EXPECT_GE(k.stats().expiries, 3u);
}

// As the configuration makes them: titles kept for the configured expiry,
// failures for 60 s at most.
TEST(TitleCache, ConfiguredExpiryOfTitlesAndFailures) {
    struct Case {
        const char *expiry;  // QuendraTitleCacheExpiry; null: not given
        int title_s, failure_s;
    };
    for (const Case &c : {Case{nullptr, 3600, 60}, Case{"600", 600, 60}, Case{"30", 30, 30}}) {
        SCOPED_TRACE(c.expiry ? c.expiry : "default");
        apr_pool_t *pconf;
        apr_pool_create(&pconf, nullptr);
        title_cache_conf tc{};
        title_cache_conf_init(&tc, pconf, nullptr);
        cmd_parms cmd{};
        if (c.expiry) {
            ASSERT_EQ(title_cache_set_expiry(&cmd, &tc, c.expiry), nullptr);
        }
        server_rec s{};
        ASSERT_EQ(title_cache_setup(&tc, nullptr, &s, pconf, nullptr), APR_SUCCESS);
        auto get = [&](const char *key) {
            const char *t = title_cache_lookup(tc.cache, key, pconf);
            return std::string(t ? t : "<miss>");
        };
        ClockAhead clock;
        title_cache_store(tc.cache, "http://h/title.html", "A title", 0, pconf);
        title_cache_store(tc.cache, "http://h/down.html", "(unreachable)", 1, pconf);
        clock.advance(c.failure_s - 1);
        EXPECT_EQ(get("http://h/down.html"), "(unreachable)");
        clock.advance(2);
        EXPECT_EQ(get("http://h/down.html"), "<miss>");
        if (c.title_s > c.failure_s + 1) {
            EXPECT_EQ(get("http://h/title.html"), "A title");
            clock.advance(c.title_s - c.failure_s - 2);
            EXPECT_EQ(get("http://h/title.html"), "A title");
            clock.advance(2);
        }
        EXPECT_EQ(get("http://h/title.html"), "<miss>");
        apr_pool_destroy(pconf);
    }
}

TEST(TitleCache, EntryMovedToTheHeadKeepsItsExpiry) {
    const apr_size_t ceiling = 64 * 1024;
    const int cap = capacity(ceiling);
    for (bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "failure" : "title");
        Cache k(ceiling, 100, 100);
        k.put(url(0), title(0), failed);
        // Past half the ring behind the head: a hit moves it.
        for (int i = 1; i < cap * 2 / 3; ++i) k.put(url(i), title(i));
        k.clock.advance(60);
        ASSERT_EQ(k.get(url(0)), title(0));
        // Newer entries past the head once more: the moved entry is not in
        // the tail's way, and it expires when it would have where it was.
        for (int i = cap; i < cap + cap / 2; ++i) k.put(url(i), title(i));
        ASSERT_EQ(k.get(url(0)), title(0)) << "moved, not evicted";
        k.clock.advance(39);
        EXPECT_EQ(k.get(url(0)), title(0));
        k.clock.advance(2);
        EXPECT_EQ(k.get(url(0)), "<miss>");
    }
}

// The cache's hash with the seed APR gives when its random bytes are zeros.
uint32_t bucket_hash(const std::string &key) {
    uint32_t h = 2166136261u;
    for (unsigned char ch : key) {
        h ^= ch;
        h *= 16777619u;
    }
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// Keys made to fall into one bucket are kept 24 to a chain, so a lookup
// never walks further; other buckets are not affected.
TEST(TitleCache, ChainsAreBounded) {
    zero_random = true;
    Cache k(256 * 1024);  // 1024 buckets
    zero_random = false;
    std::vector<std::string> same;
    for (int i = 0; same.size() < 30; ++i) {
        const std::string u = url(i);
        if ((bucket_hash(u) & 1023u) == 7u) same.push_back(u);
    }
    for (const std::string &u : same) k.put(u, "T " + u);
    // (If these fail first, the cache hashes otherwise than bucket_hash.)
    ASSERT_GE(k.stats().stores, 24u);
    EXPECT_EQ(k.stats().stores, 24u);
    for (size_t i = 0; i < same.size(); ++i) EXPECT_EQ(k.get(same[i]), i < 24 ? "T " + same[i] : "<miss>") << i;
    k.put("http://h/elsewhere.html", "Elsewhere");
    EXPECT_EQ(k.get("http://h/elsewhere.html"), "Elsewhere");
    EXPECT_EQ(k.stats().entries, 25u);
}

TEST(TitleCache, FirstStoreOfALiveKeyStays) {
    // Two requests that missed at once both store: the first text stays.
    Cache k(256 * 1024);
    k.put("http://h/a.html", "First");
    k.put("http://h/a.html", "Second");
    EXPECT_EQ(k.get("http://h/a.html"), "First");
    EXPECT_EQ(k.stats().entries, 1u);
}

TEST(TitleCache, WhatIsNotKept) {
    Cache k(256 * 1024);
    k.put(std::string("http://h/") + std::string(TITLE_CACHE_KEY_MAX, 'k'), "long key");
    k.put("http://h/long-text", std::string(TITLE_CACHE_TEXT_MAX + 1, 't'));
    k.put("http://h/max-text", std::string(TITLE_CACHE_TEXT_MAX, 't'));
    EXPECT_EQ(k.get(std::string("http://h/") + std::string(TITLE_CACHE_KEY_MAX, 'k')), "<miss>");
    EXPECT_EQ(k.get("http://h/long-text"), "<miss>");
    EXPECT_EQ(k.get("http://h/max-text").size(), TITLE_CACHE_TEXT_MAX);
    // Texts are kept as they are, markup characters and all, and keys match
    // exactly (case and all).
    k.put("http://h/A.html", "A & <b> \"q\"");
    EXPECT_EQ(k.get("http://h/A.html"), "A & <b> \"q\"");
    EXPECT_EQ(k.get("http://h/a.html"), "<miss>");
    EXPECT_EQ(k.get("http://h/A.htm"), "<miss>");

    // A ceiling of nothing keeps nothing and allocates nothing.
    Cache none(0);
    none.put("http://h/a.html", "x");
    EXPECT_EQ(none.get("http://h/a.html"), "<miss>");
    EXPECT_EQ(none.stats().footprint, 0u);
    // Nor does a cache before its first store hold any block.
    Cache fresh(TITLE_CACHE_DEFAULT_SIZE);
    EXPECT_EQ(fresh.get("http://h/a.html"), "<miss>");
    EXPECT_EQ(fresh.stats().footprint, 0u);
}

TEST(TitleCache, ManyThreadsAtOnce) {
    apr_pool_t *p;
    apr_pool_create(&p, nullptr);
    apr_thread_mutex_t *lock;
    ASSERT_EQ(apr_thread_mutex_create(&lock, APR_THREAD_MUTEX_DEFAULT, p), APR_SUCCESS);
    {
        // Small enough that entries are evicted and moved all the time.
        Cache k(64 * 1024, 3600, 60, lock);
        constexpr int THREADS = 8, ROUNDS = 20000, KEYS = 1500;
        std::atomic<int> wrong{0}, hits{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                apr_pool_t *req;
                apr_pool_create_unmanaged(&req);
                unsigned seed = 17u * static_cast<unsigned>(t) + 1;
                for (int i = 0; i < ROUNDS; ++i) {
                    seed = seed * 1103515245u + 12345u;
                    const int key = static_cast<int>((seed >> 8) % KEYS);
                    const std::string u = url(key);
                    const char *got = mem_cache_lookup(k.c, u.c_str(), req);
                    if (got) {
                        hits++;
                        if (title(key) != got) wrong++;
                    } else {
                        mem_cache_store(k.c, u.c_str(), title(key).c_str(), key % 7 == 0);
                    }
                    if (i % 256 == 0) apr_pool_clear(req);
                }
                apr_pool_destroy(req);
            });
        for (auto &th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0);
        const mem_cache_stats s = k.stats();
        EXPECT_GT(hits.load(), 0);
        EXPECT_GT(s.evictions, 0u);
        EXPECT_EQ(s.hits + s.misses, static_cast<uint64_t>(THREADS * ROUNDS));
        EXPECT_LE(s.footprint, static_cast<apr_size_t>(64 * 1024));
        // Still a working cache afterwards.
        k.put("http://h/after.html", "After");
        EXPECT_EQ(k.get("http://h/after.html"), "After");
    }
    apr_pool_destroy(p);
}

}  // namespace
