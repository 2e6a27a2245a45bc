// The engine's internal header: the per-response context and the functions
// that the engine's subsystems offer one another, each section naming the
// file that defines it. Only the engine's own files (and its tests) include
// it; the httpd side sees quendra_engine.h alone.
#ifndef QUENDRA_ENGINE_INTERNAL_H
#define QUENDRA_ENGINE_INTERNAL_H

#include <cstring>

#include "quendra_engine.h"

#include "apr_network_io.h"
#include "apr_strings.h"
#include "apr_thread_mutex.h"

// ---------------------------------------------------------------------------
// Context flags and handler results (the context: below)

// quendra_filter_ctx.flags: the document's structure and the tag being
// written.
enum : unsigned char {
    CTX_VIEW_FROM_HEADER = 0x02,
    CTX_BODY_STARTED = 0x04,
    CTX_HEAD_PENDING = 0x08,
    CTX_TAG_OPEN = 0x10,
    CTX_NO_TOOLBAR = 0x20,
    CTX_IN_SCRIPT = 0x40,
};

// quendra_filter_ctx.life: where the response is in its life.
enum : unsigned char {
    LIFE_STARTED = 0x01,      // doctype written
    LIFE_ENDED = 0x02,        // end of stream passed on
    LIFE_PARSER_DEAD = 0x04,  // the parser stopped (fatal error); the document is closed by us
};

// quendra_filter_ctx.fetch_state: the response's own fetches.
enum : unsigned char {
    FETCH_ST_BUDGET = 0x01,       // fetch_deadline is set (at the response's first fetch)
    FETCH_ST_CLIENT_GONE = 0x02,  // the client went away: nothing more is fetched
};

// quendra_filter_ctx.state: what the view has written and holds open (text
// blocks, lists, held output, runs of text, raw text being escaped).
enum : unsigned {
    ST_ROW_OPEN = 0x01,       // a Links row was opened and awaits its end call
    ST_ENTRY_OPEN = 0x02,     // an Outline heading entry awaits its end call
    ST_VIEW_OPEN = 0x100,     // the Outline or Links heading is written
    ST_LIST_OPEN = 0x200,     // the Outline list or the Links table is open
    ST_HOLDING = 0x400,       // an entry or row before the body: bb and held_bb swapped
    ST_TABLE_PENDING = 0x800, // Betsie: the innermost table is not known to hold data yet
    ST_WORD_END = 0x1000,     // the page text written last ended in a word
    ST_ALT_WRITTEN = 0x2000,  // a text alternative was written last
    ST_BASE_SEEN = 0x4000,    // the page's base element set base_url
    ST_HEAD_OPEN = 0x8000,    // a structure view's head waits for a title from the body
    ST_BODY_HELD = 0x10000,   // and its body opening, in body_bb, for the title to pass
    ST_RAW_ESCAPE = 0x20000,  // the script or style sheet being written gets "<\/" for "</"
    ST_RAW_LT = 0x40000,      // its last piece ended in "<"
    ST_SCRIPT_LEFT_OUT = 0x80000, // the script being read is not written (a legacy build)
    ST_TITLE_WRITTEN = 0x200000, // the page's title is in the output
    ST_TITLE_LIFTED = 0x400000,  // a structure view writes a title from the body
    ST_ENTRY_PENDING = 0x800000, // the open Outline entry is written with its first text
    ST_TITLE_WAIT = 0x1000000,   // a page without a title: the body is written aside (body_bb
                                 // holds the head) until the first heading names the page
    ST_INERT_DOC = 0x2000000,    // an inlined frame document of another origin, or sandboxed:
                                 // written without its scripts, as Betsie writes a page
};

// Element handler results.
enum : int {
    ELT_DONE = 0,
    ELT_DEFAULT = 1,
    ELT_DEFAULT_WITH_ID = 2,
};

// Frame documents inlined into one another, at most.
inline constexpr int MAX_FRAME_DEPTH = 4;
// What one read of a fetched document takes at most.
inline constexpr std::size_t REMOTE_BLOCK = 4096;

// ---------------------------------------------------------------------------
// Per-response filter context (made by engine.cpp)

// A link title known or on its way (remote_prefetch.cpp).
struct title_wait;
struct title_ref {
    const char *text;   // the title or a placeholder; null while it is fetched
    title_wait *wait;
};

struct quendra_filter_ctx {
    htmlSAXHandler *sax;
    htmlParserCtxtPtr parser;
    apr_bucket_brigade *bb;
    const char *base_url;
    int32_t elt_count;
    char next_tabindex;
    unsigned char frame_count;
    quendra_dir_conf *dconf;
    quendra_server_conf *sconf;
    quendra_request_view *rview;
    signed char suppress;
    int mode;
    unsigned char frame_depth;
    unsigned char flags;

    // Engine bookkeeping beyond the view rules.
    unsigned state;                  // ST_*
    unsigned char life;              // LIFE_*
    unsigned char fetch_state;       // FETCH_ST_*
    signed char entry_saved_suppress; // level to restore after an Outline entry or Links row
    // The root element's id and class, which the doctypes of 2011 do not
    // allow on html: the body carries them (null: none).
    const char *root_id;
    const char *root_class;
    apr_bucket_brigade *body_bb;      // ST_BODY_HELD: the body opening written aside
    // The Outline entry not written yet: its heading, number and target id.
    const char *entry_heading;
    int32_t entry_n;
    const char *entry_id;            // null: the entry links to eltId + entry_n
    char *entry_id_buf;              // where entry_id is kept, entry_id_room bytes
    apr_size_t entry_id_room;
    unsigned end_serial;             // makes every "End of Frame" anchor name unique
    apr_time_t fetch_deadline;       // no fetch of this response goes on past it
    int32_t titles_fetched;          // fetches started for titles and frames
    int32_t frames_fetched;
    apr_hash_t *fetched;             // URLs fetched for this response ("t" or "f" + URL)
    unsigned fallback_depth;         // iframe levels whose fallback is left out
    apr_hash_t *targets;             // ids and anchor names written, where frames are inlined
    unsigned target_count;
    unsigned frame_doc;              // number of the inlined document being parsed (0: the page)
    unsigned frame_docs;             // documents inlined so far
    // Per-element working memory: strings made while one start or end tag is
    // handled (rewritten URLs, ids) go here and are cleared after the tag,
    // so a page of any length is transformed in bounded memory.
    apr_pool_t *scratch;
    apr_status_t pass_status;         // first failure passing output downstream
    const char *orig_content_type;   // the response's type before we set ours
    struct file_var_bucket *file_vars; // file variables opened for this response
    // Outline entries and Links rows that came before the body, kept for the
    // list or table (while ST_HOLDING this is the page's own output).
    apr_bucket_brigade *held_bb;
    struct betsie_tables *tables;    // Betsie: the kind of each open table

    // Today's markup (filter_modern.cpp).
    unsigned char doc;                // the output's doc_kind
    const char *tag_name;             // element whose start tag is being written
    // The element of the start or end tag being handled, looked up once at
    // its callback (filter_dispatch.cpp): the name as the parser passed it,
    // its whitelist entry and its libxml2 number. A lookup of that very
    // pointer reads these (null key: none).
    const char *tag_key;
    const char *tag_entry;
    int tag_html_id;
    int (*tag_handler)(quendra_filter_ctx *, const char *, const xmlChar **, int);  // element_handler_fn
    unsigned depth;                   // elements open in the document being parsed
    unsigned hide_depth;              // depth of the element whose subtree is left out, or 0
    unsigned char hide_kind;          // HIDE_*
    unsigned char scopes;             // sectioning elements open (header, footer scope)
    unsigned scope_depth[8];          // their depths, innermost last
    uint64_t inline_at;               // bit d: the element open at depth d takes inline content only
    uint64_t custom_left_out;         // bit n: the custom element open at level n was left out
    unsigned char custom_open;        // custom elements open
    uint32_t frames_hidden;           // bit n: the inline frame open at level n is in a hiding
                                      // span (Asis), or seen by no one (the other views)
    unsigned char frame_level;        // inline frames open
    struct svg_symbols *symbols;      // titles of the svg symbols seen, for the icons that use them
    char *name_text;                  // an svg's or math's accessible name, collected
    unsigned name_len;
    unsigned char name_state;         // NAME_*
    struct foreign_text *foreign;     // formulas and svg text read out (filter_modern.cpp)
    struct missing_title *missing_title; // ST_TITLE_WAIT: the first heading's text (handlers_title.cpp)

    // XHTML: the script or style content being written (filter_output.cpp).
    unsigned char section_kind;       // SECTION_*: what the element's content is
    unsigned char section_state;      // SECTION_OPEN, and "]" just written (0 to 2)

    // The seams, filled at set-up.
    const quendra_request_info *req;
    quendra_sink sink;
    const quendra_fetch_impl *fetch;          // null: nothing is fetched
    void *fetch_baton;
    const quendra_title_cache_impl *titles;   // null: titles are not kept
    void *titles_baton;
    // Titles of this response fetched or waiting to be (remote_prefetch.cpp).
    struct title_batch *title_batch;

    // The Article sub-view (article.cpp): ARTICLE_*, and its build.
    unsigned char article;
    struct article_build *article_build;
    // The skip block and its target (reader_aids.cpp).
    unsigned char skip;               // SKIP_*
    unsigned char skip_saved;         // the state before a candidate target
    unsigned char skip_marked;        // the start of the content is marked by name
    unsigned skip_depth;              // depth of the leading block being passed
    unsigned frame_labels;            // frame paragraphs so far ("Frame N")
    // The Links row being written: its URL and title, kept for its end
    // (remote_titles.cpp).
    char *row_buf;
    apr_size_t row_room;
    title_ref row_title;
    bool row_web;
    // The Outline's open lists: their levels, innermost last (handlers_blocks.cpp).
    unsigned outline_open;
    unsigned char outline_levels[8];
    // The link being written: whether it shows anything yet, and the name
    // it is given where it shows nothing (reader_aids.cpp).
    unsigned char link_state;
    bool name_of_button;              // the name kept is a button's, not a link's
    unsigned link_name_len;
    char *link_name;
};

// Where a string that only the current tag needs is allocated. Anything kept
// beyond the tag (the base URL, say) is copied into the request pool.
inline apr_pool_t *scratch_pool(const quendra_filter_ctx *ctx) {
    return ctx->scratch ? ctx->scratch : ctx->req->pool;
}

// Element handler signature and table row; every handler is declared as an
// element_handler.
typedef int element_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs,
                            int is_end);
typedef element_handler *element_handler_fn;
struct element_handler_row {
    const char *name;
    element_handler_fn handler;
};

// ---------------------------------------------------------------------------
// Input (filter_input.cpp): every parser of the engine is fed UTF-8 through
// here, with the charset settled before the first byte reaches libxml2.

char *charset_of(apr_pool_t *p, const char *content_type);
// The response's own parser: initial (size bytes) is parsed first. Debug
// lines go to req's debug function (req may be null).
htmlParserCtxtPtr create_response_parser(htmlSAXHandler *sax, void *user, const char *initial,
                                         int size, apr_pool_t *p, const quendra_request_info *req);
// Whether any of the body has reached the parser's input (held or decoded).
bool input_started(htmlParserCtxtPtr parser);
// A chunk of the response body (final: the end of it). body_type is the
// response's content type, read for its charset until that is decided.
// Returns -1 once the parser has stopped for good.
int input_feed(htmlParserCtxtPtr parser, const char *data, apr_size_t len, bool final,
               const char *body_type);
// For tests: script and style content read by libxml2 itself, as it was
// before the input side handed it to the handlers directly.
extern bool input_scripts_through_parser;
// For tests: start-tag attributes read by libxml2 itself (for parsers
// created while it is set), as before the scanner kept them aside.
extern bool input_attrs_through_parser;
// For tests: text between tags read by libxml2 itself.
extern bool input_text_through_parser;
// The attributes of the start tag whose startElement libxml2 fires now:
// those the scanner kept aside for it, else libxml2's own (attrs).
const xmlChar **input_start_attrs(const xmlChar *name, const xmlChar **attrs);
// An attribute value decoded in place as libxml2 decodes it; the new length.
std::size_t decode_attr_value(char *v, std::size_t n);
// Parsers for fetched documents (create_doc_parser, push_chunk: in the face)
// share the engine's fixes: the charset found by name, and the push-parser
// stall workaround.

// ---------------------------------------------------------------------------
// Output (filter_output.cpp). Everything goes to ctx->bb and on through the
// sink in batches.

void fill_whitelist(xmlHashTablePtr allowed_attrs);
int attr_allowed(const char *entry, const char *attr_name);
// The whitelist entry of an element ("|attr|attr|"), or null: not written.
const char *whitelist_entry(const quendra_filter_ctx *ctx, const char *element);
// The same from the table alone, whatever the server's state.
const char *whitelist_entry_of(const char *element);

void put_escaped_bytes(quendra_filter_ctx *ctx, const char *s, apr_size_t len);
// Output goes straight into the free room of the heap bucket at the
// brigade's tail, on apr_brigade_write's terms (unshared, and the whole
// piece fits); anything else, and the held states, through write_through.
inline char *tail_room(apr_bucket_brigade *bb, apr_size_t len, apr_bucket **tail) {
    if (APR_BRIGADE_EMPTY(bb)) return nullptr;
    apr_bucket *e = APR_BRIGADE_LAST(bb);
    if (!APR_BUCKET_IS_HEAP(e)) return nullptr;
    auto *h = static_cast<apr_bucket_heap *>(e->data);
    const apr_size_t used = static_cast<apr_size_t>(e->start) + e->length;
    if (h->refcount.refcount != 1 || len > h->alloc_len - used) return nullptr;
    *tail = e;
    return h->base + used;
}
void write_through(quendra_filter_ctx *ctx, const char *data, apr_size_t len);
inline void put_bytes(quendra_filter_ctx *ctx, const char *data, apr_size_t len) {  // unescaped
    if (!len) return;
    apr_bucket *e;
    char *to;
    if (!(ctx->state & (ST_TITLE_WAIT | ST_BODY_HELD)) && (to = tail_room(ctx->bb, len, &e))) {
        memcpy(to, data, len);
        e->length += len;
    } else {
        write_through(ctx, data, len);
    }
}
inline void put_char(quendra_filter_ctx *ctx, char c) { put_bytes(ctx, &c, 1); }
// Inline, so that a literal's length is known where it is written.
inline void put_escaped(quendra_filter_ctx *ctx, const char *text) {
    if (text && *text) put_escaped_bytes(ctx, text, strlen(text));
}
inline void put_text(quendra_filter_ctx *ctx, const char *text) {  // unescaped
    if (text && *text) put_bytes(ctx, text, strlen(text));
}
// The body opening held aside (ST_BODY_HELD) goes out before anything else.
void release_body(quendra_filter_ctx *ctx);
// A page without a title (handlers_title.cpp): len bytes are about to be written
// (past a bound the wait ends); text of the page; a heading starts or ends;
// the wait ends now, with the title found or the URL's last segment
// (with_title false: none, for a title of the page's own in its body).
// The body goes aside (body_bb holds the head) until the title is found.
void begin_title_wait(quendra_filter_ctx *ctx);
void title_wait_output(quendra_filter_ctx *ctx, apr_size_t len);
void title_wait_text(quendra_filter_ctx *ctx, const char *text, int len);
void title_wait_heading(quendra_filter_ctx *ctx, int is_end);
void end_title_wait(quendra_filter_ctx *ctx, bool with_title = true);
// The title found (the first heading's, else the URL's last segment), in
// a title element.
void put_found_title(quendra_filter_ctx *ctx);
inline void put_sv(quendra_filter_ctx *ctx, std::string_view s) { put_bytes(ctx, s.data(), s.size()); }
void put_number(quendra_filter_ctx *ctx, int32_t n);

// Called for each allowed attribute before it is written: false leaves it
// out; *value may be replaced (a null value is written in its full form,
// checked="checked").
typedef bool (*attr_rewrite_fn)(quendra_filter_ctx *ctx, void *baton, const char *name,
                                const char **value);

// Writes " name=\"value\"" for each attribute that the entry allows, in
// source order; a value-less attribute is written in its full form
// (checked="checked"). Returns 1 when an id attribute was written.
int put_allowed_attrs(quendra_filter_ctx *ctx, const char *entry, const xmlChar **attrs,
                      int drop_style, attr_rewrite_fn rewrite = nullptr, void *baton = nullptr);
// attr_allowed's answer without its probe (name: a whole C string).
int entry_allows(const char *entry, std::string_view name);
// The rewrite of images and other resources: each URL attribute, and each
// URL of a srcset, resolved against the document's base, in the view.
bool resolve_url_attr(quendra_filter_ctx *ctx, void *baton, const char *name, const char **value);

// Script and style content. In HTML output it is written as it came; in
// XHTML output it goes into a marked section that an XML parser and a
// browser reading text/html both take as the same script or style sheet.
enum : unsigned char {
    SECTION_NONE,
    SECTION_SCRIPT,  // JavaScript: //<![CDATA[ ... //]]>
    SECTION_STYLE,   // CSS: /*<![CDATA[*/ ... /*]]>*/
    SECTION_JSON,    // a JSON data block: < & > as JSON escapes, no section
    SECTION_DATA,    // any other data block: <![CDATA[ ... ]]>
};
// What a script element's content is, by its type.
unsigned char script_section_kind(const xmlChar **attrs);
// The element just started has content of this kind (written from the first
// byte of it on).
void begin_section(quendra_filter_ctx *ctx, unsigned char kind);
void put_section_text(quendra_filter_ctx *ctx, const char *s, apr_size_t len);
// Closes the section, if one was opened; before the element's end tag.
void end_section(quendra_filter_ctx *ctx);
// A comment of the page: "<!--" text "-->", its text made a valid comment.
void put_comment(quendra_filter_ctx *ctx, const char *text);
// Whether name is an XML name (attribute names of the XHTML output).
bool xml_name_ok(std::string_view name);

// A QuendraVar of type file in place of its element: the file's bytes.
void put_file_var(quendra_filter_ctx *ctx, const quendra_var *var);
// The pending start tag gets its ">"; a pending script its end tag (true
// when one was written).
void close_pending_tag(quendra_filter_ctx *ctx);
bool end_script(quendra_filter_ctx *ctx);
// Notes the first failure of passing output on.
void note_pass(quendra_filter_ctx *ctx, apr_status_t rv);
// Appends the end of stream and passes everything on (once).
void end_document(quendra_filter_ctx *ctx);
// The same with a bucket of the caller's (one that tells downstream the body
// broke off) between the output so far and the end of stream; nothing of
// the page's end (toolbar, banners, end tags) is written.
void end_document_with(quendra_filter_ctx *ctx, apr_bucket *before_eos);

// Attribute lookups used by handlers: value of the first (or last) attribute
// of that exact name that has a value; value-less attributes are skipped.
const char *attr_first(const xmlChar **attrs, const char *name);
const char *attr_last(const xmlChar **attrs, const char *name);
// Whether the tag has the attribute, with a value or bare.
bool attr_present(const xmlChar **attrs, const char *name);

// ---------------------------------------------------------------------------
// Today's markup (filter_modern.cpp; the attribute policy: filter_attrs.cpp):
// the elements of HTML5 in each output,
// what readers are not to be given, and the attribute policy of the views.

// The start of an element, before its handler: true when it is dealt with
// (written, or left out with its content).
bool modern_start(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs);
// Its end: true when it is dealt with.
bool modern_end(quendra_filter_ctx *ctx, const char *name);
// Text inside an element left out (an svg's title is its name).
void modern_text(quendra_filter_ctx *ctx, const char *text, int len);
// Whether the element open now takes inline content only (a link, a
// paragraph); known in the HTML 4.01 and XHTML outputs.
bool in_inline_content(const quendra_filter_ctx *ctx);
// An element none of the views knows: a custom element (a name with a
// hyphen) or one that is not HTML's; and its start, written as a div or
// span with what it carries (filter_modern.cpp).
bool is_custom(const quendra_filter_ctx *ctx, std::string_view name);
bool custom_start(quendra_filter_ctx *ctx, const xmlChar **attrs);
// A role whose element acts only through a script (button, menu, tab, ...;
// filter_modern.cpp), and an ARIA state that goes with such a role
// (filter_attrs.cpp).
bool is_widget_role(std::string_view r);
bool is_widget_state(std::string_view n);
// The name the output writes for an element, and whether it is void there.
const char *written_name(const quendra_filter_ctx *ctx, const char *name, bool *is_void);
// quendra_filter_ctx.article
enum : unsigned char {
    ARTICLE_NONE = 0,
    ARTICLE_BUILD = 1,  // the page is held and written as its article at its end
    ARTICLE_BUSY = 2,   // asked for while too many were built: the main view, with a note
};
// Whether the view runs none of the page's scripts (Betsie, Outline, Links,
// Article). A request may ask for that in every view (the gateway's pages),
// and an inlined frame document of another origin gets it too.
inline bool view_without_scripts(const quendra_filter_ctx *ctx) {
    return ctx->mode == VIEW_BETSIE || ctx->mode == VIEW_OUTLINE || ctx->mode == VIEW_LINKS ||
           ctx->article == ARTICLE_BUILD || (ctx->req && ctx->req->without_scripts) ||
           (ctx->state & ST_INERT_DOC);
}
// The view the toolbar marks as the one in force.
inline int view_in_force(const quendra_filter_ctx *ctx) {
    return ctx->article == ARTICLE_BUILD ? VIEW_ARTICLE : ctx->mode;
}

// ---------------------------------------------------------------------------
// Element handlers (handlers.cpp; heading_handler: handlers_blocks.cpp;
// title_handler: handlers_title.cpp; the table: handlers_table.cpp)

extern const element_handler_row element_handlers[];
element_handler_fn find_element_handler(const char *name);

// libxml2's HTML elements by number (handlers_table.cpp), so that what
// libxml2 says of an element is read from tables, not its lists: the
// number of a name (in either case, as htmlTagLookup finds it) or -1; its
// description (htmlTagLookup's); whether libxml2 allows the child element
// in the parent (htmlElementAllowedHere); whether its content is inline
// only (a span allowed there, a div not). html_elements_init builds the
// tables from libxml2's; call it before threads start.
constexpr int HTML_ELEMENT_COUNT = 92;
void html_elements_init();
int html_element_id(std::string_view name);
std::string_view html_element_name(int id);
const htmlElemDesc *html_element_desc(int id);
bool html_allowed_here(int parent, int child);
bool html_inline_only(int id);
inline const htmlElemDesc *html_desc(std::string_view name) { return html_element_desc(html_element_id(name)); }
// The lookups of a tag's element, once, into ctx->tag_* (at its callback).
void look_up_tag(quendra_filter_ctx *ctx, const char *name);
// The same for a name that may be the current tag's (its lookup made once).
inline int html_id_of(const quendra_filter_ctx *ctx, std::string_view name) {
    return name.data() == ctx->tag_key && ctx->tag_key ? ctx->tag_html_id : html_element_id(name);
}
inline const htmlElemDesc *html_desc_of(const quendra_filter_ctx *ctx, std::string_view name) {
    return html_element_desc(html_id_of(ctx, name));
}

element_handler html_handler, head_handler, body_handler, meta_handler, title_handler,
    noframes_handler, frameset_handler, anchor_handler, base_handler, url_attr_handler, style_handler,
    script_handler, img_handler, link_handler, heading_handler, table_handler, row_handler, cell_handler;

// Own id, summary and title of a heading or table; the last value of a name
// counts, value-less attributes are passed over.
struct structure_attrs {
    const char *id = nullptr;
    const char *summary = nullptr;
    const char *title = nullptr;
};
structure_attrs scan_structure_attrs(const xmlChar **attrs);
// The generated id of element n: "eltId" + n.
void put_elt_id(quendra_filter_ctx *ctx, int32_t n);
// Generated ids are the targets of Outline entries, and the Outline lists
// the top document only. Headings and tables of an inlined frame document
// are not counted and get no generated id, so the numbers of the top
// document are those of its Outline.
inline bool numbered(const quendra_filter_ctx *ctx) { return ctx->frame_depth == 0; }

// Betsie's tables (handlers_betsie.cpp): a table, a row, a cell of the page
// (start or end), and, while a table's kind is pending, an element start or
// text of the page that may settle it (false: the text is left out).
int betsie_table(quendra_filter_ctx *ctx, const xmlChar **attrs, int is_end);
int betsie_row(quendra_filter_ctx *ctx, const char *name, int is_end);
int betsie_cell(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
void betsie_table_element(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs);
bool betsie_table_text(quendra_filter_ctx *ctx, const char *text, apr_size_t len);

// In Asis, the start (ELT_DEFAULT) or the end tag of frameset, noframes or
// iframe, as the page had them.
int asis_frame_element(quendra_filter_ctx *ctx, const char *name, int is_end);
// An id or anchor name to write: the page's own as they are; an inlined
// frame document's prefixed with its number ("f2-" + value), so that it
// repeats none of the page's, and made unique if it still would.
const char *unique_target(quendra_filter_ctx *ctx, const char *value);
// One step into (is_end 0) or out of content that is left out with its
// element, as for style or applet.
void step_suppress(quendra_filter_ctx *ctx, int is_end);

inline bool is_structure_view(const quendra_filter_ctx *ctx) {
    return ctx->mode == VIEW_OUTLINE || ctx->mode == VIEW_LINKS;
}
// The body start tag of a document without one of its own (handlers.cpp).
void start_body(quendra_filter_ctx *ctx);
// A start tag the whitelist allows, its attributes through a rewrite, left
// open for what follows; false where the whitelist has no such element
// (handlers.cpp).
bool put_rewritten_tag(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs,
                       attr_rewrite_fn rewrite, void *baton);
// A viewport meta element, written without what forbids zooming
// (handlers_viewport.cpp).
int viewport_meta(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs);

// The page's own text, escaped, in its place: set apart from a text
// alternative written just before it (and, in Betsie, settling a table whose
// kind is still open).
void put_page_text(quendra_filter_ctx *ctx, const char *text, apr_size_t len);
// An element of the page starts (before its handler): a block ends a run of
// words, and content settles a pending Betsie table. Needed only while
// ctx->state holds ST_WORD_END, ST_ALT_WRITTEN or ST_TABLE_PENDING.
void note_element_start(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs);
inline constexpr unsigned ST_NOTE_ELEMENTS = ST_WORD_END | ST_ALT_WRITTEN | ST_TABLE_PENDING;

// ---------------------------------------------------------------------------
// Outline entries and Links rows (handlers_blocks.cpp)

// The Outline's or Links' heading, once per response (before it, entries
// and rows are held back); their end, at the end of the document.
void open_structure_view(quendra_filter_ctx *ctx);
// Entries and rows held back before the body change places with the page's
// output (ST_HOLDING says which of the two ctx->bb is).
void swap_held(quendra_filter_ctx *ctx);
void close_structure_view(quendra_filter_ctx *ctx);
// Before an entry or row is written: the list or table opens, or before the
// body the item is written aside, in bounded memory, until it does. False:
// the item is left out. list false: the item opens the list itself when it
// is written (a heading's entry waits for its text).
bool begin_item(quendra_filter_ctx *ctx, bool list = true);
void end_item(quendra_filter_ctx *ctx);
void close_outline_entry(quendra_filter_ctx *ctx);
// An Outline item at a heading level (1 to 6; tables OUTLINE_TABLE_LEVEL)
// is about to be written: the nested lists open or close to its depth, and
// the item before it closes. Its "<li" is the caller's; the end of the view
// closes what is open.
inline constexpr int OUTLINE_TABLE_LEVEL = 7;
void outline_item(quendra_filter_ctx *ctx, int level);
void close_outline_items(quendra_filter_ctx *ctx);
// The target of an Outline entry: the same page in the main view, with its
// query, at the element (own_id, else the generated id of n).
void put_outline_link(quendra_filter_ctx *ctx, const char *own_id, int32_t n);

// A text block (an Outline entry, a Links row): the page's text inside it is
// copied (suppress level -1) until its end. state_bit marks it open; a block
// opened while one is open closes that one first, so blocks never nest.
// Opening one opens the list or table; before the body the block is held
// back until it opens. False: the block is left out (nothing to write).
bool open_text_block(quendra_filter_ctx *ctx, unsigned state_bit, std::string_view closing);
void close_text_block(quendra_filter_ctx *ctx, unsigned state_bit, std::string_view closing);
// Text comes into an Outline entry: the entry, held back until it has some,
// is written first.
void write_pending_entry(quendra_filter_ctx *ctx);
inline void entry_text_due(quendra_filter_ctx *ctx) {
    if (ctx->state & ST_ENTRY_PENDING) write_pending_entry(ctx);
}


// ---------------------------------------------------------------------------
// The SAX dispatch (filter_dispatch.cpp)

// The callbacks of every parser of the engine: the page's and each inlined
// frame document's, with the context as their user data.
htmlSAXHandler *engine_sax();
// The document's start: the sink's start, then the doctype of the output.
void start_output_document(quendra_filter_ctx *ctx);
extern "C" {
void on_start_document(void *ctx);
void on_end_document(void *ctx);
void on_start_element(void *ctx, const xmlChar *name, const xmlChar **attrs);
void on_end_element(void *ctx, const xmlChar *name);
void on_characters(void *ctx, const xmlChar *text, int len);
void on_cdata(void *ctx, const xmlChar *text, int len);
void on_comment(void *ctx, const xmlChar *text);
}

// ---------------------------------------------------------------------------
// Remote documents (remote_titles.cpp: bounds, Links rows, titles;
// remote_prefetch.cpp: titles fetched together; remote_frames.cpp: frames)


// What the title parser collects from a fetched page.
struct title_state {
    apr_pool_t *pool;
    int32_t state;   // 0 before the title, 1 in it, 2 done
    char *text;
    apr_size_t len;  // bytes collected in text
    apr_size_t cap;  // bytes allocated for text
};

// A title is read up to this many bytes of its page (it belongs in the
// head: a page that has none there has none); the request for it carries
// TITLE_FETCH_LINE.
inline constexpr apr_size_t TITLE_READ_LIMIT = 64 * 1024;
extern const char TITLE_FETCH_LINE[];

int links_row(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
// The title of the page at url (absolute), from the context's title cache
// or fetched and then cached; never null: the title or a placeholder such
// as "(unreachable)". The text comes from pool.
const char *fetch_title(quendra_filter_ctx *ctx, apr_pool_t *pool, const char *url);
// The one sequence a title goes through before it is fetched: the request
// a browser would make (the key), what this response noted for it, the
// fetch table's verdict, the title cache, the response's bounds (the fetch
// is counted). text set: known, a placeholder or cut off by the bounds
// (from pool); wait set (only when may_wait): fetched with others;
// neither: fetch key now (fetch_title_now) or queue it.
struct title_wait;
struct title_step {
    const char *key;
    const char *text;
    title_wait *wait;
    int how;  // FETCH_SHARED or FETCH_PRIVATE when it is to be fetched
};
title_step title_before_fetch(quendra_filter_ctx *ctx, const char *url, apr_pool_t *pool, bool may_wait);
// Fetches the title of a step that was neither known nor waiting, and keeps
// it for this response and, when shared, in the title cache.
const char *fetch_title_now(quendra_filter_ctx *ctx, apr_pool_t *pool, const title_step &t);
// Link titles fetched together (remote_prefetch.cpp). With a fetch table
// that fetches many documents at once, a title that is not known yet is not
// fetched where its link is written: its place in the output waits, and the
// titles of a stretch of the page are fetched at the same time before that
// output goes on. The output is the same; only the waiting overlaps.
// (title_ref: with the context, which keeps one for a Links row.)
// The title of the page at url (absolute), known or on its way.
title_ref want_title(quendra_filter_ctx *ctx, const char *url);
// Writes it, escaped, or keeps its place.
void put_title(quendra_filter_ctx *ctx, title_ref t);
// The same in the markup's text: a placeholder in the module's language.
void put_title_text(quendra_filter_ctx *ctx, title_ref t);
// Fetches the titles waiting and writes each into its places: before output
// goes downstream, at the end of a stretch, and where one is needed now.
void resolve_titles(quendra_filter_ctx *ctx);
// Titles waiting to be fetched.
int titles_waiting(const quendra_filter_ctx *ctx);
// The end of a brigade of the page (the driver's, between two parses): its
// titles are fetched once they are enough to keep every connection busy.
void titles_after_brigade(quendra_filter_ctx *ctx);
// What this response already has for key (a title cache key): its title,
// its wait, or neither. Each key is fetched once per response.
title_ref noted_title(quendra_filter_ctx *ctx, const char *key);
void note_title(quendra_filter_ctx *ctx, const char *key, const char *text);
// key's title as this response or the title cache has it, in pool; null
// when it is to be fetched. A title still waiting is fetched now.
const char *known_title(quendra_filter_ctx *ctx, const char *key, apr_pool_t *pool);
// The only content types read for a title: HTML and XHTML.
bool html_type(const char *content_type);
// How the fetch table would get the page at key (FETCH_SHARED, ...).
int title_fetch_kind(quendra_filter_ctx *ctx, const char *key);

element_handler frame_handler;
// sandboxed: the frame element carries sandbox; its document, as one of
// another origin, is inlined without its scripts.
int inline_frame(quendra_filter_ctx *ctx, const char *src, bool sandboxed = false);

// Whether this response may start a fetch: never for HEAD, not once the
// client has gone or the response's deadline has passed.
bool fetching_open(quendra_filter_ctx *ctx);
// Counts a fetch of a title ('t') or a frame ('f'); false when the response
// has made as many of them as QuendraFetchLimit allows.
bool count_fetch(quendra_filter_ctx *ctx, char kind);
// What this response noted for url as kind ('t', 'f'), or null; each URL is
// fetched once per response.
const char *fetched_before(quendra_filter_ctx *ctx, char kind, const char *url);
void note_fetched(quendra_filter_ctx *ctx, char kind, const char *url, const char *value);
// Bounds of one fetch: time waiting for the origin, bytes read.
struct fetch_budget {
    apr_interval_time_t wait_left;
    apr_size_t bytes_left;
};
fetch_budget make_budget(const quendra_filter_ctx *ctx, apr_size_t byte_limit);
// One block (REMOTE_BLOCK bytes at most) within the budget and the response's
// deadline; 0 once spent.
int budget_read(quendra_filter_ctx *ctx, fetch_budget &b, void *doc, char *block);
// ---------------------------------------------------------------------------
// The Article sub-view (article.cpp)

// Article builds at once in a process; one more waits up to ARTICLE_WAIT for
// a place, then gets the main view with a note. A build takes at most about
// five times its page (article.h): eight of 8 MB, some 330 MB.
inline constexpr int ARTICLE_BUILDS_MAX = 8;
inline constexpr apr_interval_time_t ARTICLE_WAIT = 500 * 1000;
// The page as the view writes it is held up to this much; past it the
// sub-view gives the main view's whole page, with a note.
inline constexpr apr_size_t ARTICLE_PAGE_LIMIT = 8 * 1024 * 1024;
// At the response's opening, the main view's mode chosen: the page is held
// (ARTICLE_BUILD) or, with every place taken, goes as the main view
// (ARTICLE_BUSY).
void article_open(quendra_filter_ctx *ctx);
// An element of the page starts (before its handler): what tells an
// article's title, author and date is noted.
void article_element(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs);
// Script content (read for a JSON-LD block's headline and author).
void article_data(quendra_filter_ctx *ctx, const char *text, int len);
// The body's start tag (and what the module writes after it) is written.
void article_body_started(quendra_filter_ctx *ctx);
// Builds at once now (for tests).
int article_builds_running();

// ---------------------------------------------------------------------------
// Navigation aids (navigation.cpp)

const char *map_url(quendra_filter_ctx *ctx, const char *url);
// A gateway page's link (nav: one the reader follows, as a gateway URL) or
// resource (its absolute URL at the origin), against the page's base.
const char *gateway_link(quendra_filter_ctx *ctx, const char *url, bool nav);
// Through the forward proxy, a link to an https page (which the proxy
// cannot transform) as this server's gateway URL of it; else url.
const char *https_handover(quendra_filter_ctx *ctx, const char *url);
const char *add_view_prefix(quendra_filter_ctx *ctx, const char *url);
const char *view_link(quendra_filter_ctx *ctx, const char *url);
const char *resolve_url(quendra_filter_ctx *ctx, const char *url, const char *base, int keep_view);
// A srcset with each candidate's URL resolved as resolve_url does, its
// descriptors, commas and spacing as the page wrote them.
const char *resolve_srcset(quendra_filter_ctx *ctx, const char *srcset, const char *base, int keep_view);
// The same with the sub-view to name in a view segment given (null: none)
// instead of the one of the links of this document (link_subview).
const char *add_view_prefix_in(quendra_filter_ctx *ctx, const char *url, const char *subview);
const char *view_link_in(quendra_filter_ctx *ctx, const char *url, const char *subview);
// A link of the page being transformed, kept in the view. Once the page's
// base element has set the base, a relative link is resolved against it,
// since the output has no base element: it leads where the original led.
// keep_view false: resolved only (Asis keeps the page's links out of views).
const char *page_link(quendra_filter_ctx *ctx, const char *url, bool keep_view = true);
// The absolute URL a base element's href names, against the current base;
// null when it names none.
const char *base_target(quendra_filter_ctx *ctx, const char *href);
const char *resolve_url_in(quendra_filter_ctx *ctx, const char *url, const char *base,
                           int keep_view, const char *subview);
// The sub-view that links of the document being transformed keep: the
// request's, except in inlined frame documents.
const char *link_subview(const quendra_filter_ctx *ctx);
void write_toolbar(quendra_filter_ctx *ctx);
// The module's own text (the toolbar, frame paragraphs) in the views that
// keep the page's styles, which could hide it (white on white, a link blue
// on a video's black): ' style="..."' with colours of its own, text or link.
void put_own_colours(quendra_filter_ctx *ctx, bool link);
// Request text (path, query) into an href: percent-escapes controls, space,
// non-ASCII and, for a path the server decoded, "%", "?" and "#".
void put_url_text(quendra_filter_ctx *ctx, const char *text, bool decoded);

// ---------------------------------------------------------------------------
// The reader's way to the content (reader_aids.cpp)

// The id the skip block's first link leads to.
#define QUENDRA_CONTENT_ID "quendra-content"
// Whether this response gets the toolbar (at either end).
bool toolbar_due(const quendra_filter_ctx *ctx);
// ' lang="en" dir="ltr"' (and xml:lang in XHTML): the module's own words,
// read in their language on a page of any other.
void put_own_lang(quendra_filter_ctx *ctx);
// The skip block, first in the body, before any banner.
void write_skip_block(quendra_filter_ctx *ctx);
bool skip_block_written(const quendra_filter_ctx *ctx);
// A structure view's heading is its content: ' id=... tabindex="-1"' in its
// start tag, once.
void skip_structure_target(quendra_filter_ctx *ctx);
// The page's elements and text as they stream, to place the target: an
// element's start (before it is written) and after it, a start tag just
// closed with ">", an element's end (before its depth is left), text about
// to be written, and the end of the page's content.
void skip_element_start(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs);
void skip_after_start(quendra_filter_ctx *ctx);
void skip_target_due(quendra_filter_ctx *ctx);
void skip_element_end(quendra_filter_ctx *ctx);
void skip_text(quendra_filter_ctx *ctx, const char *text, apr_size_t len);
void skip_document_end(quendra_filter_ctx *ctx);
// A link's start (its attributes), visible content written inside it (text,
// a text alternative, an image with alt), and its end: a link that showed
// nothing gets its name (aria-label, title, else the file name it leads to)
// as its text.
void link_name_start(quendra_filter_ctx *ctx, const xmlChar **attrs);
void link_text_written(quendra_filter_ctx *ctx, const char *text, apr_size_t len);
inline void link_content(quendra_filter_ctx *ctx, const char *text, apr_size_t len) {
    if (ctx->link_state == 1) link_text_written(ctx, text, len);
}
void link_name_end(quendra_filter_ctx *ctx);
// The same for a button (aria-label, else title): its element handler.
int button_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);

// ---------------------------------------------------------------------------
// Pieces that the engine's own tables call and its tests reach into

// The toolbar's pieces (navigation.cpp).
// current: the entry of the view in force, marked as such.
// words: what the view is ("text only"), said after its name.
void toolbar_entry(quendra_filter_ctx *ctx, const char *view, const char *subview,
                   unsigned char key, bool current = false, std::string_view words = {});
void toolbar_href(quendra_filter_ctx *ctx, const char *view, const char *subview);
void toolbar_proxy_href(quendra_filter_ctx *ctx, const char *view, const char *subview);

// The title parser's SAX callbacks (remote_titles.cpp).
extern "C" {
void title_start(void *state, const xmlChar *name, const xmlChar **attrs);
void title_end(void *state, const xmlChar *name);
void title_chars(void *state, const xmlChar *text, int len);
}

#endif  // QUENDRA_ENGINE_INTERNAL_H
