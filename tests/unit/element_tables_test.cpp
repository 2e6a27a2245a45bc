// The element tables that stand in for libxml2's lookups and lists on every
// tag: each answers as the call it replaces, over every name of the old
// lists, their case variants, prefixes, extensions and near misses.
#include <gtest/gtest.h>

#include <libxml/HTMLparser.h>
#include <libxml/hash.h>

#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "engine_internal.h"
#include "filter_html5.h"

namespace {

// libxml2's own table, read the only way it can be: from its first entry
// to its last (it is one sorted array).
std::vector<const htmlElemDesc *> libxml_elements() {
    std::vector<const htmlElemDesc *> all;
    // Both ends come from lookups by name, so the walk is valid only while "a" is the first and
    // "var" the last entry of one contiguous array. The bound is inclusive, because last points at
    // a real entry and not one past it.
    const htmlElemDesc *first = htmlTagLookup(reinterpret_cast<const xmlChar *>("a"));
    const htmlElemDesc *last = htmlTagLookup(reinterpret_cast<const xmlChar *>("var"));
    // If either lookup fails the list stays empty, which the count assertion in the first test
    // turns into a failure.
    for (const htmlElemDesc *d = first; first && last && d <= last; ++d) all.push_back(d);
    return all;
}

// These are the names find_modern has to know. The exact-match test expects null for any probe
// outside this list, so a name added to the engine's table belongs here too.
const char *const MODERN_NAMES[] = {
    "article", "aside", "bdi", "data", "details", "dialog", "figcaption", "figure", "footer",
    "header", "hgroup", "main", "mark", "math", "menu", "meter", "nav", "output", "picture",
    "progress", "rp", "rt", "ruby", "search", "section", "source", "summary", "svg",
    "template", "time", "wbr"};

// Every name, its case variants, one letter more or less, a blank after it.
std::vector<std::string> variants_of(const std::vector<std::string> &names) {
    // These probes are there whatever names come in: the empty string, headings just outside h1 to
    // h6, elements of neither list, mixed case and bytes beyond ASCII.
    std::vector<std::string> out = {"", "x", "h0", "h7", "my-widget", "font-face", "xmp", "nobr",
                                    "blink", "marquee", "image", "A", "DIV", "Span", "tBODY",
                                    "\xc3\xa9m", "abbrev", "b\xc3\xa9"};
    for (const std::string &s : names) {
        // An empty name has no first letter to raise, and substr(1) on it would throw. Splitting
        // attribute entries does produce one, from a leading or doubled bar.
        if (s.empty()) continue;
        std::string up = s, first_up = s;
        // Raises ASCII letters only, independent of the locale.
        for (char &c : up) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        if (first_up[0] >= 'a' && first_up[0] <= 'z') first_up[0] = static_cast<char>(first_up[0] - 32);
        // "td" gives td, TD, Td, tdx, "td " with a blank, xtd, t and d. Duplicates stay in: "a"
        // gives "A" twice and the empty string twice.
        for (std::string v : {s, up, first_up, s + "x", s + " ", "x" + s, s.substr(0, s.size() - 1),
                              s.substr(1)})
            out.push_back(v);
    }
    return out;
}

std::vector<std::string> all_probes() {
    std::vector<std::string> names;
    for (const htmlElemDesc *d : libxml_elements()) names.push_back(d->name);
    for (const char *n : MODERN_NAMES) names.push_back(n);
    // The handler table has no count; a row with a null name ends it.
    for (const element_handler_row *r = element_handlers; r->name; ++r) names.push_back(r->name);
    return variants_of(names);
}

TEST(ElementTables, NumbersEveryElementOfLibxml2InItsOrder) {
    const auto all = libxml_elements();
    // This has to stop the test, since the loop below indexes the list by id and would read past
    // the end of a shorter one.
    ASSERT_EQ(all.size(), static_cast<size_t>(HTML_ELEMENT_COUNT));
    for (int id = 0; id < HTML_ELEMENT_COUNT; ++id) {
        EXPECT_EQ(html_element_name(id), all[id]->name) << id;
        // Compares addresses: the table must hand out libxml2's own descriptor, not a copy with
        // the same contents.
        EXPECT_EQ(html_element_desc(id), all[id]) << all[id]->name;
        EXPECT_EQ(html_element_id(all[id]->name), id) << all[id]->name;
    }
    // Valid ids run from 0 to HTML_ELEMENT_COUNT - 1. An id just outside at either end gives null,
    // so the negative id of an unknown name can be passed straight on.
    EXPECT_EQ(html_element_desc(-1), nullptr);
    EXPECT_EQ(html_element_desc(HTML_ELEMENT_COUNT), nullptr);
}

// htmlTagLookup is blind to case; so is the table.
TEST(ElementTables, DescriptionIsWhatHtmlTagLookupFinds) {
    for (const std::string &p : all_probes()) {
        const htmlElemDesc *old = htmlTagLookup(reinterpret_cast<const xmlChar *>(p.c_str()));
        // The expected value comes from the old lookup and not from how the probe was made,
        // because a near miss can be a real element: "br" less its last letter is "b".
        EXPECT_EQ(html_desc(p), old) << "'" << p << "'";
        EXPECT_EQ(html_element_id(p) >= 0, old != nullptr) << "'" << p << "'";
    }
}

// The parent's id comes first and the child's second. Swapping them would still compile, as both
// are plain ints.
TEST(ElementTables, ContentModelIsHtmlElementAllowedHereForEveryPair) {
    const auto all = libxml_elements();
    for (int p = 0; p < HTML_ELEMENT_COUNT; ++p)
        for (int c = 0; c < HTML_ELEMENT_COUNT; ++c)
            EXPECT_EQ(html_allowed_here(p, c),
                      htmlElementAllowedHere(all[p], reinterpret_cast<const xmlChar *>(all[c]->name)) != 0)
                << all[c]->name << " in " << all[p]->name;
    // An id out of range on either side means not allowed.
    EXPECT_FALSE(html_allowed_here(-1, 0));
    EXPECT_FALSE(html_allowed_here(0, HTML_ELEMENT_COUNT));
}

TEST(ElementTables, InlineOnlyIsSpanAllowedAndDivNot) {
    std::set<std::string> inline_only;
    for (const htmlElemDesc *d : libxml_elements()) {
        // Elements without content are ruled out first, so br and img count as not inline-only
        // before their content model is asked.
        const bool old = !d->empty && htmlElementAllowedHere(d, reinterpret_cast<const xmlChar *>("span")) &&
                         !htmlElementAllowedHere(d, reinterpret_cast<const xmlChar *>("div"));
        EXPECT_EQ(html_inline_only(html_element_id(d->name)), old) << d->name;
        // Collects libxml2's verdict, not the table's. The named elements below therefore pin the
        // library's own content model, while the comparison above ties the table to it.
        if (old) inline_only.insert(d->name);
    }
    // What the outputs rely on: a link and a paragraph hold inline content,
    // a list item and a cell blocks.
    for (const char *n : {"a", "p", "span", "em", "label", "h1", "pre"}) EXPECT_TRUE(inline_only.count(n)) << n;
    for (const char *n : {"div", "li", "td", "body", "form", "br", "img"}) EXPECT_FALSE(inline_only.count(n)) << n;
    EXPECT_FALSE(html_inline_only(-1));
}

void collect_key(void *, void *data, const xmlChar *name) {
    static_cast<std::vector<std::string> *>(data)->push_back(reinterpret_cast<const char *>(name));
}

// The server's hash stays filled as before; the lookup answers as it did.
TEST(ElementTables, WhitelistEntryIsTheServerHashs) {
    EngineCtx run;
    ASSERT_NE(run.ctx.sconf, nullptr);
    xmlHashTablePtr hash = run.ctx.sconf->allowed_attrs;
    ASSERT_NE(hash, nullptr);
    std::vector<std::string> keys;
    // The scan takes a plain C function pointer, so the lambda captures nothing and the vector
    // travels through the data argument. Names are copied into strings on the way.
    xmlHashScan(hash, [](void *payload, void *data, const xmlChar *name) { collect_key(payload, data, name); },
                &keys);
    // Pins the size of the whitelist, so that an empty or half-filled hash cannot make the
    // comparisons below pass. Adding or removing an element there means changing this number.
    EXPECT_EQ(keys.size(), 81u);
    std::vector<std::string> probes = variants_of(keys);
    for (const std::string &p : all_probes()) probes.push_back(p);
    for (const std::string &p : probes) {
        const void *old = xmlHashLookup(hash, reinterpret_cast<const xmlChar *>(p.c_str()));
        // Compares addresses again: the entry must be the very payload the hash holds, and null
        // wherever the hash has no such key. Case counts here as it does in the hash.
        EXPECT_EQ(static_cast<const void *>(whitelist_entry(&run.ctx, p.c_str())), old) << "'" << p << "'";
    }
    EXPECT_EQ(whitelist_entry(&run.ctx, nullptr), nullptr);
    // A zeroed context has no server configuration; the lookup must answer null rather than follow
    // that pointer.
    quendra_filter_ctx bare{};
    EXPECT_EQ(whitelist_entry(&bare, "div"), nullptr);
}

TEST(ElementTables, FindModernMatchesExactNamesOnly) {
    std::vector<std::string> names(std::begin(MODERN_NAMES), std::end(MODERN_NAMES));
    for (const std::string &n : names) {
        const modern_element *m = find_modern(n);
        ASSERT_NE(m, nullptr) << n;
        EXPECT_EQ(m->name, n);
    }
    const std::set<std::string> known(names.begin(), names.end());
    for (const std::string &p : all_probes()) {
        const modern_element *m = find_modern(p);
        // Tests both directions at once: a known name must be found, and "NAV", "Nav", "navx" or
        // "nav " must not. Unlike html_desc, this lookup minds case.
        EXPECT_EQ(m != nullptr, known.count(p) == 1) << "'" << p << "'";
        if (m) {
            EXPECT_EQ(m->name, p);
        }
    }
}

}  // namespace

namespace {

// Every token of every entry the attribute policy reads, and names around them.
TEST(AttributeTables, EntryAllowsIsAttrAllowed) {
    EngineCtx run;
    // Edge shapes of an entry: empty, bars alone, and a bar missing at the start or at the end.
    std::vector<std::string> entries = {"", "|", "||", "id|class|", "|id|class", HTML5_GLOBAL_ATTRS};
    xmlHashScan(run.ctx.sconf->allowed_attrs,
                [](void *payload, void *data, const xmlChar *) {
                    static_cast<std::vector<std::string> *>(data)->push_back(static_cast<const char *>(payload));
                },
                &entries);
    for (const char *n : MODERN_NAMES) {
        if (const modern_element *m = find_modern(n); m && m->html5_entry) entries.push_back(m->html5_entry);
        entries.push_back(html5_extra_attrs(n));
    }
    for (const htmlElemDesc *d : libxml_elements()) entries.push_back(html5_extra_attrs(d->name));
    std::set<std::string> tokens;
    for (const std::string &e : entries)
        for (size_t at = 0; at < e.size();) {
            // Splits at the bars. "|id|class" gives an empty token, "id" and "class"; "id|class|"
            // gives "id" and "class" with no empty one at the end, since the loop stops once at
            // reaches the size.
            size_t end = e.find('|', at);
            if (end == std::string::npos) end = e.size();
            tokens.insert(e.substr(at, end - at));
            at = end + 1;
        }
    std::vector<std::string> names = variants_of(std::vector<std::string>(tokens.begin(), tokens.end()));
    // Longer than what is left of the entry after its last token's start
    // (read past the entry's end once, found by the fuzzer under ASan).
    for (const std::string &t : tokens)
        if (!t.empty()) names.push_back(t + "-and-more");
    // Names that hold a bar themselves could match across two tokens. The alphabet runs are 20 and
    // 21 letters long, and the second is as long as "aria-activedescendant", so length alone
    // cannot settle a match.
    for (const char *n : {"|", "id|class", "a|", "|id", "aria-activedescendant", "abcdefghijklmnopqrst",
                          "abcdefghijklmnopqrstu"})
        names.push_back(n);
    for (const std::string &e : entries)
        for (const std::string &n : names)
            EXPECT_EQ(entry_allows(e.c_str(), n), attr_allowed(e.c_str(), n.c_str())) << "'" << n << "' in " << e;
    EXPECT_EQ(entry_allows(nullptr, "id"), 0);
}

// The first step picks the list for an element, the second looks a name up in it, so one list can
// serve all attributes of a tag. is_security_attr does both and is the yardstick.
TEST(AttributeTables, SecurityAttrsInTwoStepsAsInOne) {
    std::vector<std::string> elements;
    for (const htmlElemDesc *d : libxml_elements()) elements.push_back(d->name);
    for (const char *n : MODERN_NAMES) elements.push_back(n);
    const std::vector<std::string> names = variants_of(
        {"sandbox", "allow", "referrerpolicy", "integrity", "crossorigin", "nonce", "src", "id"});
    int found = 0;
    for (const std::string &el : variants_of(elements))
        for (const std::string &n : names) {
            const bool one = is_security_attr(el, n.c_str());
            EXPECT_EQ(in_security_attrs(security_attrs(el), n.c_str()), one) << n << " on " << el;
            found += one;
        }
    // Shows that the agreement is not just false on both sides. It counts probed pairs, repeats
    // included, so a change to variants_of or to the name lists can move it.
    EXPECT_EQ(found, 16);
    // A null name and a null list both answer false.
    EXPECT_FALSE(in_security_attrs(security_attrs("iframe"), nullptr));
    EXPECT_FALSE(in_security_attrs(nullptr, "nonce"));
}

// The lists that became indexes, against the lists as they were.
TEST(AttributeTables, BooleanAndWidgetStateNames) {
    const std::vector<std::string> booleans = {
        "checked", "compact", "declare", "defer", "disabled", "ismap", "multiple", "nohref",
        "noresize", "noshade", "nowrap", "readonly", "selected", "allowfullscreen", "async",
        "autofocus", "autoplay", "controls", "default", "formnovalidate", "hidden", "inert",
        "itemscope", "loop", "muted", "nomodule", "novalidate", "open", "playsinline", "required",
        "reversed"};
    const std::vector<std::string> states = {
        "aria-activedescendant", "aria-autocomplete", "aria-checked", "aria-expanded", "aria-level",
        "aria-modal", "aria-multiline", "aria-multiselectable", "aria-orientation",
        "aria-placeholder", "aria-posinset", "aria-pressed", "aria-readonly", "aria-required",
        "aria-selected", "aria-setsize", "aria-sort", "aria-valuemax", "aria-valuemin",
        "aria-valuenow", "aria-valuetext"};
    const std::set<std::string> b(booleans.begin(), booleans.end()), w(states.begin(), states.end());
    std::vector<std::string> all = booleans;
    all.insert(all.end(), states.begin(), states.end());
    // Both lists go through both predicates: "required" must be a boolean and no widget state,
    // "aria-required" the reverse. Matching is by exact text, so "CHECKED" is neither.
    for (const std::string &n : variants_of(all)) {
        EXPECT_EQ(is_boolean_attr(n), b.count(n) == 1) << "'" << n << "'";
        EXPECT_EQ(is_widget_state(n), w.count(n) == 1) << "'" << n << "'";
    }
}

}  // namespace

namespace {

// link_path as it was, with find_first_of: the oracle of the byte loops.
std::string_view link_path_before(std::string_view u, std::size_t *at) {
    // Letters may stand anywhere in a scheme, digits and + - . only after the first character.
    // "1http:" therefore has no scheme and is read as path from its first byte.
    auto scheme_char = [&](std::size_t i) {
        const char c = u[i];
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    };
    std::size_t begin = 0, i = 0;
    while (i < u.size() && scheme_char(i)) ++i;
    const std::size_t after_scheme = (i > 0 && i < u.size() && u[i] == ':') ? i + 1 : 0;
    if (u.substr(after_scheme, 2) == "//") {
        begin = u.find_first_of("/?#", after_scheme + 2);
        // A host with nothing after it leaves an empty path at the end of the URL.
        if (begin == std::string_view::npos) begin = u.size();
    } else {
        begin = after_scheme;
    }
    // When a query follows the host directly, begin and end meet: "//host?q=1" gives an empty path
    // at 6.
    std::size_t end = u.find_first_of("?#", begin);
    if (end == std::string_view::npos) end = u.size();
    *at = begin;
    // The result is a view into u and lives no longer than the text behind it.
    return u.substr(begin, end - begin);
}

// Every joining of the parts a URL is made of, the odd ones included.
TEST(UrlScans, LinkPathAsBeforeOverUrlShapes) {
    const char *const schemes[] = {"", "http:", "HTTPS:", "mailto:", "a+b.c-d:", "1http:", ":"};
    const char *const nets[] = {"", "//", "//host", "//h:80", "//u@h", "///"};
    const char *const paths[] = {"", "/", "/a/b", "a/b", "/view=Medium/p", "/x?", "#", "?#", "/a#b?c"};
    const char *const tails[] = {"", "?q=1", "?q=/view=x", "#frag", "?a#b", "#a?b"};
    int n = 0;
    for (const char *s : schemes)
        for (const char *h : nets)
            for (const char *p : paths)
                for (const char *t : tails) {
                    const std::string u = std::string(s) + h + p + t;
                    // The two start values differ, so a link_path that never sets its offset fails
                    // the comparison below.
                    std::size_t at_old = 99, at_new = 77;
                    EXPECT_EQ(link_path(u, &at_new), link_path_before(u, &at_old)) << u;
                    EXPECT_EQ(at_new, at_old) << u;
                    // "/view=" counts in the path alone: "/view=Medium/p" is in a view,
                    // "/a/b?q=/view=x" is not.
                    EXPECT_EQ(path_in_view(u.c_str()),
                              link_path_before(u, &at_old).find("/view=") != std::string_view::npos)
                        << u;
                    ++n;
                }
    // The factors are the lengths of the four lists, 2268 URLs in all; a part added to a list
    // changes its factor.
    EXPECT_EQ(n, 7 * 6 * 9 * 6);
}

}  // namespace

namespace {

// One lookup at a tag's callback stands for the whitelist, the handler
// table and libxml2's table; the tag's own pointer is answered from it, any
// other pointer (of the same text too) as before.
TEST(ElementTables, TagLookupIsTheSeparateLookups) {
    EngineCtx run;
    quendra_filter_ctx &ctx = run.ctx;
    std::vector<std::string> keys;
    xmlHashScan(ctx.sconf->allowed_attrs,
                [](void *, void *data, const xmlChar *name) {
                    static_cast<std::vector<std::string> *>(data)->push_back(reinterpret_cast<const char *>(name));
                },
                &keys);
    // The one lookup's fast path covers both tables: their names are libxml2's.
    for (const std::string &k : keys) EXPECT_EQ(html_element_name(html_element_id(k)), k);
    for (const element_handler_row *r = element_handlers; r->name; ++r)
        EXPECT_EQ(html_element_name(html_element_id(r->name)), r->name);
    std::vector<std::string> probes = all_probes();
    for (const std::string &k : variants_of(keys)) probes.push_back(k);
    for (const std::string &p : probes) {
        const char *entry = whitelist_entry_of(p.c_str());
        EXPECT_EQ(static_cast<const void *>(entry),
                  xmlHashLookup(ctx.sconf->allowed_attrs, reinterpret_cast<const xmlChar *>(p.c_str())))
            << "'" << p << "'";
        look_up_tag(&ctx, p.c_str());
        // The key is the caller's pointer itself, not a copy, so the remembered answers belong to
        // that address while the text stays in place.
        EXPECT_EQ(ctx.tag_key, p.c_str());
        EXPECT_EQ(ctx.tag_entry, entry) << "'" << p << "'";
        EXPECT_EQ(ctx.tag_handler, find_element_handler(p.c_str())) << "'" << p << "'";
        EXPECT_EQ(ctx.tag_html_id, html_element_id(p)) << "'" << p << "'";
        EXPECT_EQ(whitelist_entry(&ctx, p.c_str()), entry) << "'" << p << "'";
        EXPECT_EQ(html_desc_of(&ctx, p), html_desc(p)) << "'" << p << "'";
        // Same text at another address: the remembered tag does not apply, and the ordinary lookup
        // must reach the same entry.
        const std::string copy = p;
        EXPECT_EQ(whitelist_entry(&ctx, copy.c_str()), entry);
    }
    // Without the server's table nothing is written, as before.
    quendra_server_conf *saved = ctx.sconf;
    ctx.sconf = nullptr;
    look_up_tag(&ctx, "a");
    // The context is reused, so an earlier probe may have left an entry in it; look_up_tag has to
    // overwrite that with null. The handler does not depend on the server's table and is still
    // found.
    EXPECT_EQ(ctx.tag_entry, nullptr);
    EXPECT_EQ(ctx.tag_handler, find_element_handler("a"));
    EXPECT_NE(ctx.tag_handler, nullptr);
    ctx.sconf = saved;
    // Drops the remembered tag, whose null entry was found without the server's table and would
    // not hold now that sconf is back.
    ctx.tag_key = nullptr;
}

}  // namespace
