// Element handlers: the element handler table, document structure, links and
// resources, and the Outline and Betsie structure handlers.
#include "quendra.h"

namespace {

constexpr const char LINKS_OPENING[] =
    "<h1>Page Links</h1><table summary=\"Page Links\"><thead><tr><th scope=\"col\">URL</th>"
    "<th scope=\"col\">Title</th><th scope=\"col\">Text</th></tr></thead><tbody>\n";
constexpr const char LINKS_CLOSING[] = "</tbody></table>\n";
constexpr const char OUTLINE_OPENING[] = "<h1>Page Outline</h1><ol>";
constexpr const char OUTLINE_CLOSING[] = "</ol>";
constexpr const char ENTRY_CLOSING[] = "</a></li>\n";

bool ascii_eq_nocase(const char *a, const char *b) {
    if (!a || !b) return false;
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
        if (x == 0) return true;
    }
}

const char *whitelist_entry(quendra_filter_ctx *ctx, const char *name) {
    if (!ctx->sconf || !ctx->sconf->allowed_attrs) return nullptr;
    return static_cast<const char *>(
        xmlHashLookup(ctx->sconf->allowed_attrs, reinterpret_cast<const xmlChar *>(name)));
}

bool allowed(const char *entry, const char *attr) { return entry && attr_allowed(entry, attr); }

// A value-less attribute (checked, selected, nohref) goes out in its full
// form, valid in HTML 4.01 and XHTML alike.
void put_attr(quendra_filter_ctx *ctx, const char *name, const char *value) {
    put_char(ctx, ' ');
    put_escaped(ctx, name);
    put_text(ctx, "=\"");
    put_escaped(ctx, value ? value : name);
    put_char(ctx, '"');
}

void put_number(quendra_filter_ctx *ctx, int32_t n) {
    char buf[16];
    int len = apr_snprintf(buf, sizeof buf, "%d", static_cast<int>(n));
    put_bytes(ctx, buf, static_cast<apr_size_t>(len));
}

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
    if (!(ctx->state & ST_ENTRY_OPEN)) return;
    ctx->state &= ~static_cast<unsigned>(ST_ENTRY_OPEN);
    ctx->suppress = ctx->entry_saved_suppress;
    put_text(ctx, ENTRY_CLOSING);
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
    request_rec *r = ctx_request(ctx);
    if (r->uri) {
        const char *subview = ctx->rview ? ctx->rview->subview : nullptr;
        if (ctx->rview) ctx->rview->subview = nullptr;
        const char *link = view_link(ctx, r->uri);
        if (ctx->rview) ctx->rview->subview = subview;
        // The server decoded the path of an ordinary request, as for the
        // toolbar: "%", "?" and "#" in it must go back escaped.
        put_url_text(ctx, link, !(ctx->rview && (ctx->rview->flags & RVIEW_IS_PROXY)));
    }
    if (r->args) {
        put_char(ctx, '?');
        put_url_text(ctx, r->args, false);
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

}  // namespace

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
        if (is_end)
            suppress_step_out(ctx);
        else
            suppress_step_in(ctx);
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
        if (ascii_eq_nocase(xc(attrs[i]), "http-equiv") &&
            ascii_eq_nocase(xc(attrs[i + 1]), "Content-Type"))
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
    request_rec *r = ctx_request(ctx);
    if (ctx->mode == VIEW_ASIS && r->proxyreq == 0) return ELT_DEFAULT;
    if (ctx->mode == VIEW_OUTLINE) return ELT_DONE;
    if (ctx->mode == VIEW_LINKS) return links_row(ctx, name, attrs, is_end);
    if (is_end) return ELT_DEFAULT;
    if (ctx->suppress != 0) return ELT_DEFAULT;

    const char *entry = whitelist_entry(ctx, name);
    const char *href = nullptr;
    const char *title = nullptr;
    put_char(ctx, '<');
    put_text(ctx, name);
    for (int i = 0; attrs && attrs[i]; i += 2) {
        const char *an = xc(attrs[i]);
        const char *av = xc(attrs[i + 1]);
        if (!allowed(entry, an)) continue;
        if (str_eq(an, "href")) {
            if (av) href = av;
        } else if (str_eq(an, "title")) {
            if (av) title = av;
        } else {
            put_attr(ctx, an, av);
        }
    }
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
            if (target) title = fetch_title(ctx, r->connection->base_server->process->pool, target);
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
    ctx->base_url = apr_pstrdup(ctx_request(ctx)->pool, map_url(ctx, href));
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
    for (int i = 0; attrs[i]; i += 2) {
        const char *an = xc(attrs[i]);
        const char *av = xc(attrs[i + 1]);
        if (!allowed(entry, an)) continue;
        if (is_url_attr(an)) {
            // A URL attribute without a value names nothing to resolve.
            if (av) put_attr(ctx, an, resolve_url(ctx, av, ctx->base_url, 1));
        } else {
            put_attr(ctx, an, av);
        }
    }
    ctx->flags |= CTX_TAG_OPEN;
    return ELT_DONE;
}

int style_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->mode == VIEW_BETSIE || (ctx->mode & VM_NO_STYLE_ELEMENTS)) {
        if (is_end)
            suppress_step_out(ctx);
        else
            suppress_step_in(ctx);
        return ELT_DONE;
    }
    return url_attr_handler(ctx, name, attrs, is_end);
}

int script_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->mode == VIEW_OUTLINE) {
        if (is_end)
            suppress_step_out(ctx);
        else
            suppress_step_in(ctx);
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
            if (str_eq(xc(attrs[i]), "rel") && ascii_eq_nocase(xc(attrs[i + 1]), "stylesheet"))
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
    if (ctx->state & ST_ENTRY_OPEN) {
        // A heading inside a heading: end the outer entry. Elements opened
        // inside it (an applet) still have their ends to come, which step
        // down from the level this entry leaves behind.
        put_text(ctx, ENTRY_CLOSING);
        if (ctx->suppress > 0) {
            const int level = ctx->entry_saved_suppress + ctx->suppress;
            ctx->entry_saved_suppress = static_cast<signed char>(level > 127 ? 127 : level);
        }
    } else {
        ctx->entry_saved_suppress = ctx->suppress;
        ctx->state |= ST_ENTRY_OPEN;
    }
    ctx->suppress = -1;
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

const element_handler_row element_handlers[] = {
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
// Row index of each name, by first letter and length, so that an element
// without a row costs a switch and at most a few short compares.
int row_of(std::string_view n) {
    auto is = [&](std::string_view s, int row) { return n == s ? row : -1; };
    int r = -1;
    switch (n.size()) {
    case 1:
        return is("a", 0);
    case 2:
        if (n[0] == 'h' && n[1] >= '1' && n[1] <= '6') return 5 + (n[1] - '1');
        if (n[0] != 't') return -1;
        if (n[1] == 'd') return 3;
        if (n[1] == 'r') return 4;
        if (n[1] == 'h') return 29;
        return -1;
    case 3:
        if ((r = is("img", 2)) >= 0) return r;
        return is("col", 28);
    case 4:
        switch (n[0]) {
        case 'h':
            if ((r = is("html", 11)) >= 0) return r;
            return is("head", 12);
        case 'b':
            if ((r = is("body", 13)) >= 0) return r;
            return is("base", 32);
        case 'm': return is("meta", 14);
        case 'f': return is("form", 16);
        case 'l': return is("link", 30);
        case 'a': return is("area", 31);
        default: return -1;
        }
    case 5:
        switch (n[0]) {
        case 'i': return is("input", 1);
        case 's': return is("style", 17);
        case 'f': return is("frame", 18);
        case 't':
            if ((r = is("table", 23)) >= 0) return r;
            if ((r = is("thead", 24)) >= 0) return r;
            if ((r = is("tfoot", 25)) >= 0) return r;
            return is("tbody", 26);
        default: return -1;
        }
    case 6:
        switch (n[0]) {
        case 's': return is("script", 15);
        case 'i': return is("iframe", 19);
        case 'a': return is("applet", 22);
        case 'o': return is("object", 33);
        default: return -1;
        }
    case 8:
        switch (n[0]) {
        case 'f': return is("frameset", 20);
        case 'n': return is("noframes", 21);
        case 'c': return is("colgroup", 27);
        default: return -1;
        }
    default:
        return -1;
    }
}
}  // namespace

element_handler_fn find_element_handler(const char *name) {
    if (!name) return nullptr;
    int row = row_of(name);
    return row < 0 ? nullptr : element_handlers[row].handler;
}
