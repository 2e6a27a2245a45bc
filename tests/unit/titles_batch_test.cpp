// Link titles fetched together: the Full and Links views of a page are the
// same, byte for byte, whether each title is fetched at its link (the socket
// client) or the titles of a stretch are fetched at once (libcurl) and
// written into the places the output kept for them; however the page is
// split into brigades; with the fetches of one stretch overlapping on
// kept-alive connections, and each page fetched once per response.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "loopback_origin.h"
#include "test_text.h"

namespace {

// Pages of every kind a link can lead to, and a page that links to them in
// every way: repeated, with fragments and view segments, with its own
// title attribute, relative to a base that changes half way, hidden,
// framed, in an inlined frame document, and far enough apart that the
// output goes downstream between them.
struct Site {
    loopback::Origin origin;
    int distinct = 90;

    Site() {
        for (int i = 0; i < distinct; ++i) {
            loopback::Response r;
            r.body = "<html><head><title>Title " + std::to_string(i) + "</title></head><body>x</body></html>";
            r.delay_ms = i % 3;
            origin.route("/t" + std::to_string(i) + ".html", r);
        }
        loopback::Response r;
        r.body = "<title>Fish &amp; \"Chips\" &lt;hot&gt;</title>";
        origin.route("/esc.html", r);
        r.body = "<html><head><title></title></head></html>";
        origin.route("/empty.html", r);
        r.body = "<p>";
        origin.route("/tiny.html", r);
        r.body = "\x89PNG....";
        r.type = "image/png";
        origin.route("/img.png", r);
        r = {};
        r.body = "<title>Relative</title>";
        origin.route("/sub/rel.html", r);
        r.body = "<title>Framed page</title><body><a href=\"/f1.html\">f1</a> <a href=\"/t1.html\">t1</a>"
                 "<a href=\"/t5.html#x\">t5</a></body>";
        origin.route("/frame.html", r);
        r.body = "<title>F one</title>";
        origin.route("/f1.html", r);
        r.body = "<title>Hidden</title>";
        origin.route("/hidden.html", r);
        r.body = "<title>Head frame</title>";
        origin.route("/headframe.html", r);
    }
    std::string url(const std::string &path) const { return origin.url(path); }

    std::string page() const {
        std::string filler(700, 'w');
        for (size_t i = 70; i < filler.size(); i += 71) filler[i] = ' ';
        std::string b = "<html><head><title>Page</title><noscript><iframe src=\"" + url("/headframe.html") +
                        "\"></iframe></noscript></head><body>\n";
        for (int i = 0; i < 160; ++i) {
            const int t = i % distinct;
            std::string href = url("/t" + std::to_string(t) + ".html");
            if (i % 7 == 3) href += "#part" + std::to_string(i);
            if (i % 11 == 5) href = url("/view=Medium/t" + std::to_string(t) + ".html");
            b += "<p><a href=\"" + href + "\">link <b>" + std::to_string(i) + "</b></a> " +
                 (i % 4 == 0 ? filler : std::string("text")) + "</p>\n";
            if (i == 40) b += "<p><a href=\"" + url("/own.html") + "\" title=\"Own &amp; mine\">own</a></p>";
            if (i == 50) b += "<p><a href=\"" + url("/blank.html") + "\" title=\"  \">blank</a></p>";
            if (i == 60)
                b += "<p><a href=\"" + url("/esc.html") + "\">esc</a> <a href=\"" + url("/empty.html") +
                     "\">empty</a> <a href=\"" + url("/tiny.html") + "\">tiny</a> <a href=\"" +
                     url("/img.png") + "\">img</a> <a href=\"http://127.0.0.1:1/refused.html\">refused</a></p>";
            if (i == 80) b += "<base href=\"" + url("/sub/") + "\"><p><a href=\"rel.html\">rel</a></p>";
            if (i == 90) b += "<div hidden><a href=\"" + url("/hidden.html") + "\">hidden</a></div>";
            if (i == 100) b += "<iframe src=\"" + url("/frame.html") + "\" title=\"Inner\"></iframe>";
            if (i == 120) b += "<map name=\"m\"><area href=\"" + url("/t7.html") + "\" alt=\"area\"></map>";
        }
        return b + "<p>the end</p></body></html>\n";
    }
};

struct Rendered {
    std::string out;
    std::vector<loopback::Hit> hits;
};

enum class Client { socket, curl };

Rendered render(Site &site, const char *target, Client client, const std::vector<size_t> &chunks,
                unsigned seed = 0) {
    const size_t before = site.origin.hits().size();
    EngineRun run(target, "h", 81);
    run.set_content_type("text/html");
    run.dconf->http_timeout = 3000;
    run.dconf->toolbar_pos = TOOLBAR_OFF;
    run.dconf->fetch_client_kind = client == Client::socket ? FETCH_CLIENT_SOCKET : FETCH_CLIENT_CURL;
    // No title cache: every title is fetched in each run.
    run.sconf->titles.cache = {};
    Rendered r;
    r.out = seed ? run.run_random(site.page(), seed, chunks.empty() ? 64 : chunks[0])
                 : run.run(site.page(), chunks);
    const std::vector<loopback::Hit> all = site.origin.hits();
    r.hits.assign(all.begin() + static_cast<long>(before), all.end());
    return r;
}

std::vector<std::string> paths(const std::vector<loopback::Hit> &hits) {
    std::vector<std::string> v;
    for (const auto &h : hits) v.push_back(h.path);
    std::sort(v.begin(), v.end());
    return v;
}

TEST(TitlesTogether, SameOutputAsFetchingEachAtItsLink) {
    Site site;
    for (const char *target : {"/view=Full/d/p.html", "/view=Medium-Links/d/p.html", "/view=Full-Links/d/p.html"}) {
        SCOPED_TRACE(target);
        const Rendered one = render(site, target, Client::socket, {});
        // Every title is there, in its place.
        ASSERT_GT(count_occurrences(one.out, "Title 89"), 0u) << one.out;
        EXPECT_NE(one.out.find("Fish &amp; &quot;Chips&quot; &lt;hot&gt;"), std::string::npos);
        EXPECT_NE(one.out.find("Own &amp; mine"), std::string::npos);
        EXPECT_NE(one.out.find("Relative"), std::string::npos);
        EXPECT_NE(one.out.find("(non-HTML link)"), std::string::npos);
        EXPECT_NE(one.out.find("(nothing)"), std::string::npos);

        struct Split {
            const char *name;
            std::vector<size_t> chunks;
            unsigned seed;
        };
        const Split splits[] = {
            {"one piece", {}, 0},
            {"8000-byte brigades", {8000}, 0},
            {"a byte at a time", {1}, 0},
            {"random up to 7 bytes", {7}, 11},
            {"random up to 300 bytes", {300}, 12},
            {"random up to 5000 bytes", {5000}, 13},
        };
        for (const Split &s : splits) {
            SCOPED_TRACE(s.name);
            const Rendered together = render(site, target, Client::curl, s.chunks, s.seed);
            EXPECT_EQ(together.out, one.out);
            // Each page once per response, whatever the links repeat.
            EXPECT_EQ(paths(together.hits), paths(one.hits));
        }
    }
}

TEST(TitlesTogether, FetchesOverlapOnKeptConnections) {
    loopback::Origin origin;
    std::string body = "<html><head><title>Many</title></head><body>";
    for (int i = 0; i < 48; ++i) {
        loopback::Response r;
        // A page that goes on after its title is read to its end (it is
        // short), so that its connection serves the next fetch.
        r.body = "<title>Slow " + std::to_string(i) + "</title>" + std::string(20000, 'z');
        r.delay_ms = 50;
        origin.route("/s" + std::to_string(i), r);
        body += "<p><a href=\"" + origin.url("/s" + std::to_string(i)) + "\">s" + std::to_string(i) + "</a></p>";
    }
    body += "</body></html>";
    EngineRun run("/view=Full/d/p.html", "h", 81);
    run.set_content_type("text/html");
    run.dconf->http_timeout = 3000;
    run.sconf->titles.cache = {};
    const std::string &out = run.run(body, {512});
    for (int i = 0; i < 48; ++i)
        EXPECT_NE(out.find("title=\"Slow " + std::to_string(i) + "\">s" + std::to_string(i) + "</a>"),
                  std::string::npos)
            << i;
    EXPECT_GT(origin.max_in_flight(), 1);
    EXPECT_LE(origin.max_in_flight(), FETCH_PARALLEL);
    // Connections are kept for the response's later fetches.
    EXPECT_LE(origin.connections(), FETCH_PARALLEL);
    EXPECT_EQ(origin.hits().size(), 48u);
}

// Handlers called one by one on a context of the engine's own records.
struct Bench {
    loopback::Origin origin;
    EngineCtx run{"/d/p.html", "h", 81};
    quendra_filter_ctx &ctx = run.ctx;
    std::vector<std::vector<const xmlChar *>> keep;

    Bench() {
        run.rv.view = "Full";
        ctx.mode = VIEW_FULL;
        ctx.base_url = "http://h:81/d/p.html";
        ctx.fetch = &curl_fetch;
        ctx.titles = nullptr;
        run.dconf->http_timeout = 3000;
    }
    void link(const std::string &path) {
        const std::string href = origin.url(path);
        std::vector<const xmlChar *> v{reinterpret_cast<const xmlChar *>("href"),
                                       reinterpret_cast<const xmlChar *>(keep_str(href)), nullptr, nullptr};
        keep.push_back(v);
        anchor_handler(&ctx, "a", keep.back().data(), 0);
        anchor_handler(&ctx, "a", nullptr, 1);
    }
    const char *keep_str(const std::string &s) { return apr_pstrdup(run.pool, s.c_str()); }
    // The link has no content: it shows the file name it leads to.
    std::string expect(const std::string &path, const std::string &title) {
        return "<a href=\"" + origin.url(path) + "\" title=\"" + title + "\">" + path.substr(1);
    }
};

TEST(TitlesTogether, PlacesInEveryKindOfBucket) {
    Bench b;
    for (int i = 0; i < 6; ++i) b.origin.titled("/p" + std::to_string(i), "P&amp;" + std::to_string(i));
    auto title = [&](int i) { put_title(&b.ctx, want_title(&b.ctx, b.origin.url("/p" + std::to_string(i)).c_str())); };
    // In an empty brigade; twice in one buffer; after a bucket that is no
    // buffer (a file variable's); then output that goes downstream.
    title(0);
    put_text(&b.ctx, "[a ");
    title(1);
    put_text(&b.ctx, ", ");
    title(2);
    put_text(&b.ctx, "]");
    APR_BRIGADE_INSERT_TAIL(b.ctx.bb, apr_bucket_immortal_create("[file]", 6, b.ctx.bb->bucket_alloc));
    title(3);
    title(0);
    EXPECT_EQ(titles_waiting(&b.ctx), 4);
    std::string want = "P&amp;0[a P&amp;1, P&amp;2][file]P&amp;3P&amp;0";
    const std::string big(70 * 1024, 'x');
    put_bytes(&b.ctx, big.data(), big.size());
    want += big;
    // What went on had its titles.
    EXPECT_EQ(titles_waiting(&b.ctx), 0);
    ASSERT_GT(b.run.capture.out.size(), 0u);
    EXPECT_EQ(b.run.capture.out, want.substr(0, b.run.capture.out.size()));
    title(4);
    title(1);  // known by now: written at once
    put_char(&b.ctx, '!');
    want += "P&amp;4P&amp;1!";
    resolve_titles(&b.ctx);
    EXPECT_EQ(b.run.flushed(), want);
    EXPECT_EQ(b.origin.hits("/p0"), 1);
    EXPECT_EQ(b.origin.hits("/p1"), 1);
}

TEST(TitlesTogether, StretchesAreBounded) {
    Bench b;
    std::string want;
    // 200 distinct titles, each linked three times: the stretch ends at its
    // 64th title (long before 256 places), and what waits never exceeds it.
    int most = 0;
    for (int i = 0; i < 600; ++i) {
        const std::string path = "/q" + std::to_string(i % 200);
        if (i < 200) b.origin.titled(path, "Q" + std::to_string(i));
        b.link(path);
        want += b.expect(path, "Q" + std::to_string(i % 200));
        most = std::max(most, titles_waiting(&b.ctx));
    }
    resolve_titles(&b.ctx);
    EXPECT_EQ(b.run.flushed(), want);
    EXPECT_LE(most, 64);
    EXPECT_EQ(b.origin.hits().size(), 200u);
}

TEST(TitlesTogether, StretchEndsAtItsLastPlace) {
    Bench b;
    // Four titles linked 600 times: 64 titles never wait, but the places
    // for them fill up; the stretch ends at its 256th place.
    for (int i = 0; i < 4; ++i) b.origin.titled("/r" + std::to_string(i), "R" + std::to_string(i));
    std::string want;
    for (int i = 0; i < 600; ++i) {
        const std::string path = "/r" + std::to_string(i % 4);
        b.link(path);
        want += b.expect(path, "R" + std::to_string(i % 4));
        if (i == 255) {
            EXPECT_EQ(titles_waiting(&b.ctx), 4);
            EXPECT_EQ(b.origin.total_hits(), 0) << "256 places wait";
        }
        if (i == 256) {
            EXPECT_EQ(titles_waiting(&b.ctx), 0) << "the 257th place ends the stretch";
            EXPECT_EQ(b.origin.total_hits(), 4);
        }
    }
    resolve_titles(&b.ctx);
    EXPECT_EQ(b.run.flushed(), want);
    EXPECT_EQ(b.origin.total_hits(), 4);
}

TEST(TitlesTogether, FailuresAreNotFetchedAgainInTheResponse) {
    Bench b;
    loopback::Response gone;
    gone.status = "200 OK";
    gone.type = "application/pdf";
    b.origin.route("/doc.pdf", gone);
    std::string want;
    for (int i = 0; i < 150; ++i) {
        const std::string path = i % 50 == 0 ? "/doc.pdf" : "/n" + std::to_string(i) + ".html";
        b.link(path);
        want += b.expect(path, path == "/doc.pdf" ? "(non-HTML link)" : "Not Found");
    }
    resolve_titles(&b.ctx);
    EXPECT_EQ(b.run.flushed(), want);
    EXPECT_EQ(b.origin.hits("/doc.pdf"), 1);
}

// A placeholder is the module's own words: in a Links cell it says so in
// its language, whether its title was known at once or fetched with others;
// in Full's title attribute it can only be the bare text.
TEST(TitlesTogether, PlaceholdersInTextCarryTheModulesLanguage) {
    Site site;
    for (Client client : {Client::socket, Client::curl}) {
        SCOPED_TRACE(client == Client::socket ? "socket" : "curl");
        const std::string links = render(site, "/view=Medium-Links/d/p.html", client, {}).out;
        for (const char *p : {"(nothing)", "(non-HTML link)", "(unreachable)"}) {
            EXPECT_NE(links.find(std::string("<td><span lang=\"en\" dir=\"ltr\">") + p + "</span></td></tr>"),
                      std::string::npos)
                << p << links;
            EXPECT_EQ(links.find(std::string("<td>") + p), std::string::npos) << p << links;
        }
        EXPECT_NE(links.find("<td>Title 89</td>"), std::string::npos) << links;  // a real title stays bare
        const std::string full = render(site, "/view=Full/d/p.html", client, {}).out;
        EXPECT_NE(full.find("title=\"(nothing)\""), std::string::npos) << full;
        EXPECT_EQ(full.find("<span lang=\"en\" dir=\"ltr\">("), std::string::npos) << full;
    }
}

}  // namespace
