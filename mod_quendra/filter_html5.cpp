// Tables of today's HTML (filter_html5.h).
#include "filter_html5.h"

#include <cstring>
#include <initializer_list>

#include "name_index.h"

namespace {

// Folds ASCII capitals alone, whatever the locale: "A" (65) becomes "a" (97), and bytes above 127
// pass through unchanged.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Folds the first argument only, so the second must already be lower case: ("YES", "yes") matches,
// ("yes", "YES") does not. Callers pass the page's value first and the literal or table word
// second.
bool eq_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != b[i]) return false;
    return true;
}

// The position of a name here is the row number that BOOLEAN_INDEX hands back. The index is built
// from this array at compile time, so names may be added in any place.
constexpr std::string_view BOOLEAN_ATTRS[] = {
    // HTML 4.01
    "checked", "compact", "declare", "defer", "disabled", "ismap", "multiple", "nohref",
    "noresize", "noshade", "nowrap", "readonly", "selected",
    // HTML5
    "allowfullscreen", "async", "autofocus", "autoplay", "controls", "default",
    "formnovalidate", "hidden", "inert", "itemscope", "loop", "muted", "nomodule",
    "novalidate", "open", "playsinline", "required", "reversed"};

// WAI-ARIA 1.2, with what the HTML+ARIA and XHTML+ARIA document types of
// 2011 declare. Both declare the same set, but for aria-orientation, which
// only the HTML one has.
constexpr unsigned char BOTH = IN_HTML_ARIA | IN_XHTML_ARIA;
// Each row holds the name, the document types that declare it, the kind of value and, for
// ARIA_TOKEN, the words allowed. A mask of 0 means the attribute is written under DOC_HTML5 alone.
// Word lists need a bar at both ends, and a word new to a list must also go into SPELLED in
// aria_output_value, or its value is dropped there.
constexpr aria_attr ARIA[] = {
    {"aria-activedescendant", BOTH, ARIA_IDREF, {}},
    {"aria-atomic", BOTH, ARIA_TOKEN, "|true|false|"},
    {"aria-autocomplete", BOTH, ARIA_TOKEN, "|inline|list|both|none|"},
    {"aria-braillelabel", 0, ARIA_TEXT, {}},
    {"aria-brailleroledescription", 0, ARIA_TEXT, {}},
    {"aria-busy", BOTH, ARIA_TOKEN, "|true|false|"},
    {"aria-checked", BOTH, ARIA_TOKEN, "|true|false|mixed|undefined|"},
    {"aria-colcount", 0, ARIA_TEXT, {}},
    {"aria-colindex", 0, ARIA_TEXT, {}},
    {"aria-colindextext", 0, ARIA_TEXT, {}},
    {"aria-colspan", 0, ARIA_TEXT, {}},
    {"aria-controls", BOTH, ARIA_IDREFS, {}},
    {"aria-current", 0, ARIA_TEXT, {}},
    {"aria-describedby", BOTH, ARIA_IDREFS, {}},
    {"aria-description", 0, ARIA_TEXT, {}},
    {"aria-details", 0, ARIA_TEXT, {}},
    {"aria-disabled", BOTH, ARIA_TOKEN, "|true|false|"},
    {"aria-dropeffect", BOTH, ARIA_TOKENS, {}},
    {"aria-errormessage", 0, ARIA_TEXT, {}},
    {"aria-expanded", BOTH, ARIA_TOKEN, "|true|false|undefined|"},
    {"aria-flowto", BOTH, ARIA_IDREFS, {}},
    {"aria-grabbed", BOTH, ARIA_TOKEN, "|true|false|undefined|"},
    {"aria-haspopup", BOTH, ARIA_TOKEN, "|true|false|"},
    {"aria-hidden", BOTH, ARIA_TOKEN, "|true|false|"},
    {"aria-invalid", BOTH, ARIA_TOKEN, "|grammar|false|spelling|true|"},
    {"aria-keyshortcuts", 0, ARIA_TEXT, {}},
    {"aria-label", BOTH, ARIA_TEXT, {}},
    {"aria-labelledby", BOTH, ARIA_IDREFS, {}},
    {"aria-level", BOTH, ARIA_TEXT, {}},
    {"aria-live", BOTH, ARIA_TOKEN, "|off|polite|assertive|"},
    {"aria-modal", 0, ARIA_TEXT, {}},
    {"aria-multiline", BOTH, ARIA_TOKEN, "|true|false|"},
    {"aria-multiselectable", BOTH, ARIA_TOKEN, "|true|false|"},
    {"aria-orientation", IN_HTML_ARIA, ARIA_TOKEN, "|vertical|horizontal|"},
    {"aria-owns", BOTH, ARIA_IDREFS, {}},
    {"aria-placeholder", 0, ARIA_TEXT, {}},
    {"aria-posinset", BOTH, ARIA_TEXT, {}},
    {"aria-pressed", BOTH, ARIA_TOKEN, "|true|false|mixed|undefined|"},
    {"aria-readonly", BOTH, ARIA_TOKEN, "|true|false|"},
    {"aria-relevant", BOTH, ARIA_TOKENS, {}},
    {"aria-required", BOTH, ARIA_TOKEN, "|true|false|"},
    {"aria-roledescription", 0, ARIA_TEXT, {}},
    {"aria-rowcount", 0, ARIA_TEXT, {}},
    {"aria-rowindex", 0, ARIA_TEXT, {}},
    {"aria-rowindextext", 0, ARIA_TEXT, {}},
    {"aria-rowspan", 0, ARIA_TEXT, {}},
    {"aria-selected", BOTH, ARIA_TOKEN, "|true|false|undefined|"},
    {"aria-setsize", BOTH, ARIA_TEXT, {}},
    {"aria-sort", BOTH, ARIA_TOKEN, "|ascending|descending|none|other|"},
    {"aria-valuemax", BOTH, ARIA_TEXT, {}},
    {"aria-valuemin", BOTH, ARIA_TEXT, {}},
    {"aria-valuenow", BOTH, ARIA_TEXT, {}},
    {"aria-valuetext", BOTH, ARIA_TEXT, {}},
};

// Ends in a bar so that a row can append its own names by literal concatenation: COMMON_HTML5
// "open|" ends in "|onkeyup|open|". Without that bar the two names would run together.
#define COMMON_HTML5 \
    "|id|class|style|title|lang|dir|onclick|ondblclick|onmousedown|onmouseup|onmouseover|" \
    "onmousemove|onmouseout|onkeypress|onkeydown|onkeyup|"

// find_modern hands out pointers into this table. The last column is null for math, svg and
// template, and the second is empty where no substitute element is given, so readers must allow
// for both.
constexpr modern_element MODERN[] = {
    {"article", "div", "article", ROLE_FIXED, EL_SCOPE, COMMON_HTML5},
    {"aside", "div", "complementary", ROLE_AT_TOP_OR_NAMED, EL_SCOPE, COMMON_HTML5},
    {"bdi", "span", {}, ROLE_NONE, 0, COMMON_HTML5},
    {"data", "span", {}, ROLE_NONE, 0, COMMON_HTML5 "value|"},
    {"details", "div", "group", ROLE_FIXED, 0, COMMON_HTML5 "open|"},
    {"dialog", "div", "dialog", ROLE_FIXED, EL_CLOSED, COMMON_HTML5 "open|"},
    {"figcaption", "div", {}, ROLE_NONE, EL_INLINE_OK, COMMON_HTML5},
    {"figure", "div", "figure", ROLE_FIXED, EL_INLINE_OK, COMMON_HTML5},
    {"footer", "div", "contentinfo", ROLE_AT_TOP, 0, COMMON_HTML5},
    {"header", "div", "banner", ROLE_AT_TOP, 0, COMMON_HTML5},
    {"hgroup", "div", "group", ROLE_FIXED, 0, COMMON_HTML5},
    {"main", "div", "main", ROLE_FIXED, EL_SCOPE, COMMON_HTML5},
    {"mark", "span", {}, ROLE_NONE, 0, COMMON_HTML5},
    {"math", {}, {}, ROLE_NONE, EL_FOREIGN, nullptr},
    {"menu", "ul", {}, ROLE_NONE, 0, COMMON_HTML5},
    {"meter", {}, {}, ROLE_NONE, 0, COMMON_HTML5 "value|min|max|low|high|optimum|"},
    {"nav", "div", "navigation", ROLE_FIXED, EL_SCOPE, COMMON_HTML5},
    {"output", "span", "status", ROLE_FIXED, 0, COMMON_HTML5 "for|name|"},
    {"picture", {}, {}, ROLE_NONE, 0, COMMON_HTML5},
    {"progress", {}, {}, ROLE_NONE, 0, COMMON_HTML5 "value|max|"},
    {"rp", {}, {}, ROLE_NONE, 0, COMMON_HTML5},
    {"rt", {}, {}, ROLE_NONE, 0, COMMON_HTML5},
    {"ruby", {}, {}, ROLE_NONE, 0, COMMON_HTML5},
    {"search", "div", "search", ROLE_FIXED, 0, COMMON_HTML5},
    {"section", "div", "region", ROLE_IF_NAMED, EL_SCOPE, COMMON_HTML5},
    {"source", {}, {}, ROLE_NONE, EL_VOID, "|src|srcset|sizes|media|type|width|height|"},
    {"summary", "div", {}, ROLE_NONE, 0, COMMON_HTML5},
    {"svg", {}, {}, ROLE_NONE, EL_FOREIGN, nullptr},
    {"template", {}, {}, ROLE_NONE, EL_HIDES, nullptr},
    {"time", "span", {}, ROLE_NONE, 0, COMMON_HTML5 "datetime|"},
    {"wbr", {}, {}, ROLE_NONE, EL_VOID, "|id|class|style|title|"},
};

#undef COMMON_HTML5

// One element with its attribute names between bars. The bar at each end matters:
// in_security_attrs accepts a name only when it finds a bar on both sides of it.
struct extra_row {
    std::string_view element;
    const char *entry;
};

// HTML5 attributes of elements that HTML 4.01 has.
constexpr extra_row HTML5_EXTRA[] = {
    {"a", "|download|"},
    {"button", "|form|formaction|formmethod|formenctype|formnovalidate|autofocus|"},
    {"fieldset", "|disabled|name|form|"},
    {"form", "|novalidate|autocomplete|"},
    // The page's style sheet and scripts read the root's classes (a
    // "js" or "sliding-icons" that the rules of a whole page hang on).
    {"html", "|id|class|"},
    {"img", "|srcset|sizes|loading|decoding|"},
    {"input", "|placeholder|required|autocomplete|autofocus|pattern|min|max|step|multiple|"
              "list|minlength|inputmode|form|formaction|formmethod|formenctype|"
              "formnovalidate|dirname|spellcheck|enterkeyhint|height|width|"},
    {"li", "|value|"},
    {"link", "|as|crossorigin|"},
    {"ol", "|reversed|start|type|"},
    {"script", "|async|nomodule|crossorigin|integrity|referrerpolicy|"},
    {"select", "|required|autocomplete|autofocus|form|"},
    {"textarea", "|placeholder|required|maxlength|minlength|autocomplete|autofocus|wrap|form|"
                 "dirname|spellcheck|"},
};

// Skips what browsers skip at the start of a URL and inside its scheme.
std::size_t scheme_of(const char *url, char *out, std::size_t cap) {
    // Writes the folded scheme with its colon into out and returns the length. Nothing terminates
    // out, so callers must build a view from the count.
    std::size_t n = 0;
    // A null URL reads as an empty one: is_active_url then answers false and is_fetchable_url
    // true, both before touching the pointer again.
    if (!url) return 0;
    const char *p = url;
    while (*p && static_cast<unsigned char>(*p) <= ' ') ++p;
    // Stops at the colon, at the end of the URL or when out is full. A relative URL such as
    // "img/a.png" therefore comes back as its own first characters with no colon at the end, which
    // is how callers tell it from a scheme.
    for (; *p && n < cap; ++p) {
        // Browsers drop tabs and line breaks anywhere in a URL, so "java", a tab and "script:"
        // must still come out as "javascript:".
        if (*p == '\t' || *p == '\n' || *p == '\r') continue;
        out[n++] = lower(*p);
        if (*p == ':') break;
    }
    return n;
}

}  // namespace

// Each line carries its own newline, and a kind outside the enumerators gets the HTML 4 line
// through default.
std::string_view doctype_line(doc_kind kind) {
    switch (kind) {
    case DOC_XHTML:
        return "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML+ARIA 1.0//EN\" "
               "\"http://www.w3.org/WAI/ARIA/schemata/xhtml-aria-1.dtd\">\n";
    case DOC_HTML5:
        return "<!DOCTYPE html>\n";
    case DOC_HTML4:
    default:
        return "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML+ARIA 1.0//EN\" "
               "\"http://www.w3.org/WAI/ARIA/schemata/html4-aria-1.dtd\">\n";
    }
}

namespace {
// The rows of BOOLEAN_ATTRS are their own keys; modern_name plays the same part for the MODERN
// structs. The index and the lookup must be given the same key function.
constexpr auto same_name = [](std::string_view n) { return n; };
constexpr auto BOOLEAN_INDEX = make_name_index<64>(BOOLEAN_ATTRS, same_name);
// Stops the build when added names make a chain longer than 3, which keeps a lookup down to a few
// comparisons. The cure is a change to the index, not to the callers.
static_assert(longest_chain(BOOLEAN_INDEX) <= 3);
}  // namespace

// Row 0 ("checked") is a valid hit, hence the test for >= 0; a negative row means the name is
// absent.
bool is_boolean_attr(std::string_view name) {
    return find_name_row(BOOLEAN_ATTRS, BOOLEAN_INDEX, same_name, name) >= 0;
}

namespace {

// The result is a view into the caller's string, so it must not outlive it, and value must not be
// null. A value of blanks alone gives an empty view.
std::string_view trimmed(const char *value) {
    std::string_view v(value);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    return v;
}

// The listed word matching v, from a "|a|b|" list, as a static string.
const char *word_of(std::string_view list, std::string_view v) {
    // A view cut from the list has no terminator of its own, so the match is handed back as one of
    // these literals. Every word used in a list passed to word_of must stand here too; one that is
    // missing would count as no match.
    static constexpr const char *WORDS[] = {"top", "middle", "bottom", "left", "right", "center",
                                            "justify", "char", "baseline", "yes", "no", "auto",
                                            "get", "post", "button", "submit", "reset"};
    // Starts past the opening bar and steps from bar to bar: in "|yes|no|auto|" the words begin at
    // 1, 5 and 8, and the walk ends at 13, the size. The closing bar is required: without it find
    // gives npos, end + 1 wraps to 0 and the walk starts over.
    for (std::size_t at = 1; at < list.size();) {
        const std::size_t end = list.find('|', at);
        const std::string_view w = list.substr(at, end - at);
        if (eq_nocase(v, w))
            for (const char *s : WORDS)
                if (w == s) return s;
        at = end + 1;
    }
    return nullptr;
}

bool among(std::string_view element, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (n == element) return true;
    return false;
}

// Browsers read frameborder as an integer: no border at zero, or at a value
// that is not a number (HTML's rendering rules); a frameset's frames take
// "yes" and "no" too.
const char *frameborder_value(std::string_view element, std::string_view v) {
    // Only "frame" knows these words. On an iframe "yes" falls through to the number reading, has
    // no digits and gives "0".
    if (element == "frame") {
        if (eq_nocase(v, "yes")) return "1";
        if (eq_nocase(v, "no")) return "0";
    }
    std::size_t i = 0;
    // A sign is skipped and has no effect on the result: "-5" gives "1" and "+0" gives "0".
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    bool digits = false, nonzero = false;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        digits = true;
        // Remembers only whether some digit was not zero, so a very long number cannot overflow.
        // Reading stops at the first other character: "1px" gives "1", "0.5" gives "0".
        nonzero = nonzero || v[i] != '0';
    }
    // With no digits, a frame has no listed equal and gets null, while an iframe gets the "no
    // border" that browsers show.
    if (!digits) return element == "frame" ? nullptr : "0";
    return nonzero ? "1" : "0";
}

}  // namespace

// Three outcomes: the caller's own pointer when the value stays as written, blanks included; a
// static literal when it has a listed spelling; null when it has no listed equal. Callers must not
// free the result or take null for an empty value. A null value comes back null as well.
const char *listed_value(std::string_view element, std::string_view attr, const char *value) {
    if (!value) return value;
    // No list applies to any other attribute (nearly every one a tag has).
    if (attr != "align" && attr != "valign" && attr != "type" && attr != "method" &&
        attr != "scrolling" && attr != "frameborder")
        return value;
    // Trimmed only after the attribute test above, so the many attributes without a list cost a
    // few comparisons and no more.
    const std::string_view v = trimmed(value);
    const bool embedded = among(element, {"img", "iframe", "object", "applet", "input"});
    const bool cell = among(element, {"td", "th", "tr", "thead", "tbody", "tfoot", "col", "colgroup"});
    if (attr == "frameborder" && (element == "iframe" || element == "frame"))
        return frameborder_value(element, v);
    if (attr == "scrolling" && (element == "iframe" || element == "frame")) {
        // Browsers take "off" and "noscroll" for "no" (HTML's rendering rules).
        if (eq_nocase(v, "off") || eq_nocase(v, "noscroll")) return "no";
        return word_of("|yes|no|auto|", v);
    }
    // On a form, "POST" becomes "post" and "put" gives null; method on another element falls
    // through and stays.
    if (attr == "method" && element == "form") {
        // A dialog form closes its dialog: kept, valid or not.
        if (eq_nocase(v, "dialog")) return value;
        return word_of("|get|post|", v);
    }
    if (attr == "type" && element == "button") return word_of("|button|submit|reset|", v);
    if (attr == "valign" && cell) return word_of("|top|middle|bottom|baseline|", v);
    // Catches the listed attributes on elements that have no rule here, such as type on an input
    // or valign on a table: they stay as written. Below this line attr is always "align".
    if (attr != "align") return value;
    if (embedded) {
        // The plain words go first, and only what they miss is mapped: on an img " AbsMiddle "
        // becomes "middle", "absbottom" becomes "bottom", and an unknown word gives null.
        if (const char *w = word_of("|top|middle|bottom|left|right|", v)) return w;
        if (eq_nocase(v, "center") || eq_nocase(v, "absmiddle") || eq_nocase(v, "abscenter"))
            return "middle";
        if (eq_nocase(v, "absbottom")) return "bottom";
        // The default; texttop has no listed equal and stays.
        if (eq_nocase(v, "baseline")) return nullptr;
        return eq_nocase(v, "texttop") ? value : nullptr;
    }
    // "middle" centres blocks, tables and cells as "center" does (and
    // "absmiddle" in a block or a cell).
    const bool centred = eq_nocase(v, "middle") || (!among(element, {"table", "hr"}) && eq_nocase(v, "absmiddle"));
    if (among(element, {"div", "p", "h1", "h2", "h3", "h4", "h5", "h6"}))
        return centred ? "center" : word_of("|left|center|right|justify|", v);
    // "absmiddle" is not counted as centred for a table, so it gives null here, while the same
    // value in a td gives "center".
    if (element == "table") return centred ? "center" : word_of("|left|center|right|", v);
    // Does not consult centred: "middle" on an hr has no listed word and gives null.
    if (element == "hr") return word_of("|left|center|right|", v);
    if (cell) return centred ? "center" : word_of("|left|center|right|justify|char|", v);
    if (element == "caption" || element == "legend") return word_of("|top|bottom|left|right|", v);
    // An align on an element with no rule above is passed on untouched.
    return value;
}

// True for script URLs and for data: URLs, except that image_ok lets through data: images other
// than svg. The scheme is compared after folding and dropping line breaks, so "JavaScript:" with a
// tab inside is still caught.
bool is_active_url(const char *url, bool image_ok) {
    // Room for the longest scheme compared, "javascript:" with 11 characters, and a few over; what
    // does not fit is cut off and matches nothing.
    char s[16];
    std::string_view v(s, scheme_of(url, s, sizeof s));
    if (v == "javascript:" || v == "vbscript:") return true;
    if (v != "data:") return false;
    if (!image_ok) return true;
    // data:image/... but not an svg image, which may hold script.
    const char *p = url;
    while (*p && static_cast<unsigned char>(*p) <= ' ') ++p;
    // strchr cannot return null here: the view equals "data:", so scheme_of has read a colon from
    // this same string.
    const char *after = std::strchr(p, ':') + 1;
    char t[24];
    std::size_t n = 0;
    // Collects the media type up to ";" or ",", folded and without line breaks. The 24 bytes may
    // cut a long type short, which does no harm because only its first 9 characters are compared.
    for (; *after && n < sizeof t && *after != ';' && *after != ','; ++after)
        if (*after != '\t' && *after != '\n' && *after != '\r') t[n++] = lower(*after);
    std::string_view type(t, n);
    // "image/png" gives false; "image/svg+xml" gives true by its first 9 characters; an empty
    // type, as in "data:,x", gives true because it is not an image. substr shortens itself on a
    // short type instead of throwing.
    return type.substr(0, 6) != "image/" || type.substr(0, 9) == "image/svg";
}

// Judges the scheme alone: http, https and relative URLs pass, while "ftp:", "mailto:" and "data:"
// do not.
bool is_fetchable_url(const char *url) {
    char s[16];
    std::size_t n = scheme_of(url, s, sizeof s);
    std::string_view v(s, n);
    if (v == "http:" || v == "https:") return true;
    // No scheme: a relative URL. A scheme is letters (digits, + - .) then ":".
    if (n == 0 || v.back() != ':') return true;
    // A colon may also belong to a path: "a/b:c" yields "a/b:", and the slash, which no scheme can
    // hold, shows that the URL is relative. The last character, the colon itself, is left out of
    // the test.
    for (char c : v.substr(0, n - 1))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return true;
    return false;
}

const aria_attr *find_aria(std::string_view name) {
    // Turns away ordinary attributes before the table is scanned. The size test also refuses a
    // bare "aria-", which has 5 characters.
    if (name.size() < 6 || name.substr(0, 5) != "aria-") return nullptr;
    for (const aria_attr &a : ARIA)
        if (a.name == name) return &a;
    return nullptr;
}

// Gives the value to write for an ARIA attribute under this doctype, or null when the attribute or
// its value is not declared there. The result is either the caller's pointer or a static literal.
// An unknown attribute, passed on as the null from find_aria, gives null too.
const char *aria_output_value(const aria_attr *a, const char *value, doc_kind kind) {
    if (!a || !value) return nullptr;
    // HTML5 has no DTD to satisfy, so the value goes out as written, without even a token check.
    if (kind == DOC_HTML5) return value;
    const unsigned char need = kind == DOC_XHTML ? IN_XHTML_ARIA : IN_HTML_ARIA;
    // aria-orientation carries only the HTML bit, so it is dropped under DOC_XHTML; a row with
    // mask 0, such as aria-modal, is dropped under both DTDs.
    if (!(a->in_dtd & need)) return nullptr;
    std::string_view v(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n')) v.remove_suffix(1);
    switch (a->type) {
    case ARIA_TOKEN: {
        // The listed spelling of the token, from the table itself.
        std::string_view list = a->values;
        // The same bar-to-bar walk as in word_of, with the same need for a closing bar. For
        // aria-checked " TRUE " gives "true", while "yes" reaches the end of the list and gives
        // null.
        for (std::size_t at = 1; at < list.size();) {
            std::size_t end = list.find('|', at);
            std::string_view tok = list.substr(at, end - at);
            if (eq_nocase(v, tok)) {
                static constexpr const char *SPELLED[] = {
                    "true", "false", "mixed", "undefined", "inline", "list", "both", "none",
                    "grammar", "spelling", "off", "polite", "assertive", "vertical",
                    "horizontal", "ascending", "descending", "other"};
                for (const char *s : SPELLED)
                    if (tok == s) return s;
                // Reached only when a list in ARIA holds a word that SPELLED lacks.
                return nullptr;
            }
            at = end + 1;
        }
        // ARIA 1.1 popup kinds are a popup all the same.
        if (a->name == "aria-haspopup" &&
            (eq_nocase(v, "menu") || eq_nocase(v, "listbox") || eq_nocase(v, "tree") ||
             eq_nocase(v, "grid") || eq_nocase(v, "dialog")))
            return "true";
        return nullptr;
    }
    case ARIA_IDREF:
    case ARIA_IDREFS:
    case ARIA_TOKENS:
        // Only blank values are refused; the ids or tokens themselves are not checked, and the
        // value keeps its outer blanks.
        return v.empty() ? nullptr : value;
    case ARIA_TEXT:
    default:
        // Free text, and also numbers such as aria-level: neither the content nor an empty value
        // is tested.
        return value;
    }
}

// Works by exclusion: an element not named here counts as declaring ARIA, so a new exception has
// to be added to the list. Names are compared exactly, in lower case.
bool aria_declared_on(std::string_view element, doc_kind kind) {
    if (kind == DOC_HTML5) return true;
    return !among(element, {"iframe", "frame", "frameset", "applet", "font", "basefont", "bdo", "br",
                            "param", "isindex", "html", "head", "title", "base", "meta", "style",
                            "script"});
}

// A role may hold several tokens split by blanks: "button link" passes everywhere, "a/b" under
// HTML5 alone.
bool role_value_ok(const char *value, doc_kind kind) {
    if (!value) return false;
    // Stays false for an empty or blank value, which is then refused under every doctype.
    bool any = false;
    for (const char *p = value; *p; ++p) {
        // Unsigned, so that bytes above 127 compare as large numbers and fall outside the letter
        // range. Setting bit 0x20 in the test below folds capitals onto small letters.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
        any = true;
        // Name tokens: letters, digits, ".", "-", "_", ":".
        if (kind != DOC_HTML5 && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z') &&
            !(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '_' && c != ':')
            return false;
    }
    return any;
}

namespace {
constexpr auto modern_name = [](const modern_element &e) { return e.name; };
constexpr auto MODERN_INDEX = make_name_index<64>(MODERN, modern_name);
// The same limit as for BOOLEAN_INDEX: a new row in MODERN that makes a chain too long fails the
// build.
static_assert(longest_chain(MODERN_INDEX) <= 3);
}  // namespace

// The pointer leads into the static table and stays valid for the life of the program; null means
// the element is not in it.
const modern_element *find_modern(std::string_view name) {
    const int row = find_name_row(MODERN, MODERN_INDEX, modern_name, name);
    return row < 0 ? nullptr : &MODERN[row];
}

// An element without extras gets an empty string, not null, unlike security_attrs, so the result
// can be read without a test.
const char *html5_extra_attrs(std::string_view element) {
    for (const extra_row &r : HTML5_EXTRA)
        if (r.element == element) return r.entry;
    return "";
}

namespace {
// What a browser enforces for the page: a frame's sandbox and permissions,
// a resource's hash and credentials mode, a script's or style's nonce, the
// referrer sent. Without them the output would run or send what the page
// forbade, so every doctype gets them (not all declare them).
constexpr extra_row SECURITY_ATTRS[] = {
    {"iframe", "|sandbox|allow|referrerpolicy|"},
    {"script", "|integrity|crossorigin|nonce|referrerpolicy|"},
    {"link", "|integrity|crossorigin|nonce|referrerpolicy|"},
    {"style", "|nonce|"},
    {"img", "|crossorigin|referrerpolicy|"},
    {"a", "|referrerpolicy|"},
    {"area", "|referrerpolicy|"},
};
}  // namespace

// Null for an element with no such attributes; in_security_attrs accepts that null and answers
// false.
const char *security_attrs(std::string_view element) {
    for (const extra_row &r : SECURITY_ATTRS)
        if (r.element == element) return r.entry;
    return nullptr;
}

// Looks for a whole name between bars in an entry, which must start with a bar. Finding the text
// is not enough: "policy" occurs inside "|referrerpolicy|" but has no bar before it.
bool in_security_attrs(const char *entry, const char *attr) {
    // A null or empty attr ends here. An empty one would otherwise be found at position 0, where
    // e[at - 1] lies outside the string.
    const std::size_t n = attr ? std::strlen(attr) : 0;
    if (!entry || n == 0) return false;
    const std::string_view e(entry);
    // In "|sandbox|allow|referrerpolicy|", "allow" is found at 9 with bars at 8 and 14. After a
    // partial hit the search goes on one character further, since the whole name may still follow.
    for (std::size_t at = e.find(attr); at != std::string_view::npos; at = e.find(attr, at + 1))
        if (e[at - 1] == '|' && at + n < e.size() && e[at + n] == '|') return true;
    return false;
}

bool is_security_attr(std::string_view element, const char *attr) {
    return in_security_attrs(security_attrs(element), attr);
}

// Counts the form element itself as well as its controls; fieldset, option and label are not
// included.
bool is_form_field(std::string_view element) {
    return element == "input" || element == "select" || element == "textarea" ||
           element == "form" || element == "button";
}
