// The Article build's own tree against the libxml2 DOM it replaces: for
// every input, node for node, the same elements, attributes, text (split
// and merged where the DOM splits and merges it), script content, marks and
// places, since the article's scoring and writing read them. Small pages
// for each way the HTML parser shapes a tree, then every corpus page.
#include <gtest/gtest.h>

#include <dirent.h>

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apr_pools.h"

#include "article.h"

namespace {

// Each page is read twice, once by article_tree_read and once by libxml2's HTML parser with these
// options, and the two trees are walked in step. both() owns the readings and their cleanup, while
// compare() recurses through them and returns the first difference as a path and a message, or an
// empty string where they agree. Most checks therefore expect an empty string, and a failure
// prints where the trees part. Two tests also look at the tree directly: where its text points,
// and whether it stops at its size bound. The suite initialises APR first, because pools are
// created in the tests.
constexpr int OPTIONS = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                        HTML_PARSE_COMPACT;

const char *kind_name(art_kind k) {
    switch (k) {
    case ART_ELEMENT: return "element";
    case ART_TEXT: return "text";
    case ART_CDATA: return "cdata";
    case ART_COMMENT: return "comment";
    case ART_OTHER: return "pi";
    default: return "document";
    }
}

// Node types without a case become ART_DOC. The tree's own node then has to be of that kind too,
// or compare reports a difference.
art_kind kind_of(xmlNodePtr n) {
    switch (n->type) {
    case XML_ELEMENT_NODE: return ART_ELEMENT;
    case XML_TEXT_NODE: return ART_TEXT;
    case XML_CDATA_SECTION_NODE: return ART_CDATA;
    case XML_COMMENT_NODE: return ART_COMMENT;
    case XML_PI_NODE: return ART_OTHER;
    default: return ART_DOC;
    }
}

// The quotes keep an absent string apart from an empty one: null gives (none), while "" gives a
// pair of quotes. Attribute and comment checks compare these results, so a missing value does not
// pass for an empty one.
std::string str(const char *s) { return s ? "\"" + std::string(s) + "\"" : "(none)"; }

// The first difference between the two trees below dom and mine, or "".
std::string compare(xmlDocPtr doc, xmlNodePtr dom_first, const art_tree *t, uint32_t mine,
                    const std::string &path) {
    // Nodes are linked by index. Index 0 is the document itself, which is nobody's child or
    // sibling, so 0 can also mean "no node" in first and next.
    uint32_t c = (*t)[mine].first;
    int i = 0;
    for (xmlNodePtr d = dom_first; d; d = d->next) {
        // Skipped before i and c move on, so a doctype neither uses up a place in the path nor
        // shifts the pairing of the nodes after it.
        if (d->type == XML_DTD_NODE) continue;  // the build keeps no doctype
        // Paths count siblings from 0 and name the elements passed through: the first child of the
        // second child of the root reads like /0<html>/1<body>/0.
        const std::string at = path + "/" + std::to_string(i++);
        if (!c) return at + ": the DOM has a " + kind_name(kind_of(d)) + " the tree lacks";
        const art_node &n = (*t)[c];
        if (n.parent != mine) return at + ": linked to the wrong parent";
        if (n.kind != kind_of(d))
            return at + ": " + kind_name(n.kind) + " where the DOM has a " + kind_name(kind_of(d));
        const char *content = reinterpret_cast<const char *>(d->content);
        switch (n.kind) {
        case ART_ELEMENT: {
            if (!n.name || std::strcmp(n.name, reinterpret_cast<const char *>(d->name)) != 0)
                return at + ": element " + str(n.name) + ", the DOM's " + str(reinterpret_cast<const char *>(d->name));
            uint32_t k = 0;
            for (xmlAttrPtr a = d->properties; a; a = a->next, ++k) {
                // Checked before attrs[k] is read below, since the DOM may have more attributes
                // than the node holds.
                if (k >= n.n_attrs) return at + ": attribute " + str(reinterpret_cast<const char *>(a->name)) + " missing";
                // The DOM keeps an attribute's value as child nodes, so it is joined into one
                // allocated string that must be released with xmlFree. An attribute with no
                // children stays null and is compared as (none).
                xmlChar *v = a->children ? xmlNodeListGetString(doc, a->children, 1) : nullptr;
                const std::string want = str(reinterpret_cast<const char *>(v));
                if (v) xmlFree(v);
                const std::string got = str(n.attrs[k].value);
                if (std::strcmp(n.attrs[k].name, reinterpret_cast<const char *>(a->name)) != 0 || want != got)
                    return at + ": attribute " + n.attrs[k].name + "=" + got + ", the DOM's " +
                           reinterpret_cast<const char *>(a->name) + "=" + want;
            }
            // The loop has already returned if an attribute was missing, so a different count here
            // can only mean that the tree has extra ones.
            if (k != n.n_attrs) return at + ": an attribute more than the DOM";
            const std::string inner = compare(doc, d->children, t, c, at + "<" + n.name + ">");
            if (!inner.empty()) return inner;
            break;
        }
        case ART_TEXT:
        case ART_CDATA:
            // Text is a pointer and a length, with no terminator to rely on: it may lie in the
            // middle of the page. Element names, by contrast, are compared above as terminated
            // strings.
            if (!n.name || !content || std::string(n.name, n.len) != content)
                return at + ": text \"" + (n.name ? std::string(n.name, n.len) : "(none)") + "\", the DOM's " +
                       str(content);
            break;
        case ART_COMMENT: {
            // Only the build's marks are kept.
            const bool mark = content && std::strncmp(content, ARTICLE_MARK, std::strlen(ARTICLE_MARK)) == 0;
            // A comment that is no mark must still be present as a node, but with a null name.
            // Only its content is dropped, so the text on either side stays split as in the DOM.
            if (str(mark ? content : nullptr) != str(n.name)) return at + ": comment " + str(n.name);
            break;
        }
        // For a processing instruction only kind, parent and position are compared, not its
        // content.
        default: break;
        }
        c = n.next;
    }
    // The DOM's siblings have run out, so a node still waiting here has no counterpart.
    if (c) return path + ": the tree has a " + std::string(kind_name((*t)[c].kind)) + " more than the DOM";
    return "";
}

// Both readings of a page: "" where they agree.
std::string both(const std::string &page) {
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    const art_tree *t = article_tree_read(page.data(), page.size(), pool);
    xmlDocPtr doc = htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, "UTF-8", OPTIONS);
    std::string diff;
    // At most one of the two checks inside can apply: the first needs a tree without a document,
    // the second a document without a tree. Having neither counts as agreement.
    if (!doc || !t) {
        // Nothing read: the tree, where there is one, is empty.
        if (t && (*t)[0].first) diff = "the DOM has no document, the tree has nodes";
        if (doc && xmlDocGetRootElement(doc)) diff = "the tree has no document, the DOM has elements";
    } else {
        diff = compare(doc, doc->children, t, 0, "");
        // Only a count of zero beside a DOM that has a root is caught; the exact number of
        // elements is not compared.
        if (diff.empty() && t->n_elements == 0 && xmlDocGetRootElement(doc)) diff = "no element counted";
    }
    if (doc) xmlFreeDoc(doc);
    // Comes after the comparison, which reads the tree. diff holds its own copy of the message and
    // outlives the pool.
    apr_pool_destroy(pool);
    return diff;
}

class ArticleTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() { apr_initialize(); }
};

TEST_F(ArticleTree, IsTheDomsTreeForEveryWayThePageIsShaped) {
    const std::string long_text = std::string(2500, 'a') + " &amp; " + std::string(3000, 'b') + " &eacute;";
    std::string wide;
    // Each round is 2 + 3 + 4 = 9 bytes, 6300 in all. Cuts at a fixed size tend to fall inside a
    // character: byte 1000 is one byte into a round, in the middle of its first character.
    for (int i = 0; i < 700; ++i) wide += "\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80";
    const struct {
        const char *what;
        // A std::string rather than a C string, because one case holds a NUL byte and gives its
        // length, 18, explicitly.
        std::string page;
    } cases[] = {
        {"implied html, head and body", "<title>T</title><p>a"},
        {"entities in text, merged into one node", "<p>a &amp; b &lt; c &#233; &nbsp; &bogus; d</p>"},
        {"text longer than the parser's buffer", "<div>" + long_text + "</div>"},
        {"long text of wide characters, long script content",
         "<p>" + wide + "</p><p>x" + wide + "&lt;" + wide + "</p><script>" + wide + std::string(3000, ';') +
             "</script>"},
        {"comments split text; marks kept", "<p>a <!-- x --> b<!--quendra:author--><span>c</span> d</p>"},
        {"attributes: boolean, valueless, empty, entity, upper case",
         "<form><input disabled checked=checked><table><tr><td nowrap foo bar=\"\" TITLE=\"a&amp;b &quot;q&quot;\">x"
         "</td></tr></table></form>"},
        {"script and style content", "<head><style>p{a:b}</style><script>if (a < b && c) x('</p>');</script></head>"
                                     "<body><script>y()</script>z</body>"},
        {"autoclosed elements", "<ul><li>a<li>b</ul><p>one<p>two<div>c</p><table><tr><td>c<td>d</table><dl><dt>t<dd>d</dl>"},
        {"misplaced html and body tags", "<p>x<html lang=fr><body class=b>y<head><title>t</title>"},
        {"after the end of the document", "<html><body><p>x</p></body></html>\n<p>after</p> tail<!--c-->"},
        {"a doctype and a comment before the root",
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\"><!--top--><html><body> <p>x</p> </body></html><p>y</p>"},
        {"blanks between blocks", "<html>\n<head>\n<title>t</title>\n</head>\n<body>\n<div>\n <p>x</p>\n <b> </b> <i>y</i>\n</div>\n</body>\n</html>\n"},
        {"a processing instruction", "<?php echo 1 ?><p>x<?pi y?>z</p>"},
        {"bytes that are not UTF-8", "<p>caf\xe9 au lait \xff</p><p>\xc3\xa9t\xc3\xa9</p>"},
        {"a frameset", "<html><frameset cols=\"50%,50%\"><frame src=a><noframes><p>n</p></noframes></frameset></html>"},
        {"noscript, textarea, title, pre", "<noscript><p>n</p></noscript><textarea>a<b>c</textarea><pre>\n x</pre>"},
        {"prefixed names", "<g:plusone size=x></g:plusone><a0:nav>n</a0:nav><:odd>o</:odd><tail:>t</tail:><a:b:c>d</a:b:c>"},
        {"unclosed tags at the end", "<div><span><a href=x>link"},
        {"a comment alone", "<!-- only -->"},
        {"blanks alone", " \n "},
        {"text alone", "just text"},
        {"the empty page", ""},
        {"a NUL byte", std::string("<p>a\0b</p><p>c</p>", 18)},
        // Read in place, or copied and converted, as the bytes allow: both
        // as htmlReadMemory reads them.
        {"UTF-8 of every length, a meta naming another charset",
         "<html><head><meta charset=\"iso-8859-1\"><meta http-equiv=\"Content-Type\" content=\"text/html; "
         "charset=shift_jis\"></head><body><p>\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5 \xf0\x9f\x98\x80</p></body></html>"},
        {"an overlong form, then UTF-8", "<p>\xc0\xaf x</p><p>\xc3\xa9</p>"},
        {"a surrogate, then UTF-8", "<p>\xed\xa0\x80 x</p><p>\xc3\xa9</p>"},
        {"a sequence cut at the end", "<p>\xc3\xa9</p>\xe2\x80"},
        {"a byte order mark", "\xef\xbb\xbf<p>\xc3\xa9</p>"},
        {"blanks before the markup, a meta naming another charset",
         "  <meta charset=\"windows-1252\"><p>\xc3\xa9</p>"},
        {"an XML declaration", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><p>\xc3\xa9</p>"},
    };
    for (const auto &c : cases) EXPECT_EQ(both(c.page), "") << c.what;
}

// The build holds the page and a small multiple of it: text that is the
// page's own bytes is not copied, in either way the parser reads the page.
TEST_F(ArticleTree, TextWithoutEntitiesIsARangeOfThePage) {
    const std::string long_text(5000, 'w');
    const struct {
        const char *what;
        std::string page;
        // With the entity the decoded text is 5002 bytes ending in "&x", a run that the page,
        // which spells it "&amp;x", does not contain. It cannot be a range of the page.
        bool in_page;  // the paragraph's text
    } cases[] = {
        {"read unconverted", "<html><body><p>" + long_text + "</p></body></html>", true},
        {"read converted (not UTF-8 throughout)", "<html><body><p>" + long_text + "</p><p>\xe9</p></body></html>", true},
        {"with an entity", "<html><body><p>" + long_text + "&amp;x</p></body></html>", false},
    };
    for (const auto &c : cases) {
        apr_pool_t *pool = nullptr;
        apr_pool_create(&pool, nullptr);
        const art_tree *t = article_tree_read(c.page.data(), c.page.size(), pool);
        ASSERT_NE(t, nullptr) << c.what;
        const art_node *text = nullptr;
        for (uint32_t i = 0; i < t->n; ++i)
            if ((*t)[i].kind == ART_TEXT && (*t)[i].len >= long_text.size()) text = &(*t)[i];
        ASSERT_NE(text, nullptr) << c.what;
        // Compares addresses, not content: a copy with the same bytes would lie outside the page's
        // buffer. The page must stay alive as long as the tree, which may point into it.
        const bool in_page = text->name >= c.page.data() && text->name < c.page.data() + c.page.size();
        EXPECT_EQ(in_page, c.in_page) << c.what;
        apr_pool_destroy(pool);
    }
}

// A tree that would pass its bound stops there and says so; a page of the
// same size with text between its tags is read whole.
TEST_F(ArticleTree, StopsAtItsBound) {
    // In dense every 3 bytes open another element, about 174,759 in half a megabyte. In text a
    // line of 54 bytes yields just a paragraph, its text and perhaps the line break.
    std::string dense = "<html><body>", text = dense;
    while (dense.size() < 512 * 1024) dense += "<p>";
    while (text.size() < 512 * 1024) text += "<p>A sentence of a paragraph, as pages have them.</p>\n";
    const struct {
        const char *what;
        // A reference, so the half-megabyte pages are not copied into the table.
        const std::string &page;
        bool too_large;
    } cases[] = {{"nothing but tags", dense, true}, {"paragraphs", text, false}};
    for (const auto &c : cases) {
        apr_pool_t *pool = nullptr;
        apr_pool_create(&pool, nullptr);
        const art_tree *t = article_tree_read(c.page.data(), c.page.size(), pool);
        ASSERT_NE(t, nullptr) << c.what;
        EXPECT_EQ(t->too_large, c.too_large) << c.what;
        // Stopped at the bound: no more nodes than it pays for.
        EXPECT_LE(static_cast<apr_size_t>(t->n) * sizeof(art_node), article_tree_bound(c.page.size())) << c.what;
        // A tree that stopped early lacks nodes the DOM has, so only the whole one can be
        // compared.
        if (!c.too_large) {
            EXPECT_EQ(both(c.page), "") << c.what;
        }
        apr_pool_destroy(pool);
    }
}

TEST_F(ArticleTree, IsTheDomsTreeForEveryCorpusPage) {
    const char *env = std::getenv("QUENDRA_CORPUS");
    // An empty QUENDRA_CORPUS counts as unset. Either way the pages are looked for in the pages
    // directory below.
    const std::string dir = std::string(env && *env ? env : QUENDRA_SOURCE_DIR "/../shared/corpus") + "/pages";
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    // A directory that cannot be opened leaves names empty as well, so a checkout without the
    // corpus skips this test instead of failing it.
    if (names.empty()) GTEST_SKIP() << "no corpus at " << dir << " (../shared is absent)";
    // readdir promises no order; sorting keeps the order of reported failures the same between
    // runs.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        // Binary mode, so both readings get the file's bytes unchanged, line endings included.
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(both(ss.str()), "") << name;
    }
}

}  // namespace
