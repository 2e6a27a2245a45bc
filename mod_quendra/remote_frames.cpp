// Remote documents, frames: the labelled paragraph of each frame, and the
// inlining of its fetched document into the page.
#include "filter_html5.h"
#include "engine_internal.h"

#include <cstring>

#include "apr_uri.h"

namespace {

constexpr apr_size_t FRAME_READ_LIMIT = 8 * 1024 * 1024;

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

// Ids and names remembered at most, per response (past it, later ones are
// written as they are).
constexpr unsigned TARGETS_MAX = 20000;

}  // namespace

namespace {

// A target as written: generated ones (frame:N, endN) are unique already,
// an inlined document's own get its prefix.
const char *register_target(quendra_filter_ctx *ctx, const char *value, bool generated) {
    // Only a page that inlines frames can repeat a target of its own.
    if (!value || !(ctx->mode & VM_INLINE_FRAMES)) return value;
    if (!ctx->targets) ctx->targets = apr_hash_make(ctx->req->pool);
    apr_pool_t *p = ctx->req->pool;
    if (!generated && ctx->frame_depth > 0 && ctx->frame_doc)
        value = apr_psprintf(p, "f%u-%s", ctx->frame_doc, value);
    if (!apr_hash_get(ctx->targets, value, APR_HASH_KEY_STRING)) {
        if (ctx->target_count < TARGETS_MAX) {
            apr_hash_set(ctx->targets, apr_pstrdup(p, value), APR_HASH_KEY_STRING, "");
            ++ctx->target_count;
        }
        return value;
    }
    if (ctx->frame_depth == 0 && !generated) return value;
    for (unsigned n = 2;; ++n) {
        const char *candidate = apr_psprintf(p, "%s-%u", value, n);
        if (apr_hash_get(ctx->targets, candidate, APR_HASH_KEY_STRING)) continue;
        apr_hash_set(ctx->targets, candidate, APR_HASH_KEY_STRING, "");
        ++ctx->target_count;
        return candidate;
    }
}

}  // namespace

const char *unique_target(quendra_filter_ctx *ctx, const char *value) {
    return register_target(ctx, value, false);
}

// ---------------------------------------------------------------------------
// Frames

namespace {

// Content types of documents that are inlined; anything else keeps its
// frame paragraph (a text/plain frame is no markup to interpret).
bool inlinable_type(const char *ct) {
    return starts_with_nocase(ct, "text/html") || starts_with_nocase(ct, "application/xhtml+xml");
}

// The frame paragraph's link: in the page itself the src as written (the
// browser resolves it against the page); in an inlined document, resolved
// against that document, which may come from elsewhere.
const char *paragraph_link(quendra_filter_ctx *ctx, const char *src) {
    if (ctx->frame_depth > 0) return resolve_url(ctx, src, ctx->base_url, 1);
    if (!ctx->req->proxy_request && !ctx->req->gateway_prefix) return src;
    const char *link = view_link(ctx, apr_pstrdup(scratch_pool(ctx), src));
    return ctx->req->https_gateway ? https_handover(ctx, link) : link;
}

}  // namespace

namespace {

bool aria_hidden(const xmlChar **attrs) {
    for (const xmlChar **a = attrs; a && a[0]; a += 2)
        if (str_eq(xc(a[0]), "aria-hidden") && a[1]) {
            std::string_view v(xc(a[1]));
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n')) v.remove_suffix(1);
            return eq_nocase(v, "true");
        }
    return false;
}

// The page's own inline frame. The +ARIA document types have no ARIA
// attributes on it: one that the page hides from readers is in a span
// that hides it, as aria-hidden on the frame itself does.
int asis_iframe(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    constexpr unsigned LEVELS = 32;
    if (!is_end) {
        const unsigned level = ctx->frame_level < 255 ? ctx->frame_level++ : 255;
        if (level >= LEVELS) return url_attr_handler(ctx, name, attrs, 0);
        const bool wrap = ctx->doc != DOC_HTML5 && ctx->suppress == 0 && aria_hidden(attrs);
        const uint32_t bit = uint32_t{1} << level;
        ctx->frames_hidden = wrap ? (ctx->frames_hidden | bit) : (ctx->frames_hidden & ~bit);
        if (wrap) put_sv(ctx, "<span aria-hidden=\"true\">");
        return url_attr_handler(ctx, name, attrs, 0);
    }
    const int r = asis_frame_element(ctx, name, 1);
    if (ctx->frame_level == 0) return r;
    const unsigned level = --ctx->frame_level;
    if (level < LEVELS && (ctx->frames_hidden & (uint32_t{1} << level))) put_sv(ctx, "</span>");
    return r;
}

}  // namespace

namespace {

// The inline frames open (frame_level) and which of them no one sees
// (frames_hidden), so that the end of one knows what its start was.
bool iframe_seen(quendra_filter_ctx *ctx, const xmlChar **attrs, int is_end) {
    constexpr unsigned LEVELS = 32;
    if (is_end) {
        if (ctx->frame_level == 0) return true;
        const unsigned level = --ctx->frame_level;
        return level >= LEVELS || !(ctx->frames_hidden & (uint32_t{1} << level));
    }
    const bool unseen = frame_unseen(attrs);
    const unsigned level = ctx->frame_level < 255 ? ctx->frame_level++ : 255;
    if (level < LEVELS) {
        const uint32_t bit = uint32_t{1} << level;
        ctx->frames_hidden = unseen ? (ctx->frames_hidden | bit) : (ctx->frames_hidden & ~bit);
    }
    return !unseen;
}

// "FRAME: ", the module's word, in its language.
void put_frame_word(quendra_filter_ctx *ctx) {
    put_sv(ctx, "><strong");
    put_own_lang(ctx);
    put_sv(ctx, ">FRAME: </strong>");
}

// A name that tells a reader nothing: generated ("smphtml5iframemedia-84457006").
bool opaque_name(const char *name) {
    unsigned digits = 0;
    for (const char *p = name; *p; ++p) {
        digits = (*p >= '0' && *p <= '9') ? digits + 1 : 0;
        if (digits >= 5) return true;
    }
    return false;
}

}  // namespace

namespace {

// While a frame document is parsed, the context is that document's: its
// parser, base URL and per-tag pool, one frame level down. The page's own
// come back when the scope ends.
struct frame_scope {
    quendra_filter_ctx *ctx;
    htmlParserCtxtPtr saved_parser;
    const char *saved_base;
    apr_pool_t *saved_scratch;
    unsigned saved_fallback;
    unsigned saved_doc;
    unsigned saved_inert;

    // inert: the document is written without its scripts (and so is every
    // document it frames in turn).
    frame_scope(quendra_filter_ctx *c, htmlParserCtxtPtr parser, const char *base, apr_pool_t *scratch,
                bool inert)
        : ctx(c), saved_parser(c->parser), saved_base(c->base_url), saved_scratch(c->scratch),
          saved_fallback(c->fallback_depth), saved_doc(c->frame_doc), saved_inert(c->state & ST_INERT_DOC) {
        if (inert) ctx->state |= ST_INERT_DOC;
        ++ctx->frame_depth;
        ctx->frame_doc = ++ctx->frame_docs;
        ctx->base_url = base;
        ctx->parser = parser;
        ctx->scratch = scratch;
        ctx->fallback_depth = 0;
    }
    ~frame_scope() {
        --ctx->frame_depth;
        ctx->base_url = saved_base;
        ctx->parser = saved_parser;
        ctx->scratch = saved_scratch;
        ctx->fallback_depth = saved_fallback;
        ctx->frame_doc = saved_doc;
        ctx->state = (ctx->state & ~static_cast<unsigned>(ST_INERT_DOC)) | saved_inert;
    }
    frame_scope(const frame_scope &) = delete;
    frame_scope &operator=(const frame_scope &) = delete;
};

// scheme://host:port of an http(s) URL, the port written out; null for
// any other URL.
const char *origin_of(apr_pool_t *p, const char *url) {
    apr_uri_t u;
    if (!url || apr_uri_parse(p, url, &u) != APR_SUCCESS || !u.scheme || !u.hostname) return nullptr;
    if (!str_eq_nocase(u.scheme, "http") && !str_eq_nocase(u.scheme, "https")) return nullptr;
    const unsigned port = u.port_str && *u.port_str ? u.port : apr_uri_port_of_scheme(u.scheme);
    const char *o = apr_psprintf(p, "%s://%s:%u", u.scheme, u.hostname, port);
    for (char *c = const_cast<char *>(o); *c; ++c) *c = ascii_lower(*c);
    return o;
}

// Whether the document that came from final (after redirects) may keep its
// scripts: the browser would run them as the page's own. A document of this
// server read by subrequest has no URL here (null); anything fetched over
// the network is another origin, except through the forward proxy, where
// the page's origin is that of the URL it was asked for.
bool same_origin_as_page(quendra_filter_ctx *ctx, void *doc, const char *url, apr_pool_t *p) {
    const char *final = ctx->fetch->final_url ? ctx->fetch->final_url(ctx->fetch_baton, doc) : url;
    if (!final) return true;
    if (!ctx->req->proxy_request) return false;
    const char *mine = origin_of(p, ctx->req->path);
    return mine && str_eq(mine, origin_of(p, final));
}

}  // namespace

namespace {

// A frame document fetched and its first block read, ready to be inlined.
struct frame_fetch {
    apr_pool_t *fp;
    void *doc;
    const char *url;
    const char *ct;
    char *block;
    int n;
    htmlParserCtxtPtr parser;
    apr_pool_t *frame_scratch;
    fetch_budget budget;
    bool sandboxed;
};

bool open_frame(quendra_filter_ctx *ctx, const char *src, bool sandboxed, frame_fetch &f) {
    // The frame document would stand one level below this one. Documents
    // framing one another are all parsed in this one response, so the depth
    // and the counts below hold for all of them.
    if (ctx->frame_depth + 1 > MAX_FRAME_DEPTH) return false;

    // The document as its server knows it, without a view segment: it is
    // transformed here, in this response's view.
    apr_pool_t *sp = scratch_pool(ctx);
    const char *url = resolve_url(ctx, url_without_view(sp, trim_url(sp, src)), ctx->base_url, 0);
    if (!url || !strstr(url, "://")) return false;
    // The request a browser would make, spaces and controls encoded, or none.
    url = request_url(sp, url);
    if (!url) return false;
    if (!fetching_open(ctx) || fetched_before(ctx, 'f', url) || !count_fetch(ctx, 'f')) return false;
    note_fetched(ctx, 'f', url, nullptr);
    // Everything of one inlining lives in a pool of its own, destroyed when
    // the frame is done: a page of thousands of frames stays small.
    apr_pool_t *fp = nullptr;
    if (apr_pool_create(&fp, ctx->req->pool) != APR_SUCCESS) return false;
    char *ct = nullptr;
    void *doc = ctx->fetch->open(ctx->fetch_baton, fp, url, &ct, nullptr);
    if (!doc) {
        apr_pool_destroy(fp);
        return false;
    }

    const int status = ctx->fetch->status(ctx->fetch_baton, doc);
    char *block = static_cast<char *>(apr_palloc(fp, REMOTE_BLOCK));
    int n = 0;
    htmlParserCtxtPtr parser = nullptr;
    apr_pool_t *frame_scratch = nullptr;
    fetch_budget budget = make_budget(ctx, FRAME_READ_LIMIT);
    // A gzip stream (sent though not asked for) is no document to parse.
    if (status >= 200 && status <= 299 && inlinable_type(ct) &&
        (n = budget_read(ctx, budget, doc, block)) >= 4 &&
        !(static_cast<unsigned char>(block[0]) == 0x1f && static_cast<unsigned char>(block[1]) == 0x8b) &&
        apr_pool_create(&frame_scratch, fp) == APR_SUCCESS)
        parser = create_doc_parser(ctx->sax, ctx, ct, fp);
    if (!parser) {
        ctx->fetch->close(ctx->fetch_baton, doc);
        apr_pool_destroy(fp);
        return false;
    }
    f = {fp, doc, url, ct, block, n, parser, frame_scratch, budget, sandboxed};
    return true;
}

// The document's title, where its first block holds it; null if not.
const char *first_block_title(quendra_filter_ctx *ctx, const frame_fetch &f) {
    title_state ts{};
    ts.pool = f.fp;
    htmlSAXHandler sax{};
    sax.startElement = title_start;
    sax.endElement = title_end;
    sax.characters = title_chars;
    htmlParserCtxtPtr p = create_doc_parser(&sax, &ts, f.ct, f.fp);
    if (!p) return nullptr;
    push_chunk(p, f.block, f.n, 0);
    push_chunk(p, nullptr, 0, 1);
    htmlFreeParserCtxt(p);
    if (ts.state < 2 || !ts.text || !ts.len) return nullptr;
    const char *t = apr_pstrmemdup(scratch_pool(ctx), ts.text, ts.len);
    return is_blank(t) ? nullptr : t;
}

void write_frame(quendra_filter_ctx *ctx, frame_fetch &f) {
    apr_pool_t *fp = f.fp;
    void *doc = f.doc;
    const char *url = f.url;
    char *block = f.block;
    int n = f.n;
    htmlParserCtxtPtr parser = f.parser;
    apr_pool_t *frame_scratch = f.frame_scratch;
    fetch_budget budget = f.budget;
    const bool sandboxed = f.sandboxed;
    const char *end = register_target(ctx, end_name(ctx, fp), true);

    put_sv(ctx, "<div class=\"frame\">\n<p");
    put_own_lang(ctx);
    put_own_colours(ctx, false);
    put_sv(ctx, "><a href=\"#");
    put_text(ctx, end);
    put_char(ctx, '"');
    put_own_colours(ctx, true);
    put_sv(ctx, ">Skip Frame</a></p>\n");

    // The frame document's tags clear a pool of their own: the strings of the
    // frame tag being handled out here must outlive them.
    {
        // The document's links resolve against it in this response's view
        // (a gateway writes them against its plain URL).
        const bool is_proxy = ctx->rview->flags & RVIEW_IS_PROXY;
        const bool inert = sandboxed || !same_origin_as_page(ctx, doc, url, fp);
        frame_scope in_frame(ctx, parser,
                             is_proxy || ctx->req->gateway_prefix ? url
                                                                  : add_view_prefix_in(ctx, url, nullptr),
                             frame_scratch, inert);
        push_chunk(parser, block, n, 0);
        while ((n = budget_read(ctx, budget, doc, block)) > 0) push_chunk(parser, block, n, 0);
        push_chunk(parser, nullptr, 0, 1);
        htmlFreeParserCtxt(parser);
    }

    // XHTML 1.1 and HTML5 know the target by its id alone.
    put_sv(ctx, "<p");
    put_own_lang(ctx);
    put_own_colours(ctx, false);
    if (ctx->doc == DOC_HTML4) {
        put_sv(ctx, "><a name=\"");
        put_text(ctx, end);
        put_sv(ctx, "\" id=\"");
    } else {
        put_sv(ctx, "><a id=\"");
    }
    put_text(ctx, end);
    put_char(ctx, '"');
    put_own_colours(ctx, true);
    put_sv(ctx, ">End of Frame</a></p>\n</div>\n");
    ctx->fetch->close(ctx->fetch_baton, doc);
    apr_pool_destroy(fp);
}

}  // namespace

int inline_frame(quendra_filter_ctx *ctx, const char *src, bool sandboxed) {
    frame_fetch f{};
    if (!open_frame(ctx, src, sandboxed, f)) return -1;
    write_frame(ctx, f);
    return 0;
}

int frame_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    switch (ctx->mode) {
    // The page's own frames, their URLs rewritten as every resource's are.
    case VIEW_ASIS:
        if (str_eq(name, "iframe")) return asis_iframe(ctx, name, attrs, is_end);
        if (is_end) return ELT_DONE;
        return url_attr_handler(ctx, name, attrs, 0);
    case VIEW_OUTLINE: return ELT_DONE;
    default: break;
    }
    // Inside the fallback of an inline frame whose document was inlined:
    // nothing, until that frame ends.
    if (ctx->fallback_depth > 0) {
        if (str_eq(name, "iframe")) {
            if (!is_end) {
                ++ctx->fallback_depth;
            } else if (--ctx->fallback_depth == 0) {
                // The end of the inlined frame itself.
                step_suppress(ctx, 1);
                if (ctx->frame_level) --ctx->frame_level;
            }
        }
        return ELT_DONE;
    }
    // A frame no one sees is no content a reader needs: no frame link, no
    // inlining, no Links row; nor does its end end anything (the row of a
    // link it is in).
    if (str_eq(name, "iframe") && !iframe_seen(ctx, attrs, is_end)) return ELT_DONE;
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
    // A document that a script or the URL itself makes (javascript:,
    // vbscript:, data:) is nothing to link to or fetch: the frame's label
    // stays, as text, where it has one.
    const unsigned number = ++ctx->frame_labels;
    if (is_active_url(src, false)) {
        const char *label = !is_blank(title) ? title : !is_blank(fname) ? fname : nullptr;
        if (label) {
            put_sv(ctx, "<p class=\"frame\"");
            put_own_colours(ctx, false);
            put_frame_word(ctx);
            put_escaped(ctx, label);
            put_sv(ctx, "</p>\n");
        }
        return ELT_DONE;
    }

    // The document is fetched before its paragraph is written, so that its
    // title can label it.
    frame_fetch f{};
    const bool inlined = (ctx->mode & VM_INLINE_FRAMES) && ctx->rview &&
                         open_frame(ctx, src, attr_present(attrs, "sandbox"), f);
    put_sv(ctx, "<p class=\"frame\"");
    put_own_colours(ctx, false);
    put_frame_word(ctx);
    put_sv(ctx, "<a href=\"");
    put_escaped(ctx, paragraph_link(ctx, src));
    if (id) {
        put_sv(ctx, "\" id=\"");
        put_escaped(ctx, unique_target(ctx, id));
    } else {
        ++ctx->frame_count;
        put_sv(ctx, "\" id=\"");
        put_escaped(ctx, register_target(ctx, apr_psprintf(scratch_pool(ctx), "frame:%u",
                                                           static_cast<unsigned>(ctx->frame_count)),
                                         true));
    }
    put_char(ctx, '"');
    put_own_colours(ctx, true);
    put_char(ctx, '>');
    // The frame's title, else the title of its document where it is
    // inlined, else its name, else, before an opaque name or the URL, its
    // number in the module's own words.
    const char *doc_title = inlined && is_blank(title) ? first_block_title(ctx, f) : nullptr;
    if (!is_blank(title)) {
        put_escaped(ctx, title);
    } else if (doc_title) {
        put_escaped(ctx, doc_title);
    } else if (!is_blank(fname) && !opaque_name(fname)) {
        put_escaped(ctx, fname);
    } else {
        put_sv(ctx, "<span");
        put_own_lang(ctx);
        put_sv(ctx, ">Frame ");
        put_number(ctx, static_cast<int32_t>(number));
        put_sv(ctx, "</span>");
    }
    put_sv(ctx, "</a></p>\n");

    if (inlined) write_frame(ctx, f);
    if (inlined && str_eq(name, "iframe")) {
        // The document stands in for the frame: its fallback is not for this reader.
        ctx->fallback_depth = 1;
        step_suppress(ctx, 0);
    }
    return ELT_DONE;
}
