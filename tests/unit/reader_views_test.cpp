// What readers set for themselves and what the structure views hold: the
// viewport, frames no one sees, the toolbar's mark of the view in force,
// Betsie's data tables, text alternatives as words of their own, and the
// Outline and Links views as one list or table (or a sentence when empty).
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "filter_html5.h"
#include "test_text.h"

namespace {

using Setup = std::function<void(EngineRun &)>;

// Port 1 on loopback: nothing listens there, so any fetch fails at once.
std::string render(const char *target, const std::string &html, const Setup &setup = nullptr,
                   const std::vector<size_t> &chunks = {}) {
    EngineRun r(target, "127.0.0.1", 1);
    // Off by default, so that exact comparisons of a body contain the page's output and not the
    // toolbar's.
    r.dconf->toolbar_pos = TOOLBAR_OFF;
    // Runs after the default above, so a test can turn the toolbar back on. An omitted setup is an
    // empty std::function, which tests false here and would throw if called.
    if (setup) setup(r);
    return r.run(html, chunks);
}

// Looks for the tag without its closing bracket, so a body with attributes is found as well. The
// result runs to the very end of the output, closing html tag and newline included. Without a body
// it is empty, which differs from any expected body.
std::string body_of(const std::string &out) {
    auto at = out.find("<body");
    return at == std::string::npos ? std::string() : out.substr(at);
}

// Text of a fragment as a reader gets it: tags gone, white space collapsed.
std::string words(const std::string &s) {
    // A tag becomes a space, not nothing. An expected deco therefore also proves that the image
    // between de and co left no tag behind, since a leftover tag would split the word.
    std::string no_tags = std::regex_replace(s, std::regex("<[^>]*>"), " ");
    std::string out;
    bool space = false;
    for (char c : no_tags) {
        if (c == ' ' || c == '\n' || c == '\t') {
            // A space is only noted here and written ahead of the next visible character. That
            // drops white space at both ends: a, two spaces, b, newline comes out as a, one space,
            // b.
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The five page views and both structure views on a Medium base. The toolbar colour test tells
// structure views by the hyphen in the path, so a new entry with a hyphen would count as one
// there.
const char *const ALL_VIEWS[] = {"/view=Asis/p.html",   "/view=Noframes/p.html",
                                 "/view=Medium/p.html", "/view=Full/p.html",
                                 "/view=Betsie/p.html", "/view=Medium-Outline/p.html",
                                 "/view=Medium-Links/p.html"};

// ---------------------------------------------------------------------------
// Viewport

struct ViewportCase {
    // Placed unescaped inside a double-quoted attribute, so a case must not contain a double
    // quote.
    const char *content;
    const char *written;  // nullptr: no viewport at all
};

// The cases set the limits. A maximum-scale below 5 goes (4.99 does, 5 and 12.5 stay), and so does
// one that is no number. A user-scalable of no, 0 or 0.5 goes, while yes and 2 stay. What remains
// is joined again with a comma and a space, whether the page used commas or semicolons; if nothing
// remains, the whole element is left out.
TEST(Viewport, ZoomIsNeverForbidden) {
    const std::vector<ViewportCase> cases = {
        {"width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no",
         "width=device-width, initial-scale=1"},
        {"width=device-width,initial-scale=1,maximum-scale=1", "width=device-width, initial-scale=1"},
        {"initial-scale=1;maximum-scale=2.5;user-scalable=0", "initial-scale=1"},
        {"width = device-width , user-scalable = NO", "width=device-width"},
        {"user-scalable=no", nullptr},
        {" , maximum-scale=1 ,", nullptr},
        {"maximum-scale=4.99", nullptr},
        {"maximum-scale=5", "maximum-scale=5"},
        {"width=device-width, maximum-scale=12.5, user-scalable=yes",
         "width=device-width, maximum-scale=12.5, user-scalable=yes"},
        {"width=600", "width=600"},
        {"width=device-width, maximum-scale=bogus", "width=device-width"},
        {"width=device-width, user-scalable=2", "width=device-width, user-scalable=2"},
        {"width=device-width, user-scalable=0.5", "width=device-width"},
    };
    for (const char *view : ALL_VIEWS) {
        // The tag ending is compared too, so a rewritten element must close in the same form as
        // one that passes through unchanged.
        for (const char *close : {HTML_TAG_CLOSE, XHTML_TAG_CLOSE}) {
            for (const auto &c : cases) {
                // The author element follows directly, to show that shortening or dropping the
                // viewport does not take its neighbour along.
                std::string page = std::string("<html><head><title>T</title><meta name=\"viewport\" content=\"") +
                                   c.content + "\"><meta name=\"author\" content=\"A\"></head><body><p>x</p></body></html>";
                std::string out = render(view, page, [&](EngineRun &r) { r.dconf->tag_close = close; });
                // The closing quote and tag ending are part of the wanted string, so a forbidden
                // key left at the end of the content would break the match.
                std::string want = c.written ? std::string("<meta name=\"viewport\" content=\"") + c.written +
                                                   "\"" + close
                                             : std::string();
                if (c.written) {
                    EXPECT_NE(out.find(want), std::string::npos) << view << " " << c.content << "\n" << out;
                }
                // Counted over the whole output, so a second viewport fails as surely as one that
                // should have been dropped.
                EXPECT_EQ(count_overlapping(out, "viewport"), c.written ? 1u : 0u) << view << " " << c.content << "\n" << out;
                EXPECT_NE(out.find(std::string("<meta name=\"author\" content=\"A\"") + close), std::string::npos)
                    << out;
            }
        }
    }
}

// Matching ignores case, but what is kept keeps the page's spelling: the value ViewPort and the
// key Width come out as written, while Maximum-Scale is recognised and removed.
TEST(Viewport, NameAndKeysInAnyCaseAndOtherMetaUntouched) {
    std::string out = render("/view=Medium/p.html",
                             "<html><head><meta NAME=\"ViewPort\" CONTENT=\"Width=device-width, "
                             "Maximum-Scale=1\"><meta name=\"keywords\" content=\"user-scalable=no\">"
                             "<meta name=\"viewport\"></head><body></body></html>");
    EXPECT_NE(out.find("<meta name=\"ViewPort\" content=\"Width=device-width\">"), std::string::npos) << out;
    // Only a viewport's content is read as one.
    EXPECT_NE(out.find("<meta name=\"keywords\" content=\"user-scalable=no\">"), std::string::npos) << out;
    // A meta element without content says nothing and is left out.
    EXPECT_EQ(out.find("<meta name=\"viewport\">"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Frames that no one sees

TEST(UnseenFrames, NoLinkAndNoRow) {
    // One sign is enough: hidden, display or visibility in the style, or either dimension at 1
    // pixel or less. A height of 1 hides a frame 500 wide, and 0.5, a padded 1px and an upper-case
    // 1PX all count as tiny.
    const std::vector<std::string> unseen = {
        "<iframe src=\"u.html\" hidden title=\"U\"></iframe>",
        "<iframe src=\"u.html\" HIDDEN=\"\" title=\"U\"></iframe>",
        "<iframe src=\"u.html\" style=\"display:none\" title=\"U\"></iframe>",
        "<iframe src=\"u.html\" style=\"color:red;display : NONE!important;\" title=\"U\"></iframe>",
        "<iframe src=\"u.html\" style=\"visibility:hidden\" title=\"U\"></iframe>",
        "<iframe src=\"u.html\" width=\"0\" title=\"U\"></iframe>",
        "<iframe src=\"u.html\" height=\"1\" width=\"500\" title=\"U\"></iframe>",
        "<iframe src=\"u.html\" width=\" 1px \" title=\"U\"></iframe>",
        "<iframe src=\"u.html\" style=\"height:0px\" title=\"U\"></iframe>",
        "<iframe src=\"u.html\" style=\"width: 1PX; height: 300px\" title=\"U\"></iframe>",
        "<iframe src=\"u.html\" style=\"width:0\" title=\"U\"></iframe>",
        "<iframe src=\"u.html\" width=\"0.5\" title=\"U\"></iframe>",
    };
    // Near misses that must stay visible. A width of 10 begins with the digit 1, 1% and 1em are
    // not pixels, max-height and min-width are other properties than height and width,
    // display:none inside a url() is no declaration, and data-hidden is not hidden.
    const std::vector<std::string> seen = {
        "<iframe src=\"s.html\" title=\"S\"></iframe>",
        "<iframe src=\"s.html\" width=\"10\" height=\"11\" title=\"S\"></iframe>",
        "<iframe src=\"s.html\" width=\"100%\" title=\"S\"></iframe>",
        "<iframe src=\"s.html\" width=\"1%\" title=\"S\"></iframe>",
        "<iframe src=\"s.html\" style=\"display: block\" title=\"S\"></iframe>",
        "<iframe src=\"s.html\" style=\"width: 1em\" title=\"S\"></iframe>",
        "<iframe src=\"s.html\" style=\"max-height:0; min-width: 0\" title=\"S\"></iframe>",
        "<iframe src=\"s.html\" style=\"background: url(display:none)\" title=\"S\"></iframe>",
        "<iframe src=\"s.html\" data-hidden=\"1\" title=\"S\"></iframe>",
        "<frame src=\"s.html\" title=\"S\">",
    };
    // Noframes turns frames into links and the Links views into rows. Two bases are used for
    // Links, so the rule is not tied to one of them.
    for (const char *view : {"/view=Noframes/p.html", "/view=Medium-Links/p.html", "/view=Betsie-Links/p.html"}) {
        for (const auto &f : unseen) {
            std::string out = body_of(render(view, "<html><body><p>a</p>" + f + "<p>b</p></body></html>"));
            // The file name tells the two groups apart: u.html must not appear anywhere in the
            // body, neither as an address nor as text.
            EXPECT_EQ(out.find("u.html"), std::string::npos) << view << " " << f << "\n" << out;
        }
        for (const auto &f : seen) {
            std::string out = body_of(render(view, "<html><body><p>a</p>" + f + "<p>b</p></body></html>"));
            // The counterpart keeps the check above honest: frames as such are written in these
            // views, so a missing one was left out for its own attributes.
            EXPECT_NE(out.find("s.html"), std::string::npos) << view << " " << f << "\n" << out;
        }
    }
    // A hidden frame in a frameset is left out as well.
    std::string out = render("/view=Noframes/p.html",
                             "<html><frameset cols=\"*,*\"><frame src=\"s.html\"><frame src=\"u.html\" "
                             "style=\"display:none\"></frameset></html>");
    // The visible sibling has to be there, which shows that the frameset was processed and not
    // dropped as a whole.
    EXPECT_NE(out.find("s.html"), std::string::npos) << out;
    EXPECT_EQ(out.find("u.html"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Toolbar

// The view in force is marked in words and in bold in every output;
// aria-current, which the +ARIA document types do not declare, only in HTML5.
TEST(Toolbar, MarksTheViewInForceInItsOwnLanguage) {
    // Pairs a path with the one toolbar entry that must be marked. For a combined path that is the
    // structure view: Full-Outline marks Outline, not Full.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"/view=Asis/p.html", "Asis"},         {"/view=Noframes/p.html", "Noframes"},
        {"/view=Medium/p.html", "Medium"},     {"/view=Full/p.html", "Full"},
        {"/view=Betsie/p.html", "Betsie"},     {"/view=Full-Outline/p.html", "Outline"},
        {"/view=Asis-Links/p.html", "Links"},
    };
    // Group 1 is the address, group 2 the remaining attributes, group 3 the link's content. The
    // lazy match stops at the first closing bracket, so each entry is found separately. It relies
    // on href being the first attribute and on a newline after each entry.
    const std::regex entry(R"re(\[<a href="([^"]*)"([^>]*)>(.*?)</a>\]\n)re");
    for (const auto &[target, current] : cases) {
        for (unsigned char doctype : {0, DOC_XHTML + 1, DOC_HTML5 + 1}) {
            const bool xhtml = doctype == DOC_XHTML + 1, html5 = doctype == DOC_HTML5 + 1;
            std::string out = render(target, "<html lang=\"fr\"><body><p>x</p></body></html>", [&](EngineRun &r) {
                r.dconf->toolbar_pos = TOOLBAR_END;
                r.dconf->doctype = doctype;
                r.dconf->tag_close = xhtml ? XHTML_TAG_CLOSE : HTML_TAG_CLOSE;
            });
            // HTML5 has an element of its own for navigation; the other two outputs use a div with
            // the same id.
            auto at = out.find(html5 ? "<nav id=\"quendra\"" : "<div id=\"quendra\"");
            ASSERT_NE(at, std::string::npos) << out;
            // The search for the end starts at the box itself, so closing tags earlier in the page
            // do not count, and the length is the distance between the two positions.
            std::string box = out.substr(at, out.find(html5 ? "</nav>\n" : "</div>\n", at) - at);
            std::string opening = box.substr(0, box.find('>'));
            EXPECT_NE(opening.find(" lang=\"en\""), std::string::npos) << opening;
            // Comparing two booleans tests both directions: xml:lang must be there in XHTML and
            // must be missing in the others. The aria-current checks below work the same way.
            EXPECT_EQ(opening.find("xml:lang") != std::string::npos, xhtml) << opening;
            EXPECT_EQ(box.find("aria-current") != std::string::npos, html5) << box;
            int marked = 0;
            for (auto it = std::sregex_iterator(box.begin(), box.end(), entry); it != std::sregex_iterator(); ++it) {
                const std::string text = (*it)[3].str();
                // Markup inside the link tells the marked entry from the others, whose content is
                // plain text.
                if (text.find('<') != std::string::npos) {
                    ++marked;
                    // The whole content must match: the view's name in strong, a colon, a
                    // description in lower-case letters and spaces, then the words current view in
                    // parentheses.
                    EXPECT_TRUE(std::regex_match(text, std::regex(std::string("<strong[^>]*>") + current +
                                                                  "</strong>: [a-z ]+ \\(current view\\)")))
                        << box;
                    EXPECT_EQ((*it)[2].str().find("aria-current=\"page\"") != std::string::npos, html5) << box;
                    // The marked entry still links, and to exactly the address that was requested.
                    EXPECT_EQ((*it)[1].str(), target) << box;
                } else {
                    EXPECT_EQ((*it)[2].str().find("aria-current"), std::string::npos) << box;
                }
            }
            // Also fails when the pattern found no entry at all, in which case the loop above
            // would have checked nothing.
            EXPECT_EQ(marked, 1) << target << "\n" << box;
        }
    }
}

TEST(Toolbar, ColoursOfItsOwnOnlyWhereThePageKeepsItsStyles) {
    for (const char *view : ALL_VIEWS) {
        std::string out = render(view, "<html><body><p>x</p></body></html>",
                                 [&](EngineRun &r) { r.dconf->toolbar_pos = TOOLBAR_START; });
        auto at = out.find("<div id=\"quendra\"");
        ASSERT_NE(at, std::string::npos) << out;
        std::string box = out.substr(at, out.find("</div>\n", at) - at);
        // False for Betsie and for paths with a hyphen, the structure views. That leaves Asis,
        // Noframes, Medium and Full.
        const bool styled = std::string(view).find("Betsie") == std::string::npos &&
                            std::string(view).find("-") == std::string::npos;
        // The box, its heading and each of its eight links.
        const std::regex tag(R"re(<(div|h2|a)\b([^>]*)>)re");
        int tags = 0;
        for (auto it = std::sregex_iterator(box.begin(), box.end(), tag); it != std::sregex_iterator(); ++it) {
            ++tags;
            const std::string attrs = (*it)[2].str();
            // Wants a text colour and, after it in the same style attribute, a background, both
            // with !important, so that an ordinary rule of the page cannot override one and leave
            // the pair unreadable.
            const bool coloured = std::regex_search(attrs, std::regex(R"re(style="[^"]*\bcolor:[^"]*!important[^"]*\bbackground(-color)?:[^"]*!important)re"));
            EXPECT_EQ(coloured, styled) << view << " " << attrs;
            // Stricter than the comparison above: where the toolbar has no colours of its own, not
            // even half a pair may be left.
            if (!styled) {
                EXPECT_EQ(attrs.find("color"), std::string::npos) << view << " " << attrs;
            }
        }
        // One box, one heading and eight links. The total has to be changed when the toolbar gains
        // or loses a link.
        EXPECT_EQ(tags, 10) << box;
    }
}

// ---------------------------------------------------------------------------
// Betsie tables

struct BetsieCase {
    const char *table;
    const char *written;  // the table's whole output
};

// A caption, a summary with text, or a header cell before any cell with content keeps the table.
// Empty cells, even with a non-breaking space, leave the question open; the text a before a late
// header, or an image, settles it as layout. A blank summary or a role of presentation or none
// makes it layout in spite of header cells, and role none outweighs the summary S. A nested table
// is judged by itself, so either kind may hold the other.
TEST(BetsieTables, DataTablesStayTablesLayoutTablesAreLinearised) {
    // The expected strings also fix which attributes survive. Those that describe structure stay:
    // scope, abbr, headers, axis, the spans, summary and id. Border, bgcolor, width, align and
    // style go, and so does a colgroup with its col.
    const std::vector<BetsieCase> cases = {
        {"<table><caption>C</caption><tr><td>a</td></tr></table>",
         "<table id=\"eltId1\"><caption>C</caption><tr><td>a</td></tr></table>"},
        {"<table summary=\"S\" border=\"1\" style=\"x\"><tr><td bgcolor=\"red\" width=\"9\">a</td></tr></table>",
         "<table summary=\"S\" id=\"eltId1\"><tr><td>a</td></tr></table>"},
        {"<table id=\"own\"><tr><th scope=\"col\" abbr=\"A\" align=\"left\">h</th><td colspan=\"2\" "
         "rowspan=\"3\" headers=\"x y\" axis=\"z\">d</td></tr></table>",
         "<table id=\"own\"><tr><th scope=\"col\" abbr=\"A\">h</th><td colspan=\"2\" rowspan=\"3\" "
         "headers=\"x y\" axis=\"z\">d</td></tr></table>"},
        {"<table><tr><td></td><th>h</th></tr><tr><th>r</th><td>d</td></tr></table>",
         "<table id=\"eltId1\"><tr><td></td><th>h</th></tr><tr><th>r</th><td>d</td></tr></table>"},
        {"<table><tr><td> &nbsp; </td><td colspan=\"2\"></td><th>h</th></tr></table>",
         "<table id=\"eltId1\"><tr><td></td><td colspan=\"2\"></td><th>h</th></tr></table>"},
        {"<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>d</td></tr></tbody><tfoot><tr><td>f</td></tr></tfoot></table>",
         "<table id=\"eltId1\"><thead><tr><th>h</th></tr></thead><tbody><tr><td>d</td></tr></tbody>"
         "<tfoot><tr><td>f</td></tr></tfoot></table>"},
        {"<table><colgroup><col width=\"5\"></colgroup><tr><th>h</th></tr></table>",
         "<table id=\"eltId1\"><tr><th>h</th></tr></table>"},
        {"<table summary=\"\"><tr><th>h</th><td>d</td></tr></table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\">h</div><div class=\"tcell\">d</div></div>\n"},
        {"<table summary=\" \"><tr><td>a</td><td>b</td></tr></table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\">a</div><div class=\"tcell\">b</div></div>\n"},
        {"<table role=\"presentation\"><tr><th>h</th></tr></table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\">h</div></div>\n"},
        {"<table role=\"none\" summary=\"S\"><tr><th>h</th></tr></table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\">h</div></div>\n"},
        {"<table><tr><td>a</td><th>late</th></tr></table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\">a</div><div class=\"tcell\">late</div></div>\n"},
        {"<table><tr><td></td></tr></table>", "<div class=\"table\" id=\"eltId1\">\n</div>\n"},
        {"<table></table>", "<div class=\"table\" id=\"eltId1\">\n</div>\n"},
        {"<table><tr><td><img src=\"i.png\" alt=\"I\"></td><th>h</th></tr></table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\">I</div><div class=\"tcell\">h</div></div>\n"},
        {"<table><tr><td><table><tr><th>in</th></tr></table></td><td>out</td></tr></table>",
         "<div class=\"table\" id=\"eltId1\">\n<div class=\"tcell\"><table id=\"eltId2\"><tr><th>in</th></tr></table>"
         "</div><div class=\"tcell\">out</div></div>\n"},
        {"<table><caption>C</caption><tr><td><table><tr><td>in</td></tr></table></td></tr></table>",
         "<table id=\"eltId1\"><caption>C</caption><tr><td><div class=\"table\" id=\"eltId2\">\n"
         "<div class=\"tcell\">in</div></div>\n</td></tr></table>"},
    };
    for (const auto &c : cases) {
        const std::string page = std::string("<html><body>") + c.table + "</body></html>";
        std::string whole = body_of(render("/view=Betsie/p.html", page));
        // Whole bodies are compared, so stray output before or after the table fails as well.
        std::string want = std::string("<body>") + c.written + "</body></html>\n";
        EXPECT_EQ(whole, want) << c.table;
        // The decision does not depend on where the input is cut.
        for (size_t n : {1u, 2u, 3u, 7u}) {
            // Pieces this small cut through tag names, attributes and text while the decision is
            // still pending. The comparison is with the uncut result, not with the expected
            // string, so a failure here points to the cutting alone.
            EXPECT_EQ(body_of(render("/view=Betsie/p.html", page, nullptr, {n})), whole) << c.table << " in " << n;
        }
        // The other views keep the table as it was.
        std::string medium = body_of(render("/view=Medium/p.html", page));
        EXPECT_EQ(medium.find("tcell"), std::string::npos) << medium;
    }
}

// The first table is linearised and the second kept, yet both take a number in Betsie as they do
// in Medium. The h1 gets 1, the tables 2 and 3 and the h2 gets 4; if linearising used up no
// number, later ids would differ between the views.
TEST(BetsieTables, NumbersStayInStepWithTheOtherViews) {
    const std::string page =
        "<html><body><h1>A</h1><table><tr><td>x</td></tr></table><table summary=\"S\"><tr><td>y</td></tr>"
        "</table><h2>B</h2></body></html>";
    std::string betsie = render("/view=Betsie/p.html", page);
    std::string medium = render("/view=Medium/p.html", page);
    for (const char *id : {"id=\"eltId1\"", "id=\"eltId2\"", "id=\"eltId3\"", "id=\"eltId4\""}) {
        // With the closing quote in the pattern, eltId1 cannot match a longer number such as
        // eltId10.
        EXPECT_EQ(count_overlapping(betsie, id), 1u) << id << betsie;
        EXPECT_EQ(count_overlapping(medium, id), 1u) << id << medium;
    }
}

// Empty cells before the decision are counted, and the spans of the first
// eight kept; a row of more than eight (a calendar's leading days, a
// spacer row) is written whole, the later cells without spans.
TEST(BetsieTables, ManyEmptyCellsBeforeTheDecision) {
    std::string cells, want;
    for (int i = 0; i < 14; ++i) {
        // Each cell has its own pair of values, so a span that is lost, swapped or written to the
        // wrong cell changes the output. The first cell has colspan 2 and rowspan 3, the second 3
        // and 4.
        const std::string span = " colspan=\"" + std::to_string(i + 2) + "\" rowspan=\"" + std::to_string(i + 3) + "\"";
        cells += "<td" + span + "></td>";
        // The eighth cell, i = 7, still shows colspan 9 and rowspan 10; from i = 8 on, a bare cell
        // is expected.
        want += i < 8 ? "<td" + span + "></td>" : "<td></td>";
    }
    const std::string page = "<html><body><table><tr>" + cells + "<th>h</th></tr></table></body></html>";
    // The header cell after the fourteen is what decides for a table, and only then can the cells
    // held back be written, ahead of it.
    EXPECT_EQ(body_of(render("/view=Betsie/p.html", page)),
              "<body><table id=\"eltId1\"><tr>" + want + "<th>h</th></tr></table></body></html>\n");
}

// The same through the handlers, with the bytes that follow the table
// record in its pool watched: nothing of the cells lands past the record.
TEST(BetsieTables, EmptyCellsStayInsideTheirRecord) {
    EngineCtx run;
    // Set before the first handler runs, as no request path chooses the view here.
    run.ctx.mode = VIEW_BETSIE;
    // Opened without attributes, so nothing speaks for or against a data table yet and the cells
    // that follow have to be remembered.
    betsie_table(&run.ctx, nullptr, 0);
    auto *const record = reinterpret_cast<unsigned char *>(run.ctx.tables);
    auto *const after = static_cast<unsigned char *>(apr_palloc(run.pool, 64));
    // The next allocation of the pool lies just past the record (else the
    // watch would see nothing).
    ASSERT_GT(after, record);
    // An upper bound on the distance catches a pool that served the second request from somewhere
    // else, where a write past the record would go unseen. A record that grows beyond this size
    // needs a larger bound.
    ASSERT_LE(after - record, 128);
    memset(after, 0x11, 64);
    std::vector<std::string> keep;
    // The attribute arrays point into these strings. If the vector grew, it would move them, and
    // the characters of a short string move with it; room for 64 is ample for the 12 added below.
    keep.reserve(64);
    betsie_row(&run.ctx, "tr", 0);
    // Twelve cells, four more than the eight whose spans are kept, so a store without a limit
    // would run on into the watched bytes.
    for (int i = 0; i < 12; ++i) {
        keep.push_back(std::to_string(i + 2));
        // Attributes come in the form libxml2's SAX interface uses: names and values in turn,
        // ended by a null name.
        const xmlChar *a[] = {reinterpret_cast<const xmlChar *>("colspan"),
                              reinterpret_cast<const xmlChar *>(keep.back().c_str()),
                              reinterpret_cast<const xmlChar *>("rowspan"),
                              reinterpret_cast<const xmlChar *>(keep.back().c_str()), nullptr, nullptr};
        betsie_cell(&run.ctx, "td", a, 0);
        // A last argument of 1 closes the cell. Nothing was written in it, so it counts as empty
        // and the table stays undecided.
        betsie_cell(&run.ctx, "td", nullptr, 1);
    }
    // The header cell settles the matter and brings out the remembered cells, so the record has
    // been both written and read by the time the bytes are checked.
    betsie_cell(&run.ctx, "th", nullptr, 0);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(after[i], 0x11) << "byte " << i << " past the record";
    const std::string out = run.flushed();
    EXPECT_EQ(count_occurrences(out, "<td"), 12u) << out;
    // All twelve cells are written, but only eight with spans, two each: 16. The pattern matches
    // the tail of both colspan and rowspan.
    EXPECT_EQ(count_occurrences(out, "span="), 16u) << out;
    // Two watched bytes read as one 16-bit number are 0x1111, which is 4369 in decimal. The spans
    // passed in run from 2 to 13, so this number can only come from beyond the record.
    EXPECT_EQ(out.find("4369"), std::string::npos) << "a span read past the record\n" << out;
}

// ---------------------------------------------------------------------------
// Text alternatives

TEST(AltText, SeparatedFromTheTextBesideIt) {
    // Each pair is a fragment and the text a reader gets. An alt attribute decides even when it is
    // empty, so a title beside it is ignored. Without alt, a non-blank aria-label comes before
    // title. A role of presentation or none, hidden, or aria-hidden silences the image altogether,
    // and the words around it then close up without a space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p><a href=\"x.html\"><img src=\"t.png\" alt=\"Thumbnail\">Heisei monster</a></p>",
         "Thumbnail Heisei monster"},
        {"<p>word<img src=\"x.png\" alt=\"X\">word</p>", "word X word"},
        {"<p>a <img src=\"x.png\" alt=\"X\"> b</p>", "a X b"},
        {"<p><img src=\"x.png\" alt=\"X\"><img src=\"y.png\" alt=\"Y\"></p>", "X Y"},
        {"<p>\xe6\x9d\xb1<img src=\"x.png\" alt=\"\xe5\x9c\xb0\">\xe9\xa7\x85</p>",
         "\xe6\x9d\xb1 \xe5\x9c\xb0 \xe9\xa7\x85"},
        {"<p>de<img src=\"x.png\" alt=\"\">co</p>", "deco"},
        {"<p>de<img src=\"x.png\" alt=\"  \">co</p>", "deco"},
        {"<p>de<img src=\"x.png\">co</p>", "deco"},
        {"<p>a<b><img src=\"x.png\" alt=\"X\"></b>b</p>", "a X b"},
        // Without alt, the name the browser gives the image: aria-label, title.
        {"<p><a href=\"y.html\"><img src=\"l.png\" title=\"Yahoo Finance\"></a></p>", "Yahoo Finance"},
        {"<p>a<img src=\"l.png\" aria-label=\"Label\" title=\"Tip\">b</p>", "a Label b"},
        {"<p>a<img src=\"l.png\" alt=\"\" title=\"Tip\">b</p>", "ab"},
        {"<p>a<img src=\"l.png\" role=\"presentation\" title=\"Tip\">b</p>", "ab"},
        {"<p>a<img src=\"l.png\" role=\" None \" aria-label=\"Label\">b</p>", "ab"},
        {"<p>a<img src=\"l.png\" role=\"img\" title=\"Tip\">b</p>", "a Tip b"},
        {"<p>a<img src=\"l.png\" aria-label=\" \" title=\"Tip\">b</p>", "a Tip b"},
        {"<p>a<img src=\"l.png\" aria-label=\"Label\" alt=\"Alt\">b</p>", "a Alt b"},
        {"<p>a<img src=\"l.png\" hidden title=\"Tip\">b</p>", "ab"},
        {"<p>a<img src=\"l.png\" aria-hidden=\"true\" title=\"Tip\">b</p>", "ab"},
    };
    for (const auto &[frag, text] : cases) {
        std::string out = body_of(render("/view=Betsie/p.html", "<html><body>" + frag + "</body></html>"));
        EXPECT_EQ(words(out), text) << frag << "\n" << out;
        // No doubled spaces where the page had one.
        EXPECT_EQ(out.find("  "), std::string::npos) << frag << "\n" << out;
    }
    // Both links have a title, so their rows need no fetch. The image stands first in one and last
    // in the other, which covers the space on either side.
    std::string links = render("/view=Betsie-Links/p.html",
                               "<html><body><a href=\"x.html\" title=\"T\"><img src=\"t.png\" alt=\"Thumb\">Text</a>"
                               "<a href=\"y.html\" title=\"T\">Text<img src=\"t.png\" alt=\"Thumb\"></a></body></html>");
    EXPECT_NE(links.find(">Thumb Text</a></td>"), std::string::npos) << links;
    EXPECT_NE(links.find(">Text Thumb</a></td>"), std::string::npos) << links;
    std::string outline = render("/view=Betsie-Outline/p.html",
                                 "<html><body><h2><img src=\"l.png\" alt=\"Logo\">Title</h2></body></html>");
    // The same separation in a heading's entry, once with the name from alt and once, below, from
    // title.
    EXPECT_NE(outline.find("\">Logo Title</a></li>"), std::string::npos) << outline;
    outline = render("/view=Betsie-Outline/p.html",
                     "<html><body><h2><img src=\"l.png\" title=\"Logo\">Title</h2></body></html>");
    EXPECT_NE(outline.find("\">Logo Title</a></li>"), std::string::npos) << outline;
}

// ---------------------------------------------------------------------------
// One list or table per view

struct ListCase {
    const char *page;
    // The number of rows or list items expected; 0 means that the view must give its sentence
    // instead.
    size_t entries;
};

// Frames and links both count as entries. In the nested framesets, two frames and the link in
// noframes make 3. A link after the closing body tag and an iframe in the head's noscript count
// too, while headings and tables do not.
TEST(StructureViews, OneListOrTableOrASentence) {
    const std::vector<ListCase> cases = {
        {"<html><body><p>x</p></body></html>", 0},
        {"<html><head><title>T</title></head></html>", 0},
        {"<html><frameset><frame src=\"a.html\"></frameset></html>", 1},
        {"<html><frameset><frameset><frame src=\"a.html\"></frameset><frame src=\"b.html\">"
         "<noframes><h2>N</h2><a href=\"c.html\">c</a></noframes></frameset></html>", 3},
        {"<html><frameset><frameset><frameset><frame src=\"a.html\"></frameset></frameset>"
         "<frame src=\"b.html\"></frameset></html>", 2},
        {"<html><body><a href=\"a.html\">a</a></body><a href=\"b.html\">b</a><h3>H</h3></html>", 2},
        {"<html><head><noscript><iframe src=\"a.html\"></iframe></noscript><title>T</title></head>"
         "<body><a href=\"b.html\">b</a></body></html>", 2},
        {"<html><body><h1>A</h1><table summary=\"S\"><tr><td>x</td></tr></table></body></html>", 0},
    };
    for (const auto &c : cases) {
        for (const char *close : {HTML_TAG_CLOSE, XHTML_TAG_CLOSE}) {
            auto set = [&](EngineRun &r) { r.dconf->tag_close = close; };
            std::string links = render("/view=Medium-Links/p.html", c.page, set);
            std::string b = body_of(links);
            EXPECT_EQ(count_overlapping(b, "dir=\"ltr\">Page Links</h1>"), 1u) << c.page << "\n" << links;
            // Counts rows by how a data row begins.
            EXPECT_EQ(count_overlapping(b, "<tr><td>"), c.entries) << c.page << "\n" << links;
            if (c.entries) {
                EXPECT_EQ(count_overlapping(b, "<tbody>"), 1u) << links;
                EXPECT_EQ(count_overlapping(b, "</tbody></table>\n"), 1u) << links;
                // This check and the next bracket the rows: the first comes after the table body
                // opens, the last ends before it closes.
                EXPECT_LT(b.find("<tbody>"), b.find("<tr><td>")) << links;
                EXPECT_GT(b.find("</tbody>"), b.rfind("</td></tr>")) << links;
            } else {
                EXPECT_NE(b.find("dir=\"ltr\">No links on this page.</p>"), std::string::npos) << links;
                EXPECT_EQ(b.find("<table"), std::string::npos) << links;
            }
            // Framesets, content in the head and content after the body must all end up in one
            // body element.
            EXPECT_EQ(count_overlapping(links, "<body"), 1u) << links;
            EXPECT_NE(links.find("</body></html>\n"), std::string::npos) << links;
            // Nothing of a row before the body.
            EXPECT_EQ(links.substr(0, links.find("<body")).find("<tr"), std::string::npos) << links;
        }
    }
}

// Here headings and titled tables are the entries and frames are not, so a page with only a frame
// gives the sentence. The h2 and the table in noframes make 2. An h1 in the head's noscript and an
// h2 after the closing body tag are listed as well.
TEST(StructureViews, OutlineListsOnceWhateverTheFramesets) {
    const std::vector<ListCase> cases = {
        {"<html><body><p>x</p></body></html>", 0},
        {"<html><frameset><frame src=\"a.html\"></frameset></html>", 0},
        {"<html><frameset><frameset><frame src=\"a.html\"></frameset>"
         "<noframes><h2>N</h2><table title=\"T\"><tr><td>x</td></tr></table></noframes></frameset></html>", 2},
        {"<html><body><h1>A</h1></body><h2>B</h2></html>", 2},
        {"<html><head><noscript><h1>Early</h1></noscript><title>T</title></head><body><h2>B</h2></body></html>", 2},
    };
    for (const auto &c : cases) {
        for (const char *close : {HTML_TAG_CLOSE, XHTML_TAG_CLOSE}) {
            std::string out = render("/view=Medium-Outline/p.html", c.page,
                                     [&](EngineRun &r) { r.dconf->tag_close = close; });
            std::string b = body_of(out);
            EXPECT_EQ(count_overlapping(b, "dir=\"ltr\">Page Outline</h1>"), 1u) << c.page << "\n" << out;
            // The space after li keeps link elements out of the count.
            EXPECT_EQ(count_overlapping(b, "<li "), c.entries) << c.page << "\n" << out;
            if (c.entries) {
                // One list, with lists nested in its items by level.
                EXPECT_EQ(count_overlapping(b, "<ol>"), count_overlapping(b, "</ol>")) << out;
                // Equal numbers of opening and closing tags, together with the order checks that
                // follow, show that nested lists are all closed again by the end of the outline.
                EXPECT_EQ(count_overlapping(b, "<li "), count_overlapping(b, "</li>")) << out;
                EXPECT_LT(b.find("<ol>"), b.find("<li ")) << out;
                EXPECT_GT(b.rfind("</ol>"), b.rfind("</li>")) << out;
            } else {
                EXPECT_NE(b.find("dir=\"ltr\">No headings or tables on this page.</p>"), std::string::npos) << out;
                EXPECT_EQ(b.find("<ol"), std::string::npos) << out;
            }
            // The entry for the early heading in the head's noscript has to wait until the body
            // has been opened.
            EXPECT_EQ(out.substr(0, out.find("<body")).find("<li "), std::string::npos) << out;
        }
    }
}

// An empty title and one of only a space and a tab are treated as missing, so those two links get
// the placeholder of a failed fetch. The third has a usable title and shows it without one.
TEST(StructureViews, BlankTitleAttributeIsNoTitle) {
    std::string out = render("/view=Medium-Links/p.html",
                             "<html><body><a href=\"a.html\" title=\"\">a</a><a href=\"b.html\" title=\" \t\">b</a>"
                             "<a href=\"c.html\" title=\"C\">c</a></body></html>");
    // The title is fetched: from port 1 that gives the placeholder.
    EXPECT_EQ(count_overlapping(out, "<td><span lang=\"en\" dir=\"ltr\">(unreachable)</span></td></tr>"), 2u) << out;
    // The full row: link text, then the address made absolute with the host and port of the run,
    // then the title from the attribute.
    EXPECT_NE(out.find(">c</a></td><td>http://127.0.0.1:1/c.html</td><td>C</td></tr>"), std::string::npos) << out;
}

}  // namespace
