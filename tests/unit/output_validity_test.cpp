// What the output must be to a validator or an XML parser: XHTML output is
// well-formed and in the XHTML namespace, empty scripts keep their end tag
// alone, and the page's own charset declarations are left out.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "engine_fixture.h"

namespace {

struct Output {
    std::string text;
    bool well_formed = false;
    std::string root_ns;  // namespace of the root element, when parsed
};

// The page through the filter in view (named in the URL, so the toolbar is
// there too), parsed as XML where the output is XHTML.
Output transform(const char *view, bool xhtml, const std::string &page) {
    std::string target = std::string("/view=") + view + "/p.html";
    EngineRun run(target.c_str());
    if (xhtml) run.dconf->tag_close = XHTML_TAG_CLOSE;
    Output o;
    o.text = run.run(page);
    xmlDocPtr doc = xmlReadMemory(o.text.data(), static_cast<int>(o.text.size()), "out.xhtml",
                                  nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc) {
        o.well_formed = true;
        xmlNodePtr root = xmlDocGetRootElement(doc);
        if (root && root->ns && root->ns->href) o.root_ns = reinterpret_cast<const char *>(root->ns->href);
        xmlFreeDoc(doc);
    }
    return o;
}

constexpr const char *VIEWS_TO_TRY[] = {"Asis", "Noframes", "Medium", "Full", "Betsie",
                                        "Medium-Outline", "Medium-Links"};

struct PageCase {
    const char *name;
    const char *page;
};

// Pages of the kinds that broke the XHTML output: empty scripts with a
// source, the two charset declarations, a namespace of the page's own.
const PageCase PAGES[] = {
    {"empty scripts",
     "<html><head><title>t</title><script src=\"a.js\"></script>"
     "<script type=\"text/javascript\" src=\"/b.js\"></script></head>"
     "<body><p>x<script src=\"c.js\"></script></p><h1>H</h1></body></html>"},
    {"meta charset", "<html><head><meta charset=\"iso-8859-1\"><title>t</title></head>"
                     "<body><p>caf\xe9</p></body></html>"},
    {"meta http-equiv",
     "<html><head><META HTTP-EQUIV=\"content-type\" CONTENT=\"text/html; charset=iso-8859-1\">"
     "<meta name=\"description\" content=\"d\"></head><body><p>x</p></body></html>"},
    {"page's own xmlns", "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\"><head>"
                         "<title>t</title></head><body><p>x</p></body></html>"},
    {"no html element", "<p>just text<script src=\"x.js\"></script>"},
    {"empty head", "<html><head></head><body><p>x</p></body></html>"},
    {"no head", "<html><body><p>x</p></body></html>"},
    {"meta without content", "<html><head><meta id=\"m\" data-x=\"1\"><meta name=\"n\">"
                             "<title>t</title></head><body><p>x</p></body></html>"},
};

TEST(OutputValidity, XhtmlIsWellFormedInItsNamespace) {
    for (const auto &pc : PAGES) {
        for (const char *view : VIEWS_TO_TRY) {
            Output o = transform(view, true, pc.page);
            EXPECT_TRUE(o.well_formed) << pc.name << " in " << view << ":\n" << o.text;
            EXPECT_EQ(o.root_ns, "http://www.w3.org/1999/xhtml") << pc.name << " in " << view;
            // One namespace declaration, the module's.
            const auto first = o.text.find("xmlns=");
            EXPECT_EQ(o.text.find("xmlns=", first + 1), std::string::npos) << o.text;
        }
    }
}

TEST(OutputValidity, EmptyScriptEndsAtItsEndTag) {
    for (bool xhtml : {false, true}) {
        Output o = transform("Asis", xhtml, PAGES[0].page);
        EXPECT_EQ(o.text.find("/></script>"), std::string::npos) << o.text;
        EXPECT_NE(o.text.find("<script src=\"http://h:81/view=Asis/a.js\"></script>"),
                  std::string::npos)
            << o.text;
        EXPECT_NE(o.text.find("<script src=\"http://h:81/view=Asis/c.js\"></script></p>"),
                  std::string::npos)
            << o.text;
    }
}

TEST(OutputValidity, HtmlElementGetsNoNamespaceInHtmlOutput) {
    Output o = transform("Asis", false, PAGES[3].page);
    EXPECT_NE(o.text.find("<html lang=\"en\">"), std::string::npos) << o.text;
    EXPECT_EQ(o.text.find("xmlns"), std::string::npos) << o.text;
    o = transform("Asis", true, PAGES[3].page);
    const auto html = o.text.find("<html xmlns=\"http://www.w3.org/1999/xhtml\" ");
    ASSERT_NE(html, std::string::npos) << o.text;
    // The page's own attributes follow the namespace.
    const std::string tag = o.text.substr(html, o.text.find('>', html) - html);
    EXPECT_NE(tag.find("lang=\"en\""), std::string::npos) << tag;
}

// Whatever the page's head, the output has the module's charset declaration
// once, inside a head, and no meta element that says nothing.
TEST(OutputValidity, OneCharsetDeclarationInAHeadForEveryPage) {
    const std::string ours = "<meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\"";
    for (bool xhtml : {false, true}) {
        for (const auto &pc : PAGES) {
            for (const char *view : VIEWS_TO_TRY) {
                const std::string out = transform(view, xhtml, pc.page).text;
                const auto at = out.find(ours);
                ASSERT_NE(at, std::string::npos) << pc.name << " in " << view << ":\n" << out;
                EXPECT_EQ(out.find(ours, at + 1), std::string::npos) << pc.name << " in " << view;
                const auto head = out.find("<head>");
                EXPECT_TRUE(head != std::string::npos && head < at &&
                            out.find("</head>", at) != std::string::npos)
                    << pc.name << " in " << view << ":\n" << out;
                EXPECT_EQ(out.find("<head />"), std::string::npos) << out;
                for (const char *bare : {"<meta>", "<meta />", "<meta id=", "<meta name=\"n\">",
                                         "<meta name=\"n\" />"})
                    EXPECT_EQ(out.find(bare), std::string::npos) << bare << " in " << out;
            }
        }
    }
}

TEST(OutputValidity, PagesCharsetDeclarationsLeftOutOursKept) {
    for (bool xhtml : {false, true}) {
        for (const char *page : {PAGES[1].page, PAGES[2].page}) {
            Output o = transform("Asis", xhtml, page);
            // No bare meta element and no charset but ours.
            EXPECT_EQ(o.text.find("<meta>"), std::string::npos) << o.text;
            EXPECT_EQ(o.text.find("<meta />"), std::string::npos) << o.text;
            EXPECT_EQ(o.text.find("iso-8859-1"), std::string::npos) << o.text;
            const auto ours = o.text.find("<meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\"");
            EXPECT_NE(ours, std::string::npos) << o.text;
            EXPECT_EQ(o.text.find("charset", o.text.find("charset", ours) + 1), std::string::npos)
                << o.text;
        }
        // Other meta elements stay.
        Output o = transform("Asis", xhtml, PAGES[2].page);
        EXPECT_NE(o.text.find("<meta name=\"description\" content=\"d\""), std::string::npos) << o.text;
        // The charset was still read from the declaration.
        o = transform("Asis", xhtml, PAGES[1].page);
        EXPECT_NE(o.text.find("<p>caf\xc3\xa9</p>"), std::string::npos) << o.text;
    }
}

}  // namespace
