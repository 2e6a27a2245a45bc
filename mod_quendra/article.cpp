// The Article sub-view: the page, transformed by the main view's rules with
// nothing of it run, is held in the response's pool (up to
// ARTICLE_PAGE_LIMIT) instead of streaming; at its end it is read back as a
// compact tree of its own (article_tree.cpp), its article chosen (article_score.cpp) and written: the
// page's head as the view wrote it, a block with a link to the whole page,
// the title, byline and date, the article's blocks, then the module's
// toolbar. A page that is no article, one past the bound, and one asked for
// while every place was taken go as the main view's whole page, with a note.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <strings.h>

#include <libxml/HTMLparser.h>

#include "article.h"
#include "engine_internal.h"
#include "filter_html5.h"

// What one Article response holds.
struct article_build {
    quendra_filter_ctx *ctx;
    quendra_sink down;           // the sink the engine was opened with
    apr_bucket_brigade *held;    // the page so far
    apr_size_t held_len;
    apr_size_t body_off;         // where the body's content starts in the held page
    bool body_seen;
    bool slot;                   // holds one of the ARTICLE_BUILDS_MAX places
    char tabindex;               // the toolbar's first tabindex, for its copy after the article
    unsigned title_rank, author_rank; // which meta gave the title and author (lower: preferred)
    bool in_json;                // the element being read is a JSON-LD script
    char *json;                  // its text, up to JSON_LIMIT bytes
    apr_size_t json_len;
    bool passing;                // past the bound or broken off: output goes on as it comes
    article_hints hints;
};

namespace {

std::atomic<int> builds_running{0};

constexpr const char NOTE_NO_ARTICLE[] = "This page does not read as an article, so here it is whole.";
constexpr const char NOTE_TOO_LARGE[] = "This page is too large for the Article view, so here it is whole.";
constexpr const char NOTE_BUSY[] = "The Article view is busy, so here is the whole page.";
constexpr const char WHOLE_PAGE[] = "The whole page";
constexpr const char TOOLBAR_ID[] = "quendra";
// JSON-LD read for its headline, at most this much of it.
constexpr apr_size_t JSON_LIMIT = 64 * 1024;

// The value of the first "key": "..." in a JSON text, unescaped; null when
// there is none.
const char *json_string(apr_pool_t *p, const char *json, apr_size_t len, const char *key) {
    const apr_size_t klen = strlen(key);
    for (apr_size_t i = 0; i + klen + 2 < len; ++i) {
        if (json[i] != '"' || strncmp(json + i + 1, key, klen) != 0 || json[i + 1 + klen] != '"') continue;
        apr_size_t j = i + klen + 2;
        while (j < len && is_html_space(json[j])) ++j;
        if (j >= len || json[j] != ':') continue;
        ++j;
        while (j < len && is_html_space(json[j])) ++j;
        if (j >= len || json[j] != '"') continue;
        char *out = static_cast<char *>(apr_palloc(p, len - j + 1));
        char *o = out;
        for (++j; j < len && json[j] != '"'; ++j) {
            if (json[j] != '\\' || j + 1 >= len) {
                *o++ = json[j];
                continue;
            }
            const char e = json[++j];
            if (e == 'u' && j + 4 < len) {
                unsigned cp = 0;
                for (int k = 1; k <= 4; ++k) {
                    const char h = json[j + k];
                    cp = cp * 16 + static_cast<unsigned>(h >= 'a' ? h - 'a' + 10 : h >= 'A' ? h - 'A' + 10 : h - '0');
                }
                j += 4;
                // Surrogates and controls say nothing a title needs.
                if (cp < 0x20 || (cp >= 0xd800 && cp < 0xe000)) continue;
                if (cp < 0x80) *o++ = static_cast<char>(cp);
                else if (cp < 0x800) {
                    *o++ = static_cast<char>(0xc0 | (cp >> 6));
                    *o++ = static_cast<char>(0x80 | (cp & 0x3f));
                } else {
                    *o++ = static_cast<char>(0xe0 | (cp >> 12));
                    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                    *o++ = static_cast<char>(0x80 | (cp & 0x3f));
                }
            } else {
                *o++ = e == 'n' || e == 't' || e == 'r' ? ' ' : e;
            }
        }
        *o = '\0';
        return out;
    }
    return nullptr;
}

bool take_place() {
    int n = builds_running.load();
    while (n < ARTICLE_BUILDS_MAX)
        if (builds_running.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

void give_place(article_build *b) {
    if (!b->slot) return;
    b->slot = false;
    builds_running.fetch_sub(1);
}

apr_status_t release_place(void *data) {
    give_place(static_cast<article_build *>(data));
    return APR_SUCCESS;
}

// The module's own paragraph (a note, the link to the whole page): English,
// in the colours of its own where the page's styles stay.
void open_own_paragraph(quendra_filter_ctx *ctx, const char *cls) {
    put_text(ctx, "<p class=\"");
    put_text(ctx, cls);
    put_text(ctx, "\" lang=\"en\"");
    if (ctx->doc == DOC_XHTML) put_text(ctx, " xml:lang=\"en\"");
    put_own_colours(ctx, false);
    put_char(ctx, '>');
}

void put_note(quendra_filter_ctx *ctx, const char *note) {
    open_own_paragraph(ctx, "quendra-note");
    put_escaped(ctx, note);
    put_text(ctx, "</p>\n");
}

// A bucket of its own with the note, for the held page.
apr_bucket *note_bucket(article_build *b, const char *note) {
    quendra_filter_ctx *ctx = b->ctx;
    apr_bucket_brigade *saved = ctx->bb;
    apr_bucket_brigade *tmp = apr_brigade_create(ctx->req->pool, saved->bucket_alloc);
    ctx->bb = tmp;
    put_note(ctx, note);
    ctx->bb = saved;
    char *text = nullptr;
    apr_size_t len = 0;
    apr_brigade_pflatten(tmp, &text, &len, ctx->req->pool);
    apr_brigade_destroy(tmp);
    return apr_bucket_pool_create(text, len, ctx->req->pool, saved->bucket_alloc);
}

// The marks are the build's own: a page given whole goes without them.
constexpr std::string_view MARK_OPEN = "<!--quendra:";

template <typename Put>
void without_marks(const char *s, apr_size_t len, Put put) {
    const std::string_view all(s, len);
    std::size_t at = 0;
    for (std::size_t m = all.find(MARK_OPEN); m != std::string_view::npos; m = all.find(MARK_OPEN, at)) {
        const std::size_t end = all.find("-->", m);
        if (end == std::string_view::npos) break;
        if (m > at) put(s + at, m - at);
        at = end + 3;
    }
    if (len > at) put(s + at, len - at);
}

void put_without_marks(quendra_filter_ctx *ctx, const char *s, apr_size_t len) {
    without_marks(s, len, [ctx](const char *p, apr_size_t n) { put_bytes(ctx, p, n); });
}

// What is held goes on, less the marks; a mark not ended yet waits for the
// rest of it (end: the end of stream or another bucket to pass after it).
apr_status_t pass_held(article_build *b, apr_bucket *end) {
    apr_pool_t *pool = b->ctx->req->pool;
    char *flat = nullptr;
    apr_size_t len = 0;
    if (apr_brigade_pflatten(b->held, &flat, &len, pool) == APR_SUCCESS) {
        apr_brigade_cleanup(b->held);
        apr_size_t keep = len;
        if (!end) {
            const std::string_view all(flat, len);
            const std::size_t m = all.rfind(MARK_OPEN.substr(0, 4));
            if (m != std::string_view::npos && all.find("-->", m) == std::string_view::npos &&
                (len - m < MARK_OPEN.size() ? MARK_OPEN.compare(0, len - m, all.substr(m)) == 0
                                            : all.compare(m, MARK_OPEN.size(), MARK_OPEN) == 0))
                keep = m;
        }
        without_marks(flat, keep, [b, pool](const char *p, apr_size_t n) {
            APR_BRIGADE_INSERT_TAIL(b->held, apr_bucket_pool_create(p, n, pool, b->held->bucket_alloc));
        });
        apr_bucket_brigade *rest = nullptr;
        if (keep < len) {
            rest = apr_brigade_create(pool, b->held->bucket_alloc);
            APR_BRIGADE_INSERT_TAIL(rest, apr_bucket_pool_create(flat + keep, len - keep, pool, rest->bucket_alloc));
        }
        if (end) APR_BRIGADE_INSERT_TAIL(b->held, end);
        const apr_status_t rv = b->down.pass(b->down.baton, b->held);
        if (rest) APR_BRIGADE_CONCAT(b->held, rest);
        return rv;
    }
    if (end) APR_BRIGADE_INSERT_TAIL(b->held, end);
    return b->down.pass(b->down.baton, b->held);
}

// From here on the page goes as it comes: what is held goes first (less the
// marks), with the note after the body's opening (when it has been written).
apr_status_t start_passing(article_build *b, const char *note) {
    b->passing = true;
    give_place(b);
    if (note && b->body_seen) {
        apr_bucket *at = nullptr;
        if (apr_brigade_partition(b->held, static_cast<apr_off_t>(b->body_off), &at) == APR_SUCCESS) {
            apr_bucket *n = note_bucket(b, note);
            if (at == APR_BRIGADE_SENTINEL(b->held))
                APR_BRIGADE_INSERT_TAIL(b->held, n);
            else
                APR_BUCKET_INSERT_BEFORE(at, n);
        }
    }
    b->held_len = 0;
    return pass_held(b, nullptr);
}

// ---------------------------------------------------------------------------
// Writing the article

bool raw_text_element(const char *name) {
    return name && (str_eq_nocase(name, "script") || str_eq_nocase(name, "style"));
}

void write_children(quendra_filter_ctx *ctx, const art_tree *t, uint32_t n, const article_pick *pk);

void write_node(quendra_filter_ctx *ctx, const art_tree *t, uint32_t i, const article_pick *pk, bool raw) {
    const art_node &n = (*t)[i];
    switch (n.kind) {
    case ART_TEXT:
    case ART_CDATA:
        if (!n.name) return;
        if (raw)
            put_bytes(ctx, n.name, n.len);
        else
            put_escaped_bytes(ctx, n.name, n.len);
        return;
    case ART_ELEMENT: break;
    default: return;  // comments (the marks among them), processing instructions
    }
    if (i == pk->title_heading || i == pk->byline_node || article_drops(t, pk, i)) return;
    put_char(ctx, '<');
    put_text(ctx, n.name);
    for (uint32_t k = 0; k < n.n_attrs; ++k) {
        const art_attr &a = n.attrs[k];
        // The skip link's target is the article's start, not where the
        // page's content began.
        if (a.value && (str_eq(a.name, "id") || str_eq(a.name, "name")) && str_eq(a.value, QUENDRA_CONTENT_ID))
            continue;
        put_char(ctx, ' ');
        put_text(ctx, a.name);
        put_text(ctx, "=\"");
        // A value-less attribute in its full form, as the engine writes it.
        put_escaped(ctx, a.value ? a.value : a.name);
        put_char(ctx, '"');
    }
    const htmlElemDesc *d = htmlTagLookup(BAD_CAST n.name);
    if (d && d->empty) {
        put_text(ctx, ctx->dconf->tag_close);
        return;
    }
    put_char(ctx, '>');
    if (raw_text_element(n.name)) {
        for (uint32_t c = n.first; c; c = (*t)[c].next) write_node(ctx, t, c, pk, true);
    } else {
        write_children(ctx, t, i, pk);
    }
    put_text(ctx, "</");
    put_text(ctx, n.name);
    put_char(ctx, '>');
}

void write_children(quendra_filter_ctx *ctx, const art_tree *t, uint32_t n, const article_pick *pk) {
    for (uint32_t c = (*t)[n].first; c; c = (*t)[c].next) write_node(ctx, t, c, pk, false);
}

// A block of the article at the top: an element that cannot stand alone (a
// layout table's cell, a list item) gives its content, in a div.
void write_block(quendra_filter_ctx *ctx, const art_tree *t, uint32_t n, const article_pick *pk) {
    if ((*t)[n].kind != ART_ELEMENT || !article_needs_parent((*t)[n].name)) {
        write_node(ctx, t, n, pk, false);
        return;
    }
    if (article_drops(t, pk, n)) return;
    put_text(ctx, "<div>");
    for (uint32_t c = (*t)[n].first; c; c = (*t)[c].next) write_block(ctx, t, c, pk);
    put_text(ctx, "</div>\n");
}

// The link to the same page in the main view, with its query.
void put_whole_page_link(quendra_filter_ctx *ctx) {
    const quendra_request_info *r = ctx->req;
    open_own_paragraph(ctx, "quendra-whole");
    put_text(ctx, "<a href=\"");
    if (r->path) {
        put_url_text(ctx, view_link_in(ctx, r->path, nullptr),
                     !(ctx->rview && (ctx->rview->flags & RVIEW_IS_PROXY)));
    }
    if (r->query) {
        put_char(ctx, '?');
        put_url_text(ctx, r->query, false);
    }
    put_char(ctx, '"');
    put_own_colours(ctx, true);
    put_char(ctx, '>');
    put_text(ctx, WHOLE_PAGE);
    put_text(ctx, "</a></p>\n");
}

// Whether the held page's head has a title (a page whose title came after
// what ends a head has it in its body, which the article leaves out).
bool head_has_title(const art_tree *t) {
    const uint32_t root = article_root(t);
    for (uint32_t h = root ? (*t)[root].first : 0; h; h = (*t)[h].next)
        if ((*t)[h].kind == ART_ELEMENT && str_eq_nocase((*t)[h].name, "head"))
            for (uint32_t c = (*t)[h].first; c; c = (*t)[c].next)
                if ((*t)[c].kind == ART_ELEMENT && str_eq_nocase((*t)[c].name, "title")) return true;
    return false;
}

void write_article(quendra_filter_ctx *ctx, const art_tree *t, const char *page, apr_size_t body_off,
                   const article_pick *pk, bool titled) {
    // The head as the view wrote it; the article's title in it where it has none.
    const char *head_end = nullptr;
    if (!titled && pk->title && *pk->title)
        for (const char *q = page; q + 7 <= page + body_off; ++q)
            if (std::memcmp(q, "</head>", 7) == 0) head_end = q;
    if (head_end) {
        put_bytes(ctx, page, static_cast<apr_size_t>(head_end - page));
        put_text(ctx, "<title>");
        put_escaped(ctx, pk->title);
        put_text(ctx, "</title>");
        put_bytes(ctx, head_end, body_off - static_cast<apr_size_t>(head_end - page));
    } else {
        put_bytes(ctx, page, body_off);
    }
    put_text(ctx, "<div id=\"quendra-article\">\n");
    // Where "Skip to content" leads: the article. HTML 4.01's tabindex has
    // no negative values.
    put_text(ctx, ctx->doc == DOC_HTML4 ? "<div id=\"" QUENDRA_CONTENT_ID "\"></div>\n"
                                        : "<div id=\"" QUENDRA_CONTENT_ID "\" tabindex=\"-1\"></div>\n");
    put_whole_page_link(ctx);
    if (pk->title && *pk->title) {
        put_text(ctx, "<h1>");
        put_escaped(ctx, pk->title);
        put_text(ctx, "</h1>\n");
    }
    if ((pk->byline && *pk->byline) || (pk->date && *pk->date)) {
        put_text(ctx, "<p class=\"quendra-byline\">");
        if (pk->byline && *pk->byline) put_escaped(ctx, pk->byline);
        if (pk->byline && *pk->byline && pk->date && *pk->date) put_text(ctx, ", ");
        if (pk->date && *pk->date) put_escaped(ctx, pk->date);
        put_text(ctx, "</p>\n");
    }
    for (int i = 0; i < pk->n_keep; ++i) write_block(ctx, t, pk->keep[i], pk);
    put_text(ctx, "</div>\n");
    if (ctx->dconf->toolbar_pos == TOOLBAR_END) {
        ctx->next_tabindex = ctx->article_build->tabindex;
        write_toolbar(ctx);
    }
    if (ctx->dconf->foot_banner) put_text(ctx, ctx->dconf->foot_banner);
    put_text(ctx, "</body></html>\n");
}

// The end of the page: the article chosen and written, or the whole page
// with the note; then the end of stream.
apr_status_t finish(article_build *b, apr_bucket *eos) {
    quendra_filter_ctx *ctx = b->ctx;
    apr_pool_t *pool = ctx->req->pool;
    ctx->sink = b->down;
    if (b->passing) return pass_held(b, eos);
    char *page = nullptr;
    apr_size_t len = 0;
    apr_brigade_pflatten(b->held, &page, &len, pool);
    apr_brigade_cleanup(b->held);
    // Output from here on goes straight to the receiver, in batches.
    apr_bucket_brigade *out = ctx->bb;
    if (!page || !b->body_seen || b->body_off > len || ctx->req->head_only) {
        // Nothing to choose from (no body: a frameset as it is), or nothing
        // of it goes to the client (HEAD): the page.
        give_place(b);
        if (page) put_without_marks(ctx, page, len);
        APR_BRIGADE_INSERT_TAIL(ctx->bb, eos);
        return b->down.pass(b->down.baton, out);
    }
    // The body's content begins at its mark: written aside, the body opening
    // can come after bytes that were written later (a title found in the body).
    {
        char mark[64];
        const int n = apr_snprintf(mark, sizeof mark, "<!--%s%s-->", ARTICLE_MARK, MARK_BODY_START);
        const std::string_view all(page, len);
        const std::size_t at = all.find(std::string_view(mark, static_cast<std::size_t>(n)));
        if (at != std::string_view::npos) b->body_off = at;
    }
    const art_tree *tree = article_tree_read(page, len, pool);
    article_pick pk{};
    bool found = false;
    if (b->json && !b->hints.headline) b->hints.headline = json_string(pool, b->json, b->json_len, "headline");
    // A page whose tree would pass its bound (markup far denser than any
    // page's) goes whole, as one past the size bound.
    const bool too_large = tree && tree->too_large;
    if (tree && !too_large) found = article_choose(tree, &b->hints, TOOLBAR_ID, pool, &pk);
    if (ctx->req->debug && too_large)
        ctx->req->debug(ctx->req->debug_baton,
                        apr_psprintf(pool, "Article: too large (page of %" APR_SIZE_T_FMT " bytes held; "
                                           "its tree past %" APR_SIZE_T_FMT " bytes)",
                                     len, article_tree_bound(len)));
    else if (ctx->req->debug)
        ctx->req->debug(ctx->req->debug_baton,
                        apr_psprintf(pool, "Article: %s (page of %" APR_SIZE_T_FMT " bytes held; best block %s, "
                                           "%.0f of text, %.0f of it in links, long paragraphs %.1f)",
                                     found ? "an article" : "no article", len, pk.best ? pk.best : "none",
                                     pk.kept, pk.links, pk.readerable));
    if (found) {
        write_article(ctx, tree, page, b->body_off, &pk, head_has_title(tree));
    } else {
        put_without_marks(ctx, page, b->body_off);
        put_note(ctx, too_large ? NOTE_TOO_LARGE : NOTE_NO_ARTICLE);
        put_without_marks(ctx, page + b->body_off, len - b->body_off);
    }
    give_place(b);
    APR_BRIGADE_INSERT_TAIL(ctx->bb, eos);
    return b->down.pass(b->down.baton, ctx->bb);
}

// The engine's output while the page is held.
apr_status_t hold_pass(void *baton, apr_bucket_brigade *bb) {
    auto *b = static_cast<article_build *>(baton);
    apr_pool_t *pool = b->ctx->req->pool;
    apr_status_t rv = APR_SUCCESS;
    while (!APR_BRIGADE_EMPTY(bb)) {
        apr_bucket *e = APR_BRIGADE_FIRST(bb);
        APR_BUCKET_REMOVE(e);
        if (APR_BUCKET_IS_EOS(e)) {
            apr_brigade_cleanup(bb);
            rv = finish(b, e);
            return rv;
        }
        if (APR_BUCKET_IS_METADATA(e)) {
            if (APR_BUCKET_IS_FLUSH(e)) {
                apr_bucket_destroy(e);
                continue;
            }
            // Anything else (the body broke off): the page goes on as it is.
            if (!b->passing) rv = start_passing(b, nullptr);
            rv = pass_held(b, e);
            continue;
        }
        if (apr_bucket_setaside(e, pool) != APR_SUCCESS) {
            const char *s;
            apr_size_t n;
            if (apr_bucket_read(e, &s, &n, APR_BLOCK_READ) == APR_SUCCESS) {
                apr_bucket *copy = apr_bucket_pool_create(apr_pstrmemdup(pool, s, n), n, pool, e->list);
                apr_bucket_destroy(e);
                e = copy;
            }
        }
        if (e->length == static_cast<apr_size_t>(-1)) {
            const char *s;
            apr_size_t n;
            apr_bucket_read(e, &s, &n, APR_BLOCK_READ);
        }
        APR_BRIGADE_INSERT_TAIL(b->held, e);
        b->held_len += e->length;
        if (!b->passing && b->held_len > ARTICLE_PAGE_LIMIT) rv = start_passing(b, NOTE_TOO_LARGE);
    }
    if (b->passing && !APR_BRIGADE_EMPTY(b->held)) rv = pass_held(b, nullptr);
    return rv;
}

void hold_start(void *baton, const char *content_type) {
    auto *b = static_cast<article_build *>(baton);
    if (b->down.start) b->down.start(b->down.baton, content_type);
}

const char *pool_copy(quendra_filter_ctx *ctx, const char *s) {
    return s && *s ? apr_pstrdup(ctx->req->pool, s) : nullptr;
}

// Whether a space-separated list of tokens holds this one.
bool has_token(const char *list, const char *token) {
    if (!list) return false;
    const apr_size_t n = strlen(token);
    for (const char *p = list; *p;) {
        while (*p && is_html_space(*p)) ++p;
        const char *e = p;
        while (*e && !is_html_space(*e)) ++e;
        if (static_cast<apr_size_t>(e - p) == n && strncasecmp(p, token, n) == 0) return true;
        p = e;
    }
    return false;
}

void put_mark(quendra_filter_ctx *ctx, const char *what, const char *value = nullptr) {
    char buf[160];
    apr_snprintf(buf, sizeof buf, "%s%s%s%s", ARTICLE_MARK, what, value ? "=" : "", value ? value : "");
    put_comment(ctx, buf);
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine's hooks

void article_open(quendra_filter_ctx *ctx) {
    apr_time_t until = apr_time_now() + ARTICLE_WAIT;
    bool placed = take_place();
    while (!placed && apr_time_now() < until) {
        apr_sleep(20 * 1000);
        placed = take_place();
    }
    if (!placed) {
        ctx->article = ARTICLE_BUSY;
        return;
    }
    apr_pool_t *pool = ctx->req->pool;
    auto *b = static_cast<article_build *>(apr_pcalloc(pool, sizeof(article_build)));
    b->ctx = ctx;
    b->slot = true;
    b->title_rank = b->author_rank = ~0u;
    b->down = ctx->sink;
    b->held = apr_brigade_create(pool, ctx->bb->bucket_alloc);
    apr_pool_cleanup_register(pool, b, release_place, apr_pool_cleanup_null);
    ctx->sink = {hold_pass, b, hold_start};
    ctx->article = ARTICLE_BUILD;
    ctx->article_build = b;
}

int article_builds_running() { return builds_running.load(); }

void article_data(quendra_filter_ctx *ctx, const char *text, int len) {
    article_build *b = ctx->article_build;
    if (!b || !b->in_json || len <= 0) return;
    if (!b->json) b->json = static_cast<char *>(apr_palloc(ctx->req->pool, JSON_LIMIT));
    const apr_size_t n = std::min(static_cast<apr_size_t>(len), JSON_LIMIT - b->json_len);
    std::memcpy(b->json + b->json_len, text, n);
    b->json_len += n;
}

void article_body_started(quendra_filter_ctx *ctx) {
    if (ctx->article == ARTICLE_BUSY) {
        put_note(ctx, NOTE_BUSY);
        return;
    }
    article_build *b = ctx->article_build;
    if (!b || b->body_seen || b->passing) return;
    apr_off_t pending = 0;
    apr_brigade_length(ctx->bb, 1, &pending);
    b->tabindex = ctx->next_tabindex;
    b->body_off = b->held_len + static_cast<apr_size_t>(pending < 0 ? 0 : pending);
    b->body_seen = true;
    put_mark(ctx, MARK_BODY_START);
}

void article_element(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs) {
    article_build *b = ctx->article_build;
    if (!b || b->passing) return;
    // Script content comes before the next element starts.
    b->in_json = ctx->frame_depth == 0 && str_eq_nocase(name, "script") && attrs &&
                 str_eq_nocase(attr_first(attrs, "type"), "application/ld+json");
    if (!attrs) return;
    if (str_eq_nocase(name, "meta")) {
        if (ctx->frame_depth > 0) return;
        const char *key = attr_first(attrs, "property");
        if (!key) key = attr_first(attrs, "name");
        if (!key) key = attr_first(attrs, "itemprop");
        const char *content = attr_first(attrs, "content");
        if (!key || is_blank(content)) return;
        article_hints &h = b->hints;
        // Titles in the order reader modes take them (Dublin Core first);
        // a property may name several, space-separated.
        constexpr const char *TITLE_KEYS[] = {"dc:title", "dcterm:title", "og:title", "twitter:title",
                                              "parsely-title"};
        constexpr const char *AUTHOR_KEYS[] = {"dc:creator", "dcterm:creator", "author", "parsely-author"};
        for (unsigned k = 0; k < sizeof TITLE_KEYS / sizeof *TITLE_KEYS; ++k)
            if (has_token(key, TITLE_KEYS[k]) && k < b->title_rank) {
                h.og_title = pool_copy(ctx, content);
                b->title_rank = k;
            }
        for (unsigned k = 0; k < sizeof AUTHOR_KEYS / sizeof *AUTHOR_KEYS; ++k)
            if (has_token(key, AUTHOR_KEYS[k]) && k < b->author_rank) {
                h.author = pool_copy(ctx, content);
                b->author_rank = k;
            }
        if (has_token(key, "og:site_name")) h.site_name = pool_copy(ctx, content);
        if (!h.published && (has_token(key, "article:published_time") || has_token(key, "datePublished") ||
                             has_token(key, "parsely-pub-date")))
            h.published = pool_copy(ctx, content);
        return;
    }
    // Marks go only where the page's own markup goes.
    if (!(ctx->flags & CTX_BODY_STARTED) || ctx->suppress != 0 || ctx->hide_depth) return;
    const char *itemprop = attr_first(attrs, "itemprop");
    if (has_token(itemprop, "articleBody")) put_mark(ctx, MARK_BODY);
    if (has_token(itemprop, "headline")) put_mark(ctx, MARK_HEADLINE);
    if (has_token(itemprop, "author") || has_token(attr_first(attrs, "rel"), "author"))
        put_mark(ctx, MARK_AUTHOR);
    if (str_eq_nocase(name, "time") || has_token(itemprop, "datePublished")) {
        const char *dt = attr_first(attrs, "datetime");
        if (!dt) dt = attr_first(attrs, "content");
        if (!is_blank(dt) && strlen(dt) < 64) put_mark(ctx, MARK_DATE, dt);
    }
}
