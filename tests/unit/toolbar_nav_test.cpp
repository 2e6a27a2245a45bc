// The view toolbar: when it is written, its entries, tab order and access
// keys, and what of the request is reflected into its hrefs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_fixture.h"
#include "filter_html5.h"

namespace {

// Views that keep the page's styles give the toolbar colours of its own.
#define TEXT_COLOURS "color: #000 !important; background: #fff !important;"
// A navigation landmark named by its heading.
const char BOX_OPEN[] = "<div id=\"quendra\" role=\"navigation\" aria-labelledby=\"quendra-title\" lang=\"en\" "
                        "dir=\"ltr\" style=\"clear: both; " TEXT_COLOURS "\">\n"
                        "<h2 id=\"quendra-title\" style=\"" TEXT_COLOURS "\">Quendra Options</h2>\n";
// The leading space lets entry() append this straight after an attribute or after a tag name.
const char LINK_STYLE[] = " style=\"color: #00e !important; background: #fff !important;\"";
const char BOX_CLOSE[] = "</div>\n";

// A filter context on the engine's records; the toolbar output is
// collected by the fixture's capture sink.
struct ToolbarRun {
    // Must stay declared before rv and ctx: members are initialised in declaration order, and both
    // references bind to parts of run.
    EngineCtx run{"/d/p.html", "h", 81};
    quendra_request_view &rv = run.rv;
    quendra_filter_ctx &ctx = run.ctx;

    explicit ToolbarRun(const char *target = "/view=Medium/d/p.html", const char *view = "Medium") {
        rv.view = view;
        ctx.mode = std::strcmp(view, "Asis") == 0 ? VIEW_ASIS : std::strcmp(view, "Full") == 0 ? VIEW_FULL : VIEW_MEDIUM;
        // The request as the server hands it to the filter, whatever the
        // view hook made of the target.
        const char *q = std::strchr(target, '?');
        run.info.query = q ? apr_pstrdup(run.pool, q + 1) : nullptr;
        // QuendraTabindex YES: the tab order these cases count (by default
        // there is none: DefaultKeepsThePageOrder).
        run.dconf->no_tabindex = -1;
    }
    void all_off() {
        for (unsigned char *k : {&run.dconf->key_asis, &run.dconf->key_noframes, &run.dconf->key_medium,
                                 &run.dconf->key_full, &run.dconf->key_betsie, &run.dconf->key_outline,
                                 &run.dconf->key_links, &run.dconf->key_article})
            *k = VIEW_KEY_OFF;
    }
    std::string toolbar() {
        write_toolbar(&ctx);
        return flushed();
    }
    std::string flushed() { return run.flushed(); }
};

// current: the entry of the view in force, marked for assistive technology
// and for the eye.
std::string entry(const std::string &href, int tabindex, const char *text, const char *key = nullptr,
                  bool current = false) {
    std::string s = "[<a href=\"" + href + "\"";
    if (tabindex >= 0) s += " tabindex=\"" + std::to_string(tabindex) + "\"";
    if (key) s += std::string(" accesskey=\"") + key + "\"";
    s += LINK_STYLE;
    // Each view is named with a few words beside its name.
    const std::string words = std::string(": ") + std::string(find_view(text)->words);
    if (current) return s + "><strong" + LINK_STYLE + ">" + text + "</strong>" + words + " (current view)</a>]\n";
    return s + ">" + text + words + "</a>]\n";
}

TEST(Toolbar, EveryViewOnGivesEightLinksInOrder) {
    ToolbarRun t;
    std::string want = BOX_OPEN;
    want += entry("/view=Asis/d/p.html", 0, "Asis");
    want += entry("/view=Noframes/d/p.html", 1, "Noframes");
    want += entry("/view=Medium/d/p.html", 2, "Medium", nullptr, true);
    want += entry("/view=Full/d/p.html", 3, "Full");
    want += entry("/view=Betsie/d/p.html", 4, "Betsie");
    want += entry("/view=Medium-Outline/d/p.html", 5, "Outline");
    want += entry("/view=Medium-Links/d/p.html", 6, "Links");
    want += entry("/view=Medium-Article/d/p.html", 7, "Article");
    want += BOX_CLOSE;
    EXPECT_EQ(t.toolbar(), want);
}

// A positive tab order would take the first Tab from the top of the page
// (the skip block) to the toolbar at its foot: none unless asked for.
TEST(Toolbar, DefaultKeepsThePageOrder) {
    for (int setting : {0, 1}) {  // not set, QuendraTabindex NO
        ToolbarRun t;
        t.run.dconf->no_tabindex = setting;
        t.run.dconf->key_medium = 'm';
        const std::string out = t.toolbar();
        EXPECT_EQ(out.find("tabindex"), std::string::npos) << out;
        EXPECT_NE(out.find(entry("/view=Medium/d/p.html", -1, "Medium", "m", true)), std::string::npos) << out;
        EXPECT_NE(out.find(entry("/view=Betsie/d/p.html", -1, "Betsie")), std::string::npos) << out;
    }
}

// HTML5 has an element of its own for the landmark.
TEST(Toolbar, Html5WritesANavElement) {
    ToolbarRun t;
    t.ctx.doc = DOC_HTML5;
    const std::string out = t.toolbar();
    EXPECT_EQ(out.rfind("<nav id=\"quendra\" aria-labelledby=\"quendra-title\" lang=\"en\" dir=\"ltr\"", 0), 0u) << out;
    EXPECT_NE(out.find("Article: the main text</a>]\n</nav>\n"), std::string::npos) << out;
}

TEST(Toolbar, WrittenOnlyForPagesOfTheirOwn) {
    struct {
        const char *what;
        const char *method;
        bool get;  // GET, or HEAD (which httpd numbers as GET)
        unsigned char flags;
        unsigned char frame_depth;
        bool written;
    } cases[] = {
        {"GET", "GET", true, 0, 0, true},
        {"HEAD", "HEAD", true, 0, 0, true},  // httpd numbers HEAD as GET
        {"POST", "POST", false, 0, 0, false},
        {"PUT", "PUT", false, 0, 0, false},
        {"OPTIONS", "OPTIONS", false, 0, 0, false},
        {"view from header", "GET", true, CTX_VIEW_FROM_HEADER, 0, false},
        {"no-toolbar flag", "GET", true, CTX_NO_TOOLBAR, 0, false},
        {"inside an inlined frame", "GET", true, 0, 1, false},
        {"other flags", "GET", true, CTX_BODY_STARTED | CTX_TAG_OPEN | CTX_IN_SCRIPT, 0, true},
    };
    for (const auto &c : cases) {
        ToolbarRun t;
        t.run.info.method = c.method;
        t.run.info.method_get = c.get;
        t.ctx.flags = c.flags;
        t.ctx.frame_depth = c.frame_depth;
        std::string out = t.toolbar();
        if (c.written)
            EXPECT_EQ(out.rfind(BOX_OPEN, 0), 0u) << c.what << ": " << out;
        else
            EXPECT_EQ(out, "") << c.what;
        EXPECT_EQ(t.ctx.next_tabindex, c.written ? '8' : '0') << c.what;
    }
}

TEST(Toolbar, EveryViewOffLeavesTheBox) {
    ToolbarRun t;
    t.all_off();
    // One operand has to be a std::string, since two character arrays cannot be joined with +.
    EXPECT_EQ(t.toolbar(), std::string(BOX_OPEN) + BOX_CLOSE);
    EXPECT_EQ(t.ctx.next_tabindex, '0');
}

TEST(Toolbar, TabindexCountsWrittenLinksOnly) {
    ToolbarRun t;
    t.run.dconf->key_noframes = VIEW_KEY_OFF;
    t.run.dconf->key_betsie = VIEW_KEY_OFF;
    std::string want = BOX_OPEN;
    want += entry("/view=Asis/d/p.html", 0, "Asis");
    want += entry("/view=Medium/d/p.html", 1, "Medium", nullptr, true);
    want += entry("/view=Full/d/p.html", 2, "Full");
    want += entry("/view=Medium-Outline/d/p.html", 3, "Outline");
    want += entry("/view=Medium-Links/d/p.html", 4, "Links");
    want += entry("/view=Medium-Article/d/p.html", 5, "Article");
    want += BOX_CLOSE;
    EXPECT_EQ(t.toolbar(), want);
    EXPECT_EQ(t.ctx.next_tabindex, '6');
}

TEST(Toolbar, TabindexNoAndAccessKeys) {
    ToolbarRun t;
    t.run.dconf->no_tabindex = 1;
    t.run.dconf->key_asis = 'a';
    t.run.dconf->key_links = 'l';
    t.run.dconf->key_full = '"';  // configured text, still inside an attribute
    std::string want = BOX_OPEN;
    want += entry("/view=Asis/d/p.html", -1, "Asis", "a");
    want += entry("/view=Noframes/d/p.html", -1, "Noframes");
    want += entry("/view=Medium/d/p.html", -1, "Medium", nullptr, true);
    want += entry("/view=Full/d/p.html", -1, "Full", "&quot;");
    want += entry("/view=Betsie/d/p.html", -1, "Betsie");
    want += entry("/view=Medium-Outline/d/p.html", -1, "Outline");
    want += entry("/view=Medium-Links/d/p.html", -1, "Links", "l");
    want += entry("/view=Medium-Article/d/p.html", -1, "Article");
    want += BOX_CLOSE;
    EXPECT_EQ(t.toolbar(), want);
    EXPECT_EQ(t.ctx.next_tabindex, '0');
}

TEST(Toolbar, QueryAndKeyOfOneEntry) {
    ToolbarRun t("/view=Asis/docs/a.html?x=1&y=2", "Asis");
    t.run.info.path = "/docs/a.html";
    t.run.dconf->key_full = t.run.dconf->key_betsie = t.run.dconf->key_outline = t.run.dconf->key_links =
        t.run.dconf->key_article = VIEW_KEY_OFF;
    t.run.dconf->key_medium = 'm';
    std::string want = BOX_OPEN;
    want += entry("/view=Asis/docs/a.html?x=1&amp;y=2", 0, "Asis", nullptr, true);
    want += entry("/view=Noframes/docs/a.html?x=1&amp;y=2", 1, "Noframes");
    want += entry("/view=Medium/docs/a.html?x=1&amp;y=2", 2, "Medium", "m");
    want += BOX_CLOSE;
    EXPECT_EQ(t.toolbar(), want);
}

// Outline and Links are variants of the view in force, so their hrefs start with Asis here where
// the default run has Medium. The five views before them are on, which gives them tabindex 5 and
// 6.
TEST(Toolbar, OutlineAndLinksCarryTheViewInForce) {
    ToolbarRun t("/view=Asis/d/p.html", "Asis");
    std::string out = t.toolbar();
    EXPECT_NE(out.find(entry("/view=Asis-Outline/d/p.html", 5, "Outline")), std::string::npos) << out;
    EXPECT_NE(out.find(entry("/view=Asis-Links/d/p.html", 6, "Links")), std::string::npos) << out;
}

// What of the request reaches the href, with every reflected character escaped.
TEST(Toolbar, ReflectedPathAndQueryAreEscaped) {
    // Path and query are escaped differently. A percent sign in the decoded path becomes %25,
    // while %41 in the query stays as it is. Raw bytes such as \xff and spaces are percent-encoded
    // in both. The apostrophe may stay because the attribute is in double quotes.
    struct {
        const char *uri;   // as the server hands it to the filter: decoded
        const char *args;  // never decoded
        const char *href;  // of the Asis entry
    } cases[] = {
        {"/d/p.html", "", "/view=Asis/d/p.html?"},
        {"/a\"b&c<d>e.html", nullptr, "/view=Asis/a&quot;b&amp;c&lt;d&gt;e.html"},
        {"/p.html", "q=\"<x>\"&r='", "/view=Asis/p.html?q=&quot;&lt;x&gt;&quot;&amp;r='"},
        // Decoding made these literal; as they are they would lead elsewhere.
        {"/100%/a?b#c.html", nullptr, "/view=Asis/100%25/a%3Fb%23c.html"},
        {"/caf\xc3\xa9 x\x01.html", nullptr, "/view=Asis/caf%C3%A9%20x%01.html"},
        {"/p.html", "q=%41&r=\xff x", "/view=Asis/p.html?q=%41&amp;r=%FF%20x"},
        // A view segment with nothing after it.
        {"", nullptr, "/view=Asis/"},
    };
    for (const auto &c : cases) {
        ToolbarRun t;
        t.run.info.path = c.uri;
        t.run.info.query = c.args;
        t.run.dconf->no_tabindex = 1;
        // One entry is written without the box. Medium is in force, so the Asis link is not marked
        // as current, and the key of 0 gives no accesskey attribute.
        toolbar_entry(&t.ctx, "Asis", nullptr, 0);
        EXPECT_EQ(t.flushed(), std::string("[<a href=\"") + c.href + "\"" + LINK_STYLE + ">Asis</a>]\n") << c.uri;
    }
}

TEST(Toolbar, LongPathWrittenWhole) {
    ToolbarRun t;
    // Each \xe9 byte grows to the three characters %E9, so the second half of the path alone
    // becomes 15000 characters. The quote in the middle checks that escaping goes on correctly
    // after a long plain stretch.
    std::string path = "/" + std::string(5000, 'a') + "\"" + std::string(5000, '\xe9');
    t.run.info.path = apr_pstrdup(t.run.pool, path.c_str());
    t.run.dconf->no_tabindex = 1;
    // This call writes the link only as far as the end of the path, so the expected text has no
    // closing quote.
    toolbar_href(&t.ctx, "Asis", nullptr);
    std::string want = "[<a href=\"/view=Asis/" + std::string(5000, 'a') + "&quot;";
    for (int i = 0; i < 5000; ++i) want += "%E9";
    EXPECT_EQ(t.flushed(), want);
}

TEST(Toolbar, ProxyFormHref) {
    // The target may be a full URL, a path, empty or null. A full URL has its own origin dropped
    // before the view segment goes in, so the host appears once, and a missing path becomes "/".
    // With no scheme and host the href falls back to the form that starts at the root.
    struct {
        const char *scheme, *hostinfo, *path, *want;
    } cases[] = {
        {"http", "h", "http://h/p/q.html", "[<a href=\"http://h/view=Full-Outline/p/q.html"},
        {"http", "h", "/p/q.html", "[<a href=\"http://h/view=Full-Outline/p/q.html"},
        {"http", "h", "http://h", "[<a href=\"http://h/view=Full-Outline/"},
        {"http", "h:8080", "", "[<a href=\"http://h:8080/view=Full-Outline/"},
        // A user name and password in the target never reach the page.
        {"http", "u:secret@h:8080", "/p", "[<a href=\"http://h:8080/view=Full-Outline/p"},
        {"http", "h", nullptr, "[<a href=\"http://h/view=Full-Outline/"},
        {nullptr, nullptr, "/x", "[<a href=\"/view=Full-Outline/x"},
        // A proxy request's path stays encoded: its escapes are kept, raw bytes escaped.
        {"http", "h\"<", "/a%20b/\"<\xff", "[<a href=\"http://h&quot;&lt;/view=Full-Outline/a%20b/&quot;&lt;%FF"},
    };
    for (const auto &c : cases) {
        ToolbarRun t;
        t.rv.flags = RVIEW_IS_PROXY;
        t.run.info.scheme = c.scheme;
        t.run.info.hostinfo = c.hostinfo;
        t.run.info.target_path = c.path;
        toolbar_proxy_href(&t.ctx, "Full", "Outline");
        EXPECT_EQ(t.flushed(), c.want) << (c.path ? c.path : "(no path)");
    }
}

TEST(Toolbar, ProxyRequestGetsProxyFormThroughout) {
    ToolbarRun t("/view=Full/p/q.html?a=1", "Full");
    t.rv.flags = RVIEW_IS_PROXY;
    t.run.info.path = "http://h/p/q.html";
    t.run.info.scheme = "http";
    t.run.info.hostinfo = "h";
    t.run.info.target_path = "/p/q.html";
    t.run.dconf->key_asis = t.run.dconf->key_noframes = t.run.dconf->key_medium = t.run.dconf->key_full =
        t.run.dconf->key_betsie = t.run.dconf->key_links = t.run.dconf->key_article = VIEW_KEY_OFF;
    EXPECT_EQ(t.toolbar(),
              std::string(BOX_OPEN) + entry("http://h/view=Full-Outline/p/q.html?a=1", 0, "Outline") + BOX_CLOSE);
}

}  // namespace
