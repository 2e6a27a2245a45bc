// The reader's way to the content: the skip block that opens the body (a
// link to the page's content and one to the toolbar), the content's target,
// placed as the page streams, and the language of the module's own words.
//
// The block is written before anything of the page is known, so it links to
// a fixed fragment, QUENDRA_CONTENT_ID. A browser takes the first element of
// that id, else the first anchor of that name: so the best target can still
// come after a weaker one. The id goes, as an empty span at
// the start of its content, to the first main element (or role main), or,
// before any, the first h1 outside a leading header or navigation block (a
// site's logo is often an h1 in its banner). The element keeps its own id,
// which an Outline entry or a fragment may name. The name, on an empty
// anchor, marks where the content starts in case neither comes: before the
// first block after the page's leading header and navigation blocks (nav,
// a header outside sectioning content, role banner or navigation), or
// before the first block after the page's first text when no such block
// leads (never inside a link or other inline content). The XHTML+ARIA
// document type has no anchor names: there that place takes the id
// itself. A page with no such place at all (nothing but its chrome) gets
// the id at the end of its content.
#include <cstring>
#include <initializer_list>

#include "engine_internal.h"
#include "filter_html5.h"

namespace {

enum : unsigned char {
    SKIP_NONE = 0,      // no skip block in this response
    SKIP_LEAD,          // block written; nothing of the page's content yet
    SKIP_IN_CHROME,     // inside a leading header or navigation block
    SKIP_AFTER_CHROME,  // past such blocks: marked before the next block
    SKIP_MARK_DUE,      // the content began (text): marked before the next block
    SKIP_WAITING,       // its start is marked: only a main or an h1 may still come
    SKIP_CANDIDATE,     // the element starting now is the target, if it is written
    SKIP_DUE,           // its start tag is written: the target goes in after it
    SKIP_PLACED,        // the id is written
};

const char *attr_of(const xmlChar **attrs, const char *name) {
    if (!name) return nullptr;
    // strcmp: no length of both names measured first for every attribute.
    for (int i = 0; attrs && attrs[i]; i += 2)
        if (std::strcmp(xc(attrs[i]), name) == 0) return attrs[i + 1] ? xc(attrs[i + 1]) : "";
    return nullptr;
}

// The role a browser takes: the first token of the attribute.
bool role_is(const xmlChar **attrs, std::string_view role) {
    const char *v = attr_of(attrs, "role");
    if (!v) return false;
    std::string_view s(v);
    while (!s.empty() && is_html_space(s.front())) s.remove_prefix(1);
    std::size_t end = 0;
    while (end < s.size() && !is_html_space(s[end])) ++end;
    return eq_nocase(s.substr(0, end), role);
}

bool is_chrome(const quendra_filter_ctx *ctx, std::string_view n, const xmlChar **attrs) {
    return n == "nav" || (n == "header" && ctx->scopes == 0) || role_is(attrs, "navigation") ||
           role_is(attrs, "banner");
}

// Elements before which a div may stand, and inline ones (a span).
bool is_block(std::string_view n) {
    static constexpr std::string_view BLOCKS[] = {
        "div", "section", "article", "aside", "p", "h2", "h3", "h4", "h5", "h6", "table", "ul",
        "ol", "dl", "form", "figure", "blockquote", "pre", "hr", "address", "center", "fieldset",
        "details", "footer", "noscript", "main", "menu", "search"};
    for (auto b : BLOCKS)
        if (n == b) return true;
    return false;
}

// tabindex -1 makes the target take the focus when the link is followed;
// HTML 4.01's tabindex has no sign, and there the link still moves the
// point from which the next Tab goes on.
void put_focus_attr(quendra_filter_ctx *ctx) {
    if (ctx->doc != DOC_HTML4) put_text(ctx, " tabindex=\"-1\"");
}

void put_target(quendra_filter_ctx *ctx, const char *element) {
    put_char(ctx, '<');
    put_text(ctx, element);
    put_text(ctx, " id=\"" QUENDRA_CONTENT_ID "\"");
    put_focus_attr(ctx);
    put_text(ctx, "></");
    put_text(ctx, element);
    put_char(ctx, '>');
    ctx->skip = SKIP_PLACED;
}

// Where the content starts, if no better target follows: before a block
// element, where a div may stand.
void put_start_mark(quendra_filter_ctx *ctx) {
    // HTML5 keeps anchor names as obsolete but conforming.
    if (ctx->doc == DOC_XHTML) {
        put_target(ctx, "div");
        return;
    }
    put_text(ctx, "<div><a name=\"" QUENDRA_CONTENT_ID "\"");
    put_focus_attr(ctx);
    put_text(ctx, "></a></div>");
    ctx->skip = SKIP_WAITING;
    ctx->skip_marked = 1;
}

// Whether the page's output is being written here (not left out, not in a
// structure view's suppressed body).
bool writing(const quendra_filter_ctx *ctx) { return ctx->suppress == 0 && !ctx->hide_depth; }

}  // namespace

bool toolbar_due(const quendra_filter_ctx *ctx) {
    return !ctx->frame_depth && !(ctx->flags & (CTX_VIEW_FROM_HEADER | CTX_NO_TOOLBAR)) &&
           ctx->req->method_get && ctx->dconf && ctx->dconf->toolbar_pos != TOOLBAR_OFF;
}

void put_own_lang(quendra_filter_ctx *ctx) {
    put_text(ctx, " lang=\"en\"");
    if (ctx->doc == DOC_XHTML) put_text(ctx, " xml:lang=\"en\"");
    put_text(ctx, " dir=\"ltr\"");
}

void write_skip_block(quendra_filter_ctx *ctx) {
    // A document fetched to be inlined in another (the Framed sub-view) is
    // read inside that one's content.
    if (ctx->frame_depth || (ctx->flags & CTX_NO_TOOLBAR) || ctx->skip != SKIP_NONE || !ctx->dconf)
        return;
    put_text(ctx, "<div id=\"quendra-skip\"");
    put_own_lang(ctx);
    put_own_colours(ctx, false);
    put_text(ctx, "><a href=\"#" QUENDRA_CONTENT_ID "\"");
    put_own_colours(ctx, true);
    put_text(ctx, ">Skip to content</a>");
    if (toolbar_due(ctx)) {
        put_text(ctx, " <a href=\"#quendra\"");
        put_own_colours(ctx, true);
        put_text(ctx, ">Page views</a>");
    }
    put_text(ctx, "</div>\n");
    ctx->skip = SKIP_LEAD;
}

bool skip_block_written(const quendra_filter_ctx *ctx) { return ctx->skip != SKIP_NONE; }

void skip_structure_target(quendra_filter_ctx *ctx) {
    if (ctx->skip == SKIP_NONE || ctx->skip == SKIP_PLACED) return;
    put_text(ctx, " id=\"" QUENDRA_CONTENT_ID "\"");
    put_focus_attr(ctx);
    ctx->skip = SKIP_PLACED;
}

void skip_element_start(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs) {
    const unsigned char s = ctx->skip;
    if (s == SKIP_NONE || s == SKIP_PLACED || !writing(ctx)) return;
    const std::string_view n(name);
    const bool main = n == "main" || role_is(attrs, "main");
    if (main || (n == "h1" && s != SKIP_IN_CHROME)) {
        ctx->skip_saved = s;
        ctx->skip = SKIP_CANDIDATE;
        return;
    }
    // What leads the page is told from the page itself, not from a frame
    // document inlined in it.
    if (ctx->frame_depth) return;
    if (s == SKIP_IN_CHROME || s == SKIP_WAITING) return;
    if (s != SKIP_MARK_DUE && is_chrome(ctx, n, attrs)) {
        ctx->skip = SKIP_IN_CHROME;
        ctx->skip_depth = ctx->depth + 1;  // the depth it has once started
        return;
    }
    // At the lead a block is a wrapper (the chrome may still be inside).
    if (s == SKIP_LEAD || !is_block(n) || in_inline_content(ctx)) return;
    put_start_mark(ctx);
}

void skip_after_start(quendra_filter_ctx *ctx) {
    if (ctx->skip != SKIP_CANDIDATE) return;
    // Written and open: its first content is the target. Not written (left
    // out, or no tags in this output): the search goes on.
    ctx->skip = (ctx->flags & CTX_TAG_OPEN) ? static_cast<unsigned char>(SKIP_DUE) : ctx->skip_saved;
}

void skip_target_due(quendra_filter_ctx *ctx) {
    if (ctx->skip == SKIP_DUE) put_target(ctx, "span");
}

void skip_element_end(quendra_filter_ctx *ctx) {
    if (ctx->skip == SKIP_IN_CHROME && ctx->depth <= ctx->skip_depth && !ctx->frame_depth)
        ctx->skip = SKIP_AFTER_CHROME;
}

void skip_text(quendra_filter_ctx *ctx, const char *text, apr_size_t len) {
    const unsigned char s = ctx->skip;
    if ((s != SKIP_LEAD && s != SKIP_AFTER_CHROME) || ctx->frame_depth || !writing(ctx)) return;
    apr_size_t i = 0;
    while (i < len && is_html_space(text[i])) ++i;
    if (i < len) ctx->skip = SKIP_MARK_DUE;
}

void skip_document_end(quendra_filter_ctx *ctx) {
    if (ctx->skip == SKIP_NONE || ctx->skip == SKIP_PLACED || ctx->skip_marked) return;
    close_pending_tag(ctx);
    put_target(ctx, "div");
}

// ---------------------------------------------------------------------------
// Every link a visible name: a link whose content comes out empty (an icon
// left out, an image without alt) gets its accessible name as its text.

namespace {

constexpr apr_size_t LINK_NAME_MAX = 200;

enum : unsigned char { LINK_NONE, LINK_EMPTY, LINK_SHOWN };

// The last segment of the link's path ("report.pdf"), else its host.
std::string_view file_name_of(std::string_view href) {
    std::size_t cut = 0;
    while (cut < href.size() && href[cut] != '?' && href[cut] != '#') ++cut;
    href = href.substr(0, cut);
    const std::size_t scheme = href.find("://");
    if (scheme != std::string_view::npos) href.remove_prefix(scheme + 3);
    while (!href.empty() && href.back() == '/') href.remove_suffix(1);
    const std::size_t slash = href.rfind('/');
    return slash == std::string_view::npos ? href : href.substr(slash + 1);
}

// The first of these attributes that is not blank.
std::string_view named_by(const xmlChar **attrs, std::initializer_list<const char *> names) {
    for (const char *a : names) {
        const char *v = attr_of(attrs, a);
        if (!is_blank(v)) return v;
    }
    return {};
}

// Keeps the name to write should the element show nothing.
void keep_name(quendra_filter_ctx *ctx, std::string_view name) {
    if (!ctx->link_name) ctx->link_name = static_cast<char *>(apr_palloc(ctx->req->pool, LINK_NAME_MAX));
    apr_size_t n = name.size() < LINK_NAME_MAX ? name.size() : LINK_NAME_MAX;
    // Cut at a character boundary.
    while (n < name.size() && n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name.copy(ctx->link_name, n);
    ctx->link_name_len = static_cast<unsigned>(n);
    ctx->link_state = LINK_EMPTY;
}

}  // namespace

void link_name_start(quendra_filter_ctx *ctx, const xmlChar **attrs) {
    ctx->link_state = LINK_NONE;
    ctx->name_of_button = false;
    const char *href = attr_of(attrs, "href");
    if (!href) href = attr_of(attrs, "src");  // a frame's row
    if (!href || ctx->suppress > 0) return;
    // A script link in a view without scripts is a link no more.
    if (view_without_scripts(ctx) && is_active_url(href, false)) return;
    std::string_view name = named_by(attrs, {"aria-label", "title", "alt"});
    if (name.empty()) name = file_name_of(href);
    // A fragment alone names nothing a reader could be told.
    if (name.empty() || href[0] == '#') return;
    keep_name(ctx, name);
}

int button_handler(quendra_filter_ctx *ctx, const char *, const xmlChar **attrs, int is_end) {
    if (is_structure_view(ctx)) return ELT_DEFAULT;
    if (is_end) {
        if (ctx->name_of_button) link_name_end(ctx);
        ctx->name_of_button = false;
        return ELT_DEFAULT;
    }
    // A button inside a link (or another button) leaves the outer one's
    // name alone: what it shows counts for that one.
    if (ctx->link_state != LINK_NONE || ctx->suppress > 0) return ELT_DEFAULT;
    const std::string_view name = named_by(attrs, {"aria-label", "title"});
    if (name.empty()) return ELT_DEFAULT;
    keep_name(ctx, name);
    ctx->name_of_button = true;
    return ELT_DEFAULT;
}

void link_text_written(quendra_filter_ctx *ctx, const char *text, apr_size_t len) {
    for (apr_size_t i = 0; i < len; ++i)
        if (!is_html_space(text[i])) {
            ctx->link_state = LINK_SHOWN;
            return;
        }
}

void link_name_end(quendra_filter_ctx *ctx) {
    const bool empty = ctx->link_state == LINK_EMPTY;
    ctx->link_state = LINK_NONE;
    if (!empty || ctx->suppress > 0) return;
    close_pending_tag(ctx);
    put_escaped_bytes(ctx, ctx->link_name, ctx->link_name_len);
}
