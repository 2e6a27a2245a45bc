// Document structure (html, head, body, meta, noframes, frameset) and the
// structure views Outline and Betsie: headings, tables, rows and cells.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_text.h"

namespace {

using Setup = std::function<void(EngineRun &)>;

// Port 1 on loopback: nothing listens there, so any fetch fails at once.
std::string render(const char *target, const std::string &html, const Setup &setup = nullptr) {
    // The toolbar is turned off before the setup callback runs, so a case that wants a toolbar can
    // set toolbar_pos again in its callback and win. The callback in turn runs before run(), since
    // the whole page goes through the engine in that one call and later changes to the
    // configuration would come too late.
    EngineRun r(target, "127.0.0.1", 1);
    r.dconf->toolbar_pos = TOOLBAR_OFF;
    if (setup) setup(r);
    return r.run(html);
}

// Output without its doctype line.
std::string after_doctype(const std::string &out) {
    // Output without any line break yields an empty string, so a comparison with a full page then
    // fails instead of matching by chance. A break as the very last character is fine too: substr
    // accepts a start equal to the length and gives an empty string.
    auto nl = out.find('\n');
    return nl == std::string::npos ? std::string() : out.substr(nl + 1);
}

// Handlers called directly on a hand-made context, for states the parser
// cannot be made to produce on demand (inlined frame documents, unmatched
// ends). Output is what reached the capture plus what is still in the brigade.
struct Bench {
    // The engine run has to stay the first member. Members are initialised in the order they are
    // declared, and ctx and rv below are references into run, bound as soon as their turn comes.
    EngineCtx run{"/d/p.html", "127.0.0.1", 1};
    quendra_filter_ctx &ctx = run.ctx;
    quendra_request_view &rv = run.rv;
    // Owns the attribute arrays passed to handlers for as long as the Bench lives. When the outer
    // vector grows, the inner vectors are moved and keep their buffers, so pointers given out by
    // earlier calls stay valid. The strings themselves are not copied; callers pass literals.
    std::vector<std::vector<const xmlChar *>> keep;

    // Puts the context in the state before any head was written. The flags are assigned, not
    // added, so CTX_HEAD_PENDING is the only one set, and a test that needs more sets it
    // afterwards. Only ctx.mode follows the argument: rv.view stays "Medium" whatever the mode.
    explicit Bench(int mode) {
        run.dconf->toolbar_pos = TOOLBAR_OFF;
        rv.view = "Medium";
        ctx.mode = mode;
        ctx.base_url = "http://127.0.0.1:1/d/p.html";
        ctx.flags = CTX_HEAD_PENDING;
    }
    // Finds the handler with the same lookup the table test checks and calls it without a parser.
    // An unknown name records a failure and returns -1, so the test goes on without calling
    // through a null pointer. An empty attribute list is passed as a null pointer, otherwise as
    // names and values in turn, so attrs needs an even number of entries: {"class", "inner"}
    // becomes class, inner, null, null.
    int call(const char *name, bool is_end, std::vector<const char *> attrs = {}) {
        element_handler_fn h = find_element_handler(name);
        EXPECT_NE(h, nullptr) << name;
        if (!h) return -1;
        const xmlChar **a = nullptr;
        if (!attrs.empty()) {
            std::vector<const xmlChar *> v;
            for (auto s : attrs) v.push_back(reinterpret_cast<const xmlChar *>(s));
            v.push_back(nullptr);
            v.push_back(nullptr);
            keep.push_back(v);
            a = keep.back().data();
        }
        return h(&ctx, name, a, is_end ? 1 : 0);
    }
    int start(const char *name, std::vector<const char *> attrs = {}) {
        return call(name, false, std::move(attrs));
    }
    int end(const char *name) { return call(name, true); }
    // Flattening copies the brigade and leaves its buckets in place, so this can be called several
    // times in a test and compared between calls. The flat copy has no terminating zero, which is
    // why the length goes into the string's constructor. Captured output comes first because it
    // left the brigade earlier.
    std::string out() {
        char *flat = nullptr;
        apr_size_t len = 0;
        apr_brigade_pflatten(ctx.bb, &flat, &len, run.pool);
        return run.capture.out + std::string(flat ? flat : "", len);
    }
};

// Left without its closing bracket on purpose of use: the tests append either ">" or " />" to
// match the configured tag_close, and a count of this text finds the generated declaration in both
// forms.
const char META[] = "<meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\"";

// ---------------------------------------------------------------------------
// The table

TEST(HandlerTable, RowsInOrderAndLookupAgreesWithFirstMatch) {
    // Compared with element_handlers index by index, so a row that is added, removed or moved
    // there needs the same change here. Several names share one handler, for example h1 to h6, or
    // input, form and object.
    const std::vector<std::pair<const char *, element_handler_fn>> expected = {
        {"a", anchor_handler},          {"input", url_attr_handler}, {"img", img_handler},
        {"td", cell_handler},           {"tr", row_handler},         {"h1", heading_handler},
        {"h2", heading_handler},        {"h3", heading_handler},     {"h4", heading_handler},
        {"h5", heading_handler},        {"h6", heading_handler},     {"html", html_handler},
        {"head", head_handler},         {"body", body_handler},      {"meta", meta_handler},
        {"title", title_handler},
        {"script", script_handler},     {"form", url_attr_handler},  {"style", style_handler},
        {"frame", frame_handler},       {"iframe", frame_handler},   {"frameset", frameset_handler},
        {"noframes", noframes_handler}, {"applet", style_handler},   {"table", table_handler},
        {"thead", row_handler},         {"tfoot", row_handler},      {"tbody", row_handler},
        {"colgroup", row_handler},      {"col", row_handler},        {"th", cell_handler},
        {"link", link_handler},         {"area", anchor_handler},    {"base", base_handler},
        {"object", url_attr_handler},   {"button", button_handler},
    };
    // The table carries no length; the row with a null name ends it.
    size_t n = 0;
    while (element_handlers[n].name) ++n;
    // Fatal, unlike the checks in the loop, because the loop reads both arrays with the same index
    // and would run past the end of the shorter one if the counts differed.
    ASSERT_EQ(n, expected.size());
    for (size_t i = 0; i < n; ++i) {
        EXPECT_STREQ(element_handlers[i].name, expected[i].first) << "row " << i + 1;
        EXPECT_EQ(element_handlers[i].handler, expected[i].second) << "row " << i + 1;
    }
    EXPECT_EQ(element_handlers[n].handler, nullptr);

    // The fast lookup must give what a walk of the table gives, for every
    // row name and for near misses of each.
    auto walk = [](const char *name) -> element_handler_fn {
        // The plain definition of a lookup: exact, case-sensitive comparison, and the first row
        // that matches wins. An unknown name gives null.
        for (const element_handler_row *r = element_handlers; r->name; ++r)
            if (std::string(r->name) == name) return r->handler;
        return nullptr;
    };
    // Names chosen to sit close to real rows: h0 and h7 on either side of h1 to h6, "th " with a
    // trailing blank, other letter case, longer forms such as "framesets", and elements that have
    // no row. The expected result is not written down for any of them; it comes from the walk.
    std::vector<std::string> probes = {"", "h0", "h7", "hr", "th ", "A", "H1", "Table", "p",
                                       "span", "param", "caption", "bdo", "ol", "li", "tt",
                                       "textarea", "framesets", "iframes", "noscript"};
    // Adds four probes for each row: the name, the name with an x, the name without its last
    // character, and the name with its first letter in upper case. For "td" these are "td", "tdx",
    // "t" and "Td". Subtracting 32 turns a lower-case ASCII letter into its capital, so it relies
    // on names that begin with one.
    for (size_t i = 0; i < n; ++i) {
        std::string s = element_handlers[i].name;
        probes.push_back(s);
        probes.push_back(s + "x");
        probes.push_back(s.substr(0, s.size() - 1));
        std::string up = s;
        up[0] = static_cast<char>(up[0] - 32);
        probes.push_back(up);
    }
    for (const auto &p : probes)
        EXPECT_EQ(find_element_handler(p.c_str()), walk(p.c_str())) << "'" << p << "'";
    // Null is checked apart from the probes because the walk compares a std::string with the name,
    // which is undefined for a null pointer.
    EXPECT_EQ(find_element_handler(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Skeleton of a top document

struct SkeletonCase {
    const char *target;
    // Goes into dconf->tag_close and so decides the form of the generated tags. The cases use ">"
    // and " />"; with the second the expected page also has the xmlns on its html tag and xml:lang
    // beside lang.
    const char *tag_close;
    std::string expected;  // after the doctype line
    std::string page = {};  // the page, when not the usual one
};

// The html start tag expected for any tag_close other than ">".
const char XHTML_HTML[] = "<html xmlns=\"http://www.w3.org/1999/xhtml\">";

// Compares the complete output after the doctype line, so a stray byte, a missing line break or a
// piece in the wrong place fails as surely as a missing element. The main views must carry the
// page's paragraph, while the Outline and Links cases must show only their own heading and content
// between the banners.
TEST(DocumentSkeleton, EachViewFramesThePageInOrder) {
    const std::string page =
        "<html><head><title>T</title></head><body class=\"c\"><p>x</p></body></html>";
    // Builds the expected text up to and including the head banner. A null css stands for views
    // that add no style sheet. With " />" and "/betsie.css" it gives the XHTML html tag, the
    // title, the meta tag closed with " />", a line break, the link tag, and then the end of the
    // head and the start of the body.
    auto head = [](const char *close, const char *css) {
        std::string s = std::string(std::string(close) == ">" ? "<html>" : XHTML_HTML) +
                        "<head><title>T</title>" + META + close;
        // The link tag has a line break before its closing characters, and that break is part of
        // the exact comparison.
        if (css)
            s += std::string("\n<link rel=\"stylesheet\" type=\"text/css\" href=\"") + css +
                 "\"\n" + close;
        return s + "</head>\n<body class=\"c\"><div>HB</div>";
    };
    const std::string tail = "<div>FB</div></body></html>\n";
    const std::string links_open =
        "<h1 lang=\"en\" dir=\"ltr\">Page Links</h1><table summary=\"Page Links\"><thead lang=\"en\" dir=\"ltr\"><tr><th scope=\"col\">Link</th>"
        "<th scope=\"col\">URL</th><th scope=\"col\">Title</th></tr></thead><tbody>\n";
    const std::vector<SkeletonCase> cases = {
        {"/view=Asis/p.html", ">", head(">", nullptr) + "<p>x</p>" + tail},
        {"/view=Noframes/p.html", ">", head(">", nullptr) + "<p>x</p>" + tail},
        {"/view=Medium/p.html", ">", head(">", nullptr) + "<p>x</p>" + tail},
        {"/view=Full/p.html", ">", head(">", nullptr) + "<p>x</p>" + tail},
        {"/view=Betsie/p.html", ">", head(">", "/betsie.css") + "<p>x</p>" + tail},
        // A page without headings or links gets a sentence, not an empty list.
        {"/view=Medium-Outline/p.html", ">",
         head(">", "/outline.css") + "<h1 lang=\"en\" dir=\"ltr\">Page Outline</h1><p lang=\"en\" dir=\"ltr\">No headings or tables on this page.</p>" + tail},
        {"/view=Medium-Links/p.html", ">",
         head(">", "/links.css") + "<h1 lang=\"en\" dir=\"ltr\">Page Links</h1><p lang=\"en\" dir=\"ltr\">No links on this page.</p>\n" + tail},
        {"/view=Betsie/p.html", " />", head(" />", "/betsie.css") + "<p>x</p>" + tail},
        {"/view=Full-Outline/p.html", " />",
         head(" />", "/outline.css") + "<h1 lang=\"en\" xml:lang=\"en\" dir=\"ltr\">Page Outline</h1><p lang=\"en\" xml:lang=\"en\" dir=\"ltr\">No headings or tables on this page.</p>" + tail},
        {"/view=Medium-Links/p.html", ">",
         "<html><head><title>T</title>" + std::string(META) + ">\n<link rel=\"stylesheet\" type=\"text/css\" "
         "href=\"/links.css\"\n></head>\n<body class=\"c\"><div>HB</div>" + links_open +
         "<tr><td><a href=\"http://127.0.0.1:1/view=Medium/x.html\">x</a></td>"
         "<td>http://127.0.0.1:1/x.html</td><td>X</td></tr>\n</tbody></table>\n" + tail,
         "<html><head><title>T</title></head><body class=\"c\"><p><a href=\"x.html\" title=\"X\">x</a></p></body></html>"},
    };
    // A case without a page of its own gets the common one. Both banners are set for every case,
    // so the expected text always has HB just after the body start and FB just before the body
    // end.
    for (const auto &c : cases) {
        std::string out = render(c.target, c.page.empty() ? page : c.page, [&](EngineRun &r) {
            r.dconf->tag_close = c.tag_close;
            r.dconf->head_banner = "<div>HB</div>";
            r.dconf->foot_banner = "<div>FB</div>";
        });
        EXPECT_EQ(after_doctype(out), c.expected) << c.target << " " << c.tag_close;
    }
}

struct ToolbarCase {
    const char *target;
    int pos;
    std::vector<std::string> order;  // fragments that must appear in this order
};

// With TOOLBAR_START the toolbar must follow the head banner and come before whatever the view
// opens, such as the Outline's heading and list. With TOOLBAR_END it must follow what the view
// closes and come before the foot banner. The fragments spell out that sequence for a main view,
// the Outline and the Links view.
TEST(DocumentSkeleton, ToolbarSitsBetweenBannersAndViewOpenings) {
    const std::string page = "<html><head><title>T</title></head><body><h1>A</h1></body></html>";
    // Only the beginning of the toolbar's tag, enough to find and count it without depending on
    // its other attributes or content.
    const std::string tb = "<div id=\"quendra\"";
    const std::vector<ToolbarCase> cases = {
        {"/view=Medium/p.html", TOOLBAR_START, {"</head>\n<body>", "HB", tb, "<h1 id=\"eltId1\">", "FB"}},
        {"/view=Medium/p.html", TOOLBAR_END, {"<body>", "HB", "<h1 id=\"eltId1\">", tb, "FB", "</body></html>\n"}},
        {"/view=Medium-Outline/p.html", TOOLBAR_START, {"<body>", "HB", tb, "<h1 lang=\"en\" dir=\"ltr\">Page Outline</h1><ol>", "</ol>", "FB"}},
        {"/view=Medium-Outline/p.html", TOOLBAR_END, {"<body>", "HB", "<h1 lang=\"en\" dir=\"ltr\">Page Outline</h1><ol>", "</ol>", tb, "FB"}},
        {"/view=Medium-Links/p.html", TOOLBAR_START, {"<body>", "HB", tb, "<h1 lang=\"en\" dir=\"ltr\">Page Links</h1>", "No links on this page.", "FB"}},
        {"/view=Medium-Links/p.html", TOOLBAR_END, {"<body>", "HB", "<h1 lang=\"en\" dir=\"ltr\">Page Links</h1>", "No links on this page.", tb, "FB"}},
    };
    for (const auto &c : cases) {
        std::string out = render(c.target, page, [&](EngineRun &r) {
            r.dconf->toolbar_pos = c.pos;
            r.dconf->head_banner = "HB";
            r.dconf->foot_banner = "FB";
        });
        EXPECT_EQ(count_overlapping(out, tb), 1u) << c.target << " pos " << c.pos << "\n" << out;
        // Each search starts where the previous fragment ended, so fragments that are all present
        // but in another order still fail. The check has to be fatal: adding a fragment's length
        // to npos wraps round to a small number, and the following searches would start near the
        // top of the page again.
        size_t at = 0;
        for (const auto &frag : c.order) {
            size_t p = out.find(frag, at);
            ASSERT_NE(p, std::string::npos)
                << c.target << " pos " << c.pos << ": '" << frag << "' missing or out of order\n"
                << out;
            at = p + frag.size();
        }
    }
    // With the toolbar off no trace of it may remain, in a main view or in the Outline, which
    // places its toolbar around its own list.
    for (const char *target : {"/view=Medium/p.html", "/view=Medium-Outline/p.html"}) {
        std::string out = render(target, page, [](EngineRun &r) { r.dconf->toolbar_pos = TOOLBAR_OFF; });
        EXPECT_EQ(count_overlapping(out, tb), 0u) << target;
    }
}

// Looks for fragments instead of comparing whole pages, since each case is about one detail. The
// body style cases belong together: Medium keeps the page's inline style, Betsie drops it along
// with bgcolor and onload, and the Outline and Links views drop it even where their main view is
// Asis or Medium.
TEST(DocumentSkeleton, MissingOrRepeatedStructureIsTolerated) {
    struct Case {
        const char *what;
        const char *target;
        std::string page;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"empty head: the generated head content all the same", "/view=Betsie/p.html",
         "<html><head></head><body><p>x</p></body></html>",
         {"<p>x</p>", "</body></html>\n", "<html><head>" + std::string(META) + ">", "betsie.css",
          "</head>\n<body>"},
         {"<head />"}},
        {"second body start dropped with its attributes", "/view=Medium/p.html",
         "<html><head><title>T</title></head><body class=\"a\"><p>x</p><body class=\"b\"><p>y</p></body></html>",
         {"<body class=\"a\">", "<p>y</p>"},
         {"class=\"b\""}},
        {"head end after the head end processing writes nothing", "/view=Medium/p.html",
         "<html><head><title>T</title></head><body><p>x</p></head></body></html>",
         {"<p>x</p>"},
         {}},
        {"body style dropped with the rest of the styling", "/view=Betsie/p.html",
         "<html><head><title>T</title></head><body style=\"color:red\" bgcolor=\"x\" onload=\"f()\"><p style=\"s\">x</p></body></html>",
         {"<body>", "<p>x</p>", "betsie.css"},
         {"bgcolor", "id=\"eltId", "onload", "color:red"}},
        {"body style kept where the page keeps its styles", "/view=Medium/p.html",
         "<html><head><title>T</title></head><body style=\"color:red\"><p>x</p></body></html>",
         {"<body style=\"color:red\">"},
         {}},
        {"body style left to the Outline's own style sheet", "/view=Asis-Outline/p.html",
         "<html><head><title>T</title></head><body style=\"background:#111\" class=\"c\"><h1>H</h1></body></html>",
         {"<body class=\"c\">", "outline.css"},
         {"#111"}},
        {"and to the Links view's", "/view=Medium-Links/p.html",
         "<html><head><title>T</title></head><body style=\"background:#111\"><p>x</p></body></html>",
         {"<body>", "links.css"},
         {"#111"}},
        {"value-less body attribute empty, later ones kept", "/view=Medium/p.html",
         "<html><head><title>T</title></head><body dir class=\"k\"><p>x</p></body></html>",
         {"<body dir=\"\" class=\"k\">"},
         {}},
    };
    for (const auto &c : cases) {
        std::string out = render(c.target, c.page);
        for (const auto &p : c.present) EXPECT_NE(out.find(p), std::string::npos) << c.what << ": " << p << "\n" << out;
        for (const auto &a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << c.what << ": " << a << "\n" << out;
        // Holds for every case, including the page with two body starts: the second start tag is
        // dropped while the text after it is still written. The same goes for the end of the head
        // below, which the page with a stray head end inside its body must not write twice.
        EXPECT_EQ(count_overlapping(out, "<body"), 1u) << c.what << "\n" << out;
        EXPECT_LE(count_overlapping(out, "</head>"), 1u) << c.what;
    }
}

// A page's meta tag disappears when its http-equiv is exactly Content-Type in any letter case,
// when it has a charset attribute, or when it has no content attribute. The near misses must
// survive: Content-Type as the value of name, the longer Content-Type-X, and an http-equiv without
// a value.
TEST(MetaHandler, OnlyThePagesOwnCharsetDeclarationIsDropped) {
    struct Case {
        const char *meta;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">", false},
        {"<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">", false},
        {"<meta HTTP-EQUIV=\"CONTENT-TYPE\" content=\"text/html; charset=utf-8\">", false},
        {"<meta name=\"x\" http-equiv=\"Content-TYPE\" content=\"text/html\">", false},
        {"<meta http-equiv=\"refresh\" content=\"30\">", true},
        {"<meta name=\"Content-Type\" content=\"text/html\">", true},
        {"<meta http-equiv=\"Content-Type-X\" content=\"text/html\">", true},
        {"<meta http-equiv content=\"text/html\">", true},
        {"<meta charset=\"iso-8859-1\">", false},
        {"<meta CHARSET=utf-8 name=\"x\" content=\"y\">", false},
        // Nothing to say without content.
        {"<meta name=\"n\">", false},
        {"<meta id=\"m\" data-cid=\"c\">", false},
    };
    for (const auto &c : cases) {
        std::string page = std::string("<html><head>") + c.meta + "<title>T</title></head><body><p>x</p></body></html>";
        std::string out = render("/view=Medium/p.html", page);
        // The generated declaration is always one of the meta tags in the output, so a page's tag
        // that is kept makes the count 2 and a dropped one leaves it at 1.
        EXPECT_EQ(count_overlapping(out, "<meta"), c.kept ? 2u : 1u) << c.meta << "\n" << out;
        // Whatever charset the page declared, iso-8859-1 included, the output declares utf-8 and
        // does so once.
        EXPECT_EQ(count_overlapping(out, META), 1u) << c.meta;
    }
    // A meta tag that is kept still has its attributes filtered: name, content and lang come
    // through in the page's order, and the unknown foo is left out.
    std::string out = render("/view=Medium/p.html",
                             "<html><head><meta name=\"d\" content=\"v\" lang=\"en\" foo=\"1\"></head><body>x</body></html>");
    EXPECT_NE(out.find("<meta name=\"d\" content=\"v\" lang=\"en\">"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Frameset documents

TEST(FramesetDocument, GetsABodyOnceAndTheViewOpenings) {
    // Three inputs for different moments: frames with a noframes alternative, frames without one,
    // and a head with nothing in it, where the frameset start has to see to the pending head
    // content.
    const std::string page =
        "<html><head><title>T</title></head><frameset cols=\"50%,50%\"><frame src=\"a.html\">"
        "<frame src=\"b.html\"></frameset><noframes><p>NF</p></noframes></html>";
    const std::string frames_only =
        "<html><head><title>T</title></head><frameset cols=\"*\"><frame src=\"a.html\"></frameset></html>";
    const std::string empty_head =
        "<html><head></head><frameset cols=\"*\"><frame src=\"a.html\"></frameset></html>";
    struct Case {
        const char *what;
        const char *target;
        // A reference to one of the strings above, which outlive the cases. A literal here would
        // create a temporary string that is gone by the time the loop reads it.
        const std::string &page;
        std::vector<std::string> in_order;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"Noframes: body right after the head, nothing else of the head end", "/view=Noframes/f.html", page,
         {"<title>T</title>", META, ">", "</head>\n<body>HB", "</body></html>\n"},
         {"frameset", "noframes"}},
        {"Asis: frameset, frames and noframes as the page had them", "/view=Asis/f.html", page,
         {"</head>\n", "<frameset cols=\"50%,50%\"><frame src=\"http://127.0.0.1:1/view=Asis/a.html\">",
          "<frame src=\"http://127.0.0.1:1/view=Asis/b.html\"></frameset>", "<noframes>", "NF",
          "</noframes>", "</body></html>\n"},
         {"FRAME:"}},
        {"Asis: no body written for a frameset", "/view=Asis/f.html", frames_only,
         {"</head>\n", "<frameset cols=\"*\">", "</frameset>", "</body></html>\n"},
         {"<body", "FRAME:"}},
        {"empty head: head end processing happens at the frameset", "/view=Noframes/f.html", empty_head,
         {"<head>", META, "</head>\n<body>HB"},
         {}},
        {"Outline: view opened at the frameset, closed at the end", "/view=Medium-Outline/f.html", page,
         {"outline.css", "</head>\n<body>HB", "<h1 lang=\"en\" dir=\"ltr\">Page Outline</h1><p lang=\"en\" dir=\"ltr\">No headings or tables on this page.</p>",
          "</body></html>\n"},
         {"NF"}},
        {"Links: table opened at the frameset, closed at the end", "/view=Medium-Links/f.html", page,
         {"links.css", "</head>\n<body>HB", "<h1 lang=\"en\" dir=\"ltr\">Page Links</h1><table", "a.html", "b.html", "</tbody></table>\n",
          "</body></html>\n"},
         {"NF"}},
    };
    for (const auto &c : cases) {
        std::string out = render(c.target, c.page, [](EngineRun &r) { r.dconf->head_banner = "HB"; });
        size_t at = 0;
        for (const auto &frag : c.in_order) {
            size_t p = out.find(frag, at);
            ASSERT_NE(p, std::string::npos) << c.what << ": '" << frag << "'\n" << out;
            at = p + frag.size();
        }
        for (const auto &a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << c.what << ": " << a << "\n" << out;
        // An upper bound instead of an exact count, because the Asis page made of frames alone
        // gets no body start, whereas the other views must not open a second one when noframes
        // follows the frameset.
        EXPECT_LE(count_overlapping(out, "<body"), 1u) << c.what;
        EXPECT_EQ(count_overlapping(out, "</body></html>\n"), 1u) << c.what;
        EXPECT_LE(count_overlapping(out, "<meta"), 1u) << c.what;
    }
}

// The outer frameset start opens the body and the Outline and raises the suppress level to 1; the
// inner start must do neither again. Calling the handlers directly makes it possible to look at
// the level and the flags between the two ends.
TEST(FramesetDocument, NestedFramesetsShareOneList) {
    Bench b(VIEW_OUTLINE);
    b.start("frameset");
    b.start("frameset");
    EXPECT_EQ(b.end("frameset"), ELT_DONE);
    // Still 1 after the inner end: the level belongs to the open view, not to the innermost
    // frameset. If it fell to 0 here, the rest of the page would be written into the Outline.
    EXPECT_EQ(b.ctx.suppress, 1);
    b.start("h2");
    put_page_text(&b.ctx, "Hi", 2);
    b.end("h2");
    b.end("frameset");
    b.end("html");
    std::string out = without_skip(b.out());
    EXPECT_EQ(count_overlapping(out, "<body>"), 1u) << out;
    EXPECT_EQ(count_overlapping(out, "<h1 lang=\"en\" dir=\"ltr\">Page Outline</h1><ol>"), 1u) << out;
    EXPECT_EQ(count_overlapping(out, "</ol>"), 1u) << out;
    // The end of html closes the list and takes back the level that the first frameset raised, so
    // nothing stays suppressed after the document.
    EXPECT_EQ(b.ctx.suppress, 0);
    EXPECT_TRUE(b.ctx.flags & CTX_BODY_STARTED);
    EXPECT_FALSE(b.ctx.flags & CTX_HEAD_PENDING);
}

// Turns on everything an outer document would write, namely both banners and a toolbar, and then
// runs a complete html, head and body through the handlers at frame depth 1. Any of it appearing
// in the output means the inner document was taken for a page of its own.
TEST(InlinedFrameDocument, ContributesNoStructureOfItsOwn) {
    Bench b(VIEW_MEDIUM);
    b.run.dconf->head_banner = "HB";
    b.run.dconf->foot_banner = "FB";
    b.run.dconf->toolbar_pos = TOOLBAR_START;
    // Added to the flags, so CTX_HEAD_PENDING from the Bench stays set as well. That is what lets
    // the test see later whether the inner head cleared it.
    b.ctx.flags |= CTX_BODY_STARTED;
    b.ctx.frame_depth = 1;
    EXPECT_EQ(b.start("html"), ELT_DONE);
    EXPECT_EQ(b.start("head"), ELT_DONE);
    // The inner head is not written but its content still arrives, so its start raises the level
    // by one and its end lowers it again. The style start between them leaves the level alone,
    // otherwise the end of the head would not bring it back to 0.
    EXPECT_EQ(b.ctx.suppress, 1);
    EXPECT_EQ(b.start("style"), ELT_DEFAULT);  // written by nobody: the level is positive
    EXPECT_EQ(b.ctx.suppress, 1);
    EXPECT_EQ(b.end("head"), ELT_DONE);
    EXPECT_EQ(b.ctx.suppress, 0);
    EXPECT_EQ(b.start("body", {"class", "inner"}), ELT_DONE);
    EXPECT_EQ(b.end("body"), ELT_DONE);
    EXPECT_EQ(b.end("html"), ELT_DONE);
    // Checked after all the ends, so it covers the foot banner and the closing tags, which must
    // not appear in the middle of the outer page.
    EXPECT_EQ(b.out(), "");
    EXPECT_TRUE(b.ctx.flags & CTX_HEAD_PENDING);  // the outer head is not touched

    // Back in the top document the same calls write the frame again.
    b.ctx.frame_depth = 0;
    // The toolbar is switched off so that the expected text is just the foot banner and the
    // closing tags.
    b.run.dconf->toolbar_pos = TOOLBAR_OFF;
    EXPECT_EQ(b.end("html"), ELT_DONE);
    EXPECT_EQ(b.out(), "FB</body></html>\n");
}

// ---------------------------------------------------------------------------
// Headings and tables

// Results of the four structure handlers by view, for start and end calls.
TEST(StructureHandlers, ResultsByView) {
    struct Case {
        int mode;
        // Results in the order start, end for headings, tables and cells. Row elements have a
        // single field because their start and end must give the same result.
        int heading_start, heading_end, table_start, table_end, row, cell_start, cell_end;
    };
    // Short names to keep the table below readable. ELT_DONE is what the handlers return where
    // they have dealt with the tag themselves, ELT_DEFAULT leaves the tag to the default output,
    // and ELT_DEFAULT_WITH_ID does so with an id.
    const int D = ELT_DEFAULT, I = ELT_DEFAULT_WITH_ID, X = ELT_DONE;
    const std::vector<Case> cases = {
        {VIEW_OUTLINE, X, X, X, I, D, D, D},
        {VIEW_BETSIE, I, I, X, X, X, X, X},
        {VIEW_MEDIUM, I, I, I, I, D, D, D},
        {VIEW_NOFRAMES, I, I, I, I, D, D, D},
        {VIEW_FULL, I, I, I, I, D, D, D},
        {VIEW_LINKS, I, I, I, I, D, D, D},
        {VIEW_ASIS, I, I, I, I, D, D, D},
    };
    for (const auto &c : cases) {
        Bench b(c.mode);
        // The body handler is not called here, so the Outline gets by hand the level it would have
        // inside an open body. The other views work at level 0.
        b.ctx.suppress = c.mode == VIEW_OUTLINE ? 1 : 0;
        EXPECT_EQ(b.start("h3"), c.heading_start) << c.mode;
        EXPECT_EQ(b.end("h3"), c.heading_end) << c.mode;
        EXPECT_EQ(b.start("table", {"summary", "s"}), c.table_start) << c.mode;
        for (const char *row : {"tr", "thead", "tfoot", "tbody", "colgroup", "col"}) {
            EXPECT_EQ(b.start(row), c.row) << c.mode << " " << row;
            EXPECT_EQ(b.end(row), c.row) << c.mode << " " << row;
        }
        for (const char *cell : {"td", "th"}) {
            EXPECT_EQ(b.start(cell), c.cell_start) << c.mode << " " << cell;
            EXPECT_EQ(b.end(cell), c.cell_end) << c.mode << " " << cell;
        }
        EXPECT_EQ(b.end("table"), c.table_end) << c.mode;
        // One heading start and one table start make 2; the twelve row calls and four cell calls
        // add nothing. As this number feeds the generated ids, a view that counted anything else
        // would give its elements different ids from the other views.
        EXPECT_EQ(b.ctx.elt_count, 2) << c.mode;  // ends never count
    }
}

// Six elements count, in document order: h1 is 1, the bare table 2, the h2 3, table t1 4, the
// table with a summary 5 and the h3 6. The h2 and t1 have ids of their own and keep them, yet they
// still use up 3 and 4, so the generated ids that must appear are eltId1, eltId2, eltId5 and
// eltId6.
const char NUMBERED_PAGE[] =
    "<html><head><title>N</title></head><body>"
    "<h1>One</h1>"
    "<table><tr><td>c1</td></tr></table>"
    "<h2 id=\"intro\">Intro</h2>"
    "<table id=\"t1\" title=\"Rates\"><tr><td>c2</td></tr></table>"
    "<table summary=\"S\"><tr><td>c3</td></tr></table>"
    "<h3>Three</h3>"
    "</body></html>";

TEST(Numbering, SameNumbersInEveryView) {
    struct Case {
        const char *target;
        std::vector<std::string> in_order;
    };
    // Shared by the four views that keep the table markup. A generated id goes after the element's
    // own attributes, as in the table with a summary, and an element with an id gets no second
    // one.
    const std::vector<std::string> main_view = {
        "<h1 id=\"eltId1\">One</h1>", "<table id=\"eltId2\">", "<h2 id=\"intro\">Intro</h2>",
        "<table id=\"t1\" title=\"Rates\">", "<table summary=\"S\" id=\"eltId5\">",
        "<h3 id=\"eltId6\">Three</h3>"};
    // Betsie turns the first two tables into div elements and leaves the one with a summary a
    // table, all under the same ids. In the Outline the lists nest by heading level, so the last
    // entry is followed by three list ends: one for the h2's list, one for the h1's and one for
    // the outermost.
    const std::vector<Case> cases = {
        {"/view=Medium/n.html", main_view},
        {"/view=Noframes/n.html", main_view},
        {"/view=Full/n.html", main_view},
        {"/view=Asis/n.html", main_view},
        {"/view=Betsie/n.html",
         {"<h1 id=\"eltId1\">One</h1>", "<div class=\"table\" id=\"eltId2\">\n",
          "<h2 id=\"intro\">Intro</h2>", "<div class=\"table\" id=\"t1\">\n",
          "<table summary=\"S\" id=\"eltId5\">", "<h3 id=\"eltId6\">Three</h3>"}},
        {"/view=Medium-Outline/n.html",
         // Nested by level: the tables under the heading they follow.
         {"<li class=\"h1\"><a href=\"/view=Medium/n.html#eltId1\">One</a>\n<ol>",
          "<li class=\"h2\"><a href=\"/view=Medium/n.html#intro\">Intro</a>\n<ol>",
          "<li class=\"table\"><a href=\"/view=Medium/n.html#t1\">Table</a>: Rates</li>\n",
          "<li class=\"table\"><a href=\"/view=Medium/n.html#eltId5\">Table</a> (S)</li>\n",
          "<li class=\"h3\"><a href=\"/view=Medium/n.html#eltId6\">Three</a></li>\n</ol></li>\n</ol></li>\n</ol>"}},
    };
    for (const auto &c : cases) {
        std::string out = render(c.target, NUMBERED_PAGE);
        size_t at = 0;
        for (const auto &frag : c.in_order) {
            size_t p = out.find(frag, at);
            ASSERT_NE(p, std::string::npos) << c.target << ": '" << frag << "'\n" << out;
            at = p + frag.size();
        }
    }
    std::string outline = render("/view=Medium-Outline/n.html", NUMBERED_PAGE);
    // Six elements are counted but five are listed. The bare table is left out of the list without
    // giving up its number, or the last heading would link to eltId5 instead of eltId6.
    EXPECT_EQ(count_overlapping(outline, "<li class="), 5u) << outline;  // the bare table has no entry
    EXPECT_EQ(outline.find("eltId2"), std::string::npos);
}

// A sub-view name the module does not know ("Framed" once marked the
// server's own frame requests) changes nothing: the ids are the view's.
TEST(Numbering, UnknownSubViewNumbersAsTheView) {
    for (const char *view : {"Medium", "Betsie"}) {
        const std::string plain = render((std::string("/view=") + view + "/n.html").c_str(), NUMBERED_PAGE);
        const std::string framed =
            render((std::string("/view=") + view + "-Framed/n.html").c_str(), NUMBERED_PAGE);
        // Compares only what comes before a toolbar. Without one, find returns npos and substr
        // then gives the whole output.
        const auto body = [](const std::string &s) { return s.substr(0, s.find("<div id=\"quendra\"")); };
        EXPECT_EQ(body(framed), body(plain)) << framed;
        // Two outputs that both lack ids would also be equal, so one generated id has to be
        // present for the comparison above to mean anything.
        EXPECT_NE(framed.find("eltId1"), std::string::npos) << framed;
    }
}

// Every target the Outline links to exists in the main view it links to.
TEST(Numbering, OutlineTargetsExistInTheMainViews) {
    // Reads the fragment ids out of the Outline's own links instead of listing them here, so the
    // test follows whatever the Outline really writes. Being a set, it would have fewer than 5
    // members if two entries shared a target.
    std::string outline = render("/view=Betsie-Outline/n.html", NUMBERED_PAGE);
    std::regex href("href=\"/view=Betsie/n\\.html#([^\"]+)\"");
    std::set<std::string> targets;
    for (auto it = std::sregex_iterator(outline.begin(), outline.end(), href);
         it != std::sregex_iterator(); ++it)
        targets.insert((*it)[1]);
    ASSERT_EQ(targets.size(), 5u) << outline;
    for (const char *view : {"/view=Betsie/n.html", "/view=Medium/n.html"}) {
        // Each target must occur exactly once: none would be a dead link, and two would leave it
        // open which element is meant. Medium is checked against the ids from Betsie's Outline as
        // well, because the numbers do not depend on the view.
        std::string page = render(view, NUMBERED_PAGE);
        for (const auto &t : targets)
            EXPECT_EQ(count_overlapping(page, "id=\"" + t + "\""), 1u) << view << " lacks " << t << "\n" << page;
    }
}

// Each case renders one small body and compares the whole list, markup included. The numbers in
// the links show that skipped elements still count: after an empty h5, a blank h4 and an h3 with
// an image without alt text, the h6 links to eltId4.
TEST(OutlineEntries, LinkTargetAndTextAreEscaped) {
    struct Case {
        const char *what;
        const char *target;
        std::string body;
        std::string expected_list;  // from "<ol>" to "</ol>"
    };
    // Two layers are at work in the expected text. The link carries the request's path and query
    // with the view changed to the main one, so ?a=1&b=2 appears as ?a=1&amp;b=2 before the
    // fragment. The visible text is the heading without its markup, escaped again, so quotes come
    // out as &quot; and a less-than sign as &lt;.
    const std::vector<Case> cases = {
        {"query carried, ampersand escaped", "/view=Full-Outline/shop/list.html?a=1&b=2",
         "<h2>Prices</h2>",
         "<ol><li class=\"h2\"><a href=\"/view=Full/shop/list.html?a=1&amp;b=2#eltId1\">Prices</a></li>\n</ol>"},
        {"empty query still gives the question mark", "/view=Medium-Outline/a.html?",
         "<h1>A</h1>", "<ol><li class=\"h1\"><a href=\"/view=Medium/a.html?#eltId1\">A</a></li>\n</ol>"},
        {"heading text is plain, escaped text", "/view=Medium-Outline/a.html",
         "<h3>a &lt; <b>b</b> &amp; \"c\"</h3>",
         "<ol><li class=\"h3\"><a href=\"/view=Medium/a.html#eltId1\">a &lt; b &amp; &quot;c&quot;</a></li>\n</ol>"},
        {"own id escaped", "/view=Medium-Outline/a.html", "<h4 id=\"x&quot;y\">H</h4>",
         "<ol><li class=\"h4\"><a href=\"/view=Medium/a.html#x&quot;y\">H</a></li>\n</ol>"},
        {"blank summary marks a layout table: no entry", "/view=Medium-Outline/a.html",
         "<table summary=\"\"><tr><td>x</td></tr></table>"
         "<table title=\" \" summary=\"S\"><tr><td>y</td></tr></table>",
         "<ol><li class=\"table\"><a href=\"/view=Medium/a.html#eltId2\">Table</a> (S)</li>\n</ol>"},
        // An entry without text would be a link without a name.
        {"empty, blank and image-only headings without alt get no entry", "/view=Medium-Outline/a.html",
         "<h5></h5><h4> \n </h4><h3><img src=\"i.png\" alt=\"\"></h3><h6>B</h6>",
         "<ol><li class=\"h6\"><a href=\"/view=Medium/a.html#eltId4\">B</a></li>\n</ol>"},
        {"heading with text after blanks and markup keeps its words", "/view=Medium-Outline/a.html",
         "<h2 id=\"k\">\n <span> </span> <b>Bold</b> end</h2>",
         "<ol><li class=\"h2\"><a href=\"/view=Medium/a.html#k\">Bold end</a></li>\n</ol>"},
        {"heading named by an svg's label", "/view=Medium-Outline/a.html",
         "<h2><svg aria-label=\"Home\"><path d=\"M0\"/></svg></h2>",
         "<ol><li class=\"h2\"><a href=\"/view=Medium/a.html#eltId1\"> Home </a></li>\n</ol>"},
        {"image in a heading gives its alt text", "/view=Medium-Outline/a.html",
         "<h2><img src=\"i.png\" alt=\"Logo &amp; co\"> News</h2>",
         "<ol><li class=\"h2\"><a href=\"/view=Medium/a.html#eltId1\">Logo &amp; co News</a></li>\n</ol>"},
        {"script in a heading stays out of the entry", "/view=Medium-Outline/a.html",
         "<h2>Top<script>var s = \"<i>x</i>\";</script> news</h2><p>body</p>",
         "<ol><li class=\"h2\"><a href=\"/view=Medium/a.html#eltId1\">Top news</a></li>\n</ol>"},
        {"table title and summary escaped", "/view=Medium-Outline/a.html",
         "<table title=\"Say &quot;hi&quot;\" summary=\"a<b\"><tr><td>x</td></tr></table>",
         "<ol><li class=\"table\"><a href=\"/view=Medium/a.html#eltId1\">Table</a>: Say &quot;hi&quot; (a&lt;b)</li>\n</ol>"},
        {"table with title only", "/view=Medium-Outline/a.html",
         "<table title=\"Rates\"><tr><td>x</td></tr></table>",
         "<ol><li class=\"table\"><a href=\"/view=Medium/a.html#eltId1\">Table</a>: Rates</li>\n</ol>"},
        {"table with summary only and own id", "/view=Medium-Outline/a.html",
         "<table id=\"t\" summary=\"Rates by month\"><tr><td>x</td></tr></table>",
         "<ol><li class=\"table\"><a href=\"/view=Medium/a.html#t\">Table</a> (Rates by month)</li>\n</ol>"},
        {"value-less title skipped, summary found after it", "/view=Medium-Outline/a.html",
         "<table title summary=\"S\"><tr><td>x</td></tr></table>",
         "<ol><li class=\"table\"><a href=\"/view=Medium/a.html#eltId1\">Table</a> (S)</li>\n</ol>"},
        {"tables without title or summary use a number", "/view=Medium-Outline/a.html",
         "<table><tr><td>x</td></tr></table><table border=\"1\"><tr><td>y</td></tr></table><h1>After</h1>",
         "<ol><li class=\"h1\"><a href=\"/view=Medium/a.html#eltId3\">After</a></li>\n</ol>"},
        {"page markup and text outside entries suppressed", "/view=Medium-Outline/a.html",
         "<p>intro <a href=\"/x\">link</a></p><!-- c --><h1>H</h1><form action=\"f\"><input name=\"q\"></form>",
         "<ol><li class=\"h1\"><a href=\"/view=Medium/a.html#eltId1\">H</a></li>\n</ol>"},
    };
    for (const auto &c : cases) {
        std::string out = render(c.target, "<html><head><title>T</title></head><body>" + c.body + "</body></html>");
        // Takes the text from the first list start to the first list end, which is the complete
        // list only while it is flat. That holds for the cases here, each of which has a single
        // entry; a case with nested entries would be cut off at the inner list's end. The 5 is the
        // length of the closing tag.
        auto b = out.find("<ol>");
        auto e = out.find("</ol>");
        ASSERT_NE(b, std::string::npos) << c.what << "\n" << out;
        ASSERT_NE(e, std::string::npos) << c.what << "\n" << out;
        EXPECT_EQ(out.substr(b, e + 5 - b), c.expected_list) << c.what;
    }
}

// Headings that all stay empty give no entry, and no list without items:
// the sentence that says there is none stands in its place.
TEST(OutlineEntries, OnlyEmptyHeadingsGiveNoList) {
    // Both bodies contain headings, so an Outline that opened its list at a heading's start tag
    // would fail here. The list may open only once there is text for an entry.
    for (const char *body : {"<h2></h2><h3> <img src=\"i.png\" alt=\"\"> </h3>", "<h1><span></span></h1><p>text</p>"}) {
        std::string out = render("/view=Medium-Outline/a.html",
                                 std::string("<html><head><title>T</title></head><body>") + body + "</body></html>");
        EXPECT_EQ(out.find("<ol>"), std::string::npos) << body << "\n" << out;
        EXPECT_NE(out.find("<p lang=\"en\" dir=\"ltr\">No headings or tables on this page.</p>"), std::string::npos) << body << "\n" << out;
    }
    // An empty heading before a table's entry leaves the list to the table.
    std::string out = render("/view=Medium-Outline/a.html",
                             "<html><head><title>T</title></head><body><h2></h2>"
                             "<table summary=\"S\"><tr><td>x</td></tr></table><h3>H</h3></body></html>");
    // A single list start also shows that the h3 stands beside the table's entry and not in a list
    // below it.
    EXPECT_EQ(count_overlapping(out, "<ol>"), 1u) << out;
    EXPECT_NE(out.find("<ol><li class=\"table\">"), std::string::npos) << out;
    EXPECT_NE(out.find("H</a></li>\n</ol>"), std::string::npos) << out;
}

// A page without a title is named in its head by its first heading's text
// (the head held back until that heading ends), else by its URL's last
// segment; in every view, the page's own output after it unchanged.
TEST(StructureViews, PageWithoutTitleNamedByItsFirstHeading) {
    // Long enough to push the heading behind it past the amount of page held back, so the main
    // views must settle on a title before they see that heading.
    const std::string far(70000, 'w');
    struct Case {
        const char *what;
        const char *path;
        std::string page;
        const char *title;  // the head's
        const char *kept;   // text of the page still in the output (null: none checked)
        // The Outline and Links views hold back only their lists: a heading
        // past the page's bound still names it there.
        const char *list_title = nullptr;
    };
    // The first case passes over the empty h2 and takes the second one. Its line break and blanks
    // shrink to single spaces, the blank at its start goes, the em tags go, and the ampersand is
    // escaped, which gives "First one &amp; all". For /d/sub/ the trailing slash does not count as
    // an empty last segment, so the title is "sub".
    const Case cases[] = {
        {"the first heading with text", "/d/a.html",
         "<html><head><meta name=\"x\" content=\"y\"></head><body><p>intro</p><h2></h2><h2> First\n <em>one</em> "
         "&amp; all</h2><h1>Second</h1></body></html>",
         "First one &amp; all", "intro"},
        {"no head, no heading: the URL's last segment", "/d/report.html", "<p>only text</p>", "report.html",
         "only text"},
        {"a directory's page", "/d/sub/", "<html><body><p>x</p></body></html>", "sub", nullptr},
        {"a heading past the bound", "/d/far.html", "<html><body><p>" + far + "</p><h1>Late</h1></body></html>",
         "far.html", "Late", "Late"},
    };
    for (const char *view : {"Asis", "Noframes", "Medium", "Full", "Betsie", "Medium-Outline", "Medium-Links"}) {
        for (const Case &c : cases) {
            const std::string target = std::string("/view=") + view + c.path;
            const std::string out = render(target.c_str(), c.page);
            // The output is cut to 600 characters for the failure message, since one of the pages
            // holds a run of 70000 letters.
            const std::string label = target + ": " + c.what + "\n" + out.substr(0, 600);
            EXPECT_EQ(count_overlapping(out, "<title>"), 1u) << label;
            EXPECT_EQ(count_overlapping(out, "</head>"), 1u) << label;
            // A hyphen in the view name marks the Outline and Links views. For the far heading
            // they expect "Late", while the main views expect "far.html"; where no list_title is
            // given, all views expect the same title.
            const char *want = strstr(view, "-") && c.list_title ? c.list_title : c.title;
            const auto title = out.find(std::string("<title>") + want + "</title>");
            ASSERT_NE(title, std::string::npos) << label;
            // Together with the next check this fixes the order title, end of head, start of body,
            // so a title that was found late still lands inside the head.
            EXPECT_LT(title, out.find("</head>")) << label;
            EXPECT_LT(out.find("</head>"), out.find("<body")) << label;
            EXPECT_NE(out.rfind("</body></html>"), std::string::npos) << label;
            // The Outline and Links views leave the page's running text out, so only the main
            // views are asked for it.
            if (c.kept && !strstr(view, "-")) {
                EXPECT_NE(out.find(c.kept), std::string::npos) << label;
            }
        }
        // A title of the page's own, in its body before any heading, stays
        // the only one (the Outline and Links views lift it into their head).
        const std::string out = render((std::string("/view=") + view + "/d/t.html").c_str(),
                                       "<html><body><title>Own</title><h1>H</h1></body></html>");
        // The first count rules out a generated title next to the page's own, and the second makes
        // sure that the one left is the page's and not the text of the heading after it.
        EXPECT_EQ(count_overlapping(out, "<title>"), 1u) << view << "\n" << out;
        EXPECT_EQ(count_overlapping(out, "<title>Own</title>"), 1u) << view << "\n" << out;
        EXPECT_EQ(count_overlapping(out, "</head>"), 1u) << view << "\n" << out;
    }
}

// Heads that no body follows: a frameset as the page wrote it, a page of
// head content alone.
TEST(StructureViews, HeadWithoutBodyGetsTitleAndEnd) {
    // Neither page has a title or a heading, so both fall back to the last segment of the URL. The
    // expected fragments also show that the head is properly ended when a frameset follows
    // directly, and when nothing follows at all.
    std::string out = render("/view=Asis/d/frames.html",
                             "<html><head><meta name=\"a\" content=\"b\"></head><frameset cols=\"50%,50%\">"
                             "<frame src=\"l.html\"><frame src=\"r.html\"></frameset></html>");
    EXPECT_NE(out.find("<title>frames.html</title>\n</head>\n<frameset"), std::string::npos) << out;
    out = render("/view=Medium/d/head.html", "<html><head><meta name=\"a\" content=\"b\"></head></html>");
    EXPECT_NE(out.find("<title>head.html</title>\n</head>"), std::string::npos) << out;
}

// A title after what ends the head for the parser (an iframe there) is in
// the body; the structure views, which leave the body out, still write it,
// once, in their head.
TEST(StructureViews, TitleInTheBodyStillNamesTheDocument) {
    struct Case {
        const char *what;
        const char *page;
        // A count of 0 stands for a title that comes too late, after the first entry. The document
        // must then be named by its heading, H.
        size_t titles;  // "<title>T</title>" in the output
    };
    const Case cases[] = {
        {"title after a tracking frame in the head",
         "<html><head><iframe src=\"f\" style=\"display:none\"></iframe><title>T</title></head>"
         "<body><h1>H</h1><a href=\"/x\">x</a></body></html>", 1},
        {"title after a div before the head", "<html><div>d</div><head><title>T</title></head>"
         "<body><h1>H</h1><a href=\"/x\">x</a></body></html>", 1},
        {"a second title in the body is left out", "<html><head><title>T</title></head>"
         "<body><title>T</title><h1>H</h1><a href=\"/x\">x</a></body></html>", 1},
        // (the first heading names the page then)
        {"a title after the first entry is left out", "<html><head><div>d</div></head>"
         "<body><h1>H</h1><a href=\"/x\">x</a><title>T</title></body></html>", 0},
    };
    for (const char *target : {"/view=Medium-Outline/a.html", "/view=Medium-Links/a.html"}) {
        for (const auto &c : cases) {
            std::string out = render(target, c.page);
            EXPECT_EQ(count_overlapping(out, "<title>T</title>"), c.titles) << target << ": " << c.what << "\n" << out;
            // Counts title tags with any text, so even where the page's own title is left out
            // there must be one, and where it is used there must be no generated one beside it.
            EXPECT_EQ(count_overlapping(out, "<title"), 1u) << target << ": " << c.what << "\n" << out;
            if (!c.titles) {
                EXPECT_LT(out.find("<title>H</title>"), out.find("</head>")) << out;
            }
            // The start of the view's own content, used below as the last point in the order head
            // end, body start, list.
            const auto list = out.find(strstr(target, "Outline") ? "<ol>" : "<table");
            ASSERT_NE(list, std::string::npos) << target << ": " << c.what << "\n" << out;
            // In the head, before the body.
            if (c.titles) {
                EXPECT_LT(out.find("<title>T</title>"), out.find("</head>")) << target << ": " << c.what;
            }
            EXPECT_LT(out.find("</head>"), out.find("<body")) << target << ": " << c.what << "\n" << out;
            EXPECT_LT(out.find("<body"), list) << target << ": " << c.what;
            // Nothing else of the body comes with it.
            EXPECT_EQ(out.find(">d<"), std::string::npos) << target << ": " << c.what << "\n" << out;
        }
    }
}

// The server hands the handlers a decoded path: what decoding made literal
// goes back escaped, as in the toolbar, or the entry leads elsewhere (or to 400).
TEST(OutlineEntries, DecodedPathGoesBackEscaped) {
    // The setup replaces the path with its decoded form, as a server would supply it. In the link
    // the percent sign, question mark, blank and hash must come back as %25, %3F, %20 and %23.
    // Written literally, the question mark would begin the query too early and the hash would cut
    // off everything after it as a fragment. The copy is made in the run's pool so that it lives
    // as long as the run.
    std::string out = render("/view=Medium-Outline/100%25%3Fx%20y%23.html?q=1", "<h1>H</h1>",
                             [](EngineRun &r) { r.info.path = apr_pstrdup(r.pool, "/100%?x y#.html"); });
    EXPECT_NE(out.find("<a href=\"/view=Medium/100%25%3Fx%20y%23.html?q=1#eltId1\">H</a>"), std::string::npos)
        << out;
}

// A proxied page's Outline leads to the page in its main view.
TEST(OutlineEntries, ProxyRequestLeadsToTheMainView) {
    // The request line holds an absolute URL here, so the entry must keep the scheme and host and
    // change only the view segment from Medium-Outline to Medium. The query and the fragment
    // follow as in a request to the server itself.
    EngineRun r("http://origin.example/view=Medium-Outline/d/p.html?q=1", "127.0.0.1", 1);
    r.info.proxy_request = true;
    r.set_content_type("text/html");
    r.dconf->toolbar_pos = TOOLBAR_OFF;
    std::string out = r.run("<html><head><title>T</title></head><body><h2>Hi</h2></body></html>");
    EXPECT_NE(out.find("<li class=\"h2\"><a href=\"http://origin.example/view=Medium/d/p.html?q=1#eltId1\">Hi</a></li>"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Medium-Outline"), std::string::npos) << out;
}

// Elements suppressed by steps around or inside an entry keep their count.
TEST(OutlineEntries, SuppressLevelSurvivesEntriesInsideSuppressedElements) {
    {
        // Follows the suppress level step by step. The body start sets it to 1 and the applet
        // raises it to 2. The heading replaces it with -1, the value of an open entry, whose text
        // is written, and its end puts 2 back, not 1. Only then can the end of the applet lead
        // back to the body's level.
        Bench b(VIEW_OUTLINE);
        b.start("body");
        ASSERT_EQ(b.ctx.suppress, 1);
        b.start("applet");
        EXPECT_EQ(b.ctx.suppress, 2);
        b.start("h2");
        EXPECT_EQ(b.ctx.suppress, -1);
        put_page_text(&b.ctx, "Hi", 2);
        b.end("h2");
        EXPECT_EQ(b.ctx.suppress, 2);
        b.end("applet");
        EXPECT_EQ(b.ctx.suppress, 1);
        EXPECT_NE(b.out().find("<li class=\"h2\">"), std::string::npos);
    }
    {
        // The same from the inside: elements that step the level are opened within an entry. A
        // script must lift it above 0 to keep its text out, and after its end, or after two nested
        // applets have closed, the level must be -1 again so that the rest of the heading is still
        // written.
        Bench b(VIEW_OUTLINE);
        b.start("body");
        b.start("h2");
        b.start("script");
        EXPECT_GT(b.ctx.suppress, 0) << "script text must not reach the entry";
        b.end("script");
        EXPECT_EQ(b.ctx.suppress, -1);
        b.start("applet");
        b.start("applet");
        b.end("applet");
        b.end("applet");
        EXPECT_EQ(b.ctx.suppress, -1);
        b.end("h2");
        EXPECT_EQ(b.ctx.suppress, 1);
    }
    {
        // A heading start inside an open entry ends that entry first: the
        // list stays well formed and the outer level comes back at the end.
        Bench b(VIEW_OUTLINE);
        b.start("body");
        b.start("h2");
        put_page_text(&b.ctx, "A", 1);
        b.start("h3");
        put_page_text(&b.ctx, "B", 1);
        b.end("h3");
        // Back to the body's level and not to -1: the h3 start has already ended the h2's entry,
        // so there is no outer entry to return to. The h2 end that follows finds nothing open and
        // must leave the level as it is.
        EXPECT_EQ(b.ctx.suppress, 1);
        b.end("h2");
        EXPECT_EQ(b.ctx.suppress, 1);
        b.end("body");
        b.end("html");
        std::string out = b.out();
        EXPECT_EQ(count_overlapping(out, "<li class="), 2u) << out;
        // The h3 nests in the h2's item.
        EXPECT_NE(out.find("A</a>\n<ol><li class=\"h3\">"), std::string::npos) << out;
        EXPECT_EQ(count_overlapping(out, "</li>\n"), 2u) << out;
        EXPECT_EQ(b.ctx.suppress, 0);
    }
    {
        // The document's end closes an entry the page never ended.
        Bench b(VIEW_OUTLINE);
        // No end tag for the h1 is sent. The end of the document must complete the link, the item
        // and the list, and bring the level back to 0 as if the heading had been closed.
        b.start("body");
        b.start("h1");
        put_page_text(&b.ctx, "T", 1);
        b.end("body");
        b.end("html");
        EXPECT_NE(b.out().find("\">T</a></li>\n</ol>"), std::string::npos) << b.out();
        EXPECT_EQ(b.ctx.suppress, 0);
    }
    {
        // An end without an open entry changes nothing and writes nothing.
        Bench b(VIEW_OUTLINE);
        // The output is taken before and after the stray end, so any byte it wrote would show,
        // even one that looks harmless in the finished page.
        b.start("body");
        std::string before = b.out();
        EXPECT_EQ(b.end("h3"), ELT_DONE);
        EXPECT_EQ(b.ctx.suppress, 1);
        EXPECT_EQ(b.out(), before);
    }
    {
        // Unmatched ends of stepped elements never leave the level below 0.
        Bench b(VIEW_BETSIE);
        // No start was sent for either element, so the level is still 0 when the ends arrive. A
        // negative level would count as an open entry, so the ends must stop at 0.
        b.end("style");
        b.end("applet");
        EXPECT_EQ(b.ctx.suppress, 0);
    }
    // Through the parser: what follows the applet stays suppressed.
    std::string out = render("/view=Medium-Outline/a.html",
                             "<html><body><applet code=\"A\"><h2>In</h2></applet><p>after</p><h3>Next</h3></body></html>");
    EXPECT_EQ(out.find("after"), std::string::npos) << out;
    EXPECT_EQ(out.find("<p>"), std::string::npos) << out;
    EXPECT_NE(out.find("<li class=\"h3\"><a href=\"/view=Medium/a.html#eltId2\">Next</a></li>"), std::string::npos) << out;
}

// An entry or row started while applets opened inside the outer one are
// still open: the applets' ends must step down to the body's level, not
// below it, or the rest of the page leaks into the view.
TEST(OutlineEntries, NestedEntryInsideSteppedElementsKeepsTheCount) {
    // In each case the inner heading or frame starts while the outer entry or row is open and one
    // or two applets have stepped the level since. It closes the outer one, so the level it
    // restores at its own end has to include those applets. With two applets, two ends still
    // follow and have to arrive exactly at the body's level.
    struct {
        const char *target;
        const char *body;
        const char *entry;  // must be written
    } cases[] = {
        {"/view=Medium-Outline/a.html", "<h1>a<applet><h2>b</h2></applet>c</h1>",
         "<li class=\"h2\"><a href=\"/view=Medium/a.html#eltId2\">b</a>\n<ol><li class=\"h3\">"},
        {"/view=Medium-Outline/a.html", "<h1>a<applet><applet><h2>b</h2></applet></applet>c</h1>",
         "<li class=\"h2\"><a href=\"/view=Medium/a.html#eltId2\">b</a>\n<ol><li class=\"h3\">"},
        // The frame's row, named by its title, closes the link's.
        {"/view=Medium-Links/a.html",
         "<a href=\"x\" title=\"X\">a<applet><iframe src=\"y\" title=\"Y\"></iframe></applet>c</a>",
         ">a</a></td><td>http://127.0.0.1:1/x</td><td>X</td></tr>\n<tr><td><a href=\"http://127.0.0.1:1/view=Medium/y\">Y</a></td><td>http://127.0.0.1:1/y</td><td>Y</td></tr>\n"},
        {"/view=Medium-Links/a.html",
         "<a href=\"x\" title=\"X\">a<applet><applet><iframe src=\"y\" title=\"Y\"></iframe></applet></applet>c</a>",
         ">a</a></td><td>http://127.0.0.1:1/x</td><td>X</td></tr>\n<tr><td><a href=\"http://127.0.0.1:1/view=Medium/y\">Y</a></td><td>http://127.0.0.1:1/y</td><td>Y</td></tr>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // The paragraph after the case shows a level that has dropped too far, because its text
        // would then appear. The h3 after it shows the opposite, as its entry must still be
        // written, nested below the h2 in the Outline cases.
        std::string out = render(c.target, std::string("<html><body>") + c.body +
                                               "<p>REST</p><h3>Next</h3></body></html>");
        EXPECT_NE(out.find(c.entry), std::string::npos) << out;
        EXPECT_EQ(out.find("REST"), std::string::npos) << out;
        EXPECT_EQ(out.find("<p>"), std::string::npos) << out;
        // The c stands after the applet but still inside the outer heading or link. That entry was
        // already closed by the inner one, so its remaining text belongs nowhere and must not be
        // written.
        EXPECT_EQ(out.find(">c"), std::string::npos) << out;
    }
}

// ---------------------------------------------------------------------------
// Betsie linearisation

TEST(BetsieTables, CellsFollowEachOtherInReadingOrder) {
    struct Case {
        const char *what;
        std::string table;
        std::string expected;
    };
    // A table becomes a div with a line break after its start and after its end, each cell becomes
    // a div, and rows, groups and columns leave nothing behind. Cells keep the order of the
    // source, so a tfoot written before the tbody puts F ahead of x and y. In the last case the
    // line breaks before the first cell are gone, the one shown there being the div's own, while
    // the two after the cell remain.
    const std::vector<Case> cases = {
        {"one row, two cells",
         "<table border=\"1\"><tr><td>a</td><td>b</td></tr></table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\">a</div><div class=\"tcell\">b</div></div>\n"},
        {"row groups and columns vanish",
         "<table><colgroup><col span=\"2\"></colgroup><thead><tr><td>H1</td><td>H2</td></tr></thead>"
         "<tfoot><tr><td>F</td></tr></tfoot><tbody><tr><td>x</td><td>y</td></tr></tbody></table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\">H1</div><div class=\"tcell\">H2</div>"
         "<div class=\"tcell\">F</div><div class=\"tcell\">x</div><div class=\"tcell\">y</div></div>\n"},
        {"cell content takes the default serialisation",
         "<table><tr><td><p class=\"k\" style=\"x\">p</p></td></tr></table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\"><p class=\"k\">p</p></div></div>\n"},
        {"nested table numbered in document order",
         "<table><tr><td>o1<table id=\"in\"><tr><td>i1</td></tr></table></td><td>o2</td></tr></table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\">o1<div class=\"table\" id=\"in\">\n"
         "<div class=\"tcell\">i1</div></div>\n</div><div class=\"tcell\">o2</div></div>\n"},
        {"white space between tags kept once the table's kind is known",
         "<table>\n<tr>\n<td>a</td>\n</tr>\n</table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\">a</div>\n\n</div>\n"},
    };
    for (const auto &c : cases) {
        std::string out = render("/view=Betsie/t.html", "<html><head><title>T</title></head><body>" + c.table + "</body></html>");
        // Compares everything between the body tags, so text before or after the table would fail
        // as well. The search relies on a body start without attributes, and the 6 is its length.
        auto b = out.find("<body>");
        auto e = out.find("</body></html>");
        ASSERT_NE(b, std::string::npos) << c.what << "\n" << out;
        ASSERT_NE(e, std::string::npos) << c.what << "\n" << out;
        EXPECT_EQ(out.substr(b + 6, e - b - 6), c.expected) << c.what;
    }
}

// The counterpart to the cases above: outside Betsie the groups, rows and cells stay, with scope,
// valign and colspan, and only the id is added. The bgcolor on the row is dropped in all three
// views, Asis included.
TEST(BetsieTables, OtherViewsKeepTheTableMarkup) {
    const std::string page =
        "<html><body><table><thead><tr><th scope=\"col\">H</th></tr></thead><tbody><tr valign=\"top\" bgcolor=\"x\">"
        "<td colspan=\"2\">a</td></tr></tbody></table></body></html>";
    for (const char *target : {"/view=Medium/t.html", "/view=Asis/t.html", "/view=Full/t.html"}) {
        std::string out = render(target, page);
        EXPECT_NE(out.find("<table id=\"eltId1\"><thead><tr><th scope=\"col\">H</th></tr></thead><tbody>"
                           "<tr valign=\"top\"><td colspan=\"2\">a</td></tr></tbody></table>"),
                  std::string::npos)
            << target << "\n" << out;
        // The class of Betsie's cell elements must not turn up anywhere in these views.
        EXPECT_EQ(out.find("tcell"), std::string::npos) << target;
    }
}

}  // namespace
