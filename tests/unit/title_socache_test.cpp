// The title cache through an ap_socache provider, against a provider of this
// test that keeps objects in memory and can be made to fail: what is stored
// and for how long, two servers sharing titles, a digest shared by two keys,
// and a provider that stops answering (the pages still get their titles,
// from the in-process cache, with one warning). The real providers (shmcb,
// memcache, redis) are exercised by the end-to-end tests.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "filter_fixture.h"
#include "remote_socache.h"
#include "ap_provider.h"
#include "apr_sha1.h"

namespace {

struct Stored {
    std::string value;
    apr_time_t expiry;
    // What memcache and redis make of the expiry: the seconds left, rounded
    // down (they refuse 0).
    long seconds = 0;
};

// Several instances may share one store, as two servers share a memcached.
struct FakeStore {
    std::map<std::string, Stored> objects;
    // While set, store and retrieve refuse every call, but the objects stay where they are.
    bool down = false;
    // Counts stores and retrievals, refused ones included, so that a test can prove the provider
    // was not asked at all.
    int calls = 0;
};
// Every instance made by fake_create points here, whatever its arguments, which is what lets two
// caches in one test see each other's titles. It outlives the tests, so the fixture has to reset
// it.
FakeStore shared_store;

}  // namespace

// The server's header only declares this type and leaves its members to the provider. It has to be
// defined at global scope: inside the unnamed namespace it would be a different type, and the
// callbacks would not fit the provider table.
struct ap_socache_instance_t {
    FakeStore *store;
    bool started;
};

namespace {

const char *fake_create(ap_socache_instance_t **inst, const char *arg, apr_pool_t *, apr_pool_t *p) {
    if (arg && std::string(arg) == "bad") return "bad arguments";
    *inst = static_cast<ap_socache_instance_t *>(apr_pcalloc(p, sizeof(ap_socache_instance_t)));
    (*inst)->store = &shared_store;
    return nullptr;
}
apr_status_t fake_init(ap_socache_instance_t *inst, const char *, const ap_socache_hints *, server_rec *,
                       apr_pool_t *) {
    inst->started = true;
    return APR_SUCCESS;
}
void fake_destroy(ap_socache_instance_t *inst, server_rec *) { inst->started = false; }
apr_status_t fake_store(ap_socache_instance_t *inst, server_rec *, const unsigned char *id, unsigned int idlen,
                        apr_time_t expiry, unsigned char *data, unsigned int len, apr_pool_t *) {
    inst->store->calls++;
    if (inst->store->down) return APR_ECONNREFUSED;
    // Read there a little later than the module's clock (memcached is
    // across the network), not within the same microsecond.
    const long seconds = static_cast<long>(apr_time_sec(expiry - (apr_time_now() + apr_time_from_msec(1))));
    if (seconds <= 0) return APR_EINVAL;
    inst->store->objects[std::string(reinterpret_cast<const char *>(id), idlen)] =
        Stored{std::string(reinterpret_cast<char *>(data), len), expiry, seconds};
    return APR_SUCCESS;
}
apr_status_t fake_retrieve(ap_socache_instance_t *inst, server_rec *, const unsigned char *id,
                           unsigned int idlen, unsigned char *dest, unsigned int *len, apr_pool_t *) {
    inst->store->calls++;
    if (inst->store->down) return APR_ECONNREFUSED;
    auto it = inst->store->objects.find(std::string(reinterpret_cast<const char *>(id), idlen));
    if (it == inst->store->objects.end() || it->second.expiry <= apr_time_now()) return APR_NOTFOUND;
    if (it->second.value.size() > *len) return APR_ENOSPC;
    memcpy(dest, it->second.value.data(), it->second.value.size());
    *len = static_cast<unsigned int>(it->second.value.size());
    return APR_SUCCESS;
}
apr_status_t fake_remove(ap_socache_instance_t *, server_rec *, const unsigned char *, unsigned int,
                         apr_pool_t *) {
    return APR_ENOTIMPL;
}
void fake_status(ap_socache_instance_t *, request_rec *, int) {}
apr_status_t fake_iterate(ap_socache_instance_t *, server_rec *, void *, ap_socache_iterator_t *,
                          apr_pool_t *) {
    return APR_ENOTIMPL;
}

// The members are set by position, so the callbacks must stay in the order in which the provider
// struct declares them.
const ap_socache_provider_t fake_provider = {"fake", 0, fake_create, fake_init, fake_destroy,
                                             fake_store, fake_retrieve, fake_remove, fake_status,
                                             fake_iterate};
// The same, unsafe across processes: calls go through the global mutex.
const ap_socache_provider_t fake_notmpsafe = {"fakelock", AP_SOCACHE_FLAG_NOTMPSAFE, fake_create,
                                              fake_init, fake_destroy, fake_store, fake_retrieve,
                                              fake_remove, fake_status, fake_iterate};

}  // namespace

namespace {

// Plays one server: it has its own pools and its own in-process cache, while its provider instance
// works on the common store. Two of these in a test act as two servers.
struct Shared {
    apr_pool_t *pconf = nullptr;
    apr_pool_t *req = nullptr;
    server_rec server{};
    mem_cache *fallback = nullptr;
    title_socache *cache = nullptr;
    title_cache_ref ref{};
    explicit Shared(const char *setting = "fake:anything", int ttl = 3600, int fail_ttl = 60) {
        apr_pool_create(&pconf, nullptr);
        apr_pool_create(&req, nullptr);
        mem_cache_settings ms;
        ms.ceiling = 256 * 1024;
        fallback = mem_cache_create(pconf, ms);
        // The order matters: create makes the cache from the setting, init readies it for the
        // server, and only then does bind join it with the two lifetimes and the fallback into the
        // ref that get and put use.
        EXPECT_EQ(title_socache_create(pconf, req, setting, &cache), nullptr);
        EXPECT_EQ(title_socache_init(cache, &server, pconf), APR_SUCCESS);
        ref = title_socache_bind(pconf, cache, apr_time_from_sec(ttl), apr_time_from_sec(fail_ttl),
                                 fallback);
    }
    ~Shared() {
        apr_pool_destroy(req);
        apr_pool_destroy(pconf);
    }
    std::string get(const std::string &key) {
        const char *t = title_cache_lookup(ref, key.c_str(), req);
        // A std::string cannot be built from null, so a miss gets a text of its own that no test
        // stores as a title.
        return t ? t : "<miss>";
    }
    void put(const std::string &key, const std::string &text, bool failed = false) {
        title_cache_store(ref, key.c_str(), text.c_str(), failed, req);
    }
};

// Works out a key's id independently of the cache, so that tests can find an object in the store
// or plant one there. The digest covers the key's characters without a closing NUL, and its 20 raw
// bytes are taken by length because any of them may be zero.
std::string id_of(const std::string &key) {
    unsigned char d[APR_SHA1_DIGESTSIZE];
    apr_sha1_ctx_t sha;
    apr_sha1_init(&sha);
    apr_sha1_update(&sha, key.data(), static_cast<unsigned int>(key.size()));
    apr_sha1_final(d, &sha);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

// A configuration pass: its pool, a directive's parameters, a server.
struct ConfPass {
    apr_pool_t *pconf = nullptr;
    cmd_parms cmd{};
    server_rec s{};
    ConfPass() {
        apr_pool_create(&pconf, nullptr);
        cmd.pool = pconf;
        cmd.temp_pool = pconf;
    }
    ~ConfPass() { apr_pool_destroy(pconf); }
    ConfPass(const ConfPass &) = delete;
    ConfPass &operator=(const ConfPass &) = delete;
};

class TitleSocache : public ::testing::Test {
protected:
    void SetUp() override {
        // Caches find their provider by the name in the setting, so both names must be registered
        // before a test creates one.
        ap_register_provider(nullptr, AP_SOCACHE_PROVIDER_GROUP, "fake", AP_SOCACHE_PROVIDER_VERSION,
                             &fake_provider);
        ap_register_provider(nullptr, AP_SOCACHE_PROVIDER_GROUP, "fakelock", AP_SOCACHE_PROVIDER_VERSION,
                             &fake_notmpsafe);
        shared_store = FakeStore{};
        // Taking the log also empties it, so a test that counts warnings sees only its own.
        shim_take_log();
    }
    void TearDown() override { shared_store = FakeStore{}; }
};

TEST(TitleCacheDirectives, Arguments) {
    struct Case {
        const char *arg;
        bool ok;
        apr_size_t bytes;
    };
    // Sizes are 0 or from 65536 bytes to 1024M, with one optional K or M in either case. 64K is 64
    // * 1024 = 65536 and passes, while 65535 is one byte short. The twenty nines exceed 64 bits
    // and must be refused, not wrapped round to some size in range.
    for (const Case &c : std::vector<Case>{{"0", true, 0},
                                           {"65536", true, 65536},
                                           {"64K", true, 65536},
                                           {"4M", true, 4u << 20},
                                           {"1024M", true, 1u << 30},
                                           {"8m", true, 8u << 20},
                                           {"65535", false, 0},
                                           {"1025M", false, 0},
                                           {"99999999999999999999", false, 0},
                                           {"4MB", false, 0},
                                           {"-1", false, 0},
                                           {"", false, 0},
                                           {"K", false, 0},
                                           {"4 M", false, 0}}) {
        SCOPED_TRACE(c.arg);
        // None of the sizes expected below, so an accepted argument that never writes its result
        // is noticed.
        apr_size_t got = 12345;
        const char *err = parse_title_cache_size(c.arg, &got);
        EXPECT_EQ(err == nullptr, c.ok) << (err ? err : "");
        if (c.ok) {
            EXPECT_EQ(got, c.bytes);
        } else {
            // A refusal has to name the directive, so that whoever reads the message knows which
            // setting to change.
            EXPECT_NE(std::string(err).find("QuendraTitleCacheSize"), std::string::npos);
        }
    }
    // Plain seconds from 1 to 2592000, which is 30 days of 86400, with no unit letter. A value of
    // -1 in the table marks an argument that must be refused.
    for (const auto &[arg, secs] : std::vector<std::pair<const char *, int>>{
             {"1", 1}, {"3600", 3600}, {"2592000", 2592000}, {"0", -1}, {"2592001", -1},
             {"1h", -1}, {"", -1}, {"-5", -1}, {"99999999999999999999", -1}}) {
        SCOPED_TRACE(arg);
        int got = 7;
        const char *err = parse_title_cache_expiry(arg, &got);
        EXPECT_EQ(err == nullptr, secs > 0) << (err ? err : "");
        if (secs > 0) {
            EXPECT_EQ(got, secs);
        }
    }
}

TEST_F(TitleSocache, ProviderNamesAndArguments) {
    apr_pool_t *p;
    apr_pool_create(&p, nullptr);
    title_socache *c = nullptr;
    const char *err = title_socache_create(p, p, "nosuch:/x", &c);
    // Fatal on purpose: the next line builds a string from the pointer, which must not be null.
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("unknown cache provider 'nosuch'"), std::string::npos) << err;
    err = title_socache_create(p, p, "fake:bad", &c);
    ASSERT_NE(err, nullptr);
    // The provider's own words are passed on, with the directive and the whole setting in front.
    EXPECT_EQ(std::string(err), "QuendraTitleCache fake:bad: bad arguments");
    // The colon and arguments may be left out, and the setting is then reported back just as it
    // was given.
    EXPECT_EQ(title_socache_create(p, p, "fake", &c), nullptr);
    EXPECT_STREQ(title_socache_setting(c), "fake");
    apr_pool_destroy(p);
}

TEST_F(TitleSocache, TwoServersShareTitlesForTheirTime) {
    Shared one, two;
    const apr_time_t before = apr_time_now();
    one.put("http://h/a.html", "Chapter & <Two>");
    one.put("http://h/down.html", "(unreachable)", true);
    EXPECT_EQ(two.get("http://h/a.html"), "Chapter & <Two>");
    EXPECT_EQ(two.get("http://h/down.html"), "(unreachable)");
    EXPECT_EQ(two.get("http://h/other.html"), "<miss>");
    // Keyed by digest, the key itself kept in the value.
    ASSERT_EQ(shared_store.objects.size(), 2u);
    const Stored &title = shared_store.objects.at(id_of("http://h/a.html"));
    EXPECT_EQ(title.value, std::string("\x01http://h/a.html\0Chapter & <Two>", 32));
    // Expiry: the configured time, and a short one for failures, each with
    // less than a second over (whole seconds for memcache and redis).
    EXPECT_GE(title.expiry, before + apr_time_from_sec(3600));
    EXPECT_LT(title.expiry, apr_time_now() + apr_time_from_sec(3601));
    const Stored &failure = shared_store.objects.at(id_of("http://h/down.html"));
    EXPECT_GE(failure.expiry, before + apr_time_from_sec(60));
    EXPECT_LT(failure.expiry, apr_time_now() + apr_time_from_sec(61));
    // In whole seconds, none lost.
    EXPECT_EQ(title.seconds, 3600);
    EXPECT_EQ(failure.seconds, 60);
    // Nothing went to the in-process cache.
    EXPECT_EQ(mem_cache_lookup(one.fallback, "http://h/a.html", one.req), nullptr);
    EXPECT_TRUE(shim_take_log().empty());
}

// The expiries the configuration gives the provider, in the whole seconds
// that memcache and redis keep: titles for the configured time, failures for
// 60 s at most; an expiry of 1 s is 1 s there, not 0 (which they refuse).
TEST_F(TitleSocache, ConfiguredExpiriesReachTheProviderWhole) {
    struct Case {
        const char *expiry;  // QuendraTitleCacheExpiry; null: not given
        long title_s, failure_s;
    };
    for (const Case &c : {Case{nullptr, 3600, 60}, Case{"600", 600, 60}, Case{"30", 30, 30}, Case{"1", 1, 1}}) {
        SCOPED_TRACE(c.expiry ? c.expiry : "default");
        shared_store = FakeStore{};
        ConfPass conf;
        title_cache_conf tc{};
        title_cache_conf_init(&tc, conf.pconf, nullptr);
        ASSERT_EQ(title_cache_set_shared(&conf.cmd, &tc, "fake:x"), nullptr);
        if (c.expiry) {
            ASSERT_EQ(title_cache_set_expiry(&conf.cmd, &tc, c.expiry), nullptr);
        }
        ASSERT_EQ(title_cache_setup(&tc, nullptr, &conf.s, conf.pconf, nullptr), APR_SUCCESS);
        title_cache_store(tc.cache, "http://h/t.html", "T", 0, conf.pconf);
        title_cache_store(tc.cache, "http://h/f.html", "(unreachable)", 1, conf.pconf);
        ASSERT_EQ(shared_store.objects.size(), 2u);
        EXPECT_EQ(shared_store.objects.at(id_of("http://h/t.html")).seconds, c.title_s);
        EXPECT_EQ(shared_store.objects.at(id_of("http://h/f.html")).seconds, c.failure_s);
        EXPECT_TRUE(shim_take_log().empty());
    }
}

// A lookup the provider fails is answered by the in-process cache (which
// holds what was stored while the provider was down).
TEST_F(TitleSocache, FailedLookupFallsBackToTheInProcessCache) {
    Shared s;
    mem_cache_store(s.fallback, "http://h/kept.html", "Kept here", 0);
    shared_store.down = true;
    EXPECT_EQ(s.get("http://h/kept.html"), "Kept here");
    EXPECT_EQ(s.get("http://h/other.html"), "<miss>");
    EXPECT_EQ(shim_take_log().size(), 1u);
}

TEST_F(TitleSocache, ValueOfAnotherKeyIsAMiss) {
    Shared s;
    // Another key's value under this key's id (two keys with one digest, or
    // a value written by something else), and values cut short.
    shared_store.objects[id_of("http://h/a.html")] =
        Stored{std::string("\x01http://h/b.html\0B", 18), apr_time_now() + apr_time_from_sec(60)};
    // The digest led to this object, but the key inside it ends in b.html. Without comparing that
    // key, one page would be shown with another page's title.
    EXPECT_EQ(s.get("http://h/a.html"), "<miss>");
    shared_store.objects[id_of("http://h/a.html")] =
        Stored{std::string("\x01http://h/a.html"), apr_time_now() + apr_time_from_sec(60)};
    // This value ends right after the key, with no NUL and no text, so it has to count as damaged
    // and not as an empty title.
    EXPECT_EQ(s.get("http://h/a.html"), "<miss>");
    shared_store.objects[id_of("http://h/a.html")] =
        Stored{std::string("\x02http://h/a.html\0A", 18), apr_time_now() + apr_time_from_sec(60)};
    // Key and text are right here and only the first byte differs, which alone must be enough to
    // turn the value down.
    EXPECT_EQ(s.get("http://h/a.html"), "<miss>");
    shared_store.objects[id_of("http://h/a.html")] =
        Stored{std::string("\x01http://h/a.html\0A", 18), apr_time_now() + apr_time_from_sec(60)};
    // The counterpart to the three misses: 1 + 15 + 1 + 1 = 18 bytes in the right form are
    // accepted, so the misses came from the contents and not from planting objects by hand.
    EXPECT_EQ(s.get("http://h/a.html"), "A");
}

TEST_F(TitleSocache, ProviderDownTheInProcessCacheAnswers) {
    Shared s;
    // Stored while the provider works, so it goes there alone. That is why the same title is a
    // miss once the provider is down.
    s.put("http://h/before.html", "Before");
    shared_store.down = true;
    // Every call fails: misses, not failures, and one warning only.
    EXPECT_EQ(s.get("http://h/before.html"), "<miss>");
    // Read after the first failed lookup, which did reach the provider. From here on the number
    // must stand still.
    const int calls = shared_store.calls;
    // Each round looks up, stores and looks up again, 150 operations in all, and the in-process
    // cache has to serve every one of them.
    for (int i = 0; i < 50; ++i) {
        const std::string u = "http://h/p" + std::to_string(i) + ".html";
        EXPECT_EQ(s.get(u), "<miss>");
        s.put(u, "Page " + std::to_string(i));
        EXPECT_EQ(s.get(u), "Page " + std::to_string(i));
    }
    // Left alone while it rests: the titles came from this process.
    EXPECT_EQ(shared_store.calls, calls);
    const auto log = shim_take_log();
    // Fatal, because the next line reads the first entry and there must be one.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("QuendraTitleCache fake:anything: a lookup failed"), std::string::npos) << log[0];
}

TEST_F(TitleSocache, ProcessUnsafeProviderGoesThroughTheGlobalMutex) {
    // The shim's counter runs on across tests, so only the difference from this value means
    // anything.
    const int before = shim_global_mutexes_made;
    Shared s("fakelock:x");
    // The provider's flag for being unsafe across processes is what calls for the mutex, and it is
    // made during setup, before any title is stored.
    EXPECT_EQ(shim_global_mutexes_made, before + 1);
    s.put("http://h/a.html", "A");
    EXPECT_EQ(s.get("http://h/a.html"), "A");
    // A second such cache shares the one mutex.
    Shared t("fakelock:y");
    EXPECT_EQ(shim_global_mutexes_made, before + 1);
    // Both caches use the same store, so the second finds the title that the first one put there
    // under the mutex.
    EXPECT_EQ(t.get("http://h/a.html"), "A");
}

// Settings a virtual host does not make come from the main server; "none"
// gives it the in-process cache.
TEST_F(TitleSocache, VirtualHostsInheritTheMainServersSettings) {
    ConfPass conf;
    apr_pool_t *pconf = conf.pconf;
    cmd_parms &cmd = conf.cmd;
    server_rec &s = conf.s;
    title_cache_conf main{}, plain{}, own{}, off{};
    for (title_cache_conf *tc : {&main, &plain, &own, &off}) title_cache_conf_init(tc, pconf, nullptr);
    ASSERT_EQ(title_cache_set_shared(&cmd, &main, "fake:x"), nullptr);
    ASSERT_EQ(title_cache_set_expiry(&cmd, &main, "5"), nullptr);
    ASSERT_EQ(title_cache_set_shared(&cmd, &own, "none"), nullptr);
    ASSERT_EQ(title_cache_set_shared(&cmd, &off, "none"), nullptr);
    ASSERT_EQ(title_cache_set_size(&cmd, &off, "0"), nullptr);
    EXPECT_NE(title_cache_set_size(&cmd, &off, "12"), nullptr);
    for (title_cache_conf *tc : {&main, &plain, &own, &off})
        ASSERT_EQ(title_cache_setup(tc, &main, &s, pconf, nullptr), APR_SUCCESS);

    const apr_time_t before = apr_time_now();
    title_cache_store(plain.cache, "http://h/v.html", "V", 0, pconf);
    ASSERT_EQ(shared_store.objects.size(), 1u);
    const apr_time_t expiry = shared_store.objects.begin()->second.expiry;
    EXPECT_GE(expiry, before + apr_time_from_sec(5));
    EXPECT_LT(expiry, apr_time_now() + apr_time_from_sec(6));
    EXPECT_STREQ(title_cache_lookup(main.cache, "http://h/v.html", pconf), "V");

    EXPECT_EQ(title_cache_lookup(own.cache, "http://h/v.html", pconf), nullptr);
    title_cache_store(own.cache, "http://h/own.html", "Own", 0, pconf);
    EXPECT_STREQ(title_cache_lookup(own.cache, "http://h/own.html", pconf), "Own");
    title_cache_store(off.cache, "http://h/off.html", "Off", 0, pconf);
    EXPECT_EQ(title_cache_lookup(off.cache, "http://h/off.html", pconf), nullptr);
    EXPECT_EQ(shared_store.objects.size(), 1u);
}

}  // namespace
