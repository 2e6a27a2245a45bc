// Tables of today's HTML: roles, ARIA attributes against the +ARIA document
// types that the outputs declare, on/off attributes, active URLs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "filter_html5.h"

namespace {

// Calls the lookup functions of filter_html5.h directly, without running the filter, and compares
// their answers with rows written out in each test. The first test is different: it takes its
// expectations from the ARIA document types installed in the directory below. There slurp reads a
// file, aria_decls picks out the declarations and token_list brings enumerations into the form the
// table stores. It skips itself when the files are absent; the other tests need nothing from disk.
// The tests share no state and can run in any order.
const char DTD_DIR[] = "/usr/share/xml/w3c-sgml-lib/schema/dtd/CR-wai-aria-20110118/";

// A file that cannot be opened gives an empty string, not an error; the caller takes that as not
// installed.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// "aria-x ( a | b ) 'a'" and "aria-y CDATA #IMPLIED" declarations of a DTD.
struct decl {
    // The type is a keyword such as IDREF or a whole enumeration with its parentheses, so its
    // first character tells the two apart.
    std::string name, type;
};
std::vector<decl> aria_decls(const std::string &text) {
    std::vector<decl> out;
    // An enumeration may run over several lines, since [^)] also matches line breaks. The blank
    // required at the end keeps IDREF from matching the front of IDREFS. "aria-busy ( true | false
    // ) 'false'" gives the name aria-busy and the type "( true | false )".
    std::regex re(R"((aria-[a-z]+)\s+(\([^)]*\)|CDATA|IDREFS|IDREF|NMTOKENS|NUMBER)\s)");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.push_back({(*it)[1], (*it)[2]});
    return out;
}

// The token list of an enumeration "( a | b )" as "|a|b|".
std::string token_list(const std::string &type) {
    // The bars between the tokens are the declaration's own; only the outer two are added, so "(
    // true | false )" becomes "|true|false|".
    std::string list = "|";
    for (char c : type)
        if (c != '(' && c != ')' && c != ' ') list += c;
    return list + "|";
}

// Checks both directions: what the DTD declares must be in the table, and for a few chosen names
// the table must not claim more than the DTD declares.
TEST(AriaTables, MatchTheDocumentTypesTheOutputsDeclare) {
    struct dtd {
        const char *file;
        unsigned char bit;
        doc_kind kind;
    };
    for (dtd d : {dtd{"html4-aria-1.dtd", IN_HTML_ARIA, DOC_HTML4},
                  dtd{"aria-attributes-1.mod", IN_XHTML_ARIA, DOC_XHTML}}) {
        std::string text = slurp(std::string(DTD_DIR) + d.file);
        // This leaves the whole test, not just this turn of the loop.
        if (text.empty()) GTEST_SKIP() << "w3c-sgml-lib's ARIA document types not installed";
        std::vector<decl> decls = aria_decls(text);
        // Without a minimum, a pattern that matched nothing would let the loop below pass with no
        // checks made.
        ASSERT_GT(decls.size(), 30u) << d.file;
        for (const decl &x : decls) {
            const aria_attr *a = find_aria(x.name);
            ASSERT_NE(a, nullptr) << x.name << " of " << d.file;
            EXPECT_TRUE(a->in_dtd & d.bit) << x.name << " is declared in " << d.file;
            // For CDATA, NMTOKENS and NUMBER the type is not compared; those attributes are
            // checked for their presence and their bit alone.
            if (x.type[0] == '(') {
                EXPECT_EQ(a->type, ARIA_TOKEN) << x.name;
                EXPECT_EQ(std::string(a->values), token_list(x.type)) << x.name;
            } else if (x.type == "IDREFS") {
                EXPECT_EQ(a->type, ARIA_IDREFS) << x.name;
            } else if (x.type == "IDREF") {
                EXPECT_EQ(a->type, ARIA_IDREF) << x.name;
            }
        }
        // Whatever the table says is declared there, is.
        for (const char *name : {"aria-label", "aria-hidden", "aria-required", "aria-orientation",
                                 "aria-current", "aria-modal"}) {
            const aria_attr *a = find_aria(name);
            ASSERT_NE(a, nullptr);
            bool declared = false;
            for (const decl &x : decls) declared = declared || x.name == name;
            EXPECT_EQ(declared, (a->in_dtd & d.bit) != 0) << name << " in " << d.file;
            // The probe must be a value the attribute accepts, or a null result would say nothing
            // about the declaration. The letter after "aria-" is 'o' for aria-orientation alone in
            // this list, and that takes "vertical" where other token attributes take "true".
            const char *v = a->type == ARIA_TOKEN ? (name[5] == 'o' ? "vertical" : "true") : "x";
            EXPECT_EQ(aria_output_value(a, v, d.kind) != nullptr, declared) << name;
        }
    }
}

TEST(AriaTables, ValuesPerOutput) {
    struct row {
        const char *attr, *value;
        doc_kind kind;
        const char *expect;  // null: left out
    };
    // Where a doctype lists the tokens, case and outer blanks are forgiven and an unlisted value
    // is dropped, except that aria-haspopup falls back to "true" for "menu" or "dialog". HTML5
    // writes "yes" and "menu" as they stand. An attribute the doctype lacks gives null whatever
    // its value: aria-orientation passes in HTML 4.01 but not in XHTML.
    const row rows[] = {
        {"aria-hidden", "TRUE", DOC_HTML4, "true"},
        {"aria-hidden", " true ", DOC_XHTML, "true"},
        {"aria-hidden", "yes", DOC_HTML4, nullptr},
        {"aria-hidden", "yes", DOC_HTML5, "yes"},
        {"aria-haspopup", "menu", DOC_HTML4, "true"},
        {"aria-haspopup", "dialog", DOC_XHTML, "true"},
        {"aria-haspopup", "menu", DOC_HTML5, "menu"},
        {"aria-current", "page", DOC_HTML4, nullptr},
        {"aria-current", "page", DOC_HTML5, "page"},
        {"aria-orientation", "vertical", DOC_HTML4, "vertical"},
        {"aria-orientation", "vertical", DOC_XHTML, nullptr},
        {"aria-label", "Search <site>", DOC_HTML4, "Search <site>"},
        {"aria-labelledby", "  ", DOC_HTML4, nullptr},
        {"aria-labelledby", "a b", DOC_XHTML, "a b"},
    };
    for (const row &r : rows) {
        const aria_attr *a = find_aria(r.attr);
        ASSERT_NE(a, nullptr) << r.attr;
        const char *got = aria_output_value(a, r.value, r.kind);
        if (!r.expect)
            EXPECT_EQ(got, nullptr) << r.attr << "=" << r.value << " in " << int(r.kind);
        else
            EXPECT_STREQ(got, r.expect) << r.attr << "=" << r.value << " in " << int(r.kind);
    }
    EXPECT_EQ(find_aria("aria-"), nullptr);
    EXPECT_EQ(find_aria("aria-madeup"), nullptr);
    EXPECT_EQ(find_aria("role"), nullptr);
}

// A list of roles is accepted, an empty or blank one is not. The slash in "a/b" is refused for the
// older doctypes and accepted in HTML5.
TEST(AriaTables, Roles) {
    EXPECT_TRUE(role_value_ok("navigation", DOC_HTML4));
    EXPECT_TRUE(role_value_ok("button link", DOC_XHTML));
    EXPECT_FALSE(role_value_ok("", DOC_HTML5));
    EXPECT_FALSE(role_value_ok("  ", DOC_HTML4));
    EXPECT_FALSE(role_value_ok("a/b", DOC_HTML4));
    EXPECT_TRUE(role_value_ok("a/b", DOC_HTML5));
}

TEST(ModernElements, ImpliedRolesFollowHtmlAam) {
    struct row {
        const char *name, *old_as, *role;
        role_rule rule;
    };
    // Each row gives the element written in the older outputs, the role that stands in for the
    // lost meaning, and the condition for writing it. An empty role goes with ROLE_NONE.
    const row rows[] = {
        {"nav", "div", "navigation", ROLE_FIXED},     {"main", "div", "main", ROLE_FIXED},
        {"header", "div", "banner", ROLE_AT_TOP},     {"footer", "div", "contentinfo", ROLE_AT_TOP},
        {"aside", "div", "complementary", ROLE_AT_TOP_OR_NAMED},
        {"section", "div", "region", ROLE_IF_NAMED},  {"article", "div", "article", ROLE_FIXED},
        {"search", "div", "search", ROLE_FIXED},      {"figure", "div", "figure", ROLE_FIXED},
        {"details", "div", "group", ROLE_FIXED},      {"summary", "div", "", ROLE_NONE},
        {"time", "span", "", ROLE_NONE},              {"mark", "span", "", ROLE_NONE},
        {"menu", "ul", "", ROLE_NONE},                {"picture", "", "", ROLE_NONE},
    };
    for (const row &r : rows) {
        const modern_element *e = find_modern(r.name);
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_EQ(e->old_as, r.old_as) << r.name;
        EXPECT_EQ(e->role, r.role) << r.name;
        EXPECT_EQ(e->rule, r.rule) << r.name;
        EXPECT_NE(e->html5_entry, nullptr) << r.name << " is written as itself in HTML5";
    }
    // A header inside one of these is no longer the page's banner; header itself opens no such
    // scope.
    for (const char *n : {"article", "aside", "main", "nav", "section"})
        EXPECT_TRUE(find_modern(n)->flags & EL_SCOPE) << n;
    EXPECT_FALSE(find_modern("header")->flags & EL_SCOPE);
    EXPECT_TRUE(find_modern("template")->flags & EL_HIDES);
    EXPECT_TRUE(find_modern("svg")->flags & EL_FOREIGN);
    EXPECT_TRUE(find_modern("math")->flags & EL_FOREIGN);
    EXPECT_TRUE(find_modern("dialog")->flags & EL_CLOSED);
    EXPECT_EQ(find_modern("div"), nullptr);
    EXPECT_EQ(find_modern("p"), nullptr);
}

TEST(Attributes, OnOffAndOthers) {
    for (const char *b : {"checked", "selected", "disabled", "readonly", "multiple", "nohref",
                          "ismap", "declare", "defer", "noshade", "nowrap", "compact", "required",
                          "hidden", "autofocus", "novalidate", "async", "open"})
        EXPECT_TRUE(is_boolean_attr(b)) << b;
    for (const char *o : {"alt", "value", "title", "href", "class", "placeholder"})
        EXPECT_FALSE(is_boolean_attr(o)) << o;
    EXPECT_TRUE(is_event_attr("onclick"));
    EXPECT_FALSE(is_event_attr("on"));
    EXPECT_FALSE(is_event_attr("open"));  // not a handler, but starts with "o"
    EXPECT_TRUE(is_form_field("input"));
    EXPECT_FALSE(is_form_field("label"));
    // Searching with the bars on both sides finds the whole name and not a part of a longer one.
    EXPECT_NE(std::string(html5_extra_attrs("input")).find("|autocomplete|"), std::string::npos);
    EXPECT_EQ(std::string(html5_extra_attrs("p")), "");
}

TEST(Attributes, ListedValuesAsBrowsersReadThem) {
    struct row {
        const char *element, *attr, *value, *out;  // out null: left out
    };
    // The element matters as much as the attribute. An iframe's frameborder is read as a number,
    // so " 2" gives "1", while "yes" is no number and gives "0"; a frame reads words, so "YES"
    // gives "1". Likewise "center" on an img becomes "middle", and "middle" on a div becomes
    // "center".
    const row rows[] = {
        {"iframe", "frameborder", "no", "0"},   // not a number: no border
        {"iframe", "frameborder", "yes", "0"},
        {"iframe", "frameborder", " 2", "1"},
        {"iframe", "frameborder", "-0", "0"},
        {"frame", "frameborder", "YES", "1"},
        {"frame", "frameborder", "maybe", nullptr},
        {"iframe", "scrolling", "Auto", "auto"},
        {"iframe", "scrolling", "1", nullptr},
        {"iframe", "scrolling", "NoScroll", "no"},
        {"frame", "scrolling", "off", "no"},
        {"iframe", "align", "center,center", nullptr},
        {"img", "align", "absmiddle", "middle"},
        {"img", "align", "center", "middle"},
        {"img", "align", "AbsBottom", "bottom"},
        {"img", "align", "baseline", nullptr},
        {"img", "align", "texttop", "texttop"},  // no listed word does that
        {"div", "align", "middle", "center"},
        {"p", "align", "JUSTIFY", "justify"},
        {"table", "align", "justify", nullptr},
        {"td", "align", "char", "char"},
        {"th", "align", "AbsMiddle", "center"},
        {"td", "valign", "center", nullptr},
        {"caption", "align", "Bottom", "bottom"},
        {"form", "method", "", nullptr},
        {"form", "method", "POST", "post"},
        {"form", "method", "dialog", "dialog"},
        {"button", "type", "menu", nullptr},
        {"input", "type", "email", "email"},  // kept: keyboards and readers know it
        {"span", "align", "left", "left"},    // no list here: as it stands
    };
    for (const row &r : rows) {
        const char *got = listed_value(r.element, r.attr, r.value);
        if (!r.out)
            EXPECT_EQ(got, nullptr) << r.element << " " << r.attr << "=" << r.value;
        else
            EXPECT_STREQ(got, r.out) << r.element << " " << r.attr << "=" << r.value;
    }
    // An attribute without a value has nothing to look up and gives null.
    EXPECT_EQ(listed_value("iframe", "align", nullptr), nullptr);
}

TEST(Attributes, ActiveAndFetchableUrls) {
    struct row {
        const char *url;
        bool active, active_unless_image, fetchable;
    };
    // Leading blanks and control characters, and tabs or line breaks within the scheme, do not
    // hide it. The image exception covers data:image/png but not SVG, which can carry scripts. The
    // two predicates are not opposites: mailto: is neither active nor fetchable. In
    // "page.html?x=a:b" the colon comes after the question mark and starts no scheme, and an empty
    // URL counts as relative.
    const row rows[] = {
        {"javascript:alert(1)", true, true, false},
        {"  JavaScript:x", true, true, false},
        {"\x01java\tscr\nipt:x", true, true, false},
        {"vbscript:msgbox", true, true, false},
        {"data:text/html,<script>x</script>", true, true, false},
        {"data:image/png;base64,AA", true, false, false},
        {"data:image/svg+xml,<svg onload=x>", true, true, false},
        {"http://example.org/", false, false, true},
        {"HTTPS://example.org/", false, false, true},
        {"/a/b.html", false, false, true},
        {"page.html?x=a:b", false, false, true},
        {"mailto:a@b", false, false, false},
        {"", false, false, true},
    };
    for (const row &r : rows) {
        EXPECT_EQ(is_active_url(r.url, false), r.active) << r.url;
        EXPECT_EQ(is_active_url(r.url, true), r.active_unless_image) << r.url;
        EXPECT_EQ(is_fetchable_url(r.url), r.fetchable) << r.url;
    }
    EXPECT_FALSE(is_active_url(nullptr, false));
}

TEST(Doctypes, LinesOfTheThreeOutputs) {
    // The line feed is part of the line, so a caller can write the markup straight after it.
    EXPECT_EQ(doctype_line(DOC_HTML4),
              "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML+ARIA 1.0//EN\" "
              "\"http://www.w3.org/WAI/ARIA/schemata/html4-aria-1.dtd\">\n");
    EXPECT_EQ(doctype_line(DOC_XHTML),
              "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML+ARIA 1.0//EN\" "
              "\"http://www.w3.org/WAI/ARIA/schemata/xhtml-aria-1.dtd\">\n");
    EXPECT_EQ(doctype_line(DOC_HTML5), "<!DOCTYPE html>\n");
}

}  // namespace
