// The response's fetch client as the engine holds it: the libcurl session
// made once, at the first fetch, and shared by the fetch table and by
// fetches of many documents at once, so both use the same connections and
// the same deadline; the bounds of one fetch from QuendraHTTPTimeout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "loopback_origin.h"

namespace {

TEST(FetchClient, OneSessionForTheTableAndForBatches) {
    EngineCtx e;
    e.dconf->http_timeout = 2000;
    e.ctx.fetch = &curl_fetch;
    loopback::Origin origin;
    for (int i = 0; i < 4; ++i) origin.titled("/t" + std::to_string(i), "T" + std::to_string(i));

    remote_session *s = net_client_session(&e.client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(net_client_session(&e.client), s);
    // The response's deadline: thirty time-outs from the first use.
    EXPECT_GT(e.client.conf.deadline, apr_time_now() + apr_time_from_sec(55));
    EXPECT_LE(e.client.conf.deadline, apr_time_now() + apr_time_from_sec(60));

    const remote_limits lim = net_client_limits(&e.client, 256 * 1024, "X-quendra-title-fetch: 1\r\n");
    EXPECT_EQ(lim.timeout, apr_time_from_sec(8));
    EXPECT_EQ(lim.connect_timeout, apr_time_from_sec(2));
    EXPECT_EQ(lim.idle_timeout, apr_time_from_sec(2));
    EXPECT_EQ(lim.max_bytes, 256u * 1024);

    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) urls.push_back(origin.url("/t" + std::to_string(i)));
    remote_item items[3]{};
    for (int i = 0; i < 3; ++i) items[i].url = urls[i].c_str();
    // One at a time here, so that the connection can be seen to be kept.
    EXPECT_EQ(remote_fetch_batch(s, e.pool, items, 1, &lim, nullptr), 1);
    EXPECT_NE(std::string(items[0].body, items[0].body_len).find("<title>T0</title>"), std::string::npos);

    // The table's fetch goes over the connection the batch left open.
    char *ct = nullptr;
    void *doc = e.ctx.fetch->open(e.ctx.fetch_baton, e.pool, origin.url("/t3").c_str(), &ct, nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(e.ctx.fetch->status(e.ctx.fetch_baton, doc), 200);
    EXPECT_STREQ(ct, "text/html");
    char block[REMOTE_BLOCK];
    std::string body;
    for (int n; (n = e.ctx.fetch->read(e.ctx.fetch_baton, doc, block, sizeof block, 0)) > 0;)
        body.append(block, static_cast<size_t>(n));
    e.ctx.fetch->close(e.ctx.fetch_baton, doc);
    EXPECT_NE(body.find("<title>T3</title>"), std::string::npos);
    EXPECT_EQ(origin.connections(), 1);
    ASSERT_EQ(origin.hits().size(), 2u);
    EXPECT_NE(origin.hits()[0].request.find("X-quendra-title-fetch: 1\r\n"), std::string::npos);
}

TEST(FetchClient, DefaultsWithoutATimeout) {
    EngineCtx e;
    const remote_limits lim = net_client_limits(&e.client, 8 * 1024 * 1024, nullptr);
    EXPECT_EQ(lim.timeout, apr_time_from_sec(10));
    EXPECT_EQ(lim.connect_timeout, apr_time_from_sec(10));
    EXPECT_EQ(lim.idle_timeout, 0);
    ASSERT_NE(net_client_session(&e.client), nullptr);
    EXPECT_LE(e.client.conf.deadline, apr_time_now() + apr_time_from_sec(60));
}

}  // namespace
