// The bounded in-process title cache on its own: its memory ceiling under a
// stream of distinct keys, which entries give way first, expiry of titles
// and of failures on a clock turned by hand, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "remote_cache.h"

namespace {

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
