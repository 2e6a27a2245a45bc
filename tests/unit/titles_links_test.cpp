// The Links view: one row per link and frame, with the target's title, the
// link's text in the third cell, and the suppress level kept across rows.
#include <gtest/gtest.h>

#include <memory>

#include "filter_fixture.h"
#include "loopback_origin.h"
#include "test_text.h"

using namespace loopback;

namespace {

// Links to the request's own host and port lie on "this server": their rows
// keep the view and sub-view, and their titles come from subrequests.
struct LinksRun {
    struct Local {
        void page(const std::string &target, const std::string &body) {
            ShimDoc d;
            d.body = body;
            shim_local_doc(target, d);
        }
        int hits(const std::string &target) { return shim_local_hits(target); }
    } origin;
    std::unique_ptr<FilterRun> run;
    std::string base;
    LinksRun() {
        shim_local_reset();
        run = std::make_unique<FilterRun>("/view=Medium-Links/d/p.html", "127.0.0.1", 8181);
        run->set_content_type("text/html");
        run->dconf->http_timeout = 2000;
        base = "http://127.0.0.1:8181";
    }
    ~LinksRun() { shim_local_reset(); }
    const std::string &go(const std::string &body) {
        return run->run("<html><head><title>Page</title></head><body>" + body + "</body></html>");
    }
    // A row: the link, named by its text, to the page in the main view;
    // its URL; the title of what it leads to.
    std::string row(const std::string &path, const std::string &title, const std::string &text) {
        return "<tr><td><a href=\"" + base + "/view=Medium" + path + "\">" + text + "</a></td><td>" + base +
               path + "</td><td>" + title + "</td></tr>\n";
    }
};

TEST(LinksRows, RowPerLinkWithFetchedTitle) {
    LinksRun t;
    t.origin.page("/x", "<title>Chapter Two</title>");
    const std::string &out = t.go("<p>intro text</p><a href=\"/x\">Next <b>page</b></a><p>outro</p>");
    EXPECT_NE(out.find("<h1 lang=\"en\" dir=\"ltr\">Page Links</h1>"), std::string::npos) << out;
    EXPECT_NE(out.find(t.row("/x", "Chapter Two", "Next page")), std::string::npos) << out;
    EXPECT_EQ(out.find("intro text"), std::string::npos) << out;
    EXPECT_EQ(out.find("outro"), std::string::npos) << out;
    EXPECT_EQ(t.origin.hits("/x"), 1);
}

TEST(LinksRows, TitleAttributeAndEscaping) {
    LinksRun t;
    t.origin.page("/q", "<title>Fish &amp; Chips &lt;\"hot\"&gt;</title>");
    const std::string &out =
        t.go("<a href=\"/own?a=1&amp;b=2\" title=\"Mine &amp; &lt;yours&gt;\">o</a><a href=\"/q\">q</a>");
    EXPECT_NE(out.find(t.row("/own?a=1&amp;b=2", "Mine &amp; &lt;yours&gt;", "o")), std::string::npos) << out;
    // Hits are asked for by the decoded target, with a plain "&", while the row above is compared
    // in its escaped form.
    EXPECT_EQ(t.origin.hits("/own?a=1&b=2"), 0) << "a title attribute means no fetch";
    EXPECT_NE(out.find(t.row("/q", "Fish &amp; Chips &lt;&quot;hot&quot;&gt;", "q")), std::string::npos) << out;
}

TEST(LinksRows, WhichAttributesGiveTheUrl) {
    LinksRun t;
    t.origin.page("/a", "<title>A</title>");
    t.origin.page("/b", "<title>B</title>");
    const std::string &out = t.go(
        "<map name=\"m\"><area href=\"/a\" alt=\"area alt\"></map>"
        "<a href=\"/a\" src=\"/b\">both</a>"
        "<a name=\"anchor\">no url</a>"
        "<a download href=\"/a\">bare first</a>"
        "<a href=\"/b\">last</a>");
    EXPECT_NE(out.find(t.row("/a", "A", "area alt")), std::string::npos) << out;  // named by its alt
    EXPECT_NE(out.find(t.row("/b", "B", "both")), std::string::npos) << out;
    EXPECT_EQ(out.find("no url"), std::string::npos) << out;
    // A value-less attribute before href does not hide the link.
    EXPECT_NE(out.find(t.row("/a", "A", "bare first")), std::string::npos) << out;
    EXPECT_NE(out.find(t.row("/b", "B", "last")), std::string::npos) << out;
    EXPECT_EQ(count_occurrences(out, "<tr><td>"), 4u) << out;
    EXPECT_EQ(count_occurrences(out, "</td></tr>\n"), 4u) << "rows close only once they were opened\n" << out;
    EXPECT_EQ(t.origin.hits("/a") + t.origin.hits("/b"), 2) << "each title fetched once";
}

// The end tag of an anchor that opened no row must leave the suppress level alone. Otherwise
// "between" could show, or the text of the next link could be lost.
TEST(LinksRows, AnchorWithoutUrlLeavesTextSuppressed) {
    LinksRun t;
    t.origin.page("/a", "<title>A</title>");
    const std::string &out = t.go("<a href=\"/a\">one</a><a name=\"n\">named</a>between<a href=\"/a\">two</a>");
    EXPECT_EQ(out.find("named"), std::string::npos) << out;
    EXPECT_EQ(out.find("between"), std::string::npos) << out;
    EXPECT_NE(out.find(t.row("/a", "A", "two")), std::string::npos) << out;
}

// The applet suppresses its content on top of what the view already hides. A row inside it must
// put back the level it found: too low and "applet text" or "leaked text" appears, too high and
// the later link loses its text.
TEST(LinksRows, RowInsideSuppressedElementKeepsTheCount) {
    LinksRun t;
    t.origin.page("/a", "<title>A</title>");
    const std::string &out = t.go(
        "<applet code=\"x\"><a href=\"/a\">inside</a>applet text</applet>leaked text"
        "<a href=\"/a\">after</a>tail text");
    EXPECT_EQ(out.find("applet text"), std::string::npos) << out;
    EXPECT_EQ(out.find("leaked text"), std::string::npos) << out;
    EXPECT_EQ(out.find("tail text"), std::string::npos) << out;
    EXPECT_NE(out.find(t.row("/a", "A", "after")), std::string::npos) << out;
    EXPECT_NE(out.find("</tbody></table>\n"), std::string::npos) << out;
}

TEST(LinksRows, OtherHostsAndFragments) {
    LinksRun t;
    Origin other;
    other.page("/o.html", "<title>Other</title>");
    const std::string ou = other.url("/o.html");
    const std::string &out =
        t.go("<a href=\"" + ou + "#part\">other</a><a href=\"" + ou + "\">again</a><a href=\"#top\">top</a>");
    // Another host keeps its URL; the fragment stays in the link but not in the key.
    EXPECT_NE(out.find("<tr><td><a href=\"" + ou + "#part\">other</a></td><td>" + ou + "#part</td><td>Other"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<tr><td><a href=\"" + ou + "\">again</a></td><td>" + ou + "</td><td>Other"),
              std::string::npos)
        << out;
    EXPECT_EQ(other.hits("/o.html"), 1);
    EXPECT_EQ(t.origin.hits("/d/p.html"), 1) << "#top resolves to the page itself";
}

}  // namespace
