// Today's markup in each output and view: landmarks, ARIA, what readers are
// not given, bare attributes, active content in the views without scripts.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "filter_html5.h"
#include "test_text.h"

namespace {

// Runs pages through the whole filter and compares the text that comes out, for combinations of
// view and output type. This helper wraps a fragment in a small page, runs it in a fresh EngineRun
// and returns the body's content; the table below feeds it row by row through the parameterized
// suite. The later tests build their own pages, because they look at the doctype, the root or the
// head, which the helper cuts away. The view comes from a request header and the output type from
// dconf, both set before run(). With neither dconf field touched the output is HTML 4.01.
std::string view_body(const char *view, const std::string &body, doc_kind kind = DOC_HTML4) {
    EngineRun run;
    run.set_request_header("X-quendra-view", view);
    if (kind == DOC_XHTML) run.dconf->tag_close = XHTML_TAG_CLOSE;
    if (kind == DOC_HTML5) run.dconf->doctype = DOC_HTML5 + 1;
    return body_between(run.run("<html><head><title>T</title></head><body>" + body + "</body></html>"));
}

// One row is one run. The comparison is exact, so the order of attributes, the quotes and each
// blank count: the blanks in "<a href=\"/s\"> Search </a>" are ones the filter puts around an
// svg's name.
struct Case {
    // Printed when the row fails, so it should say which rule the row holds.
    const char *name;
    // The view decides whether scripts survive, and much follows from that. In Medium a hidden div
    // is written with style="display:none", because a script may still show it; in Betsie nothing
    // could, so the div and its content go. Betsie also drops handlers and javascript: addresses
    // and writes the content of noscript, while Asis keeps all three as the page has them.
    const char *view;
    // The output type decides what an attribute can become. On an input, required turns into
    // aria-required="true" in HTML 4.01 and stays required in HTML5. An async script with a src
    // gets defer in the older outputs, an inline one just loses async, and HTML5 keeps it. XHTML
    // repeats lang as xml:lang.
    doc_kind kind;
    // Placed between the body tags by view_body, so it may leave elements open. In the row with
    // the unclosed nomodule script, the closing tags of the wrapper page become script text as
    // well, and the output must still end properly without them.
    const char *in;
    const char *out;  // the body's content
};

const Case CASES[] = {
    // Landmarks keep their meaning in HTML 4.01 and XHTML.
    {"landmarks", "Asis", DOC_HTML4,
     "<header>H</header><nav aria-label=\"Site\">N</nav><main>M<article><header>AH</header>"
     "<footer>AF</footer></article></main><aside>A</aside><footer>F</footer>",
     "<div role=\"banner\">H</div><div role=\"navigation\" aria-label=\"Site\">N</div>"
     "<div role=\"main\">M<div role=\"article\"><div>AH</div><div>AF</div></div></div>"
     "<div role=\"complementary\">A</div><div role=\"contentinfo\">F</div>"},
    // An aside is complementary in the body and in main, elsewhere only
    // when named; main scopes a header or footer, not an aside.
    {"aside in main, in an article, named", "Asis", DOC_HTML4,
     "<main><aside>M</aside><header>H</header><article><aside>A</aside>"
     "<aside aria-label=\"Related\">R</aside></article></main>",
     "<div role=\"main\"><div role=\"complementary\">M</div><div>H</div><div role=\"article\">"
     "<div>A</div><div role=\"complementary\" aria-label=\"Related\">R</div></div></div>"},
    {"an article that is the main part scopes as main", "Asis", DOC_HTML4,
     "<article role=\"main\"><aside>S</aside><footer>F</footer></article>",
     "<div role=\"main\"><div role=\"complementary\">S</div><div>F</div></div>"},
    {"section is a region when named", "Medium", DOC_HTML4,
     "<section aria-label=\"News\">a</section><section>b</section>",
     "<div role=\"region\" aria-label=\"News\">a</div><div>b</div>"},
    {"own role wins", "Asis", DOC_HTML4, "<nav role=\"menubar\">x</nav>",
     "<div role=\"menubar\">x</div>"},
    {"figure, details, time, mark", "Asis", DOC_HTML4,
     "<figure><img src=\"a.png\" alt=\"A\"><figcaption>Cap</figcaption></figure>"
     "<details><summary>S</summary>D</details><p><time datetime=\"2020\">then</time> <mark>m</mark></p>",
     "<div role=\"figure\"><img src=\"http://h:81/view=Asis/a.png\" alt=\"A\"><div>Cap</div></div>"
     "<div role=\"group\"><div>S</div>D</div><p><span>then</span> <span>m</span></p>"},
    {"HTML5 writes them as themselves", "Asis", DOC_HTML5,
     "<nav>N</nav><details open><summary>S</summary></details><time datetime=\"2020\">t</time>"
     "<section hidden>h</section>",
     "<nav>N</nav><details open=\"open\"><summary>S</summary></details>"
     "<time datetime=\"2020\">t</time><section hidden=\"hidden\">h</section>"},
    {"ARIA kept, values as the doctype declares them", "Asis", DOC_HTML4,
     "<a href=\"/\" aria-label=\"Home\" aria-current=\"page\"><span aria-hidden=\"TRUE\">*</span></a>"
     "<button aria-haspopup=\"menu\" aria-expanded=\"false\">B</button>",
     "<a href=\"/\" aria-label=\"Home\"><span aria-hidden=\"true\">*</span></a>"
     "<button aria-haspopup=\"true\" aria-expanded=\"false\">B</button>"},
    {"ARIA 1.2 in HTML5", "Asis", DOC_HTML5, "<a href=\"/\" aria-current=\"page\">x</a>",
     "<a href=\"/\" aria-current=\"page\">x</a>"},
    {"form fields: required announced, autocomplete kept, placeholder names", "Medium", DOC_HTML4,
     "<input type=\"email\" name=\"e\" required autocomplete=\"email\" placeholder=\"Mail\">",
     "<input type=\"email\" name=\"e\" aria-required=\"true\" autocomplete=\"email\" title=\"Mail\">"},
    {"form fields in HTML5", "Asis", DOC_HTML5,
     "<input type=\"email\" name=\"e\" required autocomplete=\"email\" placeholder=\"Mail\">",
     "<input type=\"email\" name=\"e\" required=\"required\" autocomplete=\"email\" "
     "placeholder=\"Mail\">"},
    {"bare alt is empty, bare checked full", "Asis", DOC_HTML4,
     "<img src=\"d.png\" alt><input type=\"checkbox\" checked value>",
     "<img src=\"http://h:81/view=Asis/d.png\" alt=\"\"><input type=\"checkbox\" checked=\"checked\" value=\"\">"},
    // The tab order the page set: a widget reachable by keyboard, an
    // advertisement's frame kept out of the way.
    {"tabindex kept on body elements, a number only", "Asis", DOC_HTML4,
     "<div role=\"button\" tabindex=\"0\">B</div><iframe src=\"/ad\" tabindex=\"-1\"></iframe>"
     "<span tabindex=\"first\">s</span><p tabindex>p</p><li tabindex=\"2\">l</li>",
     "<div role=\"button\" tabindex=\"0\">B</div>"
     "<iframe src=\"http://h:81/view=Asis/ad\" tabindex=\"-1\"></iframe><span>s</span><p>p</p>"
     "<li tabindex=\"2\">l</li>"},
    {"tabindex in XHTML", "Medium", DOC_XHTML, "<div tabindex=\"-1\" aria-label=\"Ad\">x</div>",
     "<div tabindex=\"-1\" aria-label=\"Ad\">x</div>"},
    {"XHTML: lang and xml:lang", "Asis", DOC_XHTML, "<p lang=\"de\">x</p>",
     "<p lang=\"de\" xml:lang=\"de\">x</p>"},
    // What no one sees stays unseen.
    {"template never written", "Asis", DOC_HTML4, "<template><p>t</p><h2>x</h2></template><p>y</p>",
     "<p>y</p>"},
    {"svg gives its name", "Asis", DOC_HTML4,
     "<a href=\"/s\"><svg viewBox=\"0 0 1 1\"><title>Search</title><path d=\"M0\"/></svg></a>",
     "<a href=\"/s\"> Search </a>"},
    {"svg label wins, decorative svg says nothing", "Asis", DOC_HTML4,
     "<button><svg aria-label=\"Close\"><title>x</title></svg></button>"
     "<svg aria-hidden=\"true\"><title>deco</title></svg>",
     "<button> Close </button>"},
    // Icons from a sprite: the svg that uses a symbol is named by the
    // symbol's title; the sprite itself, not displayed, says nothing.
    {"icon named by the symbol it uses", "Asis", DOC_HTML4,
     "<svg style=\"display: none;\"><symbol id=\"i-tw\" viewBox=\"0 0 1 1\"><title>Twitter</title>"
     "<path d=\"M0\"/></symbol><symbol id=\"i-fb\"><title>\n  Face\n book </title></symbol></svg>"
     "<a href=\"/t\"><svg><use xlink:href=\"#i-tw\"></use></svg></a>"
     "<a href=\"/f\"><svg class=\"icon\"><use href=\"#i-fb\"/></svg></a>"
     "<a href=\"/n\"><svg><use href=\"#unknown\"/></svg></a>",
     // An icon that says nothing: the link shows the file name it leads to.
     "<a href=\"/t\"> Twitter </a><a href=\"/f\"> Face book </a><a href=\"/n\">n</a>"},
    {"an image's name is not its content; a tooltip names an svg that has nothing else", "Asis", DOC_HTML4,
     "<svg style=\"display:none\"><symbol id=\"live\"><title>live</title></symbol></svg>"
     "<a href=\"/d\"><svg role=\"img\"><use href=\"#live\"/></svg> <span>Le direct</span></a>"
     "<a href=\"/m\"><svg title=\"Email\"><path d=\"M0\"/></svg></a>"
     "<a href=\"/n\"><svg title=\"Tip\"><title>Own</title></svg></a>",
     "<a href=\"/d\"> <span>Le direct</span></a><a href=\"/m\"> Email </a><a href=\"/n\"> Own </a>"},
    {"own title first, and only a child title names the svg", "Betsie", DOC_HTML4,
     "<svg hidden><symbol id=\"s\"><title>Sym</title></symbol></svg>"
     "<a href=\"/a\"><svg><title>Own</title><use href=\"#s\"/></svg></a>"
     "<a href=\"/b\"><svg><g><title>Deep</title></g></svg></a>",
     "<a href=\"/view=Asis/a\"> Own </a><a href=\"/view=Asis/b\">b</a>"},
    {"math as a line of its text, marked as a formula", "Asis", DOC_HTML4,
     "<p><math><mi>x</mi><mo>=</mo><mn>1</mn></math></p>",
     "<p> <span role=\"math\" aria-label=\"x = 1\">x = 1</span> </p>"},
    {"hidden kept where scripts may reveal it", "Medium", DOC_HTML4,
     "<div hidden id=\"tab2\">T</div><span aria-hidden=\"true\">*</span>",
     "<div id=\"tab2\" style=\"display:none\">T</div><span aria-hidden=\"true\">*</span>"},
    {"hidden left out without scripts", "Betsie", DOC_HTML4,
     "<div hidden>T<h2>gone</h2></div><span aria-hidden=\"true\">*</span><dialog>D</dialog><h2>kept</h2>",
     "<h2 id=\"eltId2\">kept</h2>"},
    {"what its style hides is left out without scripts", "Betsie", DOC_HTML4,
     "<div style=\"display:none;\"><form><textarea id=\"m\"></textarea></form></div>"
     "<p style=\"color: red; DISPLAY : None !important\">gone</p><p style=\"display: block\">kept</p>"
     "<p style=\"background: url(display:none)\">shown</p>",
     "<p>kept</p><p>shown</p>"},
    {"and kept for the scripts that show it", "Medium", DOC_HTML4,
     "<div style=\"display:none\">menu</div>", "<div style=\"display:none\">menu</div>"},
    // Active content in the views without scripts.
    {"Betsie runs nothing", "Betsie", DOC_HTML4,
     "<p onclick=\"x()\">a</p><a href=\"javascript:go()\">j</a><a href=\"/ok\" onmouseover=\"y()\">k</a>"
     "<script>s()</script><noscript>No script</noscript>",
     "<p>a</p><a>j</a><a href=\"/view=Asis/ok\">k</a>No script"},
    {"a script link without scripts is named by its text alone", "Betsie", DOC_HTML4,
     "<a href=\"javascript:void(0)\" aria-label=\"Open menu\"></a>"
     "<a href=\"javascript:go()\" role=\"button\" aria-label=\"Go\"></a><a href=\"/x\" aria-label=\"X\"></a>",
     // A button of the scripts' does nothing without them: left out.
     "<a></a><a aria-label=\"X\" href=\"/view=Asis/x\">X</a>"},
    // Attributes with a list of values: the listed word of the same effect,
    // or none where a browser ignores the page's value.
    {"listed values as the doctype spells them", "Asis", DOC_HTML4,
     "<iframe src=\"http://o/f\" frameborder=\"no\" scrolling=\"NO\" align=\"center,center\"></iframe>"
     "<iframe src=\"http://o/g\" frameborder=\"2\" scrolling=\"sometimes\" align=\"absmiddle\"></iframe>"
     "<table><tr><td align=\"Middle\" valign=\"TOP\">c</td><td align=\"centre\" valign=\"center\">d</td></tr></table>"
     "<form method=\"\" action=\"/s\"><input type=\"checkbox\" checked=\"\" disabled=\"false\">"
     "<button type=\"Submit\">b</button><button type=\"go\">g</button></form>",
     "<iframe src=\"http://o/f\" frameborder=\"0\" scrolling=\"no\"></iframe>"
     "<iframe src=\"http://o/g\" frameborder=\"1\" align=\"middle\"></iframe>"
     "<table id=\"eltId1\"><tr><td align=\"center\" valign=\"top\">c</td><td>d</td></tr></table>"
     "<form action=\"http://h:81/view=Asis/s\"><input type=\"checkbox\" checked=\"checked\" disabled=\"disabled\">"
     "<button type=\"submit\">b</button><button>g</button></form>"},
    {"HTML5 writes the page's values", "Asis", DOC_HTML5,
     "<iframe src=\"http://o/f\" frameborder=\"no\"></iframe><input type=\"checkbox\" checked=\"\">",
     "<iframe src=\"http://o/f\" frameborder=\"no\"></iframe><input type=\"checkbox\" checked=\"\">"},
    // A figure inside a link (a card's picture) is a span with its role:
    // the doctype has no div in inline content; a section or article there,
    // which holds headings and blocks, stays a div.
    {"figure in inline content", "Asis", DOC_HTML4,
     "<a href=\"/s\"><figure><img src=\"a.png\" alt=\"A\"><figcaption>Cap</figcaption></figure></a>"
     "<p><span><figure>f</figure></span></p><a href=\"/t\"><article><h2>T</h2></article></a>"
     "<div><figure>block</figure></div>",
     "<a href=\"/s\"><span role=\"figure\"><img src=\"http://h:81/view=Asis/a.png\" alt=\"A\"><span>Cap</span></span></a>"
     "<p><span><span role=\"figure\">f</span></span></p><a href=\"/t\"><div role=\"article\"><h2 id=\"eltId1\">T</h2></div></a>"
     "<div><div role=\"figure\">block</div></div>"},
    // The +ARIA document types declare no ARIA attribute on an inline
    // frame: a hidden one is in a span that hides it, a label is its title.
    {"inline frames hidden and named", "Asis", DOC_HTML4,
     "<p><iframe src=\"http://o/t\" aria-hidden=\" TRUE\" style=\"width:1px\"></iframe>"
     "<iframe src=\"http://o/n\" aria-label=\"Map\" aria-describedby=\"d\"></iframe>"
     "<iframe src=\"http://o/m\" aria-label=\"Video\" title=\"Player\" aria-hidden=\"false\"></iframe></p>",
     "<p><span aria-hidden=\"true\"><iframe src=\"http://o/t\" style=\"width:1px\"></iframe></span>"
     "<iframe src=\"http://o/n\" title=\"Map\"></iframe>"
     "<iframe src=\"http://o/m\" title=\"Player\"></iframe></p>"},
    {"inline frames keep their ARIA in HTML5", "Asis", DOC_HTML5,
     "<iframe src=\"http://o/t\" aria-hidden=\"true\" aria-label=\"Map\"></iframe>",
     "<iframe src=\"http://o/t\" aria-hidden=\"true\" aria-label=\"Map\"></iframe>"},
    // The doctypes want a type on every script and style sheet: the one
    // a browser takes is written where the page gave none.
    {"scripts and styles get the type a browser takes", "Asis", DOC_HTML4,
     "<script>a()</script><script type=\"module\">b()</script><style>p{}</style>"
     "<style media=\"print\">q{}</style>",
     "<script type=\"text/javascript\">a()</script><script type=\"module\">b()</script>"
     "<style type=\"text/css\">p{}</style><style media=\"print\" type=\"text/css\">q{}</style>"},
    {"HTML5 writes none", "Asis", DOC_HTML5, "<script>a()</script><style>p{}</style>",
     "<script>a()</script><style>p{}</style>"},
    // A module build and a legacy build: where the doctype cannot say
    // nomodule, the legacy one would run beside the module in every browser
    // that runs modules. An async script is deferred, not made to block.
    {"module and nomodule pair, async", "Asis", DOC_HTML4,
     "<script type=\"module\" src=\"app.js\"></script><script nomodule src=\"legacy.js\"></script>"
     "<script nomodule>old()</script><script async src=\"a.js\"></script>"
     "<script async defer src=\"b.js\"></script><script async>inline()</script><p>x</p>",
     "<script type=\"module\" src=\"http://h:81/view=Asis/app.js\"></script>"
     "<script defer=\"defer\" src=\"http://h:81/view=Asis/a.js\" type=\"text/javascript\"></script>"
     "<script defer=\"defer\" src=\"http://h:81/view=Asis/b.js\" type=\"text/javascript\"></script>"
     "<script type=\"text/javascript\">inline()</script><p>x</p>"},
    {"module and nomodule pair, async in XHTML", "Medium", DOC_XHTML,
     "<script type=\"module\" src=\"app.js\"></script><script nomodule=\"\" src=\"legacy.js\"></script>"
     "<script async=\"\" src=\"a.js\" defer=\"\"></script><p>x</p>",
     "<script type=\"module\" src=\"http://h:81/view=Asis/app.js\"></script>"
     "<script src=\"http://h:81/view=Asis/a.js\" defer=\"defer\" type=\"text/javascript\"></script>"
     "<p>x</p>"},
    {"nomodule on a module script or a data block means nothing", "Asis", DOC_HTML4,
     "<script type=\" Module\" nomodule src=\"m.js\"></script>"
     "<script type=\"application/json\" nomodule>{}</script>"
     "<script type=\"text/javascript\" nomodule src=\"l.js\"></script><p>x</p>",
     "<script type=\" Module\" src=\"http://h:81/view=Asis/m.js\"></script>"
     "<script type=\"application/json\">{}</script><p>x</p>"},
    {"a legacy script the page leaves open ends with the page", "Full", DOC_HTML4,
     "<p>x</p><script nomodule>old(); </p>",
     "<p>x</p>"},
    {"module and nomodule pair, async in HTML5", "Asis", DOC_HTML5,
     "<script type=\"module\" src=\"app.js\"></script><script nomodule src=\"legacy.js\"></script>"
     "<script async src=\"a.js\"></script>",
     "<script type=\"module\" src=\"http://h:81/view=Asis/app.js\"></script>"
     "<script nomodule=\"nomodule\" src=\"http://h:81/view=Asis/legacy.js\"></script>"
     "<script async=\"async\" src=\"http://h:81/view=Asis/a.js\"></script>"},
    {"a parameter without a name is left out", "Asis", DOC_XHTML,
     "<object data=\"http://o/m.swf\" type=\"x/y\"><param value=\"v\"/><param name=\"\" value=\"w\"/>"
     "<param name=\"p\" value=\"q\"/></object>",
     "<object data=\"http://o/m.swf\" type=\"x/y\"><param name=\"p\" value=\"q\" /></object>"},
    {"a dead link keeps no widget state; nothing is controlled without scripts", "Betsie", DOC_HTML4,
     "<a href=\"javascript:;\" aria-expanded=\"false\" aria-describedby=\"d\">Donate</a>"
     "<button aria-controls=\"demo\" aria-pressed=\"true\">Red</button><p id=\"d\">x</p>",
     "<a aria-describedby=\"d\">Donate</a><button aria-pressed=\"true\">Red</button><p id=\"d\">x</p>"},
    {"and with scripts the controls stay", "Medium", DOC_HTML4,
     "<button aria-controls=\"demo\" aria-expanded=\"false\">Red</button><div id=\"demo\">d</div>",
     "<button aria-controls=\"demo\" aria-expanded=\"false\">Red</button><div id=\"demo\">d</div>"},
    {"Asis keeps the page's own behaviour", "Asis", DOC_HTML4,
     "<p onclick=\"x()\">a</p><a href=\"javascript:go()\">j</a><noscript>n</noscript>",
     "<p onclick=\"x()\">a</p><a href=\"javascript:go()\">j</a><noscript>n</noscript>"},
};

// Empty on purpose: it carries the parameter type and needs no set-up, as view_body makes a new
// engine for each row.
class Modern : public testing::TestWithParam<Case> {};

TEST_P(Modern, Body) {
    const Case &c = GetParam();
    // The name is added because GoogleTest has no printer for Case and would show the parameter as
    // raw bytes.
    EXPECT_EQ(view_body(c.view, c.in, c.kind), c.out) << c.name;
}

// The prefix makes this suite Table/Modern, which keeps it apart from the plain TEST(Modern, ...)
// tests below; GoogleTest does not let one suite mix fixture classes. Rows are named by their
// index, so a row put in the middle shifts the names of those after it.
INSTANTIATE_TEST_SUITE_P(Table, Modern, testing::ValuesIn(CASES));

TEST(Modern, DoctypeOfEachOutput) {
    for (doc_kind k : {DOC_HTML4, DOC_XHTML, DOC_HTML5}) {
        EngineRun run;
        run.set_request_header("X-quendra-view", "Asis");
        if (k == DOC_XHTML) run.dconf->tag_close = XHTML_TAG_CLOSE;
        // The setting holds the kind plus one, not the kind itself; without the addition another
        // output would be chosen.
        if (k == DOC_HTML5) run.dconf->doctype = DOC_HTML5 + 1;
        // The input has no doctype, html or body, so the doctype checked here comes from the
        // filter alone.
        const std::string &out = run.run("<p>x</p>");
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix: nothing may come before the doctype, not even a blank.
        EXPECT_EQ(out.rfind(std::string(doctype_line(k)), 0), 0u) << out;
    }
}

// The root's id and classes carry the page's style rules (#atomic .nav,
// html.js .menu): HTML5 keeps them on html; the doctypes of 2011 have
// neither there, and the body takes them, after its own.
TEST(Modern, RootIdAndClassKeptOnHtmlOrBody) {
    // Hides the Case of the table above within this test. Both strings are opening tags to look
    // for, the body's for the older outputs and the root's for HTML5.
    struct Case {
        const char *page;
        const char *html4;  // in HTML 4.01 and XHTML
        const char *html5;
    };
    // In the second page the body has an id and a class of its own. The classes are joined, "home"
    // and then "js", but an element has one id, so the body keeps "b" and "atomic" is not carried
    // over. The third page has a frameset and no body; the older outputs must still find a body to
    // put the class on.
    const Case cases[] = {
        {"<html class=\"js sliding-icons\" id=\"atomic\" lang=\"en\"><body><p>x</p></body></html>",
         "<body class=\"js sliding-icons\" id=\"atomic\">",
         "<html class=\"js sliding-icons\" id=\"atomic\" lang=\"en\">"},
        {"<html class=\"js\" id=\"atomic\"><body id=\"b\" class=\"home\"><p>x</p></body></html>",
         "<body id=\"b\" class=\"home js\">", "<html class=\"js\" id=\"atomic\">"},
        {"<html class=\"js\"><frameset cols=\"*\"><frame src=\"a.html\"></frameset></html>",
         "<body class=\"js\">", "<html class=\"js\">"},
    };
    for (const auto &c : cases) {
        for (doc_kind k : {DOC_HTML4, DOC_XHTML, DOC_HTML5}) {
            EngineRun run;
            // The frameset page needs this view, in which its frames give way to a body.
            run.set_request_header("X-quendra-view", "Noframes");
            if (k == DOC_XHTML) run.dconf->tag_close = XHTML_TAG_CLOSE;
            if (k == DOC_HTML5) run.dconf->doctype = DOC_HTML5 + 1;
            const std::string &out = run.run(c.page);
            EXPECT_NE(out.find(k == DOC_HTML5 ? c.html5 : c.html4), std::string::npos) << k << ": " << out;
            // Once: on html in HTML5, on the body elsewhere.
            EXPECT_EQ(out.find("class=\"js") != out.rfind("class=\"js"), false) << out;
            if (k != DOC_HTML5) {
                // In each page class is the first attribute of html, so this short prefix would
                // find one left behind there.
                EXPECT_EQ(out.find("<html class"), std::string::npos) << out;
            }
        }
    }
}

// The module and legacy builds of a page, in the head, in every view that
// keeps the page's scripts: the legacy one only where nomodule can be said.
TEST(Modern, ModuleAndLegacyBuildInEachOutput) {
    const std::string page =
        "<html><head><title>T</title><script type=\"module\" src=\"/app.js\"></script>"
        "<script nomodule src=\"/legacy.js\"></script><script nomodule>var legacy = '</p>';</script>"
        "<script async src=\"/stats.js\"></script></head><body><p>x</p></body></html>";
    for (const char *view : {"Asis", "Noframes", "Medium", "Full"}) {
        for (doc_kind k : {DOC_HTML4, DOC_XHTML, DOC_HTML5}) {
            EngineRun run;
            run.set_request_header("X-quendra-view", view);
            if (k == DOC_XHTML) run.dconf->tag_close = XHTML_TAG_CLOSE;
            if (k == DOC_HTML5) run.dconf->doctype = DOC_HTML5 + 1;
            const std::string &out = run.run(page);
            const bool html5 = k == DOC_HTML5;
            EXPECT_EQ(count_overlapping(out, "<script"), html5 ? 4u : 2u) << view << " " << k << ": " << out;
            EXPECT_EQ(count_overlapping(out, "app.js"), 1u) << view << " " << k << ": " << out;
            EXPECT_EQ(count_overlapping(out, "legacy"), html5 ? 2u : 0u) << view << " " << k << ": " << out;
            EXPECT_EQ(count_overlapping(out, html5 ? "async=\"async\"" : "defer=\"defer\""), 1u)
                << view << " " << k << ": " << out;
            EXPECT_NE(out.find("<p>x</p>"), std::string::npos) << view << " " << k << ": " << out;
        }
    }
}

// A refresh would take the reader away from the page, and the view without scripts leaves it out.
TEST(Modern, RefreshDroppedWithoutScripts) {
    const std::string page =
        "<html><head><meta http-equiv=\"refresh\" content=\"0;url=/x\"><title>T</title></head>"
        "<body><p>x</p></body></html>";
    // Asis is the counter-check: there the tag must survive, so the Betsie result cannot come from
    // a filter that drops it in both views.
    for (const char *view : {"Betsie", "Asis"}) {
        EngineRun run;
        run.set_request_header("X-quendra-view", view);
        const std::string &out = run.run(page);
        // Compares two truth values: the word must be missing for Betsie and present for Asis. It
        // stands in the page just once, in the meta tag, so finding it means the tag was written.
        EXPECT_EQ(out.find("refresh") == std::string::npos, std::string(view) == "Betsie")
            << view << "\n" << out;
    }
}

// An HTML img start tag inside svg or math (outside their HTML islands:
// svg's title, desc, foreignObject; math's mi, mo...) ends the foreign
// content in a browser: the image, the text and the link after it are the
// page's HTML, in every view and every output, not part of the drawing or
// the formula. (Neither img nor a nor text ends foreign content by itself.)
bool outside_foreign(const std::string &out, size_t at) {
    const std::string before = out.substr(0, at);
    return count_occurrences(before, "<svg") == count_occurrences(before, "</svg>") &&
           count_occurrences(before, "<math") == count_occurrences(before, "</math>");
}

TEST(Modern, ImgEndsForeignContent) {
    const char *const foreign[] = {
        "<svg viewBox=\"0 0 1 1\"><title>Logo</title><g>%</g></svg>",
        "<math><mrow>%</mrow></math>",
        "<svg><g><path d=\"M0\"/><text>%</text></g></svg>",
    };
    const std::string inner = "<img src=\"pic.png\" alt=\"Pic\">Text after the image <a href=\"/after.html\">link after</a>";
    for (const char *wrap : foreign) {
        std::string page = wrap;
        page.replace(page.find('%'), 1, inner);
        page = "<p>before</p>" + page + "<p>end</p>";
        for (doc_kind kind : {DOC_HTML4, DOC_XHTML, DOC_HTML5}) {
            for (const char *view : {"Asis", "Full", "Medium", "Betsie", "No-Frames"}) {
                SCOPED_TRACE(std::string(view) + " " + std::to_string(kind) + " " + wrap);
                const std::string out = view_body(view, page, kind);
                const size_t text = out.find("Text after the image");
                if (text == std::string::npos) {
                    ADD_FAILURE() << "no text after the image: " << out;
                    continue;
                }
                EXPECT_TRUE(outside_foreign(out, text)) << out;
                // The image as the view writes one: itself, or its alt text.
                const size_t img = out.find(std::string(view) == "Betsie" ? "Pic" : "<img");
                EXPECT_LT(img, text) << out;
                EXPECT_TRUE(outside_foreign(out, img)) << out;
                const size_t link = out.find("after.html\"");
                EXPECT_NE(link, std::string::npos) << out;
                EXPECT_GT(link, text) << out;
                EXPECT_NE(out.find("<p>end</p>", link), std::string::npos) << out;
            }
            // The link after the image is one of the page's links.
            SCOPED_TRACE(std::string("Full-Links ") + wrap);
            EngineRun run("/view=Full-Links/p.html", "127.0.0.1", 1);  // nothing listens: titles fail at once
            if (kind == DOC_XHTML) run.dconf->tag_close = XHTML_TAG_CLOSE;
            if (kind == DOC_HTML5) run.dconf->doctype = DOC_HTML5 + 1;
            const std::string links = run.run("<html><head><title>T</title></head><body>" + page + "</body></html>");
            EXPECT_NE(links.find(">link after</a></td>"), std::string::npos) << links;
        }
    }
}

}  // namespace
