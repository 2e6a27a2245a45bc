// The element handler table: from an element's name to its handler, found
// by a constant-time index built at compile time. And libxml2's elements by
// number, with what the engine asks of each on every tag (its description,
// content model, whitelist entry and handler), read once per process.
#include <cstring>

#include "engine_internal.h"
#include "name_index.h"


constexpr element_handler_row element_handlers[] = {
    {"a", anchor_handler},
    {"input", url_attr_handler},
    {"img", img_handler},
    {"td", cell_handler},
    {"tr", row_handler},
    {"h1", heading_handler},
    {"h2", heading_handler},
    {"h3", heading_handler},
    {"h4", heading_handler},
    {"h5", heading_handler},
    {"h6", heading_handler},
    {"html", html_handler},
    {"head", head_handler},
    {"body", body_handler},
    {"meta", meta_handler},
    {"title", title_handler},
    {"script", script_handler},
    {"form", url_attr_handler},
    {"style", style_handler},
    {"frame", frame_handler},
    {"iframe", frame_handler},
    {"frameset", frameset_handler},
    {"noframes", noframes_handler},
    {"applet", style_handler},
    {"table", table_handler},
    {"thead", row_handler},
    {"tfoot", row_handler},
    {"tbody", row_handler},
    {"colgroup", row_handler},
    {"col", row_handler},
    {"th", cell_handler},
    {"link", link_handler},
    {"area", anchor_handler},
    {"base", base_handler},
    {"object", url_attr_handler},
    {"button", button_handler},
    {nullptr, nullptr},
};

namespace {

constexpr std::size_t ROW_COUNT = sizeof element_handlers / sizeof element_handlers[0] - 1;

// The rows by a hash of name length, first and last letter, chained in
// table order so that the first row of a name is found first: an element
// without a row costs a hash and at most a few short compares.
constexpr std::size_t BUCKETS = 64;

constexpr std::size_t name_hash(std::string_view n) {
    return (n.size() * 31 + static_cast<unsigned char>(n[0]) * 7 +
            static_cast<unsigned char>(n[n.size() - 1])) % BUCKETS;
}

struct row_index {
    signed char first[BUCKETS];
    signed char next[ROW_COUNT];
};

constexpr row_index make_row_index() {
    row_index ix{};
    for (auto &f : ix.first) f = -1;
    for (std::size_t r = ROW_COUNT; r-- > 0;) {
        const std::size_t h = name_hash(element_handlers[r].name);
        ix.next[r] = ix.first[h];
        ix.first[h] = static_cast<signed char>(r);
    }
    return ix;
}

constexpr row_index ROW_INDEX = make_row_index();
static_assert(ROW_COUNT < 128);

constexpr int row_of(std::string_view n) {
    if (n.empty()) return -1;
    for (int r = ROW_INDEX.first[name_hash(n)]; r >= 0; r = ROW_INDEX.next[r])
        if (n == element_handlers[r].name) return r;
    return -1;
}

// Every row is found by its name, the first of a repeated name wins.
constexpr bool index_finds_every_row() {
    for (std::size_t r = 0; r < ROW_COUNT; ++r) {
        int first = -1;
        for (std::size_t q = 0; q < ROW_COUNT && first < 0; ++q)
            if (std::string_view(element_handlers[q].name) == element_handlers[r].name)
                first = static_cast<int>(q);
        if (row_of(element_handlers[r].name) != first) return false;
    }
    return true;
}
static_assert(index_finds_every_row());

}  // namespace

element_handler_fn find_element_handler(const char *name) {
    if (!name) return nullptr;
    int row = row_of(name);
    return row < 0 ? nullptr : element_handlers[row].handler;
}

// ---------------------------------------------------------------------------
// libxml2's HTML 4 elements (the table behind htmlTagLookup), in its order.

namespace {

constexpr std::string_view HTML_ELEMENT_NAMES[] = {
    "a", "abbr", "acronym", "address", "applet", "area", "b", "base", "basefont", "bdo", "big",
    "blockquote", "body", "br", "button", "caption", "center", "cite", "code", "col", "colgroup",
    "dd", "del", "dfn", "dir", "div", "dl", "dt", "em", "embed", "fieldset", "font", "form",
    "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "html", "i", "iframe",
    "img", "input", "ins", "isindex", "kbd", "label", "legend", "li", "link", "map", "menu",
    "meta", "noframes", "noscript", "object", "ol", "optgroup", "option", "p", "param", "pre",
    "q", "s", "samp", "script", "select", "small", "span", "strike", "strong", "style", "sub",
    "sup", "table", "tbody", "td", "textarea", "tfoot", "th", "thead", "title", "tr", "tt", "u",
    "ul", "var"};
static_assert(sizeof HTML_ELEMENT_NAMES / sizeof HTML_ELEMENT_NAMES[0] == HTML_ELEMENT_COUNT);

// A perfect hash of libxml2's names, the one lookup of every tag: one slot
// to read, one compare. The multiplier is the first that gives every name
// a slot of its own, found at compile time.
constexpr std::size_t HTML_SLOTS = 1024;

constexpr std::size_t html_slot(std::string_view n, unsigned mul) {
    const std::size_t h = (n.size() * 131 + static_cast<unsigned char>(index_lower(n[0]))) * mul +
                          static_cast<unsigned char>(index_lower(n[n.size() - 1])) * 37 +
                          static_cast<unsigned char>(index_lower(n[n.size() / 2]));
    return (h ^ (h >> 11)) & (HTML_SLOTS - 1);
}

struct html_hash {
    unsigned mul;
    signed char slot[HTML_SLOTS];  // element number, -1: none
};

constexpr html_hash make_html_hash() {
    for (unsigned mul = 1; mul < 100000; mul += 2) {
        html_hash t{mul, {}};
        for (auto &s : t.slot) s = -1;
        bool unique = true;
        for (int i = 0; i < HTML_ELEMENT_COUNT && unique; ++i) {
            signed char &s = t.slot[html_slot(HTML_ELEMENT_NAMES[i], mul)];
            if (s >= 0) unique = false;
            s = static_cast<signed char>(i);
        }
        if (unique) return t;
    }
    return {0, {}};
}

constexpr std::size_t HTML_NAME_MAX = [] {
    std::size_t m = 0;
    for (std::string_view n : HTML_ELEMENT_NAMES) m = n.size() > m ? n.size() : m;
    return m;
}();

constexpr html_hash HTML_HASH = make_html_hash();
static_assert(HTML_HASH.mul != 0, "no multiplier gives libxml2's names slots of their own");

constexpr int id_of(std::string_view n) {
    for (int i = 0; i < HTML_ELEMENT_COUNT; ++i)
        if (HTML_ELEMENT_NAMES[i] == n) return i;
    return -1;
}

struct html_tables {
    const htmlElemDesc *desc[HTML_ELEMENT_COUNT];
    // The whitelist entry and the handler of the element's name (the names
    // of both tables are libxml2's; look_up_tag looks any other up itself).
    const char *entry[HTML_ELEMENT_COUNT];
    element_handler_fn handler[HTML_ELEMENT_COUNT];
    // allowed[p][c / 64] bit c % 64: htmlElementAllowedHere(desc[p], name c).
    uint64_t allowed[HTML_ELEMENT_COUNT][(HTML_ELEMENT_COUNT + 63) / 64];
};

html_tables build_html_tables() {
    html_tables t{};
    char z[16];
    for (int p = 0; p < HTML_ELEMENT_COUNT; ++p) {
        HTML_ELEMENT_NAMES[p].copy(z, sizeof z - 1);
        z[HTML_ELEMENT_NAMES[p].size()] = '\0';
        t.desc[p] = htmlTagLookup(reinterpret_cast<const xmlChar *>(z));
        t.entry[p] = whitelist_entry_of(z);
        t.handler[p] = find_element_handler(z);
    }
    for (int p = 0; p < HTML_ELEMENT_COUNT; ++p) {
        for (int c = 0; c < HTML_ELEMENT_COUNT; ++c) {
            HTML_ELEMENT_NAMES[c].copy(z, sizeof z - 1);
            z[HTML_ELEMENT_NAMES[c].size()] = '\0';
            if (t.desc[p] && htmlElementAllowedHere(t.desc[p], reinterpret_cast<const xmlChar *>(z)))
                t.allowed[p][c / 64] |= uint64_t{1} << (c % 64);
        }
    }
    return t;
}

// Built on first use, which html_elements_init brings before any thread
// (the initialisation of a local static is thread-safe all the same).
const html_tables &tables() {
    static const html_tables t = build_html_tables();
    return t;
}

}  // namespace

void html_elements_init() { (void)tables(); }

namespace {
// The number of the name, in either case (exact: in lower case, as the
// table has it), or -1.
int html_lookup(std::string_view n, bool *exact) {
    *exact = false;
    if (n.empty() || n.size() > HTML_NAME_MAX) return -1;
    const int id = HTML_HASH.slot[html_slot(n, HTML_HASH.mul)];
    if (id < 0) return -1;
    if (n == HTML_ELEMENT_NAMES[id]) {
        *exact = true;
        return id;
    }
    return eq_ascii_nocase(n, HTML_ELEMENT_NAMES[id]) ? id : -1;
}
}  // namespace

int html_element_id(std::string_view name) {
    bool exact;
    return html_lookup(name, &exact);
}

void look_up_tag(quendra_filter_ctx *ctx, const char *name) {
    const std::string_view n(name ? name : "");
    bool exact;
    const int id = html_lookup(n, &exact);
    ctx->tag_key = nullptr;
    ctx->tag_html_id = id;
    if (exact) {
        ctx->tag_entry = ctx->sconf && ctx->sconf->allowed_attrs ? tables().entry[id] : nullptr;
        ctx->tag_handler = tables().handler[id];
    } else {
        // Another case, or none of libxml2's elements (an svg's, a custom
        // one): the tables themselves, should a row ever name one.
        ctx->tag_entry = whitelist_entry(ctx, name);
        ctx->tag_handler = find_element_handler(name);
    }
    ctx->tag_key = name;
}

std::string_view html_element_name(int id) {
    return id >= 0 && id < HTML_ELEMENT_COUNT ? HTML_ELEMENT_NAMES[id] : std::string_view();
}

const htmlElemDesc *html_element_desc(int id) {
    return id >= 0 && id < HTML_ELEMENT_COUNT ? tables().desc[id] : nullptr;
}

bool html_allowed_here(int parent, int child) {
    if (parent < 0 || parent >= HTML_ELEMENT_COUNT || child < 0 || child >= HTML_ELEMENT_COUNT)
        return false;
    return (tables().allowed[parent][child / 64] >> (child % 64)) & 1u;
}

bool html_inline_only(int id) {
    constexpr int SPAN = id_of("span"), DIV = id_of("div");
    const htmlElemDesc *d = html_element_desc(id);
    return d && !d->empty && html_allowed_here(id, SPAN) && !html_allowed_here(id, DIV);
}
