// A page's title: its own title element, once, and for a page without one
// the first heading's text or its URL's last segment.
#include <cstring>

#include "engine_internal.h"

// A page without a title is named by its first heading: the body opening and
// what follows are written aside until that heading's text is whole, up to
// TITLE_WAIT_LIMIT (under an output batch, so nothing of it leaves early);
// a page without one by its URL's last segment.

namespace {
constexpr apr_size_t TITLE_WAIT_LIMIT = 64 * 1024 - 1024;
constexpr unsigned TITLE_TEXT_MAX = 256;
}  // namespace

struct missing_title {
    apr_size_t held;          // bytes written aside
    bool in_heading;          // inside the first heading with text
    unsigned len;
    char text[TITLE_TEXT_MAX];
};

void begin_title_wait(quendra_filter_ctx *ctx) {
    if (!ctx->missing_title)
        ctx->missing_title = static_cast<missing_title *>(apr_pcalloc(ctx->req->pool, sizeof(missing_title)));
    ctx->missing_title->held = 0;
    ctx->missing_title->len = 0;
    ctx->missing_title->in_heading = false;
    ctx->state |= ST_TITLE_WAIT;
}

void title_wait_text(quendra_filter_ctx *ctx, const char *text, int len) {
    missing_title *tw = ctx->missing_title;
    if (!tw || !tw->in_heading) return;
    for (int i = 0; i < len && tw->len < TITLE_TEXT_MAX; ++i) {
        const char c = is_html_space(text[i]) ? ' ' : text[i];
        if (c == ' ' && (tw->len == 0 || tw->text[tw->len - 1] == ' ')) continue;
        tw->text[tw->len++] = c;
    }
}

namespace {

// The title when no heading gave one: the last segment of the page's path
// (of the URL, for the proxy), else its host.
std::string_view url_title(const quendra_filter_ctx *ctx) {
    std::string_view path = ctx->req->path ? ctx->req->path : "";
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || path.find('/') == std::string_view::npos) last = ctx->req->host ? ctx->req->host : "";
    return last;
}

}  // namespace

void put_found_title(quendra_filter_ctx *ctx) {
    std::string_view t;
    if (const missing_title *tw = ctx->missing_title) {
        t = {tw->text, tw->len};
        // Cut at a character boundary.
        if (tw->len == TITLE_TEXT_MAX)
            while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.remove_suffix(1);
        if (tw->len == TITLE_TEXT_MAX && !t.empty()) t.remove_suffix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    }
    if (t.empty()) t = url_title(ctx);
    put_text(ctx, "<title>");
    put_escaped_bytes(ctx, t.data(), t.size());
    put_text(ctx, "</title>\n");
    ctx->state |= ST_TITLE_WRITTEN;
}

void end_title_wait(quendra_filter_ctx *ctx, bool with_title) {
    if (!(ctx->state & ST_TITLE_WAIT)) return;
    ctx->state &= ~static_cast<unsigned>(ST_TITLE_WAIT);
    if (ctx->missing_title) ctx->missing_title->in_heading = false;
    std::swap(ctx->bb, ctx->body_bb);
    if (!with_title) {
        ctx->state |= ST_BODY_HELD;
        return;
    }
    put_found_title(ctx);
    release_body(ctx);
}

void title_wait_output(quendra_filter_ctx *ctx, apr_size_t len) {
    missing_title *tw = ctx->missing_title;
    if (tw->held + len > TITLE_WAIT_LIMIT)
        end_title_wait(ctx);
    else
        tw->held += len;
}

// The first heading with text names the page.
void title_wait_heading(quendra_filter_ctx *ctx, int is_end) {
    missing_title *tw = ctx->missing_title;
    if (!is_end) {
        tw->in_heading = true;
        return;
    }
    if (!tw->in_heading) return;
    tw->in_heading = false;
    while (tw->len && tw->text[tw->len - 1] == ' ') --tw->len;
    if (tw->len) end_title_wait(ctx);
}


// The page's title, once. A title after what ends the head for the parser
// (an iframe or a div there) is in the body, which a browser still takes
// for the document's title; the structure views, which leave the body out,
// write it all the same, up to their first entry: in their head, which
// waits for it with the body opening held aside.
int title_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **, int is_end) {
    if (ctx->frame_depth > 0) return ELT_DEFAULT;
    if (is_end) {
        if (!(ctx->state & ST_TITLE_LIFTED)) return ELT_DEFAULT;
        put_sv(ctx, "</");
        put_text(ctx, name);
        put_text(ctx, ">\n");
        ctx->state &= ~static_cast<unsigned>(ST_TITLE_LIFTED);
        ctx->suppress = 1;
        return ELT_DONE;
    }
    if (ctx->state & ST_TITLE_WRITTEN) return ELT_DEFAULT;
    if (ctx->suppress == 0) {
        // The page's own title, in its body as it wrote it.
        end_title_wait(ctx, false);
        ctx->state |= ST_TITLE_WRITTEN;
        return ELT_DEFAULT;
    }
    if (!is_structure_view(ctx) || ctx->suppress != 1 ||
        (ctx->state & (ST_LIST_OPEN | ST_HOLDING | ST_ENTRY_OPEN | ST_ROW_OPEN)))
        return ELT_DEFAULT;
    end_title_wait(ctx, false);
    ctx->state |= ST_TITLE_WRITTEN | ST_TITLE_LIFTED;
    ctx->suppress = 0;
    return ELT_DEFAULT;
}

