// Links, resources, images, styles and scripts: how each view writes them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_text.h"

namespace {

using Setup = std::function<void(EngineRun &)>;

// The page is served from 127.0.0.1 port 1, where nothing listens: every
// title fetch fails at once with "(unreachable)" and never leaves loopback.
const char ORIGIN[] = "http://127.0.0.1:1";

std::string render(const std::string &target, const std::string &html, const Setup &setup = nullptr) {
    EngineRun r(target.c_str(), "127.0.0.1", 1);
    r.dconf->toolbar_pos = TOOLBAR_OFF;
    // Runs after the defaults above and before the page is filtered, so a test can override the
    // toolbar setting as well as add its own.
    if (setup) setup(r);
    return r.run(html);
}

// The search goes on after the inserted text, so a replacement that contains the searched string
// is not expanded again. The searched string must not be empty: it would be found at every step
// and the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// Handlers called directly, for attribute lists the parser never reports
// (it drops repeated attribute names).
struct Bench {
    // Declared before the two references below because members are initialised in declaration
    // order, and both bind to parts of this object.
    EngineCtx run{"/d/p.html", "127.0.0.1", 1};
    quendra_filter_ctx &ctx = run.ctx;
    quendra_request_view &rv = run.rv;
    // Owns the attribute arrays passed to the handlers, so a pointer a handler keeps stays good as
    // long as the Bench. When the outer vector grows, the inner ones are moved and their buffers
    // stay where they are. The strings themselves are not copied; the tests pass literals.
    std::vector<std::vector<const xmlChar *>> keep;

    explicit Bench(int mode, const char *view = "Medium") {
        rv.view = view;
        ctx.mode = mode;
        ctx.base_url = "http://127.0.0.1:1/d/p.html";
        // No document is parsed here, so the suppressed state an Outline case starts from is set
        // by hand.
        if (mode == VIEW_OUTLINE) ctx.suppress = 1;
    }
    // Calls the element's start handler with a list laid out as the parser does it: name, value,
    // name, value, then nulls. A null in a value's place is a value-less attribute, while a null
    // in a name's place ends the list, so attrs must hold whole pairs. The return value is the
    // handler's verdict, such as ELT_DONE or ELT_DEFAULT.
    int start(const char *name, std::vector<const char *> attrs) {
        std::vector<const xmlChar *> v;
        for (auto s : attrs) v.push_back(reinterpret_cast<const xmlChar *>(s));
        // Two nulls end the list, so a scan that reads by pairs finds both a null name and a null
        // value there.
        v.push_back(nullptr);
        v.push_back(nullptr);
        keep.push_back(v);
        return find_element_handler(name)(&ctx, name, keep.back().data(), 0);
    }
    // Joins what has already reached the capture with what still waits in the brigade, in that
    // order. Flattening copies the brigade without emptying it, so a second call returns the
    // earlier output again plus anything new; tests that call several handlers on one Bench
    // compare against the whole output so far.
    std::string out() {
        char *flat = nullptr;
        apr_size_t len = 0;
        apr_brigade_pflatten(ctx.bb, &flat, &len, run.pool);
        return run.capture.out + std::string(flat ? flat : "", len);
    }
};

// The values index VIEWS, so both must keep the same order. VIEW_COUNT stays last: it sizes that
// table and is the number of views each ElementCase must cover.
enum View { NOFRAMES, MEDIUM, FULL, BETSIE, OUTLINE, LINKS, ASIS, VIEW_COUNT };

// The segment and the main name differ only for the sub-views: Outline is requested as
// Medium-Outline, but its main view is Medium.
struct ViewInfo {
    const char *label;
    const char *segment;  // the URL's view segment
    const char *main;     // the view name alone
};
// One row for each View value, in the enum's order; a row out of place would request one view and
// check it against another's expectations.
const ViewInfo VIEWS[VIEW_COUNT] = {
    {"Noframes", "Noframes", "Noframes"}, {"Medium", "Medium", "Medium"},
    {"Full", "Full", "Full"},             {"Betsie", "Betsie", "Betsie"},
    {"Outline", "Medium-Outline", "Medium"}, {"Links", "Medium-Links", "Medium"},
    {"Asis", "Asis", "Asis"},
};

// Expected fragments, with {O} for the origin, {V} for the view segment as
// add_view_prefix writes it (sub-view included) and {M} for the main view
// name alone (as view_link writes it).
struct Expect {
    // Each fragment must occur somewhere in the output, in no particular order, after fill has put
    // in the view's names.
    std::vector<std::string> present;
    // None of these may occur anywhere in the output, so a fragment has to be specific enough not
    // to match the markup the view writes itself.
    std::vector<std::string> absent;
};

// One element's markup and what becomes of it in each view. The head part goes after the title and
// the body part is the whole body, so a case can put its element in either place.
struct ElementCase {
    const char *element;
    std::string head;
    std::string body;
    std::map<View, Expect> by_view;
};

std::string fill(const std::string &s, View v) {
    std::string r = replace_all(s, "{O}", ORIGIN);
    r = replace_all(r, "{V}", VIEWS[v].segment);
    return replace_all(r, "{M}", VIEWS[v].main);
}

// Element x view, as the link and resource rules sum them up.
TEST(ElementByView, EachViewWritesLinksAndResourcesItsOwnWay) {
    // A root-relative link stays root-relative and only gains the view segment; unlike a resource
    // it is not given the origin.
    const Expect rewritten_a = {{"<p><a class=\"k\" href=\"/view={M}/x.html\">Go</a></p>"}, {}};
    const Expect dropped_a = {{}, {"<a ", "Go"}};
    // The href comes after the alt although the page has them the other way round, since a
    // rewritten link's href is written after its other attributes. An area has no content, so an
    // end tag would be an error.
    const Expect area_rewritten = {{"<area alt=\"A\" href=\"/view={M}/x.html\">"}, {"</area>"}};
    // Resources and form actions are written absolute: f.cgi on the page /d/p.html becomes
    // /d/f.cgi, with the origin and the view segment put in front.
    const Expect form_resolved = {
        {"<form action=\"{O}/view={V}/d/f.cgi\" method=\"get\"><input type=\"image\" "
         "src=\"{O}/view={V}/d/i.png\" name=\"n\"></form>"},
        {}};
    const Expect form_gone = {{}, {"<form", "<input", "f.cgi", "i.png"}};
    const Expect object_resolved = {{"<object data=\"{O}/view={V}/d/m.swf\" type=\"x/y\">"}, {}};
    const Expect style_written = {{"<style type=\"text/css\">p{color:red}</style>"}, {}};
    const Expect style_gone = {{}, {"<style", "color:red"}};
    // Only the applet's own tags go; its parameters and its alternative text stay in the page.
    const Expect applet_unwrapped = {{"<param name=\"p\" value=\"v\">", "alt text"}, {"<applet", "</applet>"}};
    const Expect applet_gone = {{}, {"<applet", "<param", "alt text"}};
    // The inline script has no type in the page and gets one in the output. Its content is written
    // raw: escaping the <b> in the string would change the script.
    const Expect script_resolved = {
        {"<script type=\"text/javascript\" src=\"{O}/view={V}/d/s.js\"></script>",
         "<script type=\"text/javascript\">var q = \"<b>\";</script>"},
        {}};
    const Expect script_gone = {{}, {"<script", "s.js", "var q"}};
    const Expect img_resolved = {{"<p><img src=\"{O}/view={V}/d/i.png\" alt=\"Pic\"> t</p>"}, {}};
    const Expect link_both = {
        {"<link rel=\"stylesheet\" href=\"{O}/view={V}/d/s.css\">",
         "<link rel=\"alternate stylesheet\" href=\"{O}/view={V}/d/alt.css\">"},
        {}};
    // The first fragment includes the start of an origin URL, so it matches the page's own
    // stylesheet resolved to its origin and not just any stylesheet link in the output.
    const Expect link_none = {{}, {"<link rel=\"stylesheet\" href=\"{O}", "alt.css", "/d/s.css"}};
    // The image is i.png on a page in /d/, so /b/i.png in the output can only come from the base
    // element, which is itself left out.
    const Expect base_applied = {{"<p><img src=\"{O}/view={V}/b/i.png\">"}, {"<base"}};

    // Full differs from Medium for a and area only: a link without a title gets a fetched one,
    // here "(unreachable)". The Links view writes the target twice, as a link that keeps the view
    // and as plain text without it.
    const std::vector<ElementCase> cases = {
        {"a", "", "<p><a class=\"k\" href=\"/x.html\">Go</a></p>",
         {{NOFRAMES, rewritten_a},
          {MEDIUM, rewritten_a},
          {FULL, {{"<p><a class=\"k\" href=\"/view=Full/x.html\" title=\"(unreachable)\">Go</a></p>"}, {}}},
          {BETSIE, rewritten_a},
          {OUTLINE, dropped_a},
          {LINKS,
           {{"<tr><td><a href=\"{O}/view=Medium/x.html\">Go</a></td><td>{O}/x.html</td><td><span lang=\"en\" dir=\"ltr\">(unreachable)</span></td></tr>\n"},
            {"<p>"}}},
          {ASIS, {{"<p><a class=\"k\" href=\"/x.html\">Go</a></p>"}, {}}}}},
        {"area", "", "<map name=\"m\"><area href=\"/x.html\" alt=\"A\"></map>",
         {{NOFRAMES, area_rewritten},
          {MEDIUM, area_rewritten},
          {FULL, {{"<area alt=\"A\" href=\"/view=Full/x.html\" title=\"(unreachable)\">"}, {}}},
          {BETSIE, area_rewritten},
          {OUTLINE, {{}, {"<area"}}},
          {LINKS, {{">A</a></td><td>{O}/x.html</td><td><span lang=\"en\" dir=\"ltr\">(unreachable)</span></td></tr>\n"}, {"<area"}}},
          {ASIS, {{"<area href=\"/x.html\" alt=\"A\">"}, {}}}}},
        {"form, input", "",
         "<form action=\"f.cgi\" method=\"get\"><input type=\"image\" src=\"i.png\" name=\"n\"></form>",
         {{NOFRAMES, form_resolved},
          {MEDIUM, form_resolved},
          {FULL, form_resolved},
          {BETSIE, form_resolved},
          {OUTLINE, form_gone},
          {LINKS, form_gone},
          {ASIS, form_resolved}}},
        {"object", "", "<object data=\"m.swf\" type=\"x/y\">fallback</object>",
         {{NOFRAMES, object_resolved},
          {MEDIUM, object_resolved},
          {FULL, object_resolved},
          {BETSIE, object_resolved},
          {OUTLINE, {{}, {"<object", "m.swf"}}},
          {LINKS, {{}, {"<object", "m.swf"}}},
          {ASIS, object_resolved}}},
        {"style", "<style type=\"text/css\">p{color:red}</style>", "<p>x</p>",
         {{NOFRAMES, style_written},
          {MEDIUM, style_written},
          {FULL, style_written},
          {BETSIE, style_gone},
          {OUTLINE, style_gone},
          {LINKS, style_gone},
          {ASIS, style_written}}},
        {"applet", "", "<p><applet code=\"A.class\"><param name=\"p\" value=\"v\">alt text</applet></p>",
         {{NOFRAMES, applet_unwrapped},
          {MEDIUM, applet_unwrapped},
          {FULL, applet_unwrapped},
          {BETSIE, applet_gone},
          {OUTLINE, applet_gone},
          {LINKS, applet_gone},
          {ASIS, applet_unwrapped}}},
        {"script", "<script type=\"text/javascript\" src=\"s.js\"></script>",
         "<p>x</p><script>var q = \"<b>\";</script>",
         {{NOFRAMES, script_resolved},
          {MEDIUM, script_resolved},
          {FULL, script_resolved},
          // The views without scripts run none of the page's.
          {BETSIE, script_gone},
          {OUTLINE, script_gone},
          {LINKS, script_gone},
          {ASIS, script_resolved}}},
        {"img", "", "<p><img src=\"i.png\" alt=\"Pic\"> t</p>",
         {{NOFRAMES, img_resolved},
          {MEDIUM, img_resolved},
          {FULL, img_resolved},
          {BETSIE, {{"<p>Pic t</p>"}, {"<img", "i.png"}}},
          {OUTLINE, {{}, {"<img", "Pic"}}},
          {LINKS, {{}, {"<img", "Pic"}}},
          {ASIS, img_resolved}}},
        {"link", "<link rel=\"stylesheet\" href=\"s.css\"><link rel=\"alternate stylesheet\" href=\"alt.css\">",
         "<p>x</p>",
         {{NOFRAMES, link_both},
          {MEDIUM, link_both},
          {FULL, link_both},
          {BETSIE, {{"<link rel=\"alternate stylesheet\" href=\"{O}/view={V}/d/alt.css\">"}, {"/d/s.css"}}},
          {OUTLINE, link_none},
          {LINKS, link_none},
          {ASIS, link_both}}},
        {"base", "<base href=\"http://127.0.0.1:1/b/\">", "<p><img src=\"i.png\"></p>",
         {{NOFRAMES, base_applied},
          {MEDIUM, base_applied},
          {FULL, base_applied},
          {BETSIE, {{}, {"<base", "<img"}}},
          {OUTLINE, {{}, {"<base", "<img"}}},
          {LINKS, {{}, {"<base", "<img"}}},
          {ASIS, base_applied}}},
    };
    for (const auto &c : cases) {
        // A view left out of a case, or listed twice in place of another, makes the map smaller
        // than VIEW_COUNT. The check stops the test there, so that no view goes untested
        // unnoticed.
        ASSERT_EQ(c.by_view.size(), size_t(VIEW_COUNT)) << c.element;
        std::string page = "<html><head><title>T</title>" + c.head + "</head><body>" + c.body + "</body></html>";
        for (const auto &[view, expect] : c.by_view) {
            // The page is always /d/p.html inside the view, which is why relative names in the
            // cases resolve to /d/.
            std::string target = std::string("/view=") + VIEWS[view].segment + "/d/p.html";
            std::string out = render(target, page);
            for (const auto &p : expect.present)
                EXPECT_NE(out.find(fill(p, view)), std::string::npos)
                    << c.element << " in " << VIEWS[view].label << ": missing " << fill(p, view) << "\n"
                    << out;
            // These go through fill as well, since some of them name the origin.
            for (const auto &a : expect.absent)
                EXPECT_EQ(out.find(fill(a, view)), std::string::npos)
                    << c.element << " in " << VIEWS[view].label << ": unexpected " << fill(a, view) << "\n"
                    << out;
        }
    }
}

// ---------------------------------------------------------------------------
// Links

TEST(Anchors, AttributeOrderTitlesAndValuelessAttributes) {
    struct Case {
        const char *what;
        const char *view;
        std::string body;
        std::string expected;
    };
    // Fragments are compared as whole text, so they also fix the order of attributes: class,
    // title, href, id in the page come out as class, id, href, title. The Full cases tell apart
    // when a title is fetched: not without an href, not when the link has its own title.
    const std::vector<Case> cases = {
        {"other attributes first, then href, then title", "Medium",
         "<a class=\"c\" title=\"T\" href=\"/a.html\" id=\"i\">x</a>",
         "<a class=\"c\" id=\"i\" href=\"/view=Medium/a.html\" title=\"T\">x</a>"},
        {"relative and fragment links stay as written", "Medium",
         "<a href=\"b.html\">x</a><a href=\"#top\">y</a>",
         "<a href=\"b.html\">x</a><a href=\"#top\">y</a>"},
        {"disallowed attributes dropped, style kept", "Betsie",
         "<a target=\"_blank\" style=\"s\" href=\"/a.html\">x</a>",
         "<a style=\"s\" href=\"/view=Betsie/a.html\">x</a>"},
        {"value-less attribute empty, later ones kept", "Medium",
         "<a name=\"n\" accesskey href=\"/a.html\" tabindex=\"2\">x</a>",
         "<a name=\"n\" accesskey=\"\" tabindex=\"2\" href=\"/view=Medium/a.html\">x</a>"},
        {"no href, no fetched title", "Full", "<a name=\"n\">x</a>", "<a name=\"n\">x</a>"},
        {"own title kept, nothing fetched", "Full", "<a href=\"/a.html\" title=\"Mine\">x</a>",
         "<a href=\"/view=Full/a.html\" title=\"Mine\">x</a>"},
        {"fetched title for a root-relative link", "Full", "<a href=\"/a.html\">x</a>",
         "<a href=\"/view=Full/a.html\" title=\"(unreachable)\">x</a>"},
        {"values escaped", "Medium",
         "<a class='a\"b' href=\"/q?a=1&amp;b=&lt;2&gt;\" title='say \"hi\" &amp; bye'>x</a>",
         "<a class=\"a&quot;b\" href=\"/view=Medium/q?a=1&amp;b=&lt;2&gt;\" title=\"say &quot;hi&quot; &amp; bye\">x</a>"},
        {"empty link keeps its end tag, and shows the file name it leads to", "Medium",
         "<a href=\"/a.html\"></a>", "<a href=\"/view=Medium/a.html\">a.html</a>"},
        {"links to this server in absolute form keep the view", "Medium",
         "<a href=\"http://127.0.0.1:1/a.html\">x</a><a href=\"http://other.invalid/b.html\">y</a>",
         "<a href=\"http://127.0.0.1:1/view=Medium/a.html\">x</a><a href=\"http://other.invalid/b.html\">y</a>"},
    };
    for (const auto &c : cases) {
        std::string out = render(std::string("/view=") + c.view + "/d/p.html",
                                 "<html><body><p>" + c.body + "</p></body></html>");
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.what << "\n" << out;
    }
}

// The expected tag is searched for together with the </map> that follows it, so an </area> written
// in between would fail the test.
TEST(Anchors, AreaIsClosedAsAnEmptyElement) {
    // Both pairs deduce to the same type, as the list needs, and the literals outlive the run that
    // reads tag_close.
    for (auto [close, expected] : {std::pair{">", "<area alt=\"A\" href=\"/view=Medium/x.html\">"},
                                   std::pair{" />", "<area alt=\"A\" href=\"/view=Medium/x.html\" />"}}) {
        std::string out = render("/view=Medium/d/p.html",
                                 "<html><body><map name=\"m\"><area href=\"/x.html\" alt=\"A\"></map></body></html>",
                                 [&](EngineRun &r) { r.dconf->tag_close = close; });
        EXPECT_NE(out.find(std::string(expected) + "</map>"), std::string::npos) << close << "\n" << out;
    }
}

// The same page is sent twice. Requested from the server itself, Asis leaves /a.html alone; as a
// proxy request, the link gains /view=Asis/ so that following it stays in the view.
TEST(Anchors, AsisRewritesOnlyForProxyRequests) {
    const std::string page = "<html><body><p><a href=\"/a.html\">x</a></p></body></html>";
    std::string local = render("/view=Asis/d/p.html", page);
    EXPECT_NE(local.find("<a href=\"/a.html\">x</a>"), std::string::npos) << local;

    // The target is a full URL, as a client sends it to a proxy, with the view segment after the
    // host.
    EngineRun r("http://origin.example/view=Asis/d/p.html", "127.0.0.1", 1);
    r.info.proxy_request = true;
    r.set_content_type("text/html");
    r.dconf->toolbar_pos = TOOLBAR_OFF;
    std::string proxied = r.run(page);
    EXPECT_NE(proxied.find("<a href=\"/view=Asis/a.html\">x</a>"), std::string::npos) << proxied;
}

// ---------------------------------------------------------------------------
// Resources

TEST(Resources, UrlAttributesResolvedOthersKept) {
    struct Case {
        const char *what;
        std::string html;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"every URL attribute of object", "<object classid=\"c.cls\" codebase=\"/cb/\" data=\"d.bin\" usemap=\"#m\">o</object>",
         "<object classid=\"{O}/view=Medium/d/c.cls\" codebase=\"{O}/view=Medium/cb/\" data=\"{O}/view=Medium/d/d.bin\" usemap=\"{O}/d/p.html#m\">"},
        {"value-less input attributes in full form, later ones kept",
         "<form action=\"/s\"><input type=\"checkbox\" checked name=\"a\" value=\"1\"><input disabled src></form>",
         "<form action=\"{O}/view=Medium/s\"><input type=\"checkbox\" checked=\"checked\" name=\"a\" value=\"1\"><input disabled=\"disabled\"></form>"},
        {"fragments cut, other schemes kept", "<form action=\"x.cgi#f\"><input src=\"javascript:f()\"></form>",
         "<form action=\"{O}/view=Medium/d/x.cgi\"><input src=\"javascript:f()\"></form>"},
        {"style attributes kept by resource tags", "<p><img style=\"border:0\" src=\"i.png\" longdesc=\"l.html\"></p>",
         "<p><img style=\"border:0\" src=\"{O}/view=Medium/d/i.png\" longdesc=\"{O}/view=Medium/d/l.html\"></p>"},
        {"values escaped after resolving", "<p><img src=\"a&quot;b.png\" alt=\"1 &lt; 2\"></p>",
         "<p><img src=\"{O}/view=Medium/d/a&quot;b.png\" alt=\"1 &lt; 2\"></p>"},
        {"base element moves the base, mapped, and is not written",
         "<p><img src=\"a.png\"></p><base href=\"http://old.invalid/x/\"><p><img src=\"b.png\"></p>",
         "<p><img src=\"{O}/view=Medium/d/a.png\"></p><p><img src=\"{O}/view=Medium/new/x/b.png\"></p>"},
        {"base without a value changes nothing", "<base href><p><img src=\"a.png\"></p>",
         "<p><img src=\"{O}/view=Medium/d/a.png\"></p>"},
    };
    for (const auto &c : cases) {
        std::string out = render("/view=Medium/d/p.html", "<html><body>" + c.html + "</body></html>",
                                 [](EngineRun &r) {
                                     // Static because url_maps only points at the entry, and the
                                     // page is filtered after this setup function has returned.
                                     static url_map_entry map{nullptr, "http://old.invalid/",
                                                              "http://127.0.0.1:1/new/"};
                                     r.dconf->url_maps = &map;
                                 });
        std::string expected = replace_all(c.expected, "{O}", ORIGIN);
        EXPECT_NE(out.find(expected), std::string::npos) << c.what << "\n" << out;
        // Holds for all the cases: a base element is used up, or ignored when it has no value, but
        // not written out.
        EXPECT_EQ(out.find("<base"), std::string::npos) << c.what;
    }
}

// A script keeps a separate end tag even when empty elements are closed the XHTML way, since
// browsers reading the page as HTML would take <script ... /> as an open tag and swallow what
// follows.
TEST(Resources, ScriptsInXhtmlAndAltTextsInBetsie) {
    std::string x = render("/view=Medium/d/p.html",
                           "<html><head><script type=\"text/javascript\" src=\"s.js\"></script></head><body>b</body></html>",
                           [](EngineRun &r) { r.dconf->tag_close = XHTML_TAG_CLOSE; });
    EXPECT_NE(x.find("<script type=\"text/javascript\" src=\"" + std::string(ORIGIN) + "/view=Medium/d/s.js\"></script>"),
              std::string::npos)
        << x;

    struct Case {
        std::string img;
        std::string expected;
    };
    // The brackets mark where the image stood, so stray markup or spaces around the alternative
    // text would show. An image without an alt leaves nothing, and one inside a link becomes the
    // link's text.
    const std::vector<Case> cases = {
        {"<img src=\"i.png\" alt=\"a &lt; b\">", "<p>[a &lt; b]</p>"},
        {"<img src=\"i.png\">", "<p>[]</p>"},
        {"<a href=\"/x\"><img src=\"i.png\" alt=\"Home\"></a>", "<p>[<a href=\"/view=Betsie/x\">Home</a>]</p>"},
    };
    for (const auto &c : cases) {
        std::string out = render("/view=Betsie/d/p.html", "<html><body><p>[" + c.img + "]</p></body></html>");
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.img << "\n" << out;
        EXPECT_EQ(out.find("<img"), std::string::npos) << c.img;
    }
}

// Text counts only between a link's start and end. There an image adds its alternative text, so
// "go " and "Arrow" make "go Arrow", while the image and script before the link leave no trace.
// The link's own title fills the third cell, so nothing is fetched.
TEST(Resources, LinksViewRowsCarryOnlyLinkText) {
    std::string out = render("/view=Medium-Links/d/p.html",
                             "<html><body><p>before <img src=\"i.png\" alt=\"Skip\"><script>var z;</script>"
                             "<a href=\"a.html\" title=\"T\">go <img src=\"g.png\" alt=\"Arrow\"></a> after</p></body></html>");
    EXPECT_NE(out.find(">go Arrow</a></td><td>http://127.0.0.1:1/d/a.html</td><td>T</td></tr>\n"), std::string::npos) << out;
    for (const char *gone : {"Skip", "var z", "before", "after", "<img", "<p>"})
        EXPECT_EQ(out.find(gone), std::string::npos) << gone << "\n" << out;
}

// A style element inside a Links row stays suppressed and the row's text
// comes back after it.
TEST(Resources, SuppressedElementInsideALinksRow) {
    // The applet raises the suppression inside a row that had lifted it. Its end must restore the
    // row's state and not the page's: "one" and "two" then join to "onetwo".
    std::string out = render("/view=Medium-Links/d/p.html",
                             "<html><body><p><a href=\"a.html\" title=\"T\">one<applet code=\"c\">hidden</applet>two</a>"
                             "<span>outside</span></p></body></html>");
    EXPECT_NE(out.find(">onetwo</a></td><td>http://127.0.0.1:1/d/a.html</td><td>T</td></tr>\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    // After the link's end the page text is suppressed again; a count left unbalanced by the
    // applet would let this through.
    EXPECT_EQ(out.find("outside"), std::string::npos) << out;
    // Exactly one row start, so the text after the applet went on in the open row and did not
    // begin a second one.
    EXPECT_EQ(count_overlapping(out, "<tr><td>"), 1u) << out;
}

// A frame no one sees inside a link (a tracking pixel's) is no row, and its
// end does not end the link's row: the link's text after it stays in it.
TEST(Resources, HiddenFrameInsideALinksRow) {
    // Three ways to be hidden: by style, by a size of one pixel, and by the hidden attribute. The
    // last holds another frame, whose end tag comes first and must not be taken for the end of the
    // hidden one.
    for (const char *frame : {"<iframe src=\"t.html\" style=\"display:none\"></iframe>",
                              "<iframe src=\"t.html\" width=\"1\" height=\"1\"></iframe>",
                              "<iframe src=\"t.html\" hidden><iframe src=\"u.html\"></iframe></iframe>"}) {
        // "one " before the frame and " two" after it give two spaces in a row once the frame is
        // gone, which is what the expected row has.
        std::string out = render("/view=Medium-Links/d/p.html",
                                 std::string("<html><body><p><a href=\"a.html\" title=\"T\">one ") + frame +
                                     " two</a><span>outside</span><a href=\"b.html\" title=\"B\">b</a></p></body></html>");
        // Each row whole: its link named by its text, its URL, its title.
        EXPECT_NE(out.find(">one  two</a></td><td>http://127.0.0.1:1/d/a.html</td><td>T</td></tr>\n"),
                  std::string::npos)
            << frame << "\n" << out;
        // A second link after the frame shows that the first row was closed properly and that
        // later links still get rows of their own.
        EXPECT_NE(out.find(">b</a></td><td>http://127.0.0.1:1/d/b.html</td><td>B</td></tr>\n"), std::string::npos)
            << frame << "\n" << out;
        EXPECT_EQ(out.find("t.html"), std::string::npos) << frame << "\n" << out;
        EXPECT_EQ(out.find("outside"), std::string::npos) << frame << "\n" << out;
    }
}

// Scans that look for a value pass over value-less attributes and go on; of
// repeated names the later one counts where the rules say so.
TEST(AttributeScans, ValuelessSkippedRepeatsResolved) {
    // Stands in a value's place for an attribute without a value, such as the first href in <a
    // href title href="/a.html">.
    const char *N = nullptr;
    struct Case {
        const char *what;
        int mode;
        const char *element;
        std::vector<const char *> attrs;
        int result;
        std::string expected;
    };
    // The rules differ by element: an anchor takes the last href and title that have a value, an
    // image the first such alt. The Betsie link case gives no output only if the scan gets past
    // the value-less rel and matches StyleSheet regardless of case. The table has no id, so its
    // entry points to eltId1, while the heading's points to its own last id, b.
    const std::vector<Case> cases = {
        {"anchor: value-less href and title skipped", VIEW_MEDIUM, "a",
         {"href", N, "title", N, "href", "/a.html", "title", "T"}, ELT_DONE,
         "<a href=\"/view=Medium/a.html\" title=\"T\">"},
        {"anchor: later href and title win", VIEW_MEDIUM, "a",
         {"href", "/1.html", "title", "A", "href", "/2.html", "title", "B"}, ELT_DONE,
         "<a href=\"/view=Medium/2.html\" title=\"B\">"},
        {"img: first alt with a value", VIEW_BETSIE, "img", {"alt", N, "src", "i.png", "alt", "later"},
         ELT_DONE, "later"},
        {"link: value-less rel does not end the scan", VIEW_BETSIE, "link",
         {"rel", N, "rel", "StyleSheet", "href", "s.css"}, ELT_DONE, ""},
        {"table: last summary counts, value-less title passed over", VIEW_OUTLINE, "table",
         {"title", N, "summary", "S1", "summary", "S2"}, ELT_DONE,
         // The item stays open for what nests in it.
         "<li class=\"table\"><a href=\"/view=Medium/d/p.html#eltId1\">Table</a> (S2)"},
        {"heading: last id counts", VIEW_OUTLINE, "h2", {"id", "a", "id", N, "id", "b"}, ELT_DONE,
         "<li class=\"h2\"><a href=\"/view=Medium/d/p.html#b\">H"},
    };
    for (const auto &c : cases) {
        // A new Bench for each case, because state and output would otherwise carry over and out()
        // is compared as a whole.
        Bench b(c.mode);
        // As inside the body: an entry before it would wait for the list.
        b.ctx.state |= ST_VIEW_OPEN | ST_LIST_OPEN;
        EXPECT_EQ(b.start(c.element, c.attrs), c.result) << c.what;
        // An Outline entry is written with its first text.
        if (c.mode == VIEW_OUTLINE && c.element[0] == 'h') put_page_text(&b.ctx, "H", 1);
        EXPECT_EQ(b.out(), c.expected) << c.what;
    }

    // A content-type meta is taken by the handler whatever the case of its name; one that names no
    // http-equiv value is left to the default handling. Only the return values matter here, so
    // both calls share one Bench.
    Bench meta(VIEW_MEDIUM);
    EXPECT_EQ(meta.start("meta", {"http-equiv", N, "http-equiv", "content-TYPE", "content", "x"}), ELT_DONE);
    EXPECT_EQ(meta.start("meta", {"http-equiv", N, "content", "x"}), ELT_DEFAULT);

    // The handler changes the base and writes nothing. The second call has no href at all and must
    // leave the base set by the first.
    Bench base(VIEW_MEDIUM);
    EXPECT_EQ(base.start("base", {"href", N, "href", "http://127.0.0.1:1/n/"}), ELT_DONE);
    EXPECT_STREQ(base.ctx.base_url, "http://127.0.0.1:1/n/");
    EXPECT_EQ(base.start("base", {"target", "x"}), ELT_DONE);
    EXPECT_STREQ(base.ctx.base_url, "http://127.0.0.1:1/n/");
    EXPECT_EQ(base.out(), "");
}

// Inside an inlined frame document links are resolved against the frame's
// base and kept in the view (this server's; another's as they are), and link
// elements are dropped.
TEST(AttributeScans, InsideAnInlinedFrameDocument) {
    // The frame is simulated by raising the depth and setting a base of its own; no frame document
    // is loaded. The output builds up over the three calls, so each check covers the earlier ones
    // too.
    Bench b(VIEW_FULL, "Full");
    b.ctx.frame_depth = 1;
    b.ctx.base_url = "http://127.0.0.1:1/f/frame.html";
    // next.html is resolved against /f/frame.html and written absolute, with the view added as it
    // is on this server. The title is the fetched one, as in any Full link without its own.
    const std::string next = "<a href=\"http://127.0.0.1:1/view=Full/f/next.html\" title=\"(unreachable)\">";
    EXPECT_EQ(b.start("a", {"href", "next.html"}), ELT_DONE);
    EXPECT_EQ(b.out(), next);
    EXPECT_EQ(b.start("link", {"rel", "alternate", "href", "x.html"}), ELT_DONE);
    // Same text as before the link element, so that element added nothing.
    EXPECT_EQ(b.out(), next);
    // A base on another address: /other.html takes that host and port and gets no view segment.
    // The link brings its own title, so none is fetched.
    b.ctx.base_url = "http://127.0.0.9:8/f/frame.html";
    EXPECT_EQ(b.start("a", {"href", "/other.html", "title", "t"}), ELT_DONE);
    EXPECT_EQ(b.out(), next + "<a href=\"http://127.0.0.9:8/other.html\" title=\"t\">");
}

}  // namespace

namespace {

// The output has no base element: a link leads where the original led
// against the page's base, in every view.
TEST(BaseElement, LinksLeadWhereTheOriginalLed) {
    struct Case {
        const char *view;
        const char *base;
        const char *link;
        const char *expected;  // the href written
    };
    // With the base "/", foo/bar.html on /dir/page.html leads to /foo/bar.html and is written as
    // /view=Medium/foo/bar.html. Even #top then leads to the base and not to the page, as it would
    // in a browser. A relative base is itself resolved against the page first, so sub/ gives
    // /dir/sub/. Targets on another host are written absolute and without a view.
    const Case cases[] = {
        {"Medium", "/", "foo/bar.html", "/view=Medium/foo/bar.html"},
        {"Medium", "/", "foo/bar.html#s", "/view=Medium/foo/bar.html#s"},
        {"Medium", "/", "#top", "/view=Medium/#top"},
        {"Medium", "/", "?q=1", "/view=Medium/?q=1"},
        {"Medium", "/", "/root.html", "/view=Medium/root.html"},
        {"Medium", "/", "mailto:a@b", "mailto:a@b"},
        {"Medium", "sub/", "x.html", "/view=Medium/dir/sub/x.html"},
        // Dot segments as written: the browser takes them out.
        {"Medium", "../up/", "x.html", "/view=Medium/dir/../up/x.html"},
        {"Medium", "http://127.0.0.1:1/other/", "x.html", "/view=Medium/other/x.html"},
        {"Medium", "http://elsewhere.example/d/", "x.html", "http://elsewhere.example/d/x.html"},
        {"Medium", "http://elsewhere.example/d/", "/y.html", "http://elsewhere.example/y.html"},
        {"Noframes", "/", "foo/bar.html", "/view=Noframes/foo/bar.html"},
        {"Betsie", "/", "foo/bar.html", "/view=Betsie/foo/bar.html"},
        // Asis leaves links out of views, but not off their target.
        {"Asis", "/", "foo/bar.html", "/foo/bar.html"},
        {"Asis", "http://elsewhere.example/d/", "x.html", "http://elsewhere.example/d/x.html"},
        // A base that names no http URL changes nothing.
        {"Medium", "javascript:void(0)", "foo/bar.html", "foo/bar.html"},
    };
    for (const auto &c : cases) {
        const std::string page = std::string("<html><head><base href=\"") + c.base +
                                 "\"><title>T</title></head><body><p><a href=\"" + c.link +
                                 "\">L</a></p></body></html>";
        // The page lies in /dir/ so that a base that was ignored shows: foo/bar.html would then
        // still point below /dir/.
        const std::string out = render(std::string("/view=") + c.view + "/dir/page.html", page);
        // The whole start tag is compared, so an attribute added to the link would fail the case
        // as well.
        const std::string want = std::string("<a href=\"") + c.expected + "\">L</a>";
        EXPECT_NE(out.find(want), std::string::npos)
            << c.view << " base " << c.base << " link " << c.link << "\n" << out;
        EXPECT_EQ(out.find("<base"), std::string::npos) << out;
    }
}

TEST(BaseElement, ResourcesAndTitlesResolvedAgainstIt) {
    const std::string page =
        "<html><head><base href=\"/\"><title>T</title></head><body><p><img src=\"i.png\" alt=\"i\">"
        "<a href=\"foo/bar.html\">L</a></p></body></html>";
    const std::string out = render("/view=Medium/dir/page.html", page);
    // From the page's own address the image would be /dir/i.png; with the base "/" it is /i.png,
    // absolute and in the view.
    EXPECT_NE(out.find(std::string("src=\"") + ORIGIN + "/view=Medium/i.png\""), std::string::npos)
        << out;
    // Without a base, relative links stay as they are.
    const std::string plain = render("/view=Medium/dir/page.html",
                                     "<html><body><p><a href=\"foo/bar.html\">L</a></p></body></html>");
    // The browser resolves such a link against the page's address, which already has the view
    // segment, so it needs no rewriting to stay in the view.
    EXPECT_NE(plain.find("<a href=\"foo/bar.html\">L</a>"), std::string::npos) << plain;
}

}  // namespace
