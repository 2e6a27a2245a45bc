// Element handlers: the element handler table, document structure, links,
// resources and scripts, and the table handlers of Outline and Betsie (the
// text blocks of Outline and Links: handlers_blocks.cpp; the viewport:
// handlers_viewport.cpp; Betsie's tables: handlers_betsie.cpp).
#include <cstring>

#include "filter_html5.h"
#include "engine_internal.h"

void put_elt_id(quendra_filter_ctx *ctx, int32_t n) {
    put_text(ctx, "eltId");
    put_number(ctx, n);
}


// A start tag the whitelist allows, its attributes through a rewrite, left
// open for what follows; false where the whitelist has no such element.
bool put_rewritten_tag(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs,
                       attr_rewrite_fn rewrite, void *baton) {
    const char *entry = whitelist_entry(ctx, name);
    if (!entry) return false;
    put_char(ctx, '<');
    put_text(ctx, name);
    put_allowed_attrs(ctx, entry, attrs, 0, rewrite, baton);
    ctx->flags |= CTX_TAG_OPEN;
    return true;
}

namespace {


void put_stylesheet_link(quendra_filter_ctx *ctx, const char *name) {
    put_text(ctx, "\n<link rel=\"stylesheet\" type=\"text/css\" href=\"");
    // Proxied and gateway pages name this server's own copy: the target
    // site has none.
    const char *base = ctx->req->style_base;
    put_escaped(ctx, base ? base : "/");
    put_text(ctx, name);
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

// The page's own frame (head end, body opening) goes into the page's
// output, never into a Links row or Outline entry held back before the body
// (a link in the head of a page without a body): the rows follow the body
// opening however the page ends.
struct page_output {
    quendra_filter_ctx *ctx;
    bool swapped;
    explicit page_output(quendra_filter_ctx *c) : ctx(c), swapped(c->state & ST_HOLDING) {
        if (swapped) swap_held(ctx);
    }
    ~page_output() {
        if (swapped) swap_held(ctx);
    }
    page_output(const page_output &) = delete;
    page_output &operator=(const page_output &) = delete;
};

void head_end_processing(quendra_filter_ctx *ctx) {
    if (!(ctx->flags & CTX_HEAD_PENDING)) return;
    ctx->flags &= static_cast<unsigned char>(~CTX_HEAD_PENDING);
    page_output in_page(ctx);
    put_text(ctx, "<meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\"");
    put_text(ctx, ctx->dconf->tag_close);
    switch (ctx->mode) {
    case VIEW_OUTLINE: put_stylesheet_link(ctx, "outline.css"); break;
    case VIEW_BETSIE: put_stylesheet_link(ctx, "betsie.css"); break;
    case VIEW_LINKS: put_stylesheet_link(ctx, "links.css"); break;
    default: break;
    }
    // A head without a title stays open for one: a structure view's from
    // the body (after an iframe in the head, say), every view's from the
    // first heading (missing_title).
    if (!(ctx->state & ST_TITLE_WRITTEN)) {
        ctx->state |= ST_HEAD_OPEN;
        return;
    }
    put_text(ctx, "</head>\n");
}

}  // namespace

namespace {

// A head still open where no body follows (a frameset as it is, a page of
// head content alone) gets its title and its end.
void close_open_head(quendra_filter_ctx *ctx) {
    if (!(ctx->state & ST_HEAD_OPEN) || is_structure_view(ctx)) return;
    ctx->state &= ~static_cast<unsigned>(ST_HEAD_OPEN);
    put_found_title(ctx);
    put_text(ctx, "</head>\n");
}

// The head's end and the body opening, while the head waits for a title,
// are written aside (body_bb) until anything but that title is written.
bool hold_body(quendra_filter_ctx *ctx) {
    if (!(ctx->state & ST_HEAD_OPEN)) return false;
    ctx->state &= ~static_cast<unsigned>(ST_HEAD_OPEN);
    if (!ctx->body_bb) ctx->body_bb = apr_brigade_create(ctx->req->pool, ctx->bb->bucket_alloc);
    std::swap(ctx->bb, ctx->body_bb);
    put_text(ctx, "</head>\n");
    return true;
}

void end_hold(quendra_filter_ctx *ctx) {
    // Still without a title: what follows goes aside too, until the first
    // heading gives one.
    if (!(ctx->state & (ST_TITLE_WRITTEN | ST_HOLDING)) && ctx->frame_depth == 0) {
        begin_title_wait(ctx);
        return;
    }
    std::swap(ctx->bb, ctx->body_bb);
    ctx->state |= ST_BODY_HELD;
}

// A page without a head still gets the module's head content, in a head of
// its own.
void write_missing_head(quendra_filter_ctx *ctx) {
    if (!(ctx->flags & CTX_HEAD_PENDING)) return;
    put_text(ctx, "<head>");
    head_end_processing(ctx);
}


// The page's style rules hang on its root's id and class (#atomic .nav,
// .js .menu); where the doctype has neither on html, the body takes them,
// inside which such rules still find what they style.
void keep_root_names(quendra_filter_ctx *ctx, const xmlChar **attrs) {
    if (!attrs) return;
    for (int i = 0; attrs[i]; i += 2) {
        const char *v = xc(attrs[i + 1]);
        if (is_blank(v)) continue;
        if (str_eq(xc(attrs[i]), "id"))
            ctx->root_id = apr_pstrdup(ctx->req->pool, v);
        else if (str_eq(xc(attrs[i]), "class"))
            ctx->root_class = apr_pstrdup(ctx->req->pool, v);
    }
}

// The body's attributes with the root's id (where the body has none) and
// classes (after its own) added.
const xmlChar **with_root_names(quendra_filter_ctx *ctx, const xmlChar **attrs) {
    if (!ctx->root_id && !ctx->root_class) return attrs;
    int n = 0;
    while (attrs && attrs[n]) n += 2;
    auto **out = static_cast<const xmlChar **>(apr_palloc(scratch_pool(ctx), sizeof(xmlChar *) * (n + 6)));
    bool has_id = false, has_class = false;
    for (int i = 0; i < n; i += 2) {
        out[i] = attrs[i];
        out[i + 1] = attrs[i + 1];
        const char *v = xc(attrs[i + 1]);
        if (str_eq(xc(attrs[i]), "id") && v) has_id = true;
        if (str_eq(xc(attrs[i]), "class") && ctx->root_class && !has_class) {
            has_class = true;
            out[i + 1] = reinterpret_cast<const xmlChar *>(
                is_blank(v) ? ctx->root_class : apr_pstrcat(scratch_pool(ctx), v, " ", ctx->root_class, nullptr));
        }
    }
    if (ctx->root_class && !has_class) {
        out[n++] = reinterpret_cast<const xmlChar *>("class");
        out[n++] = reinterpret_cast<const xmlChar *>(ctx->root_class);
    }
    if (ctx->root_id && !has_id) {
        out[n++] = reinterpret_cast<const xmlChar *>("id");
        out[n++] = reinterpret_cast<const xmlChar *>(ctx->root_id);
    }
    out[n] = out[n + 1] = nullptr;
    return out;
}



}  // namespace

// The body start tag of a document without one of its own: a frameset
// document, or a structure view of a page that has no body.
void start_body(quendra_filter_ctx *ctx) {
    // Rows held back so far follow the view's heading (open_structure_view).
    if (ctx->state & ST_HOLDING) swap_held(ctx);
    write_missing_head(ctx);
    const bool held = hold_body(ctx);
    if (const char *entry = (ctx->root_id || ctx->root_class) ? whitelist_entry(ctx, "body") : nullptr) {
        const char *saved = ctx->tag_name;
        ctx->tag_name = "body";
        put_text(ctx, "<body");
        put_allowed_attrs(ctx, entry, with_root_names(ctx, nullptr), ctx->mode & VM_NO_STYLING);
        put_char(ctx, '>');
        ctx->tag_name = saved;
    } else {
        put_text(ctx, "<body>");
    }
    write_skip_block(ctx);
    put_banner(ctx, ctx->dconf->head_banner);
    maybe_toolbar(ctx, TOOLBAR_START);
    if (held) end_hold(ctx);
    ctx->flags &= static_cast<unsigned char>(~CTX_HEAD_PENDING);
    ctx->flags |= CTX_BODY_STARTED;
    if (ctx->article) article_body_started(ctx);
}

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

namespace {



// An image's text alternative in its place, a word of its own: set apart
// from a word before it here, and from a word after it by put_page_text, as
// a text browser shows it; punctuation that opens before it or closes after
// it stays where it is.
inline bool opens_text(char c) { return c == '(' || c == '[' || c == '{' || c == '"' || c == '\''; }
inline bool closes_text(char c) {
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' ||
           c == ']' || c == '}' || c == '"' || c == '\'';
}

void put_alt_text(quendra_filter_ctx *ctx, const char *alt) {
    const char *end = alt + strlen(alt);
    while (alt < end && is_html_space(*alt)) ++alt;
    while (end > alt && is_html_space(end[-1])) --end;
    if (alt == end) return;
    entry_text_due(ctx);
    if (ctx->state & ST_WORD_END) put_char(ctx, ' ');
    put_escaped_bytes(ctx, alt, static_cast<apr_size_t>(end - alt));
    link_content(ctx, alt, static_cast<apr_size_t>(end - alt));
    ctx->state |= ST_WORD_END | ST_ALT_WRITTEN;
}

// The views that write text alternatives in place of images keep track of
// where the text written last ended.
inline bool writes_alt_text(const quendra_filter_ctx *ctx) {
    return (ctx->mode & VM_IMG_ALT) || ctx->mode == VIEW_OUTLINE;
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
        // A blank title names nothing: Full fetches the target's own.
        if (*value) a->title = is_blank(*value) ? nullptr : *value;
        return false;
    }
    return true;
}

bool rebase_href(quendra_filter_ctx *ctx, void *, const char *name, const char **value) {
    if (str_eq(name, "href") && *value) *value = page_link(ctx, *value, false);
    return true;
}


}  // namespace

namespace {
// The baton of a form that posts: through the gateway it leads to its own
// site, since no request body passes through the gateway.
constexpr int POST_FORM = 1;

// A gateway page: what the reader follows stays in the gateway, the rest
// loads from its origin.
void gateway_url_attr(quendra_filter_ctx *ctx, const void *baton, const char *name, const char **value) {
    if (str_eq(name, "srcset")) {
        *value = resolve_srcset(ctx, *value, ctx->base_url, 0);
        return;
    }
    const bool action = str_eq(name, "action") || str_eq(name, "formaction");
    const bool nav = action ? baton != &POST_FORM : str_eq(name, "cite") || str_eq(name, "longdesc");
    *value = gateway_link(ctx, *value, nav);
}
}  // namespace

bool resolve_url_attr(quendra_filter_ctx *ctx, void *baton, const char *name, const char **value) {
    const bool srcset = str_eq(name, "srcset");
    if (!srcset && !is_url_attr(name)) return true;
    // A URL attribute without a value names nothing to resolve.
    if (!*value) return false;
    if (ctx->req->gateway_prefix) {
        gateway_url_attr(ctx, baton, name, value);
        return true;
    }
    *value = srcset ? resolve_srcset(ctx, *value, ctx->base_url, 1) : resolve_url(ctx, *value, ctx->base_url, 1);
    // A proxied form that searches an https site searches it in the gateway;
    // one that posts there goes to the site as it is, without a view.
    if (ctx->req->https_gateway && (str_eq(name, "action") || str_eq(name, "formaction")))
        *value = baton != &POST_FORM ? https_handover(ctx, *value)
               : starts_with(*value, "https://") ? url_without_view(scratch_pool(ctx), *value)
                                                 : *value;
    return true;
}

void step_suppress(quendra_filter_ctx *ctx, int is_end) { suppress_step(ctx, is_end); }


// ---------------------------------------------------------------------------
// Document structure

int html_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->frame_depth > 0) return ELT_DONE;
    if (!is_end) {
        if (ctx->doc != DOC_HTML5) keep_root_names(ctx, attrs);
        // XHTML is XHTML to an XML parser only in its namespace.
        if (!str_eq(ctx->dconf->tag_close, XHTML_TAG_CLOSE) || ctx->suppress != 0)
            return ELT_DEFAULT;
        put_char(ctx, '<');
        put_text(ctx, name);
        put_text(ctx, " xmlns=\"http://www.w3.org/1999/xhtml\"");
        if (const char *entry = whitelist_entry(ctx, name))
            put_allowed_attrs(ctx, entry, attrs, ctx->mode & VM_NO_STYLING);
        ctx->flags |= CTX_TAG_OPEN;
        return ELT_DONE;
    }
    // A page of head content alone: HTML implies the body, XML does not.
    if (!(ctx->flags & CTX_BODY_STARTED) && ctx->doc == DOC_XHTML) body_handler(ctx, "body", nullptr, 0);
    close_open_head(ctx);
    close_structure_view(ctx);
    skip_document_end(ctx);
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
    // The Outline list and the Links table close at the end of the document.
    if (is_end) return ELT_DONE;
    if (ctx->flags & CTX_BODY_STARTED) return ELT_DONE;
    // Rows held back so far follow the view's heading (open_structure_view).
    if (ctx->state & ST_HOLDING) swap_held(ctx);
    write_missing_head(ctx);
    const bool held = hold_body(ctx);
    put_char(ctx, '<');
    put_text(ctx, name);
    const char *entry = whitelist_entry(ctx, name);
    attrs = with_root_names(ctx, attrs);
    // The views without the page's styling (Betsie, Outline, Links) take
    // their colours from their own style sheet: the page's background alone,
    // without the page's text colours, could leave the text unreadable.
    if (entry && attrs) put_allowed_attrs(ctx, entry, attrs, ctx->mode & VM_NO_STYLING);
    put_char(ctx, '>');
    write_skip_block(ctx);
    put_banner(ctx, ctx->dconf->head_banner);
    maybe_toolbar(ctx, TOOLBAR_START);
    open_structure_view(ctx);
    if (held) end_hold(ctx);
    ctx->flags |= CTX_BODY_STARTED;
    if (ctx->article) article_body_started(ctx);
    return ELT_DONE;
}

namespace {

// <meta http-equiv="refresh" content="5; url=next.html">, its URL a gateway URL.
int gateway_refresh(quendra_filter_ctx *ctx, const xmlChar **attrs) {
    const char *content = attr_first(attrs, "content");
    if (!content) return ELT_DONE;
    std::string_view c(content);
    std::size_t n = 0;
    while (n < c.size() && ((c[n] >= '0' && c[n] <= '9') || c[n] == '.' || is_html_space(c[n]))) ++n;
    const std::string_view delay = c.substr(0, n);
    std::string_view rest = c.substr(n);
    while (!rest.empty() && (rest.front() == ';' || rest.front() == ',' || is_html_space(rest.front())))
        rest.remove_prefix(1);
    if (rest.size() >= 3 && eq_nocase(rest.substr(0, 3), "url")) {
        rest.remove_prefix(3);
        while (!rest.empty() && is_html_space(rest.front())) rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
        while (!rest.empty() && is_html_space(rest.front())) rest.remove_prefix(1);
    }
    if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
        const char q = rest.front();
        rest.remove_prefix(1);
        if (const std::size_t e = rest.find(q); e != std::string_view::npos) rest = rest.substr(0, e);
    }
    apr_pool_t *p = scratch_pool(ctx);
    put_text(ctx, "<meta http-equiv=\"refresh\" content=\"");
    put_escaped(ctx, apr_pstrmemdup(p, delay.data(), delay.size()));
    if (!rest.empty()) {
        put_text(ctx, "; url=");
        put_escaped(ctx, gateway_link(ctx, apr_pstrmemdup(p, rest.data(), rest.size()), true));
    }
    put_char(ctx, '"');
    put_text(ctx, ctx->dconf->tag_close);
    return ELT_DONE;
}

}  // namespace

int meta_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int) {
    if (!attrs) return ELT_DONE;
    // The page's own charset declarations, in either form, are left out:
    // the output is UTF-8 and says so in a declaration of its own. A meta
    // element without content says nothing either, nor one whose content
    // is for a property or item (Open Graph, microdata) that the output
    // does not name: it has neither name nor http-equiv.
    const char *meta_name = nullptr;
    bool has_content = false, named = false;
    for (int i = 0; attrs[i]; i += 2) {
        const char *n = xc(attrs[i]);
        if (str_eq_nocase(n, "charset")) return ELT_DONE;
        if (str_eq_nocase(n, "http-equiv")) {
            if (str_eq_nocase(xc(attrs[i + 1]), "Content-Type")) return ELT_DONE;
            // A page that moves on by itself is a script of sorts; through
            // the gateway (views that keep it) it moves on in the gateway.
            if (str_eq_nocase(xc(attrs[i + 1]), "refresh")) {
                if (ctx->req->gateway_prefix && ctx->mode != VIEW_BETSIE && !is_structure_view(ctx))
                    return gateway_refresh(ctx, attrs);
                if (view_without_scripts(ctx)) return ELT_DONE;
            }
        }
        if (str_eq(n, "name")) meta_name = xc(attrs[i + 1]);
        if (str_eq(n, "name") || str_eq_nocase(n, "http-equiv")) named = true;
        if (str_eq(n, "content") && attrs[i + 1]) has_content = true;
    }
    if (!has_content || !named) return ELT_DONE;
    if (!str_eq_nocase(meta_name, "viewport")) return ELT_DEFAULT;
    return viewport_meta(ctx, name, attrs);
}

int asis_frame_element(quendra_filter_ctx *ctx, const char *name, int is_end) {
    // The serialiser writes no end tag of an element outside the strict DTD;
    // these are the page's own, kept as they were.
    if (!is_end) {
        close_open_head(ctx);
        return ELT_DEFAULT;
    }
    if (ctx->suppress == 0) {
        put_sv(ctx, "</");
        put_text(ctx, name);
        put_char(ctx, '>');
    }
    return ELT_DONE;
}

int noframes_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **, int is_end) {
    return ctx->mode == VIEW_ASIS ? asis_frame_element(ctx, name, is_end) : ELT_DONE;
}

int frameset_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **, int is_end) {
    if (ctx->mode == VIEW_ASIS) return asis_frame_element(ctx, name, is_end);
    if (is_end) return ELT_DONE;
    if (!(ctx->flags & CTX_BODY_STARTED)) start_body(ctx);
    // Nested framesets share the one list or table.
    open_structure_view(ctx);
    return ELT_DONE;
}

// ---------------------------------------------------------------------------
// Links and resources

int anchor_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    // A link that would show nothing is given its name as its text (an
    // area has no content: its alt names it).
    if (!is_structure_view(ctx) && name[0] == 'a' && name[1] == '\0') {
        if (is_end)
            link_name_end(ctx);
        else
            link_name_start(ctx, attrs);
    }
    // Asis-Article keeps its reader in the view, as every other view does.
    if (ctx->mode == VIEW_ASIS && !ctx->req->proxy_request && !ctx->req->gateway_prefix &&
        ctx->article != ARTICLE_BUILD) {
        // Links stay as the page wrote them; only the base they were written
        // against, which the output does not carry, is resolved into them.
        if (is_end || !attrs || !(ctx->state & ST_BASE_SEEN) || ctx->suppress != 0)
            return ELT_DEFAULT;
        return put_rewritten_tag(ctx, name, attrs, rebase_href, nullptr) ? ELT_DONE : ELT_DEFAULT;
    }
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
    title_ref fetched{};
    if (href) {
        // A frame document comes as its server wrote it: its links get the
        // view segment here (those of this server, or any through the
        // proxy), or they leave the view.
        const int frame_keep = 1;
        const char *u = ctx->frame_depth > 0 ? resolve_url(ctx, href, ctx->base_url, frame_keep)
                                             : page_link(ctx, href);
        // A fragment resolves to the frame document's own origin URL, which
        // has no view segment yet: without one the link would leave the view.
        if (frame_keep && ctx->frame_depth > 0 && href[0] == '#' && !path_in_view(u))
            u = add_view_prefix(ctx, u);
        if (ctx->req->https_gateway) u = https_handover(ctx, u);
        put_text(ctx, " href=\"");
        put_escaped(ctx, u);
        put_char(ctx, '"');
        if (u && !title && (ctx->mode & VM_LINK_TITLES)) {
            // The title is looked up from the link as the page wrote it,
            // resolved against the base: a view-prefixed root-relative URL
            // is not something the fetch client can reach.
            const char *target = ctx->frame_depth > 0 ? u : resolve_url(ctx, href, ctx->base_url, 0);
            // Only a web page has a title: a mailto: or javascript: link
            // gets none, rather than "(unreachable)".
            if (target && is_fetchable_url(target)) fetched = want_title(ctx, target);
        }
    }
    if (title || fetched.text || fetched.wait) {
        put_text(ctx, " title=\"");
        put_title(ctx, title ? title_ref{title, nullptr} : fetched);
        put_char(ctx, '"');
    }
    // An area has no end tag: leave its start tag pending so that it is
    // closed with tag_close, which keeps XHTML output well-formed.
    const htmlElemDesc *desc = html_desc_of(ctx, name);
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
    // The base element is not written: links and resources are resolved
    // against it instead. Kept for the rest of the document, so out of the
    // per-tag pool.
    const char *target = base_target(ctx, map_url(ctx, href));
    if (!target) return ELT_DONE;
    ctx->base_url = apr_pstrdup(ctx->req->pool, target);
    if (ctx->frame_depth == 0) ctx->state |= ST_BASE_SEEN;
    return ELT_DONE;
}

int url_attr_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->mode == VIEW_OUTLINE) return ELT_DONE;
    if (is_end || !attrs) return ELT_DEFAULT;
    if (ctx->suppress != 0) return ELT_DEFAULT;
    void *baton = nullptr;
    if ((ctx->req->gateway_prefix || ctx->req->https_gateway) && str_eq(name, "form") &&
        str_eq_nocase(attr_first(attrs, "method"), "post"))
        baton = const_cast<int *>(&POST_FORM);
    return put_rewritten_tag(ctx, name, attrs, resolve_url_attr, baton) ? ELT_DONE : ELT_DEFAULT;
}

namespace {

// An attribute value in lower case without white space, up to a ";"
// (parameters) or the end of buf.
std::string_view lower_token(const char *v, char *buf, std::size_t cap) {
    std::size_t n = 0;
    for (const char *p = v ? v : ""; *p && *p != ';' && n < cap; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            buf[n++] = (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p + 32) : *p;
    return {buf, n};
}

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Whether "<\/" means what "</" does in the content of this script or
// style sheet: JavaScript, JSON and CSS (in their strings, regular
// expressions and comments, where alone it can stand). A template or any
// other kind of text is left as it is.
bool takes_etago_escape(const xmlChar **attrs, bool script) {
    char tb[48];
    const std::string_view t = lower_token(attrs ? attr_first(attrs, "type") : nullptr, tb, sizeof tb);
    if (!script) return t.empty() || t == "text/css";
    return t.empty() || t == "module" || t == "importmap" || t == "speculationrules" ||
           has(t, "javascript") || has(t, "ecmascript") || has(t, "jscript") ||
           (t.size() >= 4 && t.substr(t.size() - 4) == "json");
}

// HTML 4.01 ends a script or a style sheet at the first "</" (SGML's end
// tag open), where browsers read on to its own end tag: in HTML 4.01 output
// the content gets "<\/" wherever that means the same.
void mark_raw_escape(quendra_filter_ctx *ctx, const xmlChar **attrs, bool script, int is_end) {
    ctx->state &= ~(ST_RAW_ESCAPE | ST_RAW_LT);
    if (!is_end && ctx->doc == DOC_HTML4 && takes_etago_escape(attrs, script)) ctx->state |= ST_RAW_ESCAPE;
}

}  // namespace

int style_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->mode == VIEW_BETSIE || (ctx->mode & VM_NO_STYLE_ELEMENTS)) {
        suppress_step(ctx, is_end);
        return ELT_DONE;
    }
    if (str_eq(name, "style")) {
        mark_raw_escape(ctx, attrs, false, is_end);
        if (is_end) end_section(ctx);
        else if (ctx->suppress == 0) begin_section(ctx, SECTION_STYLE);
    }
    return url_attr_handler(ctx, name, attrs, is_end);
}

int script_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    // Betsie, Outline and Links run none of the page's scripts.
    if (view_without_scripts(ctx)) {
        suppress_step(ctx, is_end);
        return ELT_DONE;
    }
    // The legacy build beside a module build: a doctype without nomodule
    // cannot keep it from running too in every browser that runs modules
    // (the page would start twice). Those browsers are all that run it
    // here, so it is left out. A module script or a data block ignores
    // nomodule, and stays.
    if (is_end && (ctx->state & ST_SCRIPT_LEFT_OUT)) {
        ctx->state &= ~static_cast<unsigned>(ST_SCRIPT_LEFT_OUT);
        suppress_step_out(ctx);
        return ELT_DONE;
    }
    char tb[16];
    if (!is_end && ctx->doc != DOC_HTML5 && attr_present(attrs, "nomodule") &&
        script_section_kind(attrs) == SECTION_SCRIPT &&
        lower_token(attr_first(attrs, "type"), tb, sizeof tb) != "module") {
        ctx->state |= ST_SCRIPT_LEFT_OUT;
        suppress_step_in(ctx);
        return ELT_DONE;
    }
    if (ctx->suppress == 0) {
        ctx->flags |= CTX_IN_SCRIPT;
        if (!is_end) begin_section(ctx, script_section_kind(attrs));
    }
    mark_raw_escape(ctx, attrs, true, is_end);
    return url_attr_handler(ctx, name, attrs, is_end);
}

namespace {

// role="presentation" or "none" as its first token: the image is decoration.
bool decorative_role(const char *role) {
    if (!role) return false;
    std::string_view r(role);
    while (!r.empty() && is_html_space(r.front())) r.remove_prefix(1);
    size_t end = 0;
    while (end < r.size() && !is_html_space(r[end])) ++end;
    r = r.substr(0, end);
    return eq_nocase(r, "presentation") || eq_nocase(r, "none");
}

}  // namespace

int img_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if ((ctx->mode & VM_IMG_ALT) || (ctx->mode == VIEW_OUTLINE && ctx->suppress == -1)) {
        if (is_end || !attrs) return ELT_DONE;
        const char *alt = attr_first(attrs, "alt");
        // An image without alt is named as the browser names it: by its
        // aria-label, else its title (unless it is marked as decoration).
        // A name that aria-labelledby points at is text the view writes
        // where it stands; an aria-label or title beside it still keeps a
        // link that holds only the image named.
        if (!alt && !decorative_role(attr_first(attrs, "role"))) {
            alt = attr_first(attrs, "aria-label");
            if (is_blank(alt)) alt = attr_first(attrs, "title");
        }
        if (alt && ctx->suppress <= 0) put_alt_text(ctx, alt);
        return ELT_DONE;
    }
    // An image shown with its alt names the link it is in.
    if (!is_end && ctx->suppress == 0) {
        const char *alt = attr_first(attrs, "alt");
        if (alt) link_content(ctx, alt, strlen(alt));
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
// Outline and Betsie structure (Betsie's tables: handlers_betsie.cpp)

inline int default_with_id(const quendra_filter_ctx *ctx) {
    return numbered(ctx) ? ELT_DEFAULT_WITH_ID : ELT_DEFAULT;
}


void note_element_start(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs) {
    if (ctx->state & (ST_WORD_END | ST_ALT_WRITTEN)) {
        // A block starts a run of words of its own.
        const htmlElemDesc *d = html_desc_of(ctx, name);
        if (!d || !d->isinline) ctx->state &= ~static_cast<unsigned>(ST_WORD_END | ST_ALT_WRITTEN);
    }
    if ((ctx->state & ST_TABLE_PENDING) && ctx->suppress == 0) betsie_table_element(ctx, name, attrs);
}

void put_page_text(quendra_filter_ctx *ctx, const char *text, apr_size_t len) {
    if (!len) return;
    if ((ctx->state & ST_TABLE_PENDING) && ctx->suppress == 0 && !betsie_table_text(ctx, text, len)) return;
    if (ctx->state & ST_ENTRY_PENDING) {
        // Blanks alone name nothing.
        apr_size_t i = 0;
        while (i < len && is_html_space(text[i])) ++i;
        if (i == len) return;
        write_pending_entry(ctx);
    }
    if (ctx->state & ST_ALT_WRITTEN) {
        // The word after a text alternative.
        ctx->state &= ~static_cast<unsigned>(ST_ALT_WRITTEN);
        if (!is_html_space(text[0]) && !closes_text(text[0])) put_char(ctx, ' ');
    }
    put_escaped_bytes(ctx, text, len);
    link_content(ctx, text, len);
    if (writes_alt_text(ctx)) {
        const char last = text[len - 1];
        if (is_html_space(last) || opens_text(last))
            ctx->state &= ~static_cast<unsigned>(ST_WORD_END);
        else
            ctx->state |= ST_WORD_END;
    }
}

int table_handler(quendra_filter_ctx *ctx, const char *, const xmlChar **attrs, int is_end) {
    if (!is_end && numbered(ctx)) ++ctx->elt_count;
    const int32_t n = ctx->elt_count;
    if (ctx->mode == VIEW_BETSIE) return betsie_table(ctx, attrs, is_end);
    if (ctx->mode == VIEW_OUTLINE && !is_end) {
        if (!attrs || !attrs[0]) return ELT_DONE;
        structure_attrs s = scan_structure_attrs(attrs);
        if (!s.title && !s.summary) return ELT_DONE;
        if (!begin_item(ctx)) return ELT_DONE;
        outline_item(ctx, OUTLINE_TABLE_LEVEL);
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
        end_item(ctx);
        return ELT_DONE;
    }
    return default_with_id(ctx);
}

int row_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **, int is_end) {
    return ctx->mode == VIEW_BETSIE ? betsie_row(ctx, name, is_end) : ELT_DEFAULT;
}

int cell_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->mode != VIEW_BETSIE) return ELT_DEFAULT;
    return betsie_cell(ctx, name, attrs, is_end);
}
