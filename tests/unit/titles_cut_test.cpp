// A title fetch cut short by its own response (the client left, or the
// response's time for fetches ran out) says nothing about the page: the
// shared title cache must not keep it as a failure, so the next response
// that links the page fetches it again. Both clients, both causes.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "loopback_origin.h"

namespace {

using loopback::Origin;
using loopback::Response;

// The client of the first response "leaves" at this moment.
apr_time_t leave_at = 0;
int client_left(void *) { return apr_time_now() >= leave_at ? 1 : 0; }

struct CutCase {
    const char *name;
    bool curl;         // the libcurl client fetching together, else the socket client
    bool client_goes;  // else the response's fetch time runs out
};

// One response's fetch table: the client's, and whether its client is gone.
quendra_fetch_impl leaving(const quendra_fetch_impl &base) {
    quendra_fetch_impl impl = base;
    impl.gone = client_left;
    return impl;
}

// The link's title as a Links row writes it, after the stretch's fetches.
std::string title_of(EngineCtx &run, const std::string &url) {
    const size_t before = run.flushed().size();
    put_title(&run.ctx, want_title(&run.ctx, url.c_str()));
    resolve_titles(&run.ctx);
    return run.flushed().substr(before);
}

TEST(TitlesCut, NotCachedAsAFailure) {
    const CutCase cases[] = {
        {"curl, client gone", true, true},
        {"curl, response time spent", true, false},
        {"socket, client gone", false, true},
        {"socket, response time spent", false, false},
    };
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.name);
        Origin origin;
        Response slow;
        slow.body = "<html><head><title>Slow page</title></head></html>";
        slow.delay_ms = 700;
        origin.route("/slow.html", slow);
        const std::string url = origin.url("/slow.html");

        // The first response: its fetch is cut 200 ms in, well within the
        // fetch's own time-out (4 x 3 s).
        EngineCtx first;
        first.dconf->http_timeout = 3000;
        const quendra_fetch_impl impl = leaving(c.curl ? curl_fetch : socket_fetch);
        first.ctx.fetch = &impl;
        leave_at = c.client_goes ? apr_time_now() + apr_time_from_msec(200) : apr_time_now() + apr_time_from_sec(3600);
        if (c.curl) {
            first.client.conf.aborted = client_left;
            first.client.conf.abort_baton = nullptr;
        }
        if (!c.client_goes) {
            // The response's fetches have run for most of their time already.
            first.ctx.fetch_state |= FETCH_ST_BUDGET;
            first.ctx.fetch_deadline = apr_time_now() + apr_time_from_msec(200);
            first.client.conf.deadline = first.ctx.fetch_deadline;
        }
        EXPECT_EQ(title_of(first, url), "(unreachable)");
        ASSERT_EQ(origin.hits("/slow.html"), 1);

        // A later response of another client, with the same title cache: the
        // page answers at once now, and its title is fetched.
        Response fast = slow;
        fast.delay_ms = 0;
        origin.route("/slow.html", fast);
        EngineCtx later;
        later.dconf->http_timeout = 3000;
        later.ctx.fetch = c.curl ? &curl_fetch : &socket_fetch;
        later.ctx.titles = first.ctx.titles;
        later.ctx.titles_baton = first.ctx.titles_baton;
        EXPECT_EQ(title_of(later, url), "Slow page");
        EXPECT_EQ(origin.hits("/slow.html"), 2) << "fetched again, not answered from the cache";
    }
}

}  // namespace
