// The skip block and its target: first in the body of every view, before the
// banners; the target placed as the page streams (main, else an h1 outside
// the leading chrome, else where the content starts), in every output.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "test_text.h"
#include "filter_html5.h"

namespace {

// Each call builds a fresh engine run, so no case inherits state from another. The caller's markup
// goes in unescaped between fixed head and body tags, and the configured head banner HB serves as
// a landmark for what must stand before it. The toolbar is on unless a caller turns it off, which
// is what gives the skip block its second link.
std::string render(const char *target, const std::string &body, int doctype = 0,
                   int toolbar = TOOLBAR_END) {
    EngineRun r(target, "127.0.0.1", 1);
    // Set before the run wherever a test looks for the skip block. The runs further down that look
    // at something else leave it alone.
    r.keep_skip = true;
    r.dconf->toolbar_pos = toolbar;
    r.dconf->head_banner = "<p>HB</p>";
    r.dconf->doctype = doctype;
    // A configured doctype is the DOC_ constant plus one, which leaves 0 for HTML 4.01. The tag
    // ending is a separate setting, so an XHTML run has to set both or its empty elements would be
    // expected in the wrong form.
    if (doctype == DOC_XHTML + 1) r.dconf->tag_close = XHTML_TAG_CLOSE;
    return r.run("<html><head><title>T</title></head><body>" + body + "</body></html>");
}

// The whole block as HTML 4.01 writes it with the toolbar on: no tabindex, no xml:lang and no
// style attribute. It is compared byte for byte, so a change in attribute order or in the closing
// newline shows up here.
constexpr const char SKIP_HTML4[] =
    "<div id=\"quendra-skip\" lang=\"en\" dir=\"ltr\"><a href=\"#quendra-content\">Skip to "
    "content</a> <a href=\"#quendra\">Page views</a></div>\n";

}  // namespace

// Renders one small page per view and checks the block from both ends: its opening right after the
// body tag, its end right against the banner. The Outline and Links views have a test of their own
// below.
TEST(SkipBlock, FirstInTheBodyBeforeTheBannersInEveryView) {
    for (const char *view : {"Asis", "Noframes", "Medium", "Full", "Betsie"}) {
        const std::string t = std::string("/view=") + view + "/p.html";
        const std::string out = render(t.c_str(), "<main><p>x</p></main>");
        const auto body = out.find("<body>");
        // Fatal on purpose, because the next check computes an offset from this position.
        ASSERT_NE(body, std::string::npos) << out;
        // The body tag is 6 characters long, so body + 6 is the first byte after it, and 27 is the
        // length of the expected opening up to the word lang. What follows may differ by view, so
        // only this prefix is compared for all five.
        EXPECT_EQ(out.substr(body + 6, 27), "<div id=\"quendra-skip\" lang") << view << "\n" << out;
        // One string spans the end of the block and the start of the banner, so anything written
        // between the two breaks the match.
        EXPECT_NE(out.find("Page views</a></div>\n<p>HB</p>"), std::string::npos) << view << out;
        // Betsie's has no colours of its own: its style sheet's.
        if (std::string(view) == "Betsie") {
            EXPECT_NE(out.find(SKIP_HTML4), std::string::npos) << out;
        }
        // The pattern includes the attribute name, so the link's href to the same fragment is not
        // counted: one element must carry the id.
        EXPECT_EQ(count_overlapping(out, "id=\"quendra-content\""), 1u) << view << "\n" << out;
    }
    // Without a toolbar the block has nothing to say of one.
    const std::string off = render("/view=Medium/p.html", "<main>x</main>", 0, TOOLBAR_OFF);
    // The closing div directly after the first link shows that the second link is gone together
    // with the space that parts them.
    EXPECT_NE(off.find(">Skip to content</a></div>"), std::string::npos) << off;
    EXPECT_EQ(off.find("Page views"), std::string::npos) << off;
}

// Where the target goes, as the page streams.
TEST(SkipBlock, TargetIsMainElseH1ElseWhereTheContentStarts) {
    struct Case {
        const char *what;
        const char *body;
        int doctype;          // QuendraDocType value (0: HTML 4.01)
        // Carries the neighbours of the target as well, since they are what pins its position. In
        // the logo case the story's h1 is expected as eltId2: the h1 in the header is numbered
        // too, though it is passed over as a target.
        const char *expect;   // the target in its place
    } cases[] = {
        {"main", "<nav><a href=\"/\">Home</a></nav><main><h1>T</h1></main>", 0,
         "<div role=\"main\"><span id=\"quendra-content\"></span><h1"},
        {"role main keeps its own id", "<div id=\"c\" role=\"main\"><p>x</p></div>", 0,
         "<div id=\"c\" role=\"main\"><span id=\"quendra-content\"></span><p>"},
        {"h1 after the banner's logo h1", "<header><h1>Logo</h1></header><h1>Story</h1>", 0,
         "<h1 id=\"eltId2\"><span id=\"quendra-content\"></span>Story"},
        {"an h1 before main wins: what is written stays", "<h1>A</h1><main>m</main>", 0,
         "<h1 id=\"eltId1\"><span id=\"quendra-content\"></span>A"},
        {"after the leading nav, a mark that a later h1 outranks",
         "<nav><a href=\"/\">Home</a></nav><div class=\"c\"><p>Lead</p><h1>T</h1></div>", 0,
         "Home</a></div><div><a name=\"quendra-content\"></a></div><div class=\"c\">"},
        {"first text, then the next block", "<div><a href=\"#c\">Skip</a><p>Text</p></div>", 0,
         "<a href=\"#c\">Skip</a><div><a name=\"quendra-content\"></a></div><p>Text"},
        {"nothing but chrome: at the end", "<nav><a href=\"/\">Home</a></nav>", 0,
         "Home</a></div><div id=\"quendra-content\"></div>"},
        {"HTML5: focus goes to the target", "<main>m</main>", DOC_HTML5 + 1,
         "<main><span id=\"quendra-content\" tabindex=\"-1\"></span>m"},
        {"HTML5 keeps anchor names", "<p>a</p><div>b</div><main>m</main>", DOC_HTML5 + 1,
         "<p>a</p><div><a name=\"quendra-content\" tabindex=\"-1\"></a></div><div>b"},
        {"XHTML: no anchor names, the start takes the id", "<p>a</p><div>b</div>", DOC_XHTML + 1,
         "<p>a</p><div id=\"quendra-content\" tabindex=\"-1\"></div><div>b"},
    };
    // Every case uses the Medium view, so the differences in the expected output come from the
    // page and the doctype alone.
    for (const Case &c : cases) {
        const std::string out = render("/view=Medium/p.html", c.body, c.doctype);
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.what << "\n" << out;
        // At most one id and one name: a browser takes the id where both are.
        const size_t ids = count_overlapping(out, "id=\"quendra-content\""), names = count_overlapping(out, "name=\"quendra-content\"");
        // An id and a name may both be present, because a mark already streamed cannot be taken
        // back when a better place turns up. With the text before a later h1, the mark has the
        // name and the h1 the id, which gives 1 and 1. Two of the same kind, or none at all, is a
        // failure.
        EXPECT_LE(ids, 1u) << c.what << "\n" << out;
        EXPECT_LE(names, 1u) << c.what << "\n" << out;
        EXPECT_GE(ids + names, 1u) << c.what << "\n" << out;
    }
}

// In these two views the target is the id on the view's own heading, not a span put inside an
// element of the page, although the page has a main and an h1.
TEST(SkipBlock, StructureViewsLeadToTheirHeading) {
    for (const char *view : {"Outline", "Links"}) {
        const std::string t = std::string("/view=Medium-") + view + "/p.html";
        const std::string out = render(t.c_str(), "<main><h1>T</h1><a href=\"/a\">a</a></main>");
        // The heading's last word is the view's name as it stands in the path, so one pattern
        // serves both rounds.
        EXPECT_NE(out.find("<h1 id=\"quendra-content\" lang=\"en\" dir=\"ltr\">Page " +
                           std::string(view)),
                  std::string::npos)
            << out;
        // Leaving out the opening quote makes the pattern match the href as well as the id. A
        // third hit would mean that the page's main or h1 had been given a target too.
        EXPECT_EQ(count_overlapping(out, "quendra-content\""), 2u) << out;  // the link and its target
    }
}

// Elements the views do not know keep what they carry, as div or span.
TEST(CustomElements, KeepRoleAriaTabindexAndIdAsDivOrSpan) {
    // Medium keeps the role, the tab stop and the aria attributes. Betsie drops all three for a
    // button role, but for a navigation role it keeps role and label and drops only the tabindex.
    struct Case {
        const char *what;
        const char *view;
        int doctype;
        const char *body;
        // An element inside a paragraph is expected as a span, since a div may not stand there;
        // outside one it is a div, even for an x-item that holds nothing but text.
        const char *expect;
    } cases[] = {
        {"landmark", "Medium", 0, "<yt-masthead role=\"banner\" id=\"top\"><p>x</p></yt-masthead>",
         "<div role=\"banner\" id=\"top\"><p>x</p></div>"},
        {"inline: a span", "Medium", 0,
         "<p>Play <play-button role=\"button\" tabindex=\"0\" aria-label=\"Play\">&#9654;</play-button></p>",
         "<p>Play <span role=\"button\" tabindex=\"0\" aria-label=\"Play\">\xe2\x96\xb6</span></p>"},
        {"Betsie: a widget role and its tab stop are a script's", "Betsie", 0,
         "<p>Play <play-button role=\"button\" tabindex=\"0\" aria-pressed=\"false\" aria-label=\"Play\">P</play-button></p>",
         "<p>Play <span>P</span></p>"},
        {"Betsie keeps a landmark", "Betsie", 0, "<app-nav role=\"navigation\" aria-label=\"Site\" tabindex=\"-1\"><p>n</p></app-nav>",
         "<div role=\"navigation\" aria-label=\"Site\"><p>n</p></div>"},
        {"HTML5", "Medium", DOC_HTML5 + 1, "<x-menu role=\"menu\"><x-item role=\"menuitem\" tabindex=\"-1\">A</x-item></x-menu>",
         "<div role=\"menu\"><div role=\"menuitem\" tabindex=\"-1\">A</div></div>"},
        {"not HTML at all", "Medium", 0, "<p>a<o:p role=\"note\">b</o:p></p>", "<p>a<span role=\"note\">b</span></p>"},
    };
    for (const Case &c : cases) {
        const std::string t = std::string("/view=") + c.view + "/p.html";
        // The toolbar is off, so its links and labels cannot satisfy a search meant for the page's
        // content.
        const std::string out = body_between(render(t.c_str(), c.body, c.doctype, TOOLBAR_OFF));
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.what << "\n" << out;
    }
}

// A link that shows nothing shows its name; a button of the scripts' goes
// where they do not run.
TEST(VisibleNames, EmptyLinksShowTheirNameScriptButtonsGoWithoutScripts) {
    struct Case {
        const char *what;
        const char *view;
        const char *body;
        // The strings fix attribute order and link rewriting too. A root-relative /s becomes
        // /view=Medium/s, while a relative index.html stays as it is, and its file name doubles as
        // the visible text when the image offers no name.
        const char *expect;  // null: see absent
        const char *absent;
    } cases[] = {
        {"image without alt in Betsie", "Betsie", "<p><a href=\"index.html\"><img src=\"logo.png\"></a></p>",
         "<a href=\"index.html\">index.html</a>", nullptr},
        {"icon link named by aria-label", "Medium", "<p><a href=\"/s\" aria-label=\"Search\"><i class=\"i\"></i></a></p>",
         "<a aria-label=\"Search\" href=\"/view=Medium/s\"><i class=\"i\"></i>Search</a>", nullptr},
        {"named by its title", "Asis", "<p><a href=\"/t\" title=\"Top stories\"></a></p>", "Top stories</a>", nullptr},
        {"a link with text keeps it alone", "Medium", "<p><a href=\"/a.html\" title=\"T\">Text</a></p>",
         "<a href=\"/view=Medium/a.html\" title=\"T\">Text</a>", nullptr},
        {"an image with alt names it", "Medium", "<p><a href=\"/a.html\"><img src=\"a.png\" alt=\"Home\"></a></p>",
         "alt=\"Home\"></a>", nullptr},
        {"script-only button left out in Betsie", "Betsie",
         "<form action=\"/f\"><button type=\"button\">Open Navigation Menu</button><button type=\"submit\">Go</button></form>",
         "<button type=\"submit\">Go</button>", "Open Navigation Menu"},
        {"kept where the scripts run", "Medium", "<p><button type=\"button\">Open Navigation Menu</button></p>",
         "<button type=\"button\">Open Navigation Menu</button>", nullptr},
        {"a role button without scripts is text", "Betsie", "<div role=\"button\" tabindex=\"0\" aria-expanded=\"false\">Menu</div>",
         "<div>Menu</div>", nullptr},
        {"a link keeps its name, not a widget role its scripts honoured", "Betsie",
         "<div role=\"tablist\"><a href=\"/t\" role=\"tab\" aria-selected=\"true\" aria-label=\"First\">1</a></div>",
         "<div><a aria-label=\"First\" href=\"/view=Betsie/t\">1</a></div>", nullptr},
        {"an input button goes too", "Betsie", "<p><input type=\"button\" value=\"Play\"> <input type=\"submit\" value=\"Send\"></p>",
         "value=\"Send\"", "Play"},
    };
    for (const Case &c : cases) {
        const std::string t = std::string("/view=") + c.view + "/p.html";
        const std::string out = body_between(render(t.c_str(), c.body, 0, TOOLBAR_OFF));
        // A null must not reach find, which takes it for a C string.
        if (c.expect) {
            EXPECT_NE(out.find(c.expect), std::string::npos) << c.what << "\n" << out;
        }
        // Two cases use this, both in Betsie: there the label of a button that only a script could
        // serve must vanish from the output altogether.
        if (c.absent) {
            EXPECT_EQ(out.find(c.absent), std::string::npos) << c.what << "\n" << out;
        }
    }
}

// A button that shows nothing (an icon, an svg without a title) shows its
// name, in every view that writes it; one that shows text, or whose svg is
// named, keeps what it shows alone.
TEST(VisibleNames, EmptyButtonsShowTheirName) {
    // Drawn shapes without a title, so the svg itself contributes no words and the button has to
    // fall back on its label.
    const char *icon = "<svg viewBox=\"0 0 8 8\"><path d=\"M0 0h8v8z\"/></svg>";
    struct Case {
        const char *what;
        // A string, not a pointer as in the other tables, because the first case is put together
        // at run time from the icon.
        std::string body;
        const char *expect;
        // The aria-label may well survive as an attribute, so these strings end in the closing tag
        // and thus catch only a label written as text.
        const char *absent;
    } cases[] = {
        {"svg icon, aria-label", std::string("<form action=\"/f\"><button aria-label=\"Search\">") + icon + "</button></form>",
         "Search</button>", nullptr},
        {"empty, title", "<form action=\"/f\"><button type=\"submit\" title=\"Send &amp; close\"></button></form>",
         ">Send &amp; close</button>", nullptr},
        {"text kept alone", "<form action=\"/f\"><button aria-label=\"Send now\">Send</button></form>", ">Send</button>",
         "Send now</button>"},
        {"svg with a title shows that", "<form action=\"/f\"><button aria-label=\"Find\"><svg><title>Magnifier</title>"
         "<path d=\"M0 0\"/></svg></button></form>", "Magnifier", "Find</button>"},
        {"a button in a link leaves the link's name", "<p><a href=\"/go.html\"><button aria-label=\"B\"></button></a></p>",
         "</button>go.html</a>", "B</button>"},
    };
    // None of these buttons is of type button, so Betsie, which leaves out script-only ones, has
    // to write them as well.
    for (const char *view : {"Full", "Medium", "Betsie", "Noframes", "Asis"}) {
        const std::string t = std::string("/view=") + view + "/p.html";
        for (const Case &c : cases) {
            const std::string out = body_between(render(t.c_str(), c.body, 0, TOOLBAR_OFF));
            EXPECT_NE(out.find(c.expect), std::string::npos) << view << ": " << c.what << "\n" << out;
            if (c.absent) {
                EXPECT_EQ(out.find(c.absent), std::string::npos) << view << ": " << c.what << "\n" << out;
            }
        }
    }
}

// On a page in another language the module's own words still say theirs;
// frames are labelled by title, name, else their number, never a URL or an
// opaque name.
TEST(OwnWords, EnglishOnAPageInJapaneseAndFramesByNumber) {
    // Four frames, one for each step of the fallback: a title, a usable name, a name that is only
    // an opaque identifier, and nothing at all.
    const std::string page =
        "<iframe src=\"/a.html\" title=\"\xe5\x9c\xb0\xe5\x9b\xb3\"></iframe>"
        "<iframe src=\"/b.html\" name=\"menu\"></iframe>"
        "<iframe src=\"/c.html\" name=\"smphtml5iframemedia-84457006\"></iframe>"
        "<iframe src=\"/d.html\"></iframe>";
    for (int doctype : {0, DOC_XHTML + 1}) {
        // XHTML needs the language twice, as lang and as xml:lang. The attributes are searched for
        // as one run of text, so their order counts.
        const std::string lang = doctype ? "lang=\"en\" xml:lang=\"en\" dir=\"ltr\"" : "lang=\"en\" dir=\"ltr\"";
        EngineRun r("/view=Noframes/p.html", "127.0.0.1", 1);
        r.keep_skip = true;
        r.dconf->doctype = doctype;
        if (doctype) r.dconf->tag_close = XHTML_TAG_CLOSE;
        const std::string out = r.run("<html lang=\"ja\"><head><title>T</title></head><body>" + page + "</body></html>");
        EXPECT_NE(out.find("<div id=\"quendra-skip\" " + lang), std::string::npos) << out;
        EXPECT_NE(out.find("role=\"navigation\" aria-labelledby=\"quendra-title\" " + lang), std::string::npos) << out;
        // One label per frame, wherever the frame's own name came from.
        EXPECT_EQ(count_overlapping(out, "<strong " + lang + ">FRAME: </strong>"), 4u) << out;
        EXPECT_NE(out.find(">\xe5\x9c\xb0\xe5\x9b\xb3</a>"), std::string::npos) << out;  // its title
        EXPECT_NE(out.find(">menu</a>"), std::string::npos) << out;
        // Words of the module are wrapped in a span with their language, while the page's title
        // and name above stand bare in the link. The number counts every frame, so the first
        // unnamed one is 3, not 1.
        EXPECT_NE(out.find("><span " + lang + ">Frame 3</span></a>"), std::string::npos) << out;
        EXPECT_NE(out.find("><span " + lang + ">Frame 4</span></a>"), std::string::npos) << out;
        // The leading bracket limits this check and the next to visible text; the link's address
        // may still contain the URL.
        EXPECT_EQ(out.find(">smphtml5"), std::string::npos) << out;
        EXPECT_EQ(out.find(">/d.html<"), std::string::npos) << out;
        // A title placeholder in a Links cell (port 1: nothing answers).
        EngineRun l("/view=Medium-Links/p.html", "127.0.0.1", 1);
        l.dconf->doctype = doctype;
        if (doctype) l.dconf->tag_close = XHTML_TAG_CLOSE;
        // The link has no title attribute, so its title cell depends on a fetch, and that fails.
        const std::string links = l.run("<html lang=\"ja\"><body><a href=\"/x.html\">x</a></body></html>");
        EXPECT_NE(links.find("<td><span " + lang + ">(unreachable)</span></td>"), std::string::npos) << links;
    }
    for (const char *view : {"Medium-Outline", "Medium-Links"}) {
        const std::string t = std::string("/view=") + view + "/p.html";
        EngineRun r(t.c_str(), "127.0.0.1", 1);
        const std::string out = r.run("<html lang=\"fr\"><body><p>rien</p><a href=\"/x\">x</a></body></html>");
        // One condition covers both rounds: with no heading the Outline view gives the sentence,
        // and with one link the Links view gives a table head.
        EXPECT_TRUE(out.find("<p lang=\"en\" dir=\"ltr\">No headings or tables on this page.</p>") != std::string::npos ||
                    out.find("<thead lang=\"en\" dir=\"ltr\">") != std::string::npos)
            << out;
    }
}

// The Outline nests by heading level: an h3 under its h2, a table under the
// heading it follows, a shallower heading back out.
TEST(OutlineNesting, ListsFollowTheHeadingLevels) {
    EngineRun r("/view=Medium-Outline/p.html", "127.0.0.1", 1);
    r.dconf->toolbar_pos = TOOLBAR_OFF;
    const std::string out = r.run(
        "<html><body><h2>A</h2><h3>A1</h3><h3>A2</h3><table title=\"T\"><tr><td>x</td></tr></table>"
        "<h2>B</h2><h4>B1</h4><h1>C</h1></body></html>");
    std::string shape;  // the lists and items, without their links
    // Steps from tag to tag: i stands on an opening bracket, end on the next closing one, and the
    // search for the following tag starts at end, which skips the text between. The loop ends when
    // no tag is left.
    for (std::size_t i = out.find("<ol>"); i < out.size() && i != std::string::npos;) {
        const std::size_t end = out.find('>', i);
        const std::string tag = out.substr(i, end + 1 - i);
        if (tag == "<ol>" || tag == "</ol>" || tag == "</li>") shape += tag;
        else if (tag.rfind("<li class=\"", 0) == 0) shape += tag.substr(11, tag.size() - 13) + ":";
        i = out.find('<', end);
    }
    // Jumping from h2 to h4 opens one list, not two. The table goes one level below the h3 A2
    // before it. The final h1 is shallower than the h2 that began the outline, but no list lies
    // further out, so it becomes a sibling in the outermost one.
    EXPECT_EQ(shape,
              "<ol>h2:<ol>h3:</li>h3:<ol>table:</li></ol></li></ol></li>"
              "h2:<ol>h4:</li></ol></li>h1:</li></ol>")
        << out;
}
