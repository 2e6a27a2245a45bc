// The module record, its directive table, hook and filter registration, and
// the server-wide state with its clean-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "module_internals.h"

extern "C" {
extern ap_filter_rec_t shim_registered_filters[16];
extern int shim_registered_filter_count;
extern int shim_post_read_request_order;
extern int shim_fixups_order;
}

namespace {

TEST(ModuleRecord, SlotsAndIdentity) {
    EXPECT_EQ(quendra_module.version, MODULE_MAGIC_NUMBER_MAJOR);
    EXPECT_EQ(quendra_module.minor_version, MODULE_MAGIC_NUMBER_MINOR);
    // httpd strips the directory; what remains gives the short name "quendra"
    // that LogLevel quendra:... addresses.
    std::string name = quendra_module.name;
    std::string base = name.substr(name.rfind('/') + 1);
    EXPECT_EQ(base, "mod_quendra.cpp");
    EXPECT_EQ(quendra_module.create_dir_config, create_dir_conf);
    EXPECT_EQ(quendra_module.merge_dir_config, merge_dir_conf);
    EXPECT_EQ(quendra_module.create_server_config, create_server_conf);
    EXPECT_EQ(quendra_module.merge_server_config, nullptr);
    EXPECT_EQ(quendra_module.register_hooks, register_hooks);
}

TEST(ModuleRecord, DirectiveTable) {
    // What the module may fetch is not for .htaccess files to say.
    constexpr int SERVER_ONLY = RSRC_CONF | ACCESS_CONF;
    struct Row {
        const char *name;
        cmd_how how;
        const char *usage;
        int where;
    } want[] = {
        {"QuendraHTTPTimeout", TAKE1, "0 (to use NanoHTTP) or seconds", OR_ALL},
        {"QuendraAddHandler", TAKE1, "Work with a handler", OR_ALL},
        {"QuendraTabindex", TAKE1, "YES or NO", OR_ALL},
        {"QuendraToolbarPos", TAKE1, "START, END or OFF", OR_ALL},
        {"QuendraDocType", TAKE1, "HTML, XHTML or HTML5", OR_ALL},
        {"QuendraHead", TAKE1, "Header banner", OR_ALL},
        {"QuendraTop", TAKE1, "Top banner", OR_ALL},
        {"QuendraFoot", TAKE1, "Footer banner", OR_ALL},
        {"QuendraVar", TAKE3, "Define a Variable", OR_ALL},
        {"QuendraDefaultView", TAKE1, "Set default view", OR_ALL},
        {"QuendraURLMap", TAKE2, "Map URL From To", OR_ALL},
        {"QuendraView", TAKE2, "View; ON, OFF or accesskey value", OR_ALL},
        // Server-wide state: server config and virtual hosts only.
        {"QuendraTitleCache", TAKE1,
         "provider[:arguments] of a shared title cache (shmcb, memcache, redis, dbm), or none", RSRC_CONF},
        {"QuendraTitleCacheSize", TAKE1, "bytes of the in-process title cache (4M), 0 for none", RSRC_CONF},
        {"QuendraTitleCacheExpiry", TAKE1, "seconds a link title is kept (3600)", RSRC_CONF},
        {"QuendraFetchAllow", ITERATE,
         "networks (CIDR), addresses or host names the module may fetch from, or none", SERVER_ONLY},
        {"QuendraFetchCACertificateFile", TAKE1, "PEM file of CA certificates for https fetches",
         SERVER_ONLY},
        {"QuendraFetchClient", TAKE1, "curl or socket", SERVER_ONLY},
        {"QuendraFetchLimit", TAKE2, "Titles and frames one response may fetch", SERVER_ONLY},
        // The gateway and the stylesheets the module serves: the server's.
        {"QuendraGateway", TAKE1, "URL path under which the module reads other sites' pages in a view",
         RSRC_CONF},
        {"QuendraStyleDir", TAKE1, "directory of the stylesheets the module serves under /.quendra/",
         RSRC_CONF},
    };
    const command_rec *c = quendra_module.cmds;
    ASSERT_NE(c, nullptr);
    std::size_t i = 0;
    for (; c[i].name; ++i) {
        ASSERT_LT(i, std::size(want)) << "extra directive " << c[i].name;
        EXPECT_STREQ(c[i].name, want[i].name);
        EXPECT_EQ(c[i].args_how, want[i].how) << c[i].name;
        EXPECT_STREQ(c[i].errmsg, want[i].usage) << c[i].name;
        EXPECT_EQ(c[i].req_override, want[i].where) << c[i].name;
        EXPECT_EQ(c[i].cmd_data, nullptr) << c[i].name;
        EXPECT_NE(c[i].func, nullptr) << c[i].name;
    }
    EXPECT_EQ(i, std::size(want));
}

TEST(ModuleRecord, RegistersHooksAndBothFilters) {
    int before = shim_registered_filter_count;
    register_hooks(nullptr);
    EXPECT_EQ(shim_post_read_request_order, APR_HOOK_FIRST);
    EXPECT_EQ(shim_fixups_order, APR_HOOK_LAST);
    // The two view filters, the one that keeps the view in redirects, and
    // the one that collects documents of this server read for the engine.
    ASSERT_EQ(shim_registered_filter_count, before + 4);
    ASSERT_NE(quendra_filter_rec, nullptr);
    ASSERT_NE(quendra20_filter_rec, nullptr);
    ASSERT_NE(quendra_filter_rec, quendra20_filter_rec);
    EXPECT_STREQ(quendra_filter_rec->name, "quendra");
    EXPECT_EQ(quendra_filter_rec->ftype, AP_FTYPE_RESOURCE);
    EXPECT_STREQ(quendra20_filter_rec->name, "quendra20");
    EXPECT_EQ(quendra20_filter_rec->ftype, AP_FTYPE_CONTENT_SET);
    for (ap_filter_rec_t *r : {quendra_filter_rec, quendra20_filter_rec}) {
        EXPECT_EQ(r->filter_func.out_func, quendra_out_filter);
        EXPECT_EQ(r->filter_init_func, filter_init);
    }
}

struct ServerStateTest : ::testing::Test {
    void SetUp() override {
        apr_initialize();
        xmlInitParser();
    }
    static quendra_server_conf *make(apr_pool_t *p) {
        return static_cast<quendra_server_conf *>(create_server_conf(p, nullptr));
    }
};

TEST_F(ServerStateTest, StateIsComplete) {
    apr_pool_t *p;
    apr_pool_create(&p, nullptr);
    quendra_server_conf *s = make(p);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->allowed_attrs, nullptr);
    // An empty in-process title cache, and nothing set by directives.
    ASSERT_NE(s->titles.cache.ops, nullptr);
    EXPECT_EQ(title_cache_lookup(s->titles.cache, "http://h/a.html", p), nullptr);
    EXPECT_EQ(s->titles.size, TITLE_CACHE_SIZE_UNSET);
    EXPECT_EQ(s->titles.expiry, 0);
    EXPECT_EQ(s->titles.shared_set, 0);
    EXPECT_EQ(s->pool, p);
    apr_pool_destroy(p);
}

TEST_F(ServerStateTest, CleanupReleasesEverythingOnce) {
    apr_pool_t *p;
    apr_pool_create(&p, nullptr);
    quendra_server_conf *s = make(p);
    // Run the clean-up as the pool would, then let the pool go: nothing
    // may be freed a second time.
    EXPECT_EQ(apr_pool_cleanup_run(p, s, server_state_cleanup), APR_SUCCESS);
    EXPECT_EQ(s->allowed_attrs, nullptr);
    apr_pool_destroy(p);
}

TEST_F(ServerStateTest, TitleCacheLockBelongsToOneConfigurationCycle) {
    apr_pool_t *cycle1;
    apr_pool_create(&cycle1, nullptr);
    EXPECT_EQ(title_cache_lock, nullptr);
    make(cycle1);
    apr_thread_mutex_t *first = title_cache_lock;
    ASSERT_NE(first, nullptr);
    // A virtual host of the same cycle shares the lock.
    make(cycle1);
    EXPECT_EQ(title_cache_lock, first);
    EXPECT_EQ(apr_thread_mutex_lock(title_cache_lock), APR_SUCCESS);
    EXPECT_EQ(apr_thread_mutex_unlock(title_cache_lock), APR_SUCCESS);
    apr_pool_destroy(cycle1);
    EXPECT_EQ(title_cache_lock, nullptr);

    // The next cycle (a restart) makes a new, usable lock.
    apr_pool_t *cycle2;
    apr_pool_create(&cycle2, nullptr);
    make(cycle2);
    ASSERT_NE(title_cache_lock, nullptr);
    EXPECT_EQ(apr_thread_mutex_lock(title_cache_lock), APR_SUCCESS);
    EXPECT_EQ(apr_thread_mutex_unlock(title_cache_lock), APR_SUCCESS);
    apr_pool_destroy(cycle2);
    EXPECT_EQ(title_cache_lock, nullptr);
}

}  // namespace
