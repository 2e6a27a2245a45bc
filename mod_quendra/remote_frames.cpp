// Remote documents, frames: the labelled paragraph of each frame, and the
// inlining of its fetched document into the page.
#include "filter_html5.h"
#include "quendra_engine.h"

#include <cstring>

namespace {

constexpr apr_size_t FRAME_READ_LIMIT = 8 * 1024 * 1024;

// Depth of the request's own document among frame documents that this
// server inlines into one another.
unsigned inherited_depth(quendra_filter_ctx *ctx) {
    if (ctx->inherited_depth == 0) {
        const char *h = apr_table_get(ctx->req->headers_in, DEPTH_HEADER);
        int32_t d = leading_number(h);
        if (d > 0) ctx->inherited_depth = static_cast<unsigned char>(d > 255 ? 255 : d);
    }
    return ctx->inherited_depth;
}

// "end" + frame_count, unless an earlier frame of this response already
// used that number (a frame with an id does not advance the count); then a
// serial keeps the name apart. end_serial: low 9 bits the last number used
// plus one, the rest a serial.
const char *end_name(quendra_filter_ctx *ctx, apr_pool_t *p) {
    const unsigned n = ctx->frame_count;
    const unsigned used = ctx->end_serial & 0x1FFu;
    unsigned serial = ctx->end_serial >> 9;
    const char *name;
    if (used == 0 || n + 1 > used) {
        name = apr_psprintf(p, "end%u", n);
        ctx->end_serial = (serial << 9) | (n + 1);
    } else {
        ++serial;
        name = apr_psprintf(p, "end%u-%u", n, serial);
        ctx->end_serial = (serial << 9) | used;
    }
    return name;
}

// A length of 0 or 1 pixel: a number below 2, without a unit or in px, or
// 0 in any unit. A percentage or another unit is a real size.
bool tiny_length(std::string_view v) {
    std::size_t i = 0;
    while (i < v.size() && is_html_space(v[i])) ++i;
    const std::size_t num = i;
    double n = 0, scale = 0;  // scale: 0 before the point, then 0.1, 0.01, ...
    for (; i < v.size() && ((v[i] >= '0' && v[i] <= '9') || (v[i] == '.' && scale == 0)); ++i) {
        if (v[i] == '.') {
            scale = 0.1;
        } else if (scale == 0) {
            n = n < 1e6 ? n * 10 + (v[i] - '0') : n;
        } else {
            n += (v[i] - '0') * scale;
            scale /= 10;
        }
    }
    if (i == num) return false;
    const std::size_t unit = i;
    while (i < v.size() && !is_html_space(v[i]) && v[i] != '!') ++i;
    const std::string_view u = v.substr(unit, i - unit);
    while (i < v.size() && is_html_space(v[i])) ++i;
    if (i < v.size() && v[i] != '!') return false;  // "!important" may follow
    if (n == 0) return true;
    return n < 2 && (u.empty() || eq_nocase(u, "px"));
}

// value is word, with white space and "!important" around it allowed.
bool is_keyword(std::string_view value, std::string_view word) {
    std::size_t i = 0;
    while (i < value.size() && is_html_space(value[i])) ++i;
    if (!eq_nocase(value.substr(i, word.size()), word)) return false;
    i += word.size();
    while (i < value.size() && is_html_space(value[i])) ++i;
    return i == value.size() || value[i] == '!';
}

// A style attribute that leaves its element unseen: not displayed, hidden,
// or 0 or 1 pixel wide or high.
bool unseen_style(std::string_view style) {
    while (!style.empty()) {
        const std::size_t end = style.find(';');
        std::string_view decl = style.substr(0, end);
        style = end == std::string_view::npos ? std::string_view() : style.substr(end + 1);
        const std::size_t colon = decl.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = decl.substr(0, colon);
        while (!name.empty() && is_html_space(name.front())) name.remove_prefix(1);
        while (!name.empty() && is_html_space(name.back())) name.remove_suffix(1);
        const std::string_view value = decl.substr(colon + 1);
        if (eq_nocase(name, "display") && is_keyword(value, "none")) return true;
        if (eq_nocase(name, "visibility") && (is_keyword(value, "hidden") || is_keyword(value, "collapse")))
            return true;
        if ((eq_nocase(name, "width") || eq_nocase(name, "height")) && tiny_length(value)) return true;
    }
    return false;
}

// A frame that no one sees (a tracking frame, mostly): hidden, not
// displayed, or 0 or 1 pixel wide or high.
bool frame_unseen(const xmlChar **attrs) {
    if (!attrs) return false;
    for (const xmlChar **a = attrs; a[0]; a += 2) {
        const char *n = xc(a[0]);
        const char *v = xc(a[1]);
        if (str_eq(n, "hidden")) return true;
        if (!v) continue;
        if ((str_eq(n, "width") || str_eq(n, "height")) && tiny_length(v)) return true;
        if (str_eq(n, "style") && unseen_style(v)) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames

int frame_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    switch (ctx->mode) {
    case VIEW_ASIS: return ELT_DEFAULT;
    case VIEW_OUTLINE: return ELT_DONE;
    default: break;
    }
    // A frame no one sees is no content a reader needs: no frame link, no
    // inlining, no Links row.
    if (!is_end && frame_unseen(attrs)) return ELT_DONE;
    if (ctx->mode == VIEW_LINKS) return links_row(ctx, name, attrs, is_end);
    if (is_end || !attrs) return ELT_DONE;

    const char *src = nullptr, *fname = nullptr, *title = nullptr, *id = nullptr;
    for (const xmlChar **a = attrs; a[0]; a += 2) {
        const char *n = xc(a[0]);
        const char *v = xc(a[1]);
        if (!v) continue;
        if (str_eq_nocase(n, "src")) src = v;
        else if (str_eq_nocase(n, "name")) fname = v;
        else if (str_eq_nocase(n, "title")) title = v;
        else if (str_eq_nocase(n, "id")) id = v;
    }
    if (!src) return ELT_DONE;

    put_sv(ctx, "<p class=\"frame\"><strong>FRAME: </strong><a href=\"");
    put_escaped(ctx, ctx->req->proxy_request ? view_link(ctx, apr_pstrdup(scratch_pool(ctx), src)) : src);
    if (id) {
        put_sv(ctx, "\" id=\"");
        put_escaped(ctx, id);
    } else {
        ++ctx->frame_count;
        put_text(ctx, apr_psprintf(scratch_pool(ctx), "\" id=\"frame:%u",
                                   static_cast<unsigned>(ctx->frame_count)));
    }
    put_sv(ctx, "\">");
    // A blank title or name would leave an unlabelled link: fall through.
    put_escaped(ctx, !is_blank(title) ? title : !is_blank(fname) ? fname : src);
    put_sv(ctx, "</a></p>\n");

    if ((ctx->mode & VM_INLINE_FRAMES) && ctx->rview) inline_frame(ctx, src);
    return ELT_DONE;
}

namespace {

// url with "-Framed" after its view segment "/view=" + view, or url itself
// when it carries no such segment (a frame on another server).
const char *framed_url(apr_pool_t *p, const char *url, const char *view) {
    if (!view) return url;
    const char *seg = view_segment(p, view, nullptr);
    const char *at = strstr(url, seg);
    if (!at) return url;
    at += strlen(seg);
    if (*at != '/' && *at != '?' && *at != '#' && *at != '\0') return url;
    return apr_pstrcat(p, apr_pstrndup(p, url, static_cast<apr_size_t>(at - url)), "-",
                       FRAMED_SUBVIEW, at, nullptr);
}

// While a frame document is parsed, the context is that document's: its
// parser, base URL and per-tag pool, one frame level down. The page's own
// come back when the scope ends.
struct frame_scope {
    quendra_filter_ctx *ctx;
    htmlParserCtxtPtr saved_parser;
    const char *saved_base;
    apr_pool_t *saved_scratch;

    frame_scope(quendra_filter_ctx *c, htmlParserCtxtPtr parser, const char *base, apr_pool_t *scratch)
        : ctx(c), saved_parser(c->parser), saved_base(c->base_url), saved_scratch(c->scratch) {
        ++ctx->frame_depth;
        ctx->base_url = base;
        ctx->parser = parser;
        ctx->scratch = scratch;
    }
    ~frame_scope() {
        --ctx->frame_depth;
        ctx->base_url = saved_base;
        ctx->parser = saved_parser;
        ctx->scratch = saved_scratch;
    }
    frame_scope(const frame_scope &) = delete;
    frame_scope &operator=(const frame_scope &) = delete;
};

}  // namespace

int inline_frame(quendra_filter_ctx *ctx, const char *src) {
    // The frame document would stand one level below this one; a document
    // that frames itself stops here, also across this server's own requests.
    const unsigned depth = ctx->frame_depth + inherited_depth(ctx) + 1;
    if (depth > static_cast<unsigned>(MAX_FRAME_DEPTH)) return -1;

    const bool is_proxy = ctx->rview && (ctx->rview->flags & RVIEW_IS_PROXY);
    // The frame document's links resolve against its URL in the view itself,
    // without the page's sub-view; only the request for it names the
    // "Framed" sub-view.
    const char *url = resolve_url_in(ctx, src, ctx->base_url, is_proxy ? 0 : 1, nullptr);
    // Through the proxy the frame comes straight from its origin, which knows
    // no view segment: an absolute src came back from resolve_url with one.
    if (url && is_proxy) url = url_without_view(scratch_pool(ctx), url);
    if (!url || !ctx->fetch || !response_budget_left(ctx)) return -1;
    // Everything of one inlining lives in a pool of its own, destroyed when
    // the frame is done: a page of thousands of frames stays small.
    apr_pool_t *fp = nullptr;
    if (apr_pool_create(&fp, ctx->req->pool) != APR_SUCCESS) return -1;
    const char *fetch_url = framed_url(fp, url, ctx->rview->view);
    const int32_t timeout = ctx->dconf->http_timeout;
    const char *extra = apr_psprintf(fp, "%s: %u\r\n", DEPTH_HEADER, depth);
    char *ct = nullptr;
    const apr_time_t opening = apr_time_now();
    void *doc = ctx->fetch->open(ctx->fetch_baton, fp, fetch_url, &ct, extra);
    charge_response_budget(ctx, opening);
    if (!doc) {
        apr_pool_destroy(fp);
        return -1;
    }
    const char *end = end_name(ctx, fp);

    const int status = ctx->fetch->status(ctx->fetch_baton, doc);
    char *block = static_cast<char *>(apr_palloc(fp, REMOTE_BLOCK));
    int n = 0;
    htmlParserCtxtPtr parser = nullptr;
    apr_pool_t *frame_scratch = nullptr;
    fetch_budget budget = make_budget(timeout, FRAME_READ_LIMIT);
    // Only the waits for the origin count against the response, not the
    // parse (whose own fetches charge themselves).
    const apr_interval_time_t wait_allowed = budget.wait_left;
    // Only markup is parsed as markup: a text/plain document holding "<script>"
    // would otherwise go out as live script.
    const bool markup = starts_with_nocase(ct, "text/html") || starts_with_nocase(ct, "application/xhtml+xml");
    if (status >= 200 && status <= 299 && markup &&
        (n = budget_read(ctx, budget, doc, block)) >= 4 &&
        apr_pool_create(&frame_scratch, fp) == APR_SUCCESS)
        parser = create_doc_parser(ctx->sax, ctx, ct, fp);
    if (!parser) {
        ctx->fetch_time_left -= wait_allowed - budget.wait_left;
        ctx->fetch->close(ctx->fetch_baton, doc);
        apr_pool_destroy(fp);
        return -1;
    }

    put_sv(ctx, "<div class=\"frame\">\n<p><a href=\"#");
    put_text(ctx, end);
    put_sv(ctx, "\">Skip Frame</a></p>\n");

    // The frame document's tags clear a pool of their own: the strings of the
    // frame tag being handled out here must outlive them.
    {
        frame_scope in_frame(ctx, parser, url, frame_scratch);
        push_chunk(parser, block, n, 0);
        while ((n = budget_read(ctx, budget, doc, block)) > 0) push_chunk(parser, block, n, 0);
        push_chunk(parser, nullptr, 0, 1);
        htmlFreeParserCtxt(parser);
    }

    // XHTML 1.1 and HTML5 know the target by its id alone.
    if (ctx->doc == DOC_HTML4) {
        put_sv(ctx, "<p><a name=\"");
        put_text(ctx, end);
        put_sv(ctx, "\" id=\"");
    } else {
        put_sv(ctx, "<p><a id=\"");
    }
    put_text(ctx, end);
    put_sv(ctx, "\">End of Frame</a></p>\n</div>\n");
    ctx->fetch_time_left -= wait_allowed - budget.wait_left;
    ctx->fetch->close(ctx->fetch_baton, doc);
    apr_pool_destroy(fp);
    return 0;
}

