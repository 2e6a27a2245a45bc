// The SAX dispatch: every parser of the engine (the page's, an inlined
// frame document's) calls back here; start and end tags go through the
// element handler table, then through the default serialisation and the
// attribute whitelist.
#include "engine_internal.h"
#include "filter_html5.h"

#include <cstdio>
#include <cstring>

namespace {

quendra_filter_ctx *ctx_of(void *user) { return static_cast<quendra_filter_ctx *>(user); }

void start_element(quendra_filter_ctx *ctx, const xmlChar *xname, const xmlChar **attrs) {
    const char *name = xc(xname);
    close_pending_tag(ctx);
    end_script(ctx);
    ctx->tag_name = name;
    if (ctx->article == ARTICLE_BUILD) article_element(ctx, name, attrs);
    if (ctx->skip) skip_element_start(ctx, name, attrs);
    if (modern_start(ctx, name, attrs)) return;
    if (ctx->state & ST_NOTE_ELEMENTS) note_element_start(ctx, name, attrs);
    int result = ELT_DEFAULT;
    if (element_handler_fn h = ctx->tag_handler) {
        result = h(ctx, name, attrs, 0);
        if (result == ELT_DONE) return;
    }
    if (ctx->suppress != 0) return;
    for (const quendra_var *v = ctx->dconf->vars; v; v = v->next) {
        if (!str_eq(v->name, name)) continue;
        if (v->is_file)
            put_file_var(ctx, v);
        else
            put_text(ctx, v->value);
        return;
    }
    const char *entry = whitelist_entry(ctx, name);
    if (!entry) return;
    put_char(ctx, '<');
    put_text(ctx, name);
    int has_id = put_allowed_attrs(ctx, entry, attrs, ctx->mode & VM_NO_STYLING);
    if (result == ELT_DEFAULT_WITH_ID && !has_id) {
        char id[32];
        int n = snprintf(id, sizeof id, " id=\"eltId%d\"", static_cast<int>(ctx->elt_count));
        if (n > 0) put_bytes(ctx, id, static_cast<apr_size_t>(n));
    }
    ctx->flags |= CTX_TAG_OPEN;
}

void end_element(quendra_filter_ctx *ctx, const xmlChar *xname) {
    const char *name = xc(xname);
    if (ctx->skip) skip_element_end(ctx);
    if (modern_end(ctx, name)) return;
    // Looked up once for the tag.
    const htmlElemDesc *desc = html_desc_of(ctx, name);
    const element_handler_fn handler = ctx->tag_handler;
    if (ctx->flags & CTX_TAG_OPEN) {
        ctx->flags &= static_cast<unsigned char>(~CTX_TAG_OPEN);
        // A script has no empty form: it ends at its end tag alone.
        if (ctx->flags & CTX_IN_SCRIPT) {
            put_char(ctx, '>');
            end_script(ctx);
            return;
        }
        // An element that is not void must not end at its start tag: an
        // unclosed textarea, style, object, form or heading would swallow
        // the rest of the page, and a browser reads an empty "<p>" (or
        // "<p />") as a paragraph still open, which takes in what follows
        // (inside a link it splits the link in two). It gets ">" and its end
        // tag as if it had content; void elements keep tag_close. The head
        // and html ends are where the module writes its own head content and
        // the end of the page: their handlers always run.
        const bool ends_document_part = handler == head_handler || handler == html_handler;
        if (!ends_document_part && (!desc || desc->empty)) {
            put_text(ctx, ctx->dconf->tag_close);
            return;
        }
        put_char(ctx, '>');
        skip_target_due(ctx);
    }
    if (end_script(ctx)) return;
    if (handler) {
        if (handler(ctx, name, nullptr, 1) == 0) return;
    }
    if (ctx->suppress != 0) return;
    if (!whitelist_entry(ctx, name)) return;
    if (!desc || desc->empty || desc->depr || desc->dtd) return;
    put_sv(ctx, "</");
    put_text(ctx, name);
    put_char(ctx, '>');
}

// The element of a tag looked up once, for every part of the engine that
// asks about it. A handler may parse a document of its own (an inlined
// frame) with the same context: the outer tag's lookups come back after.
struct tag_lookup {
    const char *key;
    const char *entry;
    int html_id;
    element_handler_fn handler;
};

tag_lookup enter_tag(quendra_filter_ctx *ctx, const char *name) {
    const tag_lookup outer{ctx->tag_key, ctx->tag_entry, ctx->tag_html_id, ctx->tag_handler};
    look_up_tag(ctx, name);
    return outer;
}

void leave_tag(quendra_filter_ctx *ctx, const tag_lookup &outer) {
    ctx->tag_key = outer.key;
    ctx->tag_entry = outer.entry;
    ctx->tag_html_id = outer.html_id;
    ctx->tag_handler = outer.handler;
}

// The tag's working strings are written out by now; the pool is the current
// document's (an inlined frame document has its own while it is parsed).
inline void clear_scratch(quendra_filter_ctx *ctx) {
    if (ctx->scratch) apr_pool_clear(ctx->scratch);
}

// Script or style content with "<\/" for every "</" (mark_raw_escape); the
// content comes in pieces, and a "<" may end one and its "/" start the next.
void put_raw_escaped(quendra_filter_ctx *ctx, const char *t, apr_size_t n) {
    const char *from = t;
    if ((ctx->state & ST_RAW_LT) && t[0] == '/') put_char(ctx, '\\');
    // Each "<" found by memchr, up to the last byte (a "<" there waits).
    const char *const last = t + n - 1;
    for (const char *p = t; p < last; ++p) {
        p = static_cast<const char *>(memchr(p, '<', static_cast<apr_size_t>(last - p)));
        if (!p) break;
        if (p[1] == '/') {
            put_bytes(ctx, from, static_cast<apr_size_t>(p + 1 - from));
            put_char(ctx, '\\');
            from = p + 1;
        }
    }
    put_bytes(ctx, from, static_cast<apr_size_t>(t + n - from));
    if (t[n - 1] == '<')
        ctx->state |= ST_RAW_LT;
    else
        ctx->state &= ~ST_RAW_LT;
}

}  // namespace

// The document starts: the sink sets the response's headers (a proxy
// replaces them after the engine opened, so not before), then the doctype.
void start_output_document(quendra_filter_ctx *ctx) {
    ctx->life |= LIFE_STARTED;
    if (ctx->sink.start) ctx->sink.start(ctx->sink.baton, QUENDRA_CONTENT_TYPE);
    const quendra_dir_conf *d = ctx->dconf;
    ctx->doc = d->doctype ? static_cast<unsigned char>(d->doctype - 1)
                          : static_cast<unsigned char>(str_eq(d->tag_close, XHTML_TAG_CLOSE)
                                                           ? DOC_XHTML
                                                           : DOC_HTML4);
    put_sv(ctx, doctype_line(static_cast<doc_kind>(ctx->doc)));
}

extern "C" {

void on_start_document(void *user) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->frame_depth) return;
    start_output_document(ctx);
}

void on_end_document(void *user) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->frame_depth) return;
    end_document(ctx);
}

void on_start_element(void *user, const xmlChar *xname, const xmlChar **attrs) {
    attrs = input_start_attrs(xname, attrs);  // kept aside by the input side
    quendra_filter_ctx *ctx = ctx_of(user);
    const tag_lookup outer = enter_tag(ctx, xc(xname));
    start_element(ctx, xname, attrs);
    if (ctx->skip) skip_after_start(ctx);
    clear_scratch(ctx);
    leave_tag(ctx, outer);
}

void on_end_element(void *user, const xmlChar *xname) {
    quendra_filter_ctx *ctx = ctx_of(user);
    const tag_lookup outer = enter_tag(ctx, xc(xname));
    end_element(ctx, xname);
    clear_scratch(ctx);
    leave_tag(ctx, outer);
}

void on_characters(void *user, const xmlChar *text, int len) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->hide_depth) {
        modern_text(ctx, xc(text), len);
        return;
    }
    if (ctx->state & ST_TITLE_WAIT) title_wait_text(ctx, xc(text), len);
    close_pending_tag(ctx);
    if (ctx->suppress > 0 || len <= 0) return;
    if (ctx->skip) skip_text(ctx, xc(text), static_cast<apr_size_t>(len));
    put_page_text(ctx, xc(text), static_cast<apr_size_t>(len));
}

void on_cdata(void *user, const xmlChar *text, int len) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->article == ARTICLE_BUILD) article_data(ctx, xc(text), len);
    if (ctx->hide_depth) return;
    close_pending_tag(ctx);
    if (ctx->suppress != 0 || len <= 0) return;
    if (ctx->state & ST_RAW_ESCAPE)
        put_raw_escaped(ctx, xc(text), static_cast<apr_size_t>(len));
    else
        put_section_text(ctx, xc(text), static_cast<apr_size_t>(len));
}

void on_comment(void *user, const xmlChar *text) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->hide_depth) return;
    close_pending_tag(ctx);
    if (ctx->mode == VIEW_BETSIE || ctx->suppress != 0) return;
    put_comment(ctx, xc(text));
}

}  // extern "C"

htmlSAXHandler *engine_sax() {
    // libxml2 copies the handler into each parser; one table serves them all.
    static htmlSAXHandler sax = [] {
        htmlSAXHandler s{};
        s.startDocument = on_start_document;
        s.endDocument = on_end_document;
        s.startElement = on_start_element;
        s.endElement = on_end_element;
        s.characters = on_characters;
        s.comment = on_comment;
        s.cdataBlock = on_cdata;
        return s;
    }();
    return &sax;
}
