// Outline entries and Links rows: the text blocks that copy the page's text,
// the list or table they go in, and what comes before the body, held back
// until the view's heading is written.
#include <cstring>

#include "engine_internal.h"

namespace {

constexpr const char LINKS_HEADING[] = "Page Links";
// The table's own headings are the module's words: the thead says their
// language (the rows hold the page's).
constexpr const char LINKS_TABLE[] = "<table summary=\"Page Links\"><thead";
constexpr const char LINKS_TABLE_HEAD[] =
    "><tr><th scope=\"col\">Link</th><th scope=\"col\">URL</th>"
    "<th scope=\"col\">Title</th></tr></thead><tbody>\n";
constexpr const char LINKS_CLOSING[] = "</tbody></table>\n";
constexpr const char LINKS_NONE[] = "No links on this page.</p>\n";
constexpr const char OUTLINE_HEADING[] = "Page Outline";
constexpr const char OUTLINE_LIST[] = "<ol>";
constexpr const char OUTLINE_CLOSING[] = "</ol>";
constexpr const char OUTLINE_NONE[] = "No headings or tables on this page.</p>";
// An entry's item stays open for the entries nested in it.
constexpr const char ENTRY_CLOSING[] = "</a>";
constexpr const char *HEADING_NAMES[] = {"h1", "h2", "h3", "h4", "h5", "h6"};
// Entries and rows from before the body wait for the list or table up to
// this much; past it they are left out.
constexpr apr_off_t HELD_LIMIT = 64 * 1024;


void open_list(quendra_filter_ctx *ctx) {
    if (ctx->state & ST_LIST_OPEN) return;
    ctx->state |= ST_LIST_OPEN;
    if (ctx->mode == VIEW_OUTLINE) {
        put_text(ctx, OUTLINE_LIST);
        return;
    }
    put_text(ctx, LINKS_TABLE);
    put_own_lang(ctx);
    put_text(ctx, LINKS_TABLE_HEAD);
}

}  // namespace

void swap_held(quendra_filter_ctx *ctx) {
    apr_bucket_brigade *b = ctx->bb;
    ctx->bb = ctx->held_bb;
    ctx->held_bb = b;
    ctx->state ^= ST_HOLDING;
}

// The heading of the Outline or Links view: once per response, however many
// bodies and framesets the page has. The list or table itself opens with its
// first entry, so that a view with none holds a sentence in its place.
void open_structure_view(quendra_filter_ctx *ctx) {
    if (!is_structure_view(ctx) || (ctx->state & ST_VIEW_OPEN)) return;
    if (ctx->state & ST_HOLDING) swap_held(ctx);
    ctx->state |= ST_VIEW_OPEN;
    ctx->suppress = 1;
    // The view's heading is where its content starts: the skip block's target.
    put_text(ctx, "<h1");
    skip_structure_target(ctx);
    put_own_lang(ctx);
    put_char(ctx, '>');
    put_text(ctx, ctx->mode == VIEW_OUTLINE ? OUTLINE_HEADING : LINKS_HEADING);
    put_text(ctx, "</h1>");
    if (ctx->held_bb && !APR_BRIGADE_EMPTY(ctx->held_bb)) {
        open_list(ctx);
        APR_BRIGADE_CONCAT(ctx->bb, ctx->held_bb);
    }
}

// Before an entry or row is written: the list or table opens, or before the
// body (a frame in a noscript of the head) the item is written aside, in
// bounded memory, until it does. False: the item is left out.
// list false: the item opens the list itself when it is written (a
// heading's entry waits for its text).
bool begin_item(quendra_filter_ctx *ctx, bool list) {
    // An item starts a run of words of its own.
    ctx->state &= ~static_cast<unsigned>(ST_WORD_END | ST_ALT_WRITTEN);
    if (ctx->state & ST_VIEW_OPEN) {
        if (list) open_list(ctx);
        return true;
    }
    if (ctx->state & ST_HOLDING) return true;
    if (!ctx->held_bb) ctx->held_bb = apr_brigade_create(ctx->req->pool, ctx->bb->bucket_alloc);
    apr_off_t held = 0;
    if (apr_brigade_length(ctx->held_bb, 0, &held) != APR_SUCCESS || held > HELD_LIMIT) return false;
    swap_held(ctx);
    return true;
}

void end_item(quendra_filter_ctx *ctx) {
    if (ctx->state & ST_HOLDING) swap_held(ctx);
}

void close_outline_entry(quendra_filter_ctx *ctx) {
    close_text_block(ctx, ST_ENTRY_OPEN, ENTRY_CLOSING);
}

// The end of the Outline or Links view: at the end of the document, so that
// entries and rows after the body's end still land inside.
void close_structure_view(quendra_filter_ctx *ctx) {
    if (!is_structure_view(ctx)) return;
    if (ctx->mode == VIEW_OUTLINE)
        close_outline_entry(ctx);
    else
        links_row(ctx, "a", nullptr, 1);
    if (!(ctx->state & ST_VIEW_OPEN)) {
        if (!(ctx->flags & CTX_BODY_STARTED)) start_body(ctx);
        open_structure_view(ctx);
    }
    ctx->suppress = 0;
    if (ctx->mode == VIEW_OUTLINE) close_outline_items(ctx);
    if (ctx->state & ST_LIST_OPEN)
        put_text(ctx, ctx->mode == VIEW_OUTLINE ? OUTLINE_CLOSING : LINKS_CLOSING);
    else {
        put_text(ctx, "<p");
        put_own_lang(ctx);
        put_char(ctx, '>');
        put_text(ctx, ctx->mode == VIEW_OUTLINE ? OUTLINE_NONE : LINKS_NONE);
    }
}

// The target of an Outline entry: the same page in the main view (never the
// Outline itself, also for a proxy request), with its query, at the element.
void put_outline_link(quendra_filter_ctx *ctx, const char *own_id, int32_t n) {
    const quendra_request_info *r = ctx->req;
    if (r->path) {
        const char *link = view_link_in(ctx, r->path, nullptr);
        // The server decoded the path of an ordinary request, as for the
        // toolbar: "%", "?" and "#" in it must go back escaped.
        put_url_text(ctx, link, !(ctx->rview && (ctx->rview->flags & (RVIEW_IS_PROXY | RVIEW_GATEWAY))));
    }
    if (r->query && !r->gateway_prefix) {
        put_char(ctx, '?');
        put_url_text(ctx, r->query, false);
    }
    put_char(ctx, '#');
    if (own_id)
        put_escaped(ctx, own_id);
    else
        put_elt_id(ctx, n);
}

// ---------------------------------------------------------------------------
// Text blocks: Outline entries and Links rows

bool open_text_block(quendra_filter_ctx *ctx, unsigned state_bit, std::string_view closing) {
    if (ctx->state & state_bit) {
        // One still open (a heading inside a heading, a frame inside a link)
        // is closed first. Elements opened inside it (an applet) still have
        // their ends to come, which step down from the level it leaves behind.
        // An entry that got no text was never written.
        if (state_bit != ST_ENTRY_OPEN || !(ctx->state & ST_ENTRY_PENDING)) put_sv(ctx, closing);
        if (ctx->suppress > 0) {
            const int level = ctx->entry_saved_suppress + ctx->suppress;
            ctx->entry_saved_suppress = static_cast<signed char>(level > 127 ? 127 : level);
        }
        ctx->state &= ~static_cast<unsigned>(ST_WORD_END | ST_ALT_WRITTEN);
    } else {
        if (!begin_item(ctx, state_bit != ST_ENTRY_OPEN)) return false;
        ctx->entry_saved_suppress = ctx->suppress;
        ctx->state |= state_bit;
    }
    ctx->suppress = -1;
    return true;
}

void close_text_block(quendra_filter_ctx *ctx, unsigned state_bit, std::string_view closing) {
    if (!(ctx->state & state_bit)) return;
    ctx->state &= ~state_bit;
    ctx->suppress = ctx->entry_saved_suppress;
    if (state_bit == ST_ENTRY_OPEN && (ctx->state & ST_ENTRY_PENDING))
        ctx->state &= ~static_cast<unsigned>(ST_ENTRY_PENDING);
    else
        put_sv(ctx, closing);
    end_item(ctx);
}

// The Outline follows the heading levels: an entry deeper than the one
// before opens a list inside that one's item; one as deep or shallower
// closes the lists deeper than its own and follows as a sibling. A
// screen reader tells the depth, a text browser indents it. The levels of
// the open lists are kept, innermost last (tables count as one below any
// heading: they nest under the heading they follow).
void outline_item(quendra_filter_ctx *ctx, int level) {
    unsigned &n = ctx->outline_open;
    unsigned char *lv = ctx->outline_levels;
    constexpr unsigned MAX = sizeof ctx->outline_levels;
    if (n == 0) {
        lv[n++] = static_cast<unsigned char>(level);
    } else if (level > lv[n - 1] && n < MAX) {
        put_text(ctx, "\n<ol>");
        lv[n++] = static_cast<unsigned char>(level);
    } else {
        while (n > 1 && lv[n - 2] >= level) {
            put_text(ctx, "</li>\n</ol>");
            --n;
        }
        put_text(ctx, "</li>\n");
        lv[n - 1] = static_cast<unsigned char>(level);
    }
}

void close_outline_items(quendra_filter_ctx *ctx) {
    if (ctx->outline_open == 0) return;
    put_text(ctx, "</li>\n");
    for (; ctx->outline_open > 1; --ctx->outline_open) put_text(ctx, "</ol></li>\n");
    ctx->outline_open = 0;
}

void write_pending_entry(quendra_filter_ctx *ctx) {
    ctx->state &= ~static_cast<unsigned>(ST_ENTRY_PENDING);
    // A list of headings that all stayed empty would be a list without items.
    if (ctx->state & ST_VIEW_OPEN) open_list(ctx);
    outline_item(ctx, ctx->entry_heading[1] - '0');
    put_text(ctx, "<li class=\"");
    put_text(ctx, ctx->entry_heading);
    put_text(ctx, "\"><a href=\"");
    put_outline_link(ctx, ctx->entry_id, ctx->entry_n);
    put_text(ctx, "\">");
}

// ---------------------------------------------------------------------------
// Headings

int heading_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    if (ctx->state & ST_TITLE_WAIT) title_wait_heading(ctx, is_end);
    if (ctx->mode != VIEW_OUTLINE) {
        if (!is_end && numbered(ctx)) ++ctx->elt_count;
        return numbered(ctx) ? ELT_DEFAULT_WITH_ID : ELT_DEFAULT;
    }
    if (is_end) {
        close_outline_entry(ctx);
        return ELT_DONE;
    }
    int32_t n = ++ctx->elt_count;
    structure_attrs s = scan_structure_attrs(attrs);
    if (!open_text_block(ctx, ST_ENTRY_OPEN, ENTRY_CLOSING)) return ELT_DONE;
    // The entry is written with the heading's first text: an empty heading
    // (a slot a script fills) would be a link without a name.
    ctx->state |= ST_ENTRY_PENDING;
    ctx->entry_heading = HEADING_NAMES[name[1] - '1'];
    ctx->entry_n = n;
    ctx->entry_id = nullptr;
    if (s.id) {
        const apr_size_t len = strlen(s.id) + 1;
        if (len > ctx->entry_id_room) {
            // One buffer for every entry, grown to the longest id.
            ctx->entry_id_room = len < 64 ? 64 : 2 * len;
            ctx->entry_id_buf = static_cast<char *>(apr_palloc(ctx->req->pool, ctx->entry_id_room));
        }
        memcpy(ctx->entry_id_buf, s.id, len);
        ctx->entry_id = ctx->entry_id_buf;
    }
    return ELT_DONE;
}
