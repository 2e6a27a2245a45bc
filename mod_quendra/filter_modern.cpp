// Today's markup in every output: the elements of HTML5 written as the
// doctype allows (HTML 4.01 and XHTML get a div or span with the role the
// element implied), what no reader is given (template content, svg and
// math markup, and in the views without scripts whatever the page hides).
// The attribute policy that every tag writer shares is in filter_attrs.cpp.
#include "engine_internal.h"

#include <cstring>

#include "apr_hash.h"
#include "filter_html5.h"
#include "filter_math.h"

namespace {

enum : unsigned char {
    HIDE_NONE,
    HIDE_CONTENT,  // template
    HIDE_FOREIGN,  // svg or math: its name stands in its place
    HIDE_UNSHOWN,  // hidden content in a view without scripts: a formula alone in it is still read
};

enum : unsigned char {
    NAME_NONE,     // nothing to collect
    NAME_TITLE,    // an svg: the text of its first title child is its name, or the symbol's it uses
    NAME_IMG_TITLE, // an svg with role img: its title child only (an image's name is not its content)
    NAME_IN_TITLE, // inside that title
    NAME_TEXT,     // math: its text, read as one line
    NAME_DONE,
};

// A symbol's title.
constexpr unsigned LABEL_MAX = 256;
// A name (a formula's alttext is its TeX source), an svg's visible text.
constexpr unsigned NAME_MAX_BYTES = 16384;
// Icons an svg draws with <use href="#id"> name themselves by the title of
// the symbol they use: the titles of a response's first symbols are kept.
constexpr unsigned SYMBOLS_MAX = 512;

}  // namespace

struct svg_symbols {
    apr_hash_t *titles;     // symbol id -> its title
    unsigned count;
    const char *id;         // the symbol being read, or null
    unsigned depth;         // its depth
    bool in_title;          // inside its title
    unsigned len;
    char title[LABEL_MAX];
    const char *tooltip;    // the title attribute of the svg being read: its name when nothing else is
};

// What a formula or an svg says when its markup is not written.
struct foreign_text {
    math_text *math;       // the formula being read as text
    unsigned math_depth;   // depth of its math element while it is open, 0: none
    bool formula;          // the name collected is a formula's
    bool from_content;     // read from its content (math), not its alttext or label
    unsigned kept_depth;   // HTML5: the math element written as MathML, 0: none
    unsigned maths;        // formulas in the hidden content being left out
    bool other_text;       // text in that content beside them
    char *svg_text;        // an svg's <text>, for an svg that has no name
    unsigned svg_len;
    unsigned svg_text_depth; // the <text> element being read, 0: none
};

namespace {

foreign_text *foreign_of(quendra_filter_ctx *ctx) {
    if (!ctx->foreign)
        ctx->foreign = static_cast<foreign_text *>(apr_pcalloc(ctx->req->pool, sizeof(foreign_text)));
    return ctx->foreign;
}

// The views with MathML write it as such: browsers draw it and screen
// readers read it. The others have a formula as text.
bool keeps_mathml(const quendra_filter_ctx *ctx) {
    return ctx->doc == DOC_HTML5 && !view_without_scripts(ctx);
}

bool is_heading_or_table(std::string_view n) {
    return n == "table" || (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6');
}

const char *attr_value(const xmlChar **attrs, const char *name, bool *present = nullptr) {
    if (present) *present = false;
    for (int i = 0; attrs && attrs[i]; i += 2) {
        if (!str_eq(xc(attrs[i]), name)) continue;
        if (present) *present = true;
        return attrs[i + 1] ? xc(attrs[i + 1]) : "";
    }
    return nullptr;
}

bool trimmed_eq_nocase(const char *v, std::string_view word) {
    if (!v) return false;
    std::string_view s(v);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return eq_nocase(s, word);
}

// What a browser does not show or read out: hidden, aria-hidden="true".
bool hides_itself(const xmlChar **attrs) {
    bool hidden = false;
    attr_value(attrs, "hidden", &hidden);
    return hidden || trimmed_eq_nocase(attr_value(attrs, "aria-hidden"), "true");
}

bool named(const xmlChar **attrs) {
    return !is_blank(attr_value(attrs, "aria-label")) ||
           !is_blank(attr_value(attrs, "aria-labelledby")) || !is_blank(attr_value(attrs, "title"));
}

bool structural(std::string_view n) {
    return n == "html" || n == "head" || n == "body" || n == "frameset";
}

void start_hiding(quendra_filter_ctx *ctx, unsigned char kind) {
    ctx->hide_depth = ctx->depth;
    ctx->hide_kind = kind;
    ctx->name_len = 0;
    ctx->name_state = NAME_NONE;
    if (foreign_text *ft = ctx->foreign) {
        ft->math_depth = 0;
        ft->formula = ft->from_content = false;
        ft->maths = 0;
        ft->other_text = false;
        ft->svg_len = 0;
        ft->svg_text_depth = 0;
    }
}

void add_name(quendra_filter_ctx *ctx, const char *text, std::size_t len) {
    if (!ctx->name_text)
        ctx->name_text = static_cast<char *>(apr_palloc(ctx->req->pool, NAME_MAX_BYTES));
    while (len && ctx->name_len < NAME_MAX_BYTES) {
        ctx->name_text[ctx->name_len++] = *text++;
        --len;
    }
}

svg_symbols *symbols_of(quendra_filter_ctx *ctx) {
    if (!ctx->symbols) {
        ctx->symbols = static_cast<svg_symbols *>(apr_pcalloc(ctx->req->pool, sizeof(svg_symbols)));
        ctx->symbols->titles = apr_hash_make(ctx->req->pool);
    }
    return ctx->symbols;
}

// A style attribute with the declaration display: none (an icon sprite's
// svg, a box that a script opens).
bool style_hides(const char *style) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    auto trim = [&](std::string_view v) {
        while (!v.empty() && space(v.front())) v.remove_prefix(1);
        while (!v.empty() && space(v.back())) v.remove_suffix(1);
        return v;
    };
    std::string_view rest = style ? style : "";
    while (!rest.empty()) {
        const std::size_t semi = rest.find(';');
        const std::string_view decl = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        const std::size_t colon = decl.find(':');
        if (colon == std::string_view::npos || !eq_nocase(trim(decl.substr(0, colon)), "display")) continue;
        std::string_view value = trim(decl.substr(colon + 1));
        if (const std::size_t bang = value.find('!'); bang != std::string_view::npos)
            value = trim(value.substr(0, bang));
        if (eq_nocase(value, "none")) return true;
    }
    return false;
}

// A formula is read as its alttext or label, else as a line of its content.
void read_formula(quendra_filter_ctx *ctx, const xmlChar **attrs) {
    foreign_text *ft = foreign_of(ctx);
    ft->formula = true;
    ft->math_depth = ctx->depth;
    const char *label = attr_value(attrs, "aria-label");
    if (is_blank(label)) label = attr_value(attrs, "alttext");
    if (!is_blank(label)) {
        add_name(ctx, label, strlen(label));
        ctx->name_state = NAME_DONE;
        return;
    }
    if (!ft->math) ft->math = math_text_make(ctx->req->pool);
    math_text_begin(ft->math);
    math_text_start(ft->math, "math", attrs);
    ft->from_content = true;
    ctx->name_state = NAME_TEXT;
}

// The math element read ends: its text is whole.
void end_formula(quendra_filter_ctx *ctx) {
    foreign_text *ft = ctx->foreign;
    if (ft->from_content) math_text_end(ft->math);
    ft->math_depth = 0;
    ctx->name_state = NAME_DONE;
}

// An svg without a name is read by the text it shows (the labels of a chart).
void add_svg_text(foreign_text *ft, apr_pool_t *p, const char *text, int len) {
    if (!ft->svg_text) ft->svg_text = static_cast<char *>(apr_palloc(p, NAME_MAX_BYTES));
    for (int i = 0; i < len && ft->svg_len < NAME_MAX_BYTES; ++i) {
        const char c = is_html_space(text[i]) ? ' ' : text[i];
        if (c == ' ' && (ft->svg_len == 0 || ft->svg_text[ft->svg_len - 1] == ' ')) continue;
        ft->svg_text[ft->svg_len++] = c;
    }
}

// The name an svg or math element gives to readers, as far as its start tag
// tells; its title child, or the symbol it uses, may still tell it.
void foreign_name(quendra_filter_ctx *ctx, std::string_view name, const xmlChar **attrs) {
    if (ctx->symbols) ctx->symbols->tooltip = nullptr;
    const char *role = attr_value(attrs, "role");
    if (trimmed_eq_nocase(role, "presentation") || trimmed_eq_nocase(role, "none")) return;
    // A formula that hides itself beside the image that shows it is the
    // one reading of it that the views without scripts have (they leave
    // the image out as hidden too).
    if ((hides_itself(attrs) || style_hides(attr_value(attrs, "style"))) &&
        !(name == "math" && view_without_scripts(ctx)))
        return;
    if (name == "math") {
        read_formula(ctx, attrs);
        return;
    }
    const char *label = attr_value(attrs, "aria-label");
    if (!is_blank(label)) {
        add_name(ctx, label, strlen(label));
        ctx->name_state = NAME_DONE;
        return;
    }
    ctx->name_state = trimmed_eq_nocase(role, "img") ? NAME_IMG_TITLE : NAME_TITLE;
    const char *tooltip = attr_value(attrs, "title");
    if (!is_blank(tooltip)) symbols_of(ctx)->tooltip = apr_pstrdup(ctx->req->pool, tooltip);
}

// Text written, at the level the serialiser writes text. A formula is
// marked as one, so that a screen reader reads it as a whole (the lists of
// the Outline and Links views have its text alone).
void put_name(quendra_filter_ctx *ctx) {
    if (ctx->suppress > 0) return;
    foreign_text *ft = ctx->foreign;
    const bool formula = ft && ft->formula;
    std::string_view text;
    if (ft && ft->from_content) {
        text = math_text_result(ft->math);
    } else if (ctx->name_len) {
        // Cut at a character boundary.
        unsigned n = ctx->name_len;
        if (n == NAME_MAX_BYTES)
            while (n > 0 && (static_cast<unsigned char>(ctx->name_text[n - 1]) & 0xC0) == 0x80) --n;
        if (n && (static_cast<unsigned char>(ctx->name_text[n - 1]) & 0xC0) == 0xC0) --n;
        text = {ctx->name_text, n};
    } else if (ft && ft->svg_len && !ft->formula) {
        text = {ft->svg_text, ft->svg_len};
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    }
    if (ft) ft->formula = ft->from_content = false;
    if (text.empty()) return;
    entry_text_due(ctx);
    put_char(ctx, ' ');
    if (formula && ctx->mode != VIEW_OUTLINE && ctx->mode != VIEW_LINKS && whitelist_entry(ctx, "span")) {
        put_sv(ctx, "<span role=\"math\" aria-label=\"");
        put_escaped_bytes(ctx, text.data(), text.size());
        put_sv(ctx, "\">");
        put_escaped_bytes(ctx, text.data(), text.size());
        put_sv(ctx, "</span>");
    } else {
        put_escaped_bytes(ctx, text.data(), text.size());
    }
    link_content(ctx, text.data(), text.size());
    put_char(ctx, ' ');
}

// An open sectioning element's entry in scope_depth: its depth, and this bit
// for main, which scopes a header or footer but not an aside.
constexpr unsigned SCOPE_MAIN = 0x80000000u;

const char *implied_role(const quendra_filter_ctx *ctx, const modern_element *m,
                         const xmlChar **attrs) {
    if (m->role.empty() || attr_value(attrs, "role")) return nullptr;
    const bool top = ctx->scopes == 0;
    // An aside is complementary in the body or in main (HTML-AAM).
    bool outside_sections = true;
    for (unsigned i = 0; i < ctx->scopes; ++i)
        if (!(ctx->scope_depth[i] & SCOPE_MAIN)) outside_sections = false;
    switch (m->rule) {
    case ROLE_FIXED: return m->role.data();
    case ROLE_AT_TOP: return top ? m->role.data() : nullptr;
    case ROLE_IF_NAMED: return named(attrs) ? m->role.data() : nullptr;
    case ROLE_AT_TOP_OR_NAMED: return (outside_sections || named(attrs)) ? m->role.data() : nullptr;
    default: return nullptr;
    }
}

}  // namespace

const char *written_name(const quendra_filter_ctx *ctx, const char *name, bool *is_void) {
    *is_void = false;
    const modern_element *m = find_modern(name);
    if (!m) {
        const htmlElemDesc *d = html_desc_of(ctx, name);
        *is_void = d && d->empty;
        return name;
    }
    *is_void = m->flags & EL_VOID;
    // A picture and its sources serve its img, which the views that write
    // text alternatives replace: alone they would show nothing.
    if ((str_eq(name, "picture") || str_eq(name, "source")) &&
        ((ctx->mode & VM_IMG_ALT) || ctx->mode == VIEW_OUTLINE))
        return nullptr;
    if (ctx->doc == DOC_HTML5) return m->html5_entry ? name : nullptr;
    return m->old_as.empty() ? nullptr : m->old_as.data();
}

namespace {

// An element inside svg markup (which is never written): a symbol's title is
// kept for the icons that use it; an svg still without a name takes the
// title of its own title child, or of the symbol it uses.
void foreign_start(quendra_filter_ctx *ctx, std::string_view n, const xmlChar **attrs) {
    foreign_text *ft = ctx->foreign;
    if (ft && ft->math_depth) {
        if (ft->from_content) math_text_start(ft->math, n, attrs);
        return;
    }
    if (ctx->hide_kind == HIDE_UNSHOWN && n == "math") {
        ft = foreign_of(ctx);
        if (++ft->maths == 1) read_formula(ctx, attrs);
        return;
    }
    if (ctx->hide_kind == HIDE_FOREIGN && ctx->name_state != NAME_NONE && n == "text" &&
        !(ft = foreign_of(ctx))->svg_text_depth)
        ft->svg_text_depth = ctx->depth;
    svg_symbols *sy = ctx->symbols;
    if (n == "symbol" && !is_blank(attr_value(attrs, "id"))) {
        sy = symbols_of(ctx);
        sy->id = sy->count < SYMBOLS_MAX ? apr_pstrdup(ctx->req->pool, attr_value(attrs, "id")) : nullptr;
        sy->depth = ctx->depth;
        sy->in_title = false;
        sy->len = 0;
    } else if (n == "title" && sy && sy->id && ctx->depth == sy->depth + 1 && !sy->len) {
        sy->in_title = true;
    }
    if (ctx->hide_kind != HIDE_FOREIGN) return;
    if ((ctx->name_state == NAME_TITLE || ctx->name_state == NAME_IMG_TITLE) && n == "title" &&
        ctx->depth == ctx->hide_depth + 1) {
        ctx->name_state = NAME_IN_TITLE;
    } else if (ctx->name_state == NAME_TITLE && n == "use" && sy) {
        const char *href = attr_value(attrs, "href");
        if (is_blank(href)) href = attr_value(attrs, "xlink:href");
        if (href && href[0] == '#') {
            const char *t = static_cast<const char *>(apr_hash_get(sy->titles, href + 1, APR_HASH_KEY_STRING));
            if (t) {
                add_name(ctx, t, strlen(t));
                ctx->name_state = NAME_DONE;
            }
        }
    }
}

void foreign_end(quendra_filter_ctx *ctx, std::string_view n, unsigned depth) {
    if (foreign_text *ft = ctx->foreign) {
        if (ft->math_depth) {
            if (depth == ft->math_depth) end_formula(ctx);
            else if (ft->from_content) math_text_end(ft->math);
            return;
        }
        if (depth == ft->svg_text_depth) {
            ft->svg_text_depth = 0;
            add_svg_text(ft, ctx->req->pool, " ", 1);
        }
    }
    svg_symbols *sy = ctx->symbols;
    if (!sy || !sy->id) return;
    if (sy->in_title && n == "title") {
        sy->in_title = false;
        unsigned len = sy->len;
        while (len && (sy->title[len - 1] == ' ' || sy->title[len - 1] == '\n' || sy->title[len - 1] == '\t'))
            --len;
        if (len && !apr_hash_get(sy->titles, sy->id, APR_HASH_KEY_STRING)) {
            apr_hash_set(sy->titles, sy->id, APR_HASH_KEY_STRING, apr_pstrndup(ctx->req->pool, sy->title, len));
            ++sy->count;
        }
    } else if (n == "symbol" && depth == sy->depth) {
        sy->id = nullptr;
    }
}

}  // namespace

namespace {

constexpr unsigned INLINE_DEPTHS = 64;

bool inline_at(const quendra_filter_ctx *ctx, unsigned depth) {
    return depth < INLINE_DEPTHS && ((ctx->inline_at >> depth) & 1u);
}

// Whether the element at the depth just opened takes inline content only: a
// span or an inline element written with its tags (a, p, label), or an
// element written without tags inside one. A sectioning element there is
// written as a span (a figure and its caption), which the doctype allows
// where a div it does not.
// entry: the element's whitelist entry.
void note_inline(quendra_filter_ctx *ctx, std::string_view name, const char *entry, const modern_element *m) {
    const unsigned d = ctx->depth;
    if (d >= INLINE_DEPTHS) return;
    bool in = inline_at(ctx, d - 1);
    if (m) {
        if (m->old_as == "span") in = true;
        // A section, article or nav holds headings and blocks: a div still.
        else if (m->old_as == "div" && !(m->flags & EL_INLINE_OK)) in = false;
    } else if (entry) {
        // What libxml2's content model says: a span allowed in it, a div not.
        if (const int id = html_id_of(ctx, name); id >= 0) in = html_inline_only(id);
    }
    const uint64_t bit = uint64_t{1} << d;
    ctx->inline_at = in ? (ctx->inline_at | bit) : (ctx->inline_at & ~bit);
}

// The written name of a modern element at depth d: a div inside inline content is a span.
const char *name_at(const quendra_filter_ctx *ctx, const char *out, unsigned d) {
    return out && str_eq(out, "div") && inline_at(ctx, d) ? "span" : out;
}

}  // namespace

namespace {
// Elements whose content a plug-in runs; a param is theirs alone.
bool is_plugin(std::string_view n) { return n == "object" || n == "embed" || n == "applet" || n == "param"; }
}  // namespace

bool in_inline_content(const quendra_filter_ctx *ctx) { return inline_at(ctx, ctx->depth); }

bool modern_start(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs) {
    ++ctx->depth;
    std::string_view n(name);
    // Looked up once for the tag: an element of the whitelist is none of
    // HTML5's.
    const char *own_entry = whitelist_entry(ctx, name);
    const modern_element *m = own_entry ? nullptr : find_modern(n);
    // Where content is inline only: a span there, not a div (a custom
    // element in every output, HTML5's elements in the older ones).
    if (!ctx->hide_depth) note_inline(ctx, n, own_entry, m);
    if (ctx->hide_depth) {
        // Numbered in every view alike, shown or not.
        if (is_heading_or_table(n)) ++ctx->elt_count;
        foreign_start(ctx, n, attrs);
        return true;
    }
    const char *math_entry = nullptr;
    if (ctx->foreign && ctx->foreign->kept_depth) math_entry = mathml_entry(n);
    else if (n == "math" && keeps_mathml(ctx)) math_entry = mathml_entry(n);
    if (math_entry) {
        // MathML through the view's attribute rules; HTML inside it (in
        // annotation-xml) goes on as any other.
        if (foreign_text *ft = foreign_of(ctx); !ft->kept_depth) ft->kept_depth = ctx->depth;
        if (ctx->suppress != 0) return true;
        put_char(ctx, '<');
        put_text(ctx, name);
        put_allowed_attrs(ctx, math_entry, attrs, ctx->mode & VM_NO_STYLING);
        ctx->flags |= CTX_TAG_OPEN;
        return true;
    }
    if (m && (m->flags & EL_FOREIGN)) {
        start_hiding(ctx, HIDE_FOREIGN);
        foreign_name(ctx, n, attrs);
        return true;
    }
    if (m && (m->flags & EL_HIDES)) {
        start_hiding(ctx, HIDE_CONTENT);
        return true;
    }
    if (view_without_scripts(ctx) && !structural(n)) {
        bool open = false;
        attr_value(attrs, "open", &open);
        // Nor does what its own style keeps from display (only a script
        // would show it).
        if (hides_itself(attrs) || style_hides(attr_value(attrs, "style")) ||
            (m && (m->flags & EL_CLOSED) && !open)) {
            if (is_heading_or_table(n)) ++ctx->elt_count;
            start_hiding(ctx, HIDE_UNSHOWN);
            return true;
        }
        // Fallback for readers without scripts: shown, without its tags.
        if (n == "noscript") return true;
        // A plug-in of a document inlined from elsewhere would run as the
        // page's: its fallback content alone is written.
        if ((ctx->state & ST_INERT_DOC) && is_plugin(n)) return true;
        // A button that only a script would make act (no submit or reset
        // of a form, no link) does nothing here: left out, its label with it.
        const char *href = attr_value(attrs, "href");
        const char *role = attr_value(attrs, "role");
        if (((n == "button" || n == "input") && trimmed_eq_nocase(attr_value(attrs, "type"), "button")) ||
            (n == "a" && role && is_widget_role(role) && (!href || is_active_url(href, false)))) {
            start_hiding(ctx, HIDE_CONTENT);
            return true;
        }
    }
    // A parameter without a name says nothing to the object it is in, and
    // every doctype wants the name.
    if (n == "param" && is_blank(attr_value(attrs, "name"))) return true;
    if (!m) return is_custom(ctx, n) && custom_start(ctx, attrs);
    const char *role = ctx->doc == DOC_HTML5 ? nullptr : implied_role(ctx, m, attrs);
    if ((m->flags & EL_SCOPE) && ctx->scopes < sizeof ctx->scope_depth / sizeof ctx->scope_depth[0])
        ctx->scope_depth[ctx->scopes++] =
            ctx->depth | (n == "main" || trimmed_eq_nocase(attr_value(attrs, "role"), "main") ? SCOPE_MAIN : 0);
    if (ctx->suppress != 0) return true;
    bool is_void = false;
    const char *out = name_at(ctx, written_name(ctx, name, &is_void), ctx->depth);
    if (!out) return true;
    const char *entry = ctx->doc == DOC_HTML5 ? m->html5_entry : whitelist_entry(ctx, out);
    put_char(ctx, '<');
    put_text(ctx, out);
    if (role) {
        put_sv(ctx, " role=\"");
        put_text(ctx, role);
        put_char(ctx, '"');
    }
    // A picture's sources are URLs of its image, rewritten as its img's are.
    put_allowed_attrs(ctx, entry, attrs, ctx->mode & VM_NO_STYLING, n == "source" ? resolve_url_attr : nullptr);
    ctx->flags |= CTX_TAG_OPEN;
    return true;
}

// Roles whose element acts only through a script: in the views without the
// page's scripts they would promise what nothing does.
bool is_widget_role(std::string_view r) {
    static constexpr std::string_view WIDGETS[] = {
        "button", "checkbox", "combobox", "gridcell", "link", "listbox", "menu", "menubar",
        "menuitem", "menuitemcheckbox", "menuitemradio", "option", "radio", "scrollbar",
        "searchbox", "slider", "spinbutton", "switch", "tab", "tablist", "tabpanel", "textbox",
        "tree", "treeitem", "treegrid", "grid", "dialog", "alertdialog", "progressbar"};
    std::size_t end = 0;
    while (end < r.size() && r[end] != ' ') ++end;
    r = r.substr(0, end);
    for (auto w : WIDGETS)
        if (eq_nocase(r, w)) return true;
    return false;
}

namespace {

// A custom element's attributes in the views without scripts: no tab stop
// and no widget role or state, which only its script would honour.
bool custom_without_scripts(quendra_filter_ctx *, void *baton, const char *name, const char **) {
    const bool widget = *static_cast<bool *>(baton);
    const std::string_view n(name);
    if (n == "tabindex") return false;
    // Without its role it is a generic div or span, which takes no name.
    if (widget && (n == "role" || is_widget_state(n) || n == "aria-haspopup" || n == "aria-label" ||
                   n == "aria-labelledby"))
        return false;
    return true;
}

}  // namespace

bool is_custom(const quendra_filter_ctx *ctx, std::string_view n) {
    // A QuendraVar's element is replaced by its value.
    for (const quendra_var *v = ctx->dconf ? ctx->dconf->vars : nullptr; v; v = v->next)
        if (v->name && n == v->name) return false;
    if (n.find('-') != std::string_view::npos) return true;
    // No element of HTML has a name this long.
    if (n.size() >= 32) return true;
    return html_id_of(ctx, n) < 0 && !find_modern(n);
}

// An element the views do not know (a custom element, or none of HTML's):
// a div or, in inline content, a span, with its role, ARIA, tab order and
// id, so that its landmark, its name and its widget role stay.
bool custom_start(quendra_filter_ctx *ctx, const xmlChar **attrs) {
    // Each custom element open says whether its start was written, so that
    // its end is written alike. Before the body there is no place for a div
    // (the head): the element's content goes on, without the element.
    const bool left_out = ctx->suppress != 0 || (!(ctx->flags & CTX_BODY_STARTED) && ctx->frame_depth == 0);
    if (ctx->custom_open < 64) {
        const uint64_t bit = uint64_t{1} << ctx->custom_open;
        ctx->custom_left_out = left_out ? (ctx->custom_left_out | bit) : (ctx->custom_left_out & ~bit);
    }
    if (ctx->custom_open < 255) ++ctx->custom_open;
    if (left_out) return true;
    const char *out = name_at(ctx, "div", ctx->depth);
    const char *saved = ctx->tag_name;
    ctx->tag_name = out;
    put_char(ctx, '<');
    put_text(ctx, out);
    bool widget = false;
    if (view_without_scripts(ctx)) {
        const char *role = attr_value(attrs, "role");
        widget = role && is_widget_role(role);
    }
    put_allowed_attrs(ctx, whitelist_entry(ctx, out), attrs, ctx->mode & VM_NO_STYLING,
                      view_without_scripts(ctx) ? custom_without_scripts : nullptr, &widget);
    ctx->tag_name = saved;
    ctx->flags |= CTX_TAG_OPEN;
    return true;
}

bool modern_end(quendra_filter_ctx *ctx, const char *name) {
    const unsigned d = ctx->depth;
    if (ctx->depth) --ctx->depth;
    std::string_view n(name);
    if (ctx->hide_depth) {
        if (d == ctx->hide_depth) {
            ctx->hide_depth = 0;
            foreign_text *ft = ctx->foreign;
            if (ft && ft->math_depth) end_formula(ctx);
            if (ctx->hide_kind == HIDE_FOREIGN) {
                if (ctx->name_len == 0 && ctx->symbols && ctx->symbols->tooltip)
                    add_name(ctx, ctx->symbols->tooltip, strlen(ctx->symbols->tooltip));
                close_pending_tag(ctx);
                put_name(ctx);
            } else if (ctx->hide_kind == HIDE_UNSHOWN && ft && ft->maths == 1 && !ft->other_text) {
                // Read once: the hidden content is the formula alone.
                close_pending_tag(ctx);
                put_name(ctx);
            }
            ctx->hide_kind = HIDE_NONE;
        } else {
            if (ctx->name_state == NAME_IN_TITLE && n == "title") ctx->name_state = NAME_DONE;
            foreign_end(ctx, n, d);
        }
        return true;
    }
    if (foreign_text *ft = ctx->foreign; ft && ft->kept_depth && d >= ft->kept_depth && mathml_entry(n)) {
        if (d == ft->kept_depth) ft->kept_depth = 0;
        if (ctx->flags & CTX_TAG_OPEN) {
            ctx->flags &= static_cast<unsigned char>(~CTX_TAG_OPEN);
            put_char(ctx, '>');
        }
        if (ctx->suppress != 0) return true;
        put_sv(ctx, "</");
        put_text(ctx, name);
        put_char(ctx, '>');
        return true;
    }
    if (ctx->scopes && (ctx->scope_depth[ctx->scopes - 1] & ~SCOPE_MAIN) == d) --ctx->scopes;
    if (view_without_scripts(ctx) && n == "noscript") return true;
    if ((ctx->state & ST_INERT_DOC) && is_plugin(n)) return true;
    const char *own_entry = whitelist_entry(ctx, name);
    const modern_element *m = own_entry ? nullptr : find_modern(n);
    if (!m && !(own_entry == nullptr && is_custom(ctx, n))) return false;
    if (!m && ctx->custom_open) {
        const unsigned level = --ctx->custom_open;
        if (level >= 64 || (ctx->custom_left_out & (uint64_t{1} << level))) return true;
    }
    bool is_void = false;
    const char *out = m ? name_at(ctx, written_name(ctx, name, &is_void), d) : name_at(ctx, "div", d);
    if (ctx->flags & CTX_TAG_OPEN) {
        ctx->flags &= static_cast<unsigned char>(~CTX_TAG_OPEN);
        if (is_void) {
            put_text(ctx, ctx->dconf->tag_close);
            return true;
        }
        put_char(ctx, '>');
        skip_target_due(ctx);
    }
    if (ctx->suppress != 0 || !out || is_void) return true;
    put_sv(ctx, "</");
    put_text(ctx, out);
    put_char(ctx, '>');
    return true;
}

void modern_text(quendra_filter_ctx *ctx, const char *text, int len) {
    if (len <= 0) return;
    if (svg_symbols *sy = ctx->symbols; sy && sy->in_title) {
        for (int i = 0; i < len && sy->len < LABEL_MAX; ++i) {
            // White space as one space, none at the start.
            const char c = text[i] == '\n' || text[i] == '\t' || text[i] == '\r' ? ' ' : text[i];
            if (c == ' ' && (sy->len == 0 || sy->title[sy->len - 1] == ' ')) continue;
            sy->title[sy->len++] = c;
        }
    }
    foreign_text *ft = ctx->foreign;
    if (ctx->name_state == NAME_TEXT && ft && ft->math_depth) {
        math_text_chars(ft->math, text, static_cast<std::size_t>(len));
    } else if (ctx->name_state == NAME_IN_TITLE) {
        add_name(ctx, text, static_cast<std::size_t>(len));
    } else if (ctx->hide_kind == HIDE_UNSHOWN && !(ft && ft->math_depth)) {
        for (int i = 0; i < len; ++i)
            if (!is_html_space(text[i])) {
                foreign_of(ctx)->other_text = true;
                break;
            }
    }
    if (ft && ft->svg_text_depth) add_svg_text(ft, ctx->req->pool, text, len);
}
