// The candidate URLs of an image's srcset, and of a picture's sources, are
// rewritten as the image's src is: resolved against the page's base (which
// the output does not carry), in the view, with the descriptors, commas and
// spacing as the page wrote them. Candidates are split as browsers split
// them.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "filter_html5.h"

namespace {

constexpr const char *CDN_BASE = "<base href=\"http://cdn/x/\">";

std::string view_body(const char *view, const char *head, const std::string &body,
                      doc_kind kind = DOC_HTML5, bool proxy = false) {
    EngineRun run;
    run.set_request_header("X-quendra-view", view);
    if (kind == DOC_HTML5) run.dconf->doctype = DOC_HTML5 + 1;
    if (proxy) {
        run.info.proxy_request = true;
        run.info.path = apr_pstrdup(run.pool, "http://origin.test:8080/a/b.html");
    }
    return body_between(
        run.run(std::string("<html><head><title>T</title>") + head + "</head><body>" + body + "</body></html>"));
}

struct Case {
    const char *name;
    const char *view;
    const char *head;
    const char *in;
    const char *out;  // the body's content
    bool proxy = false;
};

const Case CASES[] = {
    {"against the base, as src", "Asis", CDN_BASE,
     "<img src=\"a.jpg\" srcset=\"a.jpg 1x, b.jpg 2x\" alt=\"\">",
     "<img src=\"http://cdn/x/a.jpg\" srcset=\"http://cdn/x/a.jpg 1x, http://cdn/x/b.jpg 2x\" alt=\"\">"},
    {"without a base, in the view, as src", "Asis", "",
     "<img src=\"a.jpg\" srcset=\"a.jpg 1x, /b.jpg 2x, //o/c.jpg 3x, http://o/d.jpg 4x\" alt=\"\">",
     "<img src=\"http://h:81/view=Asis/a.jpg\" srcset=\"http://h:81/view=Asis/a.jpg 1x, "
     "http://h:81/view=Asis/b.jpg 2x, http://o/c.jpg 3x, http://o/d.jpg 4x\" alt=\"\">"},
    {"Medium as Asis", "Medium", CDN_BASE, "<img src=\"a.jpg\" srcset=\"b.jpg 480w\" sizes=\"50vw\" alt=\"\">",
     "<img src=\"http://cdn/x/a.jpg\" srcset=\"http://cdn/x/b.jpg 480w\" sizes=\"50vw\" alt=\"\">"},
    {"through the forward proxy, against the origin's page", "Asis", "",
     "<img src=\"a.jpg\" srcset=\"a.jpg 1x, /b.jpg 2x\" alt=\"\">",
     "<img src=\"http://origin.test:8080/a/a.jpg\" "
     "srcset=\"http://origin.test:8080/a/a.jpg 1x, http://origin.test:8080/b.jpg 2x\" alt=\"\">",
     true},
    {"a picture's sources as its img", "Asis", CDN_BASE,
     "<picture><source srcset=\"c.webp 480w, d.webp 960w\" type=\"image/webp\"><source src=\"s.png\">"
     "<img src=\"e.jpg\" alt=\"\"></picture>",
     "<picture><source srcset=\"http://cdn/x/c.webp 480w, http://cdn/x/d.webp 960w\" type=\"image/webp\">"
     "<source src=\"http://cdn/x/s.png\"><img src=\"http://cdn/x/e.jpg\" alt=\"\"></picture>"},
    {"a data: URL keeps its comma", "Asis", CDN_BASE,
     "<img srcset=\"data:image/gif;base64,R0lGODlhAQABAAAAACw= 1x, b.jpg 2x\" alt=\"\">",
     "<img srcset=\"data:image/gif;base64,R0lGODlhAQABAAAAACw= 1x, http://cdn/x/b.jpg 2x\" alt=\"\">"},
    {"commas inside URLs", "Asis", CDN_BASE, "<img srcset=\"a.jpg?w=1,2 1x,c,d.jpg 2x\" alt=\"\">",
     "<img srcset=\"http://cdn/x/a.jpg?w=1,2 1x,http://cdn/x/c,d.jpg 2x\" alt=\"\">"},
    // A URL that ends with commas has no descriptors: what follows is the
    // next candidate's URL, as a browser reads it.
    {"a URL ending with commas", "Asis", CDN_BASE, "<img srcset=\"a.jpg, b.jpg 2x, c.jpg,, 3x\" alt=\"\">",
     "<img srcset=\"http://cdn/x/a.jpg, http://cdn/x/b.jpg 2x, http://cdn/x/c.jpg,, http://cdn/x/3x\" alt=\"\">"},
    {"odd spacing and empty candidates kept", "Asis", CDN_BASE,
     "<img srcset=\" ,&#10; a.jpg&#9;480w ,, b.jpg   800w , \" alt=\"\">",
     "<img srcset=\" ,\n http://cdn/x/a.jpg\t480w ,, http://cdn/x/b.jpg   800w , \" alt=\"\">"},
    {"a comma inside parentheses is the descriptor's", "Asis", CDN_BASE,
     "<img srcset=\"a.jpg (x, y) 1x, b.jpg 2x\" alt=\"\">",
     "<img srcset=\"http://cdn/x/a.jpg (x, y) 1x, http://cdn/x/b.jpg 2x\" alt=\"\">"},
    {"blank or empty srcset as it was", "Asis", CDN_BASE, "<img srcset=\"\" alt=\"\"><img srcset=\" , \" alt=\"\">",
     "<img srcset=\"\" alt=\"\"><img srcset=\" , \" alt=\"\">"},
    {"markup characters escaped", "Asis", CDN_BASE, "<img srcset=\"a.jpg?p=1&amp;q=&quot;2 1x\" alt=\"\">",
     "<img srcset=\"http://cdn/x/a.jpg?p=1&amp;q=&quot;2 1x\" alt=\"\">"},
    // The base may hold a space that src keeps; in a srcset it would split
    // the URL in two.
    {"white space from the base escaped", "Asis", "<base href=\"http://cdn/x y/\">",
     "<img src=\"a.jpg\" srcset=\"a.jpg 1x\" alt=\"\">",
     "<img src=\"http://cdn/x y/a.jpg\" srcset=\"http://cdn/x%20y/a.jpg 1x\" alt=\"\">"},
    // A picture and its sources, without the img, would show nothing.
    {"Betsie writes the text alternative alone", "Betsie", CDN_BASE,
     "<p><img src=\"a.jpg\" srcset=\"a.jpg 1x, b.jpg 2x\" alt=\"Logo\"><picture><source srcset=\"c.webp\">"
     "<img src=\"d.jpg\" alt=\"Map\"></picture></p>",
     "<p>Logo Map</p>"},

};

class Srcset : public testing::TestWithParam<Case> {};

TEST_P(Srcset, Body) {
    const Case &c = GetParam();
    EXPECT_EQ(view_body(c.view, c.head, c.in, DOC_HTML5, c.proxy), c.out) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Srcset, testing::ValuesIn(CASES));

// The doctypes of HTML 4.01 and XHTML have no srcset, nor sources.
TEST(SrcsetOlderDoctypes, LeftOut) {
    const char *in = "<picture><source srcset=\"c.webp 1x\"><img src=\"a.jpg\" srcset=\"a.jpg 1x, b.jpg 2x\" "
                     "alt=\"\"></picture>";
    EXPECT_EQ(view_body("Asis", CDN_BASE, in, DOC_HTML4), "<img src=\"http://cdn/x/a.jpg\" alt=\"\">");
}

// A page's srcset of thousands of candidates is not each resolved in full:
// the first 64 are written.
TEST(SrcsetBounds, CandidatesCapped) {
    std::string set;
    for (int i = 0; i < 1000; ++i) set += "i" + std::to_string(i) + ".jpg " + std::to_string(i + 1) + "x, ";
    const std::string out = view_body("Asis", CDN_BASE, "<img srcset=\"" + set + "\" alt=\"\">");
    std::string want;
    for (int i = 0; i < 64; ++i)
        want += (i ? ", http://cdn/x/i" : "http://cdn/x/i") + std::to_string(i) + ".jpg " + std::to_string(i + 1) + "x";
    EXPECT_EQ(out, "<img srcset=\"" + want + "\" alt=\"\">");
}

}  // namespace
