// What the module writes of its own differs with the output's document
// type where the type's rules differ:
//  - script and style content in HTML 4.01 output: SGML ends it at the
//    first "</", browsers at its own end tag, so "</" inside is written
//    "<\/" where that means the same (JavaScript, JSON, CSS); any other kind
//    of content, and the XHTML and HTML5 outputs, keep it as the page had it;
//  - the target at the end of an inlined frame: XHTML 1.1 and HTML5 have
//    no name attribute on a;
//  - a meta element that names nothing is left out (HTML5 has none);
//  - a preload keeps its "as" in HTML5 output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "filter_html5.h"
#include "loopback_origin.h"

namespace {

std::string transform(unsigned char doctype, const std::string &page, const std::vector<size_t> &chunks = {},
                      int seed = -1) {
    EngineRun run("/view=Asis/p.html");
    run.dconf->doctype = doctype;
    if (doctype == DOC_XHTML + 1) run.dconf->tag_close = XHTML_TAG_CLOSE;
    return seed >= 0 ? run.run_random(page, static_cast<unsigned>(seed), 7) : run.run(page, chunks);
}

struct RawCase {
    const char *name;
    const char *element;  // as the page has it, content included
    const char *html4;    // what HTML 4.01 output writes (nullptr: as the page)
};

const RawCase CASES[] = {
    {"markup in a string", "<script>var s = \"<b>x</b>\";</script>", "<script>var s = \"<b>x<\\/b>\";</script>"},
    {"typed JavaScript", "<script type=\"text/javascript\">d.write('</p>')</script>",
     "<script type=\"text/javascript\">d.write('<\\/p>')</script>"},
    {"module", "<script type=\"Module\">x('</div>')</script>", "<script type=\"Module\">x('<\\/div>')</script>"},
    {"JSON-LD", "<script type=\"application/ld+json\">{\"a\": \"</span>\"}</script>",
     "<script type=\"application/ld+json\">{\"a\": \"<\\/span>\"}</script>"},
    {"an end tag in capitals", "<script>w(\"</DIV>\")</script>", "<script>w(\"<\\/DIV>\")</script>"},
    {"already escaped", "<script>s = '<\\/b>'</script>", nullptr},
    {"a template", "<script type=\"text/template\"><p>a</p><h3></h3></script>", nullptr},
    {"style sheet", "<style>/* <Group></Group> */ p { color: red }</style>",
     "<style>/* <Group><\\/Group> */ p { color: red }</style>"},
    {"other style language", "<style type=\"text/x-less\">/* </g> */</style>", nullptr},
};

// A script or style start tag without attributes as the HTML 4.01 and XHTML
// outputs write it: with the type a browser takes.
std::string with_default_type(std::string s) {
    for (auto [bare, typed] : {std::pair<std::string, std::string>{"<script>", "<script type=\"text/javascript\">"},
                               {"<style>", "<style type=\"text/css\">"}})
        for (std::size_t at = s.find(bare); at != std::string::npos; at = s.find(bare, at + typed.size()))
            s.replace(at, bare.size(), typed);
    return s;
}

TEST(ScriptContent, EndTagOpenEscapedInHtml4ScriptsAndStylesOnly) {
    for (const auto &c : CASES) {
        const std::string page = std::string("<html><head><title>t</title>") + c.element +
                                 "</head><body><p>after</p></body></html>";
        const std::string want = with_default_type(c.html4 ? c.html4 : c.element);
        const std::string html4 = transform(0, page);
        EXPECT_NE(html4.find(want), std::string::npos) << c.name << ":\n" << html4;
        EXPECT_NE(html4.find("<p>after</p>"), std::string::npos) << c.name << ":\n" << html4;
        // HTML5 writes the content as the page has it; XHTML puts it in a
        // CDATA section of its own, but never with the HTML 4.01 escape.
        const std::string html5 = transform(DOC_HTML5 + 1, page);
        EXPECT_NE(html5.find(c.element), std::string::npos) << c.name << " (HTML5):\n" << html5;
        const std::string xhtml = transform(DOC_XHTML + 1, page);
        EXPECT_NE(xhtml.find("<p>after</p>"), std::string::npos) << c.name << " (XHTML):\n" << xhtml;
        if (c.html4) {
            EXPECT_EQ(xhtml.find(c.html4), std::string::npos) << c.name << " (XHTML):\n" << xhtml;
        }
    }
}

// The content reaches the writer in pieces: a "<" may end one and its "/"
// begin the next. Whatever the pieces, the output is the same.
TEST(ScriptContent, EscapeDoesNotDependOnWhereTheInputBreaks) {
    std::string page = "<html><head><title>t</title><script>";
    for (int i = 0; i < 40; ++i) page += "a[" + std::to_string(i) + "] = '</li><' + '/b>';\n";
    page += "</script><style>p::after { content: \"</x>\" }</style></head><body><p>x</p></body></html>";
    const std::string whole = transform(0, page);
    EXPECT_EQ(whole.find("</li>"), std::string::npos) << whole;
    EXPECT_EQ(whole.find("</x>"), std::string::npos) << whole;
    EXPECT_NE(whole.find("a[39] = '<\\/li><' + '/b>';"), std::string::npos) << whole;
    EXPECT_EQ(transform(0, page, {1}), whole);
    for (int seed = 1; seed <= 20; ++seed) EXPECT_EQ(transform(0, page, {}, seed), whole) << seed;
    // libxml2 hands long content over in pieces of its own: "</" at every
    // place around where the first piece ends.
    for (std::size_t pad = 900; pad < 1100; ++pad) {
        const std::string out = transform(0, "<html><head><title>t</title><script>//" + std::string(pad, 'x') +
                                                 "\ns = '</b>';</script></head><body></body></html>");
        EXPECT_NE(out.find("s = '<\\/b>';"), std::string::npos) << pad << "\n" << out;
    }
}

// A meta element for a property or an item keeps only its content, which
// names nothing: HTML5 has no such meta element, and no output needs one.
TEST(MetaElements, ContentWithoutNameOrHttpEquivLeftOut) {
    const std::string page =
        "<html><head><title>t</title><meta property=\"og:title\" content=\"Open Graph\">"
        "<meta itemprop=\"name\" content=\"Microdata\"><meta name=\"description\" content=\"Kept\">"
        "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\"></head><body><p>x</p></body></html>";
    for (unsigned char doctype : {0, DOC_XHTML + 1, DOC_HTML5 + 1}) {
        const std::string out = transform(doctype, page);
        EXPECT_EQ(out.find("Open Graph"), std::string::npos) << out;
        EXPECT_EQ(out.find("Microdata"), std::string::npos) << out;
        EXPECT_NE(out.find("<meta name=\"description\" content=\"Kept\""), std::string::npos) << out;
        EXPECT_NE(out.find("<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\""), std::string::npos) << out;
    }
}

// A preload in HTML5 output keeps what it is preloaded as; HTML 4.01 and
// XHTML have neither attribute.
TEST(LinkElements, PreloadKeepsItsKindInHtml5) {
    const std::string page = "<html><head><title>t</title><link rel=\"preload\" href=\"/f.woff2\" "
                             "as=\"font\" crossorigin></head><body><p>x</p></body></html>";
    for (unsigned char doctype : {0, DOC_XHTML + 1, DOC_HTML5 + 1}) {
        const std::string out = transform(doctype, page);
        const bool html5 = doctype == DOC_HTML5 + 1;
        EXPECT_EQ(out.find(" as=\"font\"") != std::string::npos, html5) << out;
        // The credentials mode is the browser's to enforce: kept in every output.
        EXPECT_NE(out.find(" crossorigin=\"\""), std::string::npos) << out;
    }
}

TEST(FrameEnd, TargetByIdAloneWhereTheDoctypeHasNoName) {
    loopback::Origin origin;
    origin.page("/f.html", "<html><body><p>Frame text</p></body></html>");
    const std::string page = "<html><head><title>P</title></head><frameset cols=\"*\"><frame src=\"" +
                             origin.url("/f.html") + "\"></frameset></html>";
    const struct {
        unsigned char doctype;
        const char *end;
    } cases[] = {
        {0, "<p lang=\"en\" dir=\"ltr\"" OWN_TEXT_STYLE "><a name=\"end1\" id=\"end1\"" OWN_LINK_STYLE ">End of Frame</a></p>"},
        {DOC_XHTML + 1, "<p lang=\"en\" xml:lang=\"en\" dir=\"ltr\"" OWN_TEXT_STYLE "><a id=\"end1\"" OWN_LINK_STYLE ">End of Frame</a></p>"},
        {DOC_HTML5 + 1, "<p lang=\"en\" dir=\"ltr\"" OWN_TEXT_STYLE "><a id=\"end1\"" OWN_LINK_STYLE ">End of Frame</a></p>"},
    };
    for (const auto &c : cases) {
        EngineRun run("/view=Medium/page.html");
        run.set_content_type("text/html");
        run.dconf->http_timeout = 2000;
        run.dconf->doctype = c.doctype;
        if (c.doctype == DOC_XHTML + 1) run.dconf->tag_close = XHTML_TAG_CLOSE;
        const std::string &out = run.run(page);
        ASSERT_NE(out.find("<p>Frame text</p>"), std::string::npos) << out;
        EXPECT_NE(out.find(c.end), std::string::npos) << int(c.doctype) << ":\n" << out;
        EXPECT_NE(out.find("<a href=\"#end1\"" OWN_LINK_STYLE ">Skip Frame</a>"), std::string::npos) << out;
    }
}

}  // namespace
