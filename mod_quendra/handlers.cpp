// Element handlers: the element handler table, document structure, links and
// resources, and the Outline and Betsie structure handlers.
#include <cstring>

#include "quendra_engine.h"

namespace {

constexpr const char LINKS_OPENING[] =
    "<h1>Page Links</h1><table summary=\"Page Links\"><thead><tr><th scope=\"col\">URL</th>"
    "<th scope=\"col\">Title</th><th scope=\"col\">Text</th></tr></thead><tbody>\n";
constexpr const char LINKS_CLOSING[] = "</tbody></table>\n";
constexpr const char OUTLINE_OPENING[] = "<h1>Page Outline</h1><ol>";
constexpr const char OUTLINE_CLOSING[] = "</ol>";
constexpr const char ENTRY_CLOSING[] = "</a></li>\n";

void put_elt_id(quendra_filter_ctx *ctx, int32_t n) {
    put_text(ctx, "eltId");
    put_number(ctx, n);
}

void put_stylesheet_link(quendra_filter_ctx *ctx, const char *href) {
    put_text(ctx, "\n<link rel=\"stylesheet\" type=\"text/css\" href=\"");
    put_text(ctx, href);
    put_text(ctx, "\"\n");
    put_text(ctx, ctx->dconf->tag_close);
}

void put_banner(quendra_filter_ctx *ctx, const char *banner) {
    if (banner) put_text(ctx, banner);
}

void maybe_toolbar(quendra_filter_ctx *ctx, int pos) {
    if (ctx->dconf->toolbar_pos == pos) write_toolbar(ctx);
}

// Elements suppressed with their content raise the level by steps. Inside an
// Outline entry or a Links row the level is -1 (text only); a step up from
// there must suppress, and the matching step down must bring the text back.
void suppress_step_in(quendra_filter_ctx *ctx) {
    if (ctx->suppress < 0)
        ctx->suppress = 1;
    else if (ctx->suppress < 127)
        ++ctx->suppress;
}

void suppress_step_out(quendra_filter_ctx *ctx) {
    if (ctx->suppress == 1 && (ctx->state & (ST_ENTRY_OPEN | ST_ROW_OPEN)))
        ctx->suppress = -1;
    else if (ctx->suppress > 0)
        --ctx->suppress;
    // Never below 0 here: an unmatched end must not turn the rest of the
    // page into text-only output.
}

void suppress_step(quendra_filter_ctx *ctx, int is_end) {
    if (is_end)
        suppress_step_out(ctx);
    else
        suppress_step_in(ctx);
}

void head_end_processing(quendra_filter_ctx *ctx) {
    if (!(ctx->flags & CTX_HEAD_PENDING)) return;
    ctx->flags &= static_cast<unsigned char>(~CTX_HEAD_PENDING);
    put_text(ctx, "<meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\"");
    put_text(ctx, ctx->dconf->tag_close);
    switch (ctx->mode) {
    case VIEW_OUTLINE: put_stylesheet_link(ctx, "/outline.css"); break;
    case VIEW_BETSIE: put_stylesheet_link(ctx, "/betsie.css"); break;
    case VIEW_LINKS: put_stylesheet_link(ctx, "/links.css"); break;
    default: break;
    }
    put_text(ctx, "</head>\n");
}

void open_structure_view(quendra_filter_ctx *ctx) {
    if (ctx->mode == VIEW_OUTLINE) {
        ctx->suppress = 1;
        put_text(ctx, OUTLINE_OPENING);
    } else if (ctx->mode == VIEW_LINKS) {
        ctx->suppress = 1;
        put_text(ctx, LINKS_OPENING);
    }
}

void close_outline_entry(quendra_filter_ctx *ctx) {
    close_text_block(ctx, ST_ENTRY_OPEN, ENTRY_CLOSING);
}

void close_structure_view(quendra_filter_ctx *ctx) {
    if (ctx->mode == VIEW_OUTLINE) {
        close_outline_entry(ctx);
        ctx->suppress = 0;
        put_text(ctx, OUTLINE_CLOSING);
    } else if (ctx->mode == VIEW_LINKS) {
        ctx->suppress = 0;
        put_text(ctx, LINKS_CLOSING);
    }
}

// Own id, summary and title of a heading or table; the last value of a name
// counts, value-less attributes are passed over.
struct structure_attrs {
    const char *id = nullptr;
    const char *summary = nullptr;
    const char *title = nullptr;
};

structure_attrs scan_structure_attrs(const xmlChar **attrs) {
    structure_attrs s;
    if (!attrs) return s;
    for (int i = 0; attrs[i] && attrs[i][0]; i += 2) {
        const char *n = xc(attrs[i]);
        const char *v = xc(attrs[i + 1]);
        if (!v) continue;
        // A blank summary or title says nothing: summary="" is how a layout
        // table tells readers it is one, and it gets no Outline entry.
        if (str_eq(n, "id"))
            s.id = v;
        else if (str_eq(n, "summary"))
            s.summary = is_blank(v) ? nullptr : v;
        else if (str_eq(n, "title"))
            s.title = is_blank(v) ? nullptr : v;
    }
    return s;
}

// The target of an Outline entry: the same page in the main view (never the
// Outline itself, also for a proxy request), with its query, at the element.
void put_outline_link(quendra_filter_ctx *ctx, const char *own_id, int32_t n) {
    const quendra_request_info *r = ctx->req;
    if (r->path) {
        const char *link = view_link_in(ctx, r->path, nullptr);
        // The server decoded the path of an ordinary request, as for the
        // toolbar: "%", "?" and "#" in it must go back escaped.
        put_url_text(ctx, link, !(ctx->rview && (ctx->rview->flags & RVIEW_IS_PROXY)));
    }
    if (r->query) {
        put_char(ctx, '?');
        put_url_text(ctx, r->query, false);
    }
    put_char(ctx, '#');
    if (own_id)
        put_escaped(ctx, own_id);
    else
        put_elt_id(ctx, n);
}

bool is_url_attr(const char *n) {
    static constexpr std::string_view url_attrs[] = {"src",  "href",     "usemap",
                                                     "classid", "codebase", "data",
                                                     "cite", "action",   "longdesc"};
    std::string_view s(n);
    for (auto u : url_attrs)
        if (s == u) return true;
    return false;
}

// Anchors keep their href and title for themselves.
struct anchor_attrs {
    const char *href = nullptr;
    const char *title = nullptr;
};

bool take_anchor_attr(quendra_filter_ctx *, void *baton, const char *name, const char **value) {
    auto *a = static_cast<anchor_attrs *>(baton);
    if (str_eq(name, "href")) {
        if (*value) a->href = *value;
        return false;
    }
    if (str_eq(name, "title")) {
        if (*value) a->title = *value;
        return false;
    }
    return true;
}

// URL attributes resolved against the document's base, in the view.
bool resolve_url_attr(quendra_filter_ctx *ctx, void *, const char *name, const char **value) {
    if (!is_url_attr(name)) return true;
    // A URL attribute without a value names nothing to resolve.
    if (!*value) return false;
    *value = resolve_url(ctx, *value, ctx->base_url, 1);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text blocks: Outline entries and Links rows

void open_text_block(quendra_filter_ctx *ctx, unsigned state_bit, std::string_view closing) {
    if (ctx->state & state_bit) {
        // One still open (a heading inside a heading, a frame inside a link)
        // is closed first. Elements opened inside it (an applet) still have
        // their ends to come, which step down from the level it leaves behind.
        put_sv(ctx, closing);
        if (ctx->suppress > 0) {
            const int level = ctx->entry_saved_suppress + ctx->suppress;
            ctx->entry_saved_suppress = static_cast<signed char>(level > 127 ? 127 : level);
        }
    } else {
        ctx->entry_saved_suppress = ctx->suppress;
        ctx->state |= state_bit;
    }
    ctx->suppress = -1;
}

void close_text_block(quendra_filter_ctx *ctx, unsigned state_bit, std::string_view closing) {
    if (!(ctx->state & state_bit)) return;
    ctx->state &= ~state_bit;
    ctx->suppress = ctx->entry_saved_suppress;
    put_sv(ctx, closing);
}

// ---------------------------------------------------------------------------
// Document structure

int html_handler(quendra_filter_ctx *ctx, const char *, const xmlChar **, int is_end) {
    if (ctx->frame_depth > 0) return ELT_DONE;
    if (!is_end) return ELT_DEFAULT;
    maybe_toolbar(ctx, TOOLBAR_END);
    put_banner(ctx, ctx->dconf->foot_banner);
    put_text(ctx, "</body></html>\n");
    return ELT_DONE;
}

int head_handler(quendra_filter_ctx *ctx, const char *, const xmlChar **, int is_end) {
    if (ctx->frame_depth > 0) {
        suppress_step(ctx, is_end);
        return ELT_DONE;
    }
    if (!is_end) return ELT_DEFAULT;
    head_end_processing(ctx);
    return ELT_DONE;
}

int body_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->frame_depth > 0) return ELT_DONE;
    if (is_end) {
        close_structure_view(ctx);
        return ELT_DONE;
    }
    if (ctx->flags & CTX_BODY_STARTED) return ELT_DONE;
    put_char(ctx, '<');
    put_text(ctx, name);
    const char *entry = whitelist_entry(ctx, name);
    if (entry && attrs) put_allowed_attrs(ctx, entry, attrs, 0);
    put_char(ctx, '>');
    put_banner(ctx, ctx->dconf->head_banner);
    maybe_toolbar(ctx, TOOLBAR_START);
    open_structure_view(ctx);
    ctx->flags |= CTX_BODY_STARTED;
    return ELT_DONE;
}

int meta_handler(quendra_filter_ctx *, const char *, const xmlChar **attrs, int) {
    if (!attrs) return ELT_DONE;
    for (int i = 0; attrs[i]; i += 2)
        if (str_eq_nocase(xc(attrs[i]), "http-equiv") &&
            str_eq_nocase(xc(attrs[i + 1]), "Content-Type"))
            return ELT_DONE;
    return ELT_DEFAULT;
}

int noframes_handler(quendra_filter_ctx *ctx, const char *, const xmlChar **, int) {
    return ctx->mode == VIEW_ASIS ? ELT_DEFAULT : ELT_DONE;
}

int frameset_handler(quendra_filter_ctx *ctx, const char *, const xmlChar **, int is_end) {
    if (ctx->mode == VIEW_ASIS) return ELT_DEFAULT;
    if (!is_end && !(ctx->flags & CTX_BODY_STARTED)) {
        head_end_processing(ctx);
        put_text(ctx, "<body>");
        put_banner(ctx, ctx->dconf->head_banner);
        maybe_toolbar(ctx, TOOLBAR_START);
        ctx->flags &= static_cast<unsigned char>(~CTX_HEAD_PENDING);
        ctx->flags |= CTX_BODY_STARTED;
    }
    if (is_end)
        close_structure_view(ctx);
    else
        open_structure_view(ctx);
    return ELT_DONE;
}

// ---------------------------------------------------------------------------
// Links and resources

int anchor_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->mode == VIEW_ASIS && !ctx->req->proxy_request) return ELT_DEFAULT;
    if (ctx->mode == VIEW_OUTLINE) return ELT_DONE;
    if (ctx->mode == VIEW_LINKS) return links_row(ctx, name, attrs, is_end);
    if (is_end) return ELT_DEFAULT;
    if (ctx->suppress != 0) return ELT_DEFAULT;

    anchor_attrs kept;
    put_char(ctx, '<');
    put_text(ctx, name);
    put_allowed_attrs(ctx, whitelist_entry(ctx, name), attrs, 0, take_anchor_attr, &kept);
    const char *href = kept.href;
    const char *title = kept.title;
    if (href) {
        // Through the forward proxy a frame document comes straight from its
        // origin, so its links get the view segment here or they leave the view.
        const int frame_keep = (ctx->rview->flags & RVIEW_IS_PROXY) ? 1 : 0;
        const char *u = ctx->frame_depth > 0 ? resolve_url(ctx, href, ctx->base_url, frame_keep)
                                             : view_link(ctx, href);
        // A fragment resolves to the frame document's own origin URL, which
        // has no view segment yet: without one the link would leave the view.
        if (frame_keep && ctx->frame_depth > 0 && href[0] == '#' && !strstr(u, "/view="))
            u = add_view_prefix(ctx, u);
        put_text(ctx, " href=\"");
        put_escaped(ctx, u);
        put_char(ctx, '"');
        if (u && !title && (ctx->mode & VM_LINK_TITLES)) {
            // The title is looked up from the link as the page wrote it,
            // resolved against the base: a view-prefixed root-relative URL
            // is not something the fetch client can reach.
            const char *target = ctx->frame_depth > 0 ? u : resolve_url(ctx, href, ctx->base_url, 0);
            if (target) title = fetch_title(ctx, scratch_pool(ctx), target);
        }
    }
    if (title) {
        put_text(ctx, " title=\"");
        put_escaped(ctx, title);
        put_char(ctx, '"');
    }
    // An area has no end tag: leave its start tag pending so that it is
    // closed with tag_close, which keeps XHTML output well-formed.
    const htmlElemDesc *desc = htmlTagLookup(reinterpret_cast<const xmlChar *>(name));
    if (desc && desc->empty)
        ctx->flags |= CTX_TAG_OPEN;
    else
        put_char(ctx, '>');
    return ELT_DONE;
}

int base_handler(quendra_filter_ctx *ctx, const char *, const xmlChar **attrs, int is_end) {
    if (is_end) return ELT_DEFAULT;
    if (!attrs) return ELT_DONE;
    const char *href = attr_first(attrs, "href");
    if (!href) return ELT_DONE;
    // Kept for the rest of the document, so out of the per-tag pool.
    ctx->base_url = apr_pstrdup(ctx->req->pool, map_url(ctx, href));
    return ELT_DONE;
}

int url_attr_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->mode == VIEW_OUTLINE) return ELT_DONE;
    if (is_end || !attrs) return ELT_DEFAULT;
    if (ctx->suppress != 0) return ELT_DEFAULT;
    const char *entry = whitelist_entry(ctx, name);
    if (!entry) return ELT_DEFAULT;
    put_char(ctx, '<');
    put_text(ctx, name);
    put_allowed_attrs(ctx, entry, attrs, 0, resolve_url_attr, nullptr);
    ctx->flags |= CTX_TAG_OPEN;
    return ELT_DONE;
}

int style_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->mode == VIEW_BETSIE || (ctx->mode & VM_NO_STYLE_ELEMENTS)) {
        suppress_step(ctx, is_end);
        return ELT_DONE;
    }
    return url_attr_handler(ctx, name, attrs, is_end);
}

int script_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->mode == VIEW_OUTLINE) {
        suppress_step(ctx, is_end);
        return ELT_DONE;
    }
    if (ctx->suppress == 0) ctx->flags |= CTX_IN_SCRIPT;
    return url_attr_handler(ctx, name, attrs, is_end);
}

int img_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if ((ctx->mode & VM_IMG_ALT) || (ctx->mode == VIEW_OUTLINE && ctx->suppress == -1)) {
        if (is_end || !attrs) return ELT_DONE;
        const char *alt = attr_first(attrs, "alt");
        if (alt && ctx->suppress <= 0) put_escaped(ctx, alt);
        return ELT_DONE;
    }
    return url_attr_handler(ctx, name, attrs, is_end);
}

int link_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (is_end || !attrs) return ELT_DONE;
    if (ctx->mode == VIEW_LINKS) return ELT_DONE;
    if (ctx->mode & VM_NO_STYLING) {
        for (int i = 0; attrs[i]; i += 2)
            if (str_eq(xc(attrs[i]), "rel") && str_eq_nocase(xc(attrs[i + 1]), "stylesheet"))
                return ELT_DONE;
    }
    if (ctx->frame_depth > 0) return ELT_DONE;
    return url_attr_handler(ctx, name, attrs, is_end);
}

// ---------------------------------------------------------------------------
// Outline and Betsie structure

// A document fetched for inlining ("Framed") leaves the generated ids to the
// page that inlines it, which numbers its elements in its own sequence;
// otherwise every inlined frame would repeat eltId1, eltId2, ...
inline bool ids_left_to_framing_page(const quendra_filter_ctx *ctx) {
    return ctx->flags & CTX_NO_TOOLBAR;
}

inline int default_with_id(const quendra_filter_ctx *ctx) {
    return ids_left_to_framing_page(ctx) ? ELT_DEFAULT : ELT_DEFAULT_WITH_ID;
}

int heading_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->mode != VIEW_OUTLINE) {
        if (!is_end) ++ctx->elt_count;
        return default_with_id(ctx);
    }
    if (is_end) {
        close_outline_entry(ctx);
        return ELT_DONE;
    }
    int32_t n = ++ctx->elt_count;
    structure_attrs s = scan_structure_attrs(attrs);
    open_text_block(ctx, ST_ENTRY_OPEN, ENTRY_CLOSING);
    put_text(ctx, "<li class=\"");
    put_text(ctx, name);
    put_text(ctx, "\"><a href=\"");
    put_outline_link(ctx, s.id, n);
    put_text(ctx, "\">");
    return ELT_DONE;
}

int table_handler(quendra_filter_ctx *ctx, const char *, const xmlChar **attrs, int is_end) {
    int32_t n = is_end ? ctx->elt_count : ++ctx->elt_count;
    if (ctx->mode == VIEW_BETSIE) {
        if (is_end) {
            put_text(ctx, "</div>\n");
            return ELT_DONE;
        }
        // The table's own id, when it has one, so that Outline links find it.
        structure_attrs s = scan_structure_attrs(attrs);
        put_text(ctx, "<div class=\"table\"");
        if (s.id || !ids_left_to_framing_page(ctx)) {
            put_text(ctx, " id=\"");
            if (s.id)
                put_escaped(ctx, s.id);
            else
                put_elt_id(ctx, n);
            put_char(ctx, '"');
        }
        put_text(ctx, ">\n");
        return ELT_DONE;
    }
    if (ctx->mode == VIEW_OUTLINE && !is_end) {
        if (!attrs || !attrs[0]) return ELT_DONE;
        structure_attrs s = scan_structure_attrs(attrs);
        if (!s.title && !s.summary) return ELT_DONE;
        put_text(ctx, "<li class=\"table\"><a href=\"");
        put_outline_link(ctx, s.id, n);
        put_text(ctx, "\">Table</a>");
        if (s.title) {
            put_text(ctx, ": ");
            put_escaped(ctx, s.title);
        }
        if (s.summary) {
            put_text(ctx, " (");
            put_escaped(ctx, s.summary);
            put_char(ctx, ')');
        }
        put_text(ctx, "</li>\n");
        return ELT_DONE;
    }
    return default_with_id(ctx);
}

int row_handler(quendra_filter_ctx *ctx, const char *, const xmlChar **, int) {
    return ctx->mode == VIEW_BETSIE ? ELT_DONE : ELT_DEFAULT;
}

int cell_handler(quendra_filter_ctx *ctx, const char *, const xmlChar **, int is_end) {
    if (ctx->mode != VIEW_BETSIE) return ELT_DEFAULT;
    put_text(ctx, is_end ? "</div>" : "<div class=\"tcell\">");
    return ELT_DONE;
}

// ---------------------------------------------------------------------------
// The element handler table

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
