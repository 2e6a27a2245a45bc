// What the output must be to a validator or an XML parser: XHTML output is
// well-formed and in the XHTML namespace whatever the page, its scripts and
// style sheets read the same as XML and as text/html, empty scripts keep
// their end tag alone, and the page's own charset declarations are left out.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <vector>

#include "engine_fixture.h"

namespace {

struct Output {
    std::string text;
    bool well_formed = false;
    std::string root_ns;  // namespace of the root element, when parsed
};

// The page through the filter in view (named in the URL, so the toolbar is
// there too), parsed as XML where the output is XHTML.
Output transform(const char *view, bool xhtml, const std::string &page,
                 const std::vector<size_t> &chunks = {}) {
    std::string target = std::string("/view=") + view + "/p.html";
    EngineRun run(target.c_str());
    if (xhtml) run.dconf->tag_close = XHTML_TAG_CLOSE;
    Output o;
    o.text = run.run(page, chunks);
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

// Each page has one thing that an XML parser rejects when written as it
// came; "want" is in the XHTML output, "unwanted" is not.
struct FaultCase {
    const char *name;
    std::string page;
    const char *want;
    const char *unwanted;
};

const FaultCase FAULTS[] = {
    {"script with < and &", "<html><head><script>if (a < b && c) go();</script></head><body></body></html>",
     "<script>\n//<![CDATA[\nif (a < b && c) go();\n//]]>\n</script>", nullptr},
    {"style with > and &", "<style>p > a:after { content: \"&\" }</style><p>x</p>",
     "<style>\n/*<![CDATA[*/\np > a:after { content: \"&\" }\n/*]]>*/\n</style>", nullptr},
    {"]]> in a script", "<script>var s = \"]]>\"; if (x[y[0]]>1) z();</script>",
     "\"]]]]><![CDATA[>\"; if (x[y[0]]]]><![CDATA[>1)", nullptr},
    {"the page's own CDATA markers", "<script>//<![CDATA[\nif (a<b) f();\n//]]></script>",
     "//]]]]><![CDATA[>\n//]]>\n</script>", nullptr},
    {"]]> in a style sheet", "<style>a[title=\"]]>\"] { color: red }</style>",
     "\"]]]]><![CDATA[>\"]", nullptr},
    {"JSON data block", "<script type=\"application/ld+json\">{\"a\": \"<b>&c]]>\"}</script>",
     "{\"a\": \"\\u003cb>\\u0026c]]\\u003e\"}</script>", "CDATA"},
    {"template data block", "<script type=\"text/template\"><p class=\"x\">&amp;</p></script>",
     "<script type=\"text/template\"><![CDATA[<p class=\"x\">&amp;</p>]]></script>", nullptr},
    {"-- in a comment", "<p>x<!-- a -- b ---- c --></p>", "<!-- a - - b - - - - c -->", nullptr},
    {"comment ending in -", "<p>x<!-- a ---></p>", "<!-- a - -->", "--->"},
    {"control characters", "<p title=\"a\x01" "b\x0c" "c\">d\x0b" "e\x1f" "f</p>", "title=\"ab c\"",
     "\x01"},
    {"control characters in a script", "<script>var t = \"\x02\x08\";</script>", "var t = \"\";",
     "\x02"},
    {"control characters in a comment", "<p>x<!-- a-\x01-b --></p>", "<!-- a- -b -->", nullptr},
    {"U+FFFF and U+FFFE", "<p title=\"a\xef\xbf\xbf\">b\xef\xbf\xbe</p>",
     "title=\"a\xef\xbf\xbd\"", "\xef\xbf\xbf"},
    {"duplicate title", "<form><input title=\"\" placeholder=\"Name\"></form>", "<input title=\"\"",
     "placeholder"},
    {"named entities", "<p title=\"&copy;&nbsp;\">&hellip;&nbsp;&amp;</p>",
     "title=\"\xc2\xa9\xc2\xa0\">\xe2\x80\xa6\xc2\xa0&amp;</p>", "&nbsp;"},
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

TEST(OutputValidity, XhtmlIsWellFormedWhateverThePage) {
    for (const auto &fc : FAULTS) {
        // The section markers and the "]]>" split hold however the page
        // comes in pieces.
        for (const std::vector<size_t> &chunks : {std::vector<size_t>{}, {1}, {7, 3}}) {
            for (const char *view : {"Asis", "Medium"}) {
                Output o = transform(view, true, fc.page, chunks);
                EXPECT_TRUE(o.well_formed) << fc.name << " in " << view << ":\n" << o.text;
                EXPECT_NE(o.text.find(with_default_type(fc.want)), std::string::npos) << fc.name << ":\n" << o.text;
                if (fc.unwanted) {
                    EXPECT_EQ(o.text.find(fc.unwanted), std::string::npos) << fc.name << ":\n" << o.text;
                }
            }
        }
        // The HTML output has no sections of its own.
        const std::string html = transform("Asis", false, fc.page).text;
        if (fc.page.find("CDATA[") == std::string::npos) {
            EXPECT_EQ(html.find("CDATA["), std::string::npos) << html;
        }
    }
}

// The text of the first element called name, as an XML parser reads it.
std::string xml_text_of(const std::string &doc_text, const char *name) {
    std::string found;
    xmlDocPtr doc = xmlReadMemory(doc_text.data(), static_cast<int>(doc_text.size()), "out.xhtml",
                                  nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return "(not well-formed)";
    std::vector<xmlNodePtr> todo{xmlDocGetRootElement(doc)};
    while (!todo.empty() && found.empty()) {
        xmlNodePtr n = todo.back();
        todo.pop_back();
        for (; n; n = n->next) {
            if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST name)) {
                xmlChar *t = xmlNodeGetContent(n);
                found = t ? reinterpret_cast<const char *>(t) : "";
                xmlFree(t);
                break;
            }
            if (n->children) todo.push_back(n->children);
        }
    }
    xmlFreeDoc(doc);
    return found;
}

// What a browser reading text/html takes for the element's content.
std::string html_text_of(const std::string &out, const char *name) {
    const auto open = out.find(std::string("<") + name);
    if (open == std::string::npos) return "(none)";
    const auto start = out.find('>', open) + 1;
    return out.substr(start, out.find(std::string("</") + name, start) - start);
}

// A script or style sheet is the page's own to either reader: the content
// itself, between lines that each takes for comments.
TEST(OutputValidity, ScriptsAndStylesReadTheSameAsXmlAndAsHtml) {
    const std::string script = "if (a < b && c > d) { s = '<p>&amp;</p>'; }\n// last line";
    const std::string css = "p > a:before { content: '&<' }";
    const std::string long_script = std::string(300, ' ') + script + std::string(300, ';');
    for (const std::vector<size_t> &chunks : {std::vector<size_t>{}, {1}, {5}}) {
        for (const std::string &js : {script, long_script}) {
            const std::string out =
                transform("Asis", true, "<script>" + js + "</script><style>" + css + "</style><p>x</p>",
                          chunks).text;
            EXPECT_EQ(xml_text_of(out, "script"), "\n//\n" + js + "\n//\n");
            EXPECT_EQ(html_text_of(out, "script"), "\n//<![CDATA[\n" + js + "\n//]]>\n");
            EXPECT_EQ(xml_text_of(out, "style"), "\n/**/\n" + css + "\n/**/\n");
            EXPECT_EQ(html_text_of(out, "style"), "\n/*<![CDATA[*/\n" + css + "\n/*]]>*/\n");
        }
    }
    // "]]>" split: the XML reading is the content itself.
    const std::string tricky = "a[b[0]]>c; ']]]>' + ']]' + '>'";
    for (const std::vector<size_t> &chunks : {std::vector<size_t>{}, {1}, {2}, {3}}) {
        const std::string out = transform("Asis", true, "<script>" + tricky + "</script>", chunks).text;
        EXPECT_EQ(xml_text_of(out, "script"), "\n//\n" + tricky + "\n//\n") << out;
    }
    // Empty scripts and styles get no markers; HTML output none at all.
    EXPECT_NE(transform("Asis", true, "<style></style><script src=\"a.js\"></script><p>x</p>").text.find(
                  "<style type=\"text/css\"></style>"),
              std::string::npos);
    const std::string plain = "if (a < b && c > d) go(']]>');";
    const std::string html = transform("Asis", false, "<script>" + plain + "</script>").text;
    EXPECT_EQ(html_text_of(html, "script"), plain);
}

TEST(OutputValidity, EmptyScriptEndsAtItsEndTag) {
    for (bool xhtml : {false, true}) {
        Output o = transform("Asis", xhtml, PAGES[0].page);
        EXPECT_EQ(o.text.find("/></script>"), std::string::npos) << o.text;
        EXPECT_NE(o.text.find("<script src=\"http://h:81/view=Asis/a.js\" type=\"text/javascript\"></script>"),
                  std::string::npos)
            << o.text;
        EXPECT_NE(o.text.find("<script src=\"http://h:81/view=Asis/c.js\" type=\"text/javascript\"></script></p>"),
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
