// mod_quendra's filter engine: the records, the seams through which the
// server side feeds it and takes its output, and the functions that each
// engine subsystem offers the others. Only APR, APR-util and libxml2 here:
// nothing in the engine knows httpd's records. The httpd side (module frame,
// filter driver) is declared in quendra.h.
//
// Layout of the engine (mod_quendra/):
//   filter_input.cpp    charset decision, decoding to UTF-8, feeding libxml2
//   filter_output.cpp   writers, escaping, the attribute whitelist, output
//                       batches, file variables
//   handlers.cpp        element handler table; structure, link and resource
//                       handlers; Outline and Betsie
//   navigation.cpp      URL rewriting, the view toolbar
//   remote_client.cpp   the HTTP/1.0 socket client and the two fetch tables
//                       (libcurl by default, sockets)
//   remote_curl.cpp     the libcurl client (APR and libcurl only)
//   remote_policy.cpp   the address policy of every fetch
//   remote_titles.cpp   the Links view and link titles
//   remote_prefetch.cpp titles of a stretch of the page fetched together
//   remote_cache.cpp    the bounded in-process title cache
//   remote_frames.cpp   frame paragraphs and frame inlining
//   strings.cpp         small string helpers shared by all of the above
// and on the httpd side:
//   mod_quendra.cpp     module record, directives, request hooks, redirects
//   filter.cpp          filter set-up (fills the seams below), the driver,
//                       the SAX dispatch
//
// Threads: a context is used by the one thread that serves its response.
#ifndef QUENDRA_ENGINE_H
#define QUENDRA_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apr_buckets.h"
#include "apr_hash.h"
#include "apr_network_io.h"
#include "apr_pools.h"
#include "apr_strings.h"
#include "apr_tables.h"
#include "apr_thread_mutex.h"
#include "apr_time.h"

#include <libxml/HTMLparser.h>

#include "remote_cache.h"
#include <libxml/hash.h>

#include "remote_curl.h"
#include "remote_policy.h"

// ---------------------------------------------------------------------------
// Constants

// View modes. Some rules test single bits (VM_*), others the whole code, so
// a mode is always exactly one of the seven VIEW_* codes.
enum : int {
    VIEW_NOFRAMES = 0,
    VIEW_MEDIUM = 4,
    VIEW_FULL = 20,
    VIEW_OUTLINE = 70,
    VIEW_BETSIE = 77,
    VIEW_LINKS = 115,
    VIEW_ASIS = 128,
    VIEW_UNSET = 256,  // configuration only, never a mode
};

enum : int {
    VM_IMG_ALT = 0x01,
    VM_NO_STYLE_ELEMENTS = 0x02,
    VM_INLINE_FRAMES = 0x04,
    VM_LINK_TITLES = 0x10,
    VM_NO_STYLING = 0x40,
};

// quendra_filter_ctx.flags
enum : unsigned char {
    CTX_VIEW_FROM_HEADER = 0x02,
    CTX_BODY_STARTED = 0x04,
    CTX_HEAD_PENDING = 0x08,
    CTX_TAG_OPEN = 0x10,
    CTX_NO_TOOLBAR = 0x20,
    CTX_IN_SCRIPT = 0x40,
};

// quendra_filter_ctx.state: engine bookkeeping that is not part of the
// view rules above.
enum : unsigned {
    ST_ROW_OPEN = 0x01,       // a Links row was opened and awaits its end call
    ST_ENTRY_OPEN = 0x02,     // an Outline heading entry awaits its end call
    ST_PARSER_DEAD = 0x08,    // the parser stopped (fatal error); document closed by us
    ST_DOC_ENDED = 0x20,      // end of stream passed on
    ST_DOC_STARTED = 0x40,    // doctype written
    ST_FETCH_BUDGET = 0x80,   // fetch_deadline has been set for this response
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
    ST_CLIENT_GONE = 0x100000, // the client went away: nothing more is fetched
    ST_TITLE_WRITTEN = 0x200000, // the page's title is in the output
    ST_TITLE_LIFTED = 0x400000,  // a structure view writes a title from the body
    ST_ENTRY_PENDING = 0x800000, // the open Outline entry is written with its first text
    ST_INERT_DOC = 0x1000000,    // an inlined frame document of another origin, or sandboxed:
                                 // written without its scripts, as Betsie writes a page
};

// Element handler results.
enum : int {
    ELT_DONE = 0,
    ELT_DEFAULT = 1,
    ELT_DEFAULT_WITH_ID = 2,
};

enum : int {
    TOOLBAR_START = 1,
    TOOLBAR_END = 2,
    TOOLBAR_OFF = 3,
};

inline constexpr unsigned char VIEW_KEY_OFF = 255;

// quendra_request_view.flags
inline constexpr unsigned char RVIEW_IS_PROXY = 0x01;
// The server side noted, before the handler ran, that the request named no
// handler the filter turns away (mod_filter sets the filter up later, when
// the core has named the handler after the content type).
inline constexpr unsigned char RVIEW_HANDLER_PASSED = 0x02;
// The view header of the request is the module's own, set from the URL's
// view segment so that a cache keys each view apart (Vary): no client chose
// the view by header.
inline constexpr unsigned char RVIEW_HEADER_OURS = 0x04;

// The view segment of a URL, as find_view_segment reads it.
inline constexpr const char VIEW_PATTERN[] = "/view=([A-Z][a-z]+)-?([A-Z]?[a-z]*)";
inline constexpr const char VIEW_HEADER[] = "X-quendra-view";
inline constexpr const char OPTIONS_HEADER[] = "X-quendra-options";
// Frame documents inlined into one another, at most.
inline constexpr int MAX_FRAME_DEPTH = 4;
// Fetches of one response when QuendraFetchLimit does not say.
inline constexpr int32_t DEFAULT_TITLE_FETCHES = 300;
inline constexpr int32_t DEFAULT_FRAME_FETCHES = 30;

inline constexpr const char HTML_TAG_CLOSE[] = ">";
inline constexpr const char XHTML_TAG_CLOSE[] = " />";

inline constexpr std::size_t REMOTE_BLOCK = 4096;

// quendra_dir_conf.fetch_client: which client fetches titles and frames.
enum : int {
    FETCH_CLIENT_UNSET = 0,  // libcurl
    FETCH_CLIENT_CURL = 1,
    FETCH_CLIENT_SOCKET = 2, // the plain HTTP/1.0 socket client (http only)
};

// ---------------------------------------------------------------------------
// Configuration records

struct quendra_var {
    const char *name;
    quendra_var *next;
    const char *value;
    int is_file;
};

struct url_map_entry {
    url_map_entry *next;
    const char *from;
    const char *to;
};

struct quendra_dir_conf {
    const char *tag_close;   // HTML_TAG_CLOSE or XHTML_TAG_CLOSE, nothing else
    unsigned char doctype;   // QuendraDocType: 0 not set (HTML), else a doc_kind + 1
    const char *handlers;
    int32_t http_timeout;
    const char *head_banner;
    const char *top_banner;
    const char *foot_banner;
    quendra_var *vars;
    url_map_entry *url_maps;
    int32_t default_view;
    const char *default_view_name;
    unsigned char key_asis;
    unsigned char key_noframes;
    unsigned char key_medium;
    unsigned char key_full;
    unsigned char key_betsie;
    unsigned char key_outline;
    unsigned char key_links;
    int toolbar_pos;
    int no_tabindex;
    const fetch_policy *fetch_allow;  // QuendraFetchAllow; null: the default policy
    const char *fetch_ca_file;        // QuendraFetchCACertificateFile, or null
    int fetch_client;                 // FETCH_CLIENT_*
    int32_t max_title_fetches;  // per response; -1: not set (DEFAULT_TITLE_FETCHES)
    int32_t max_frame_fetches;  // per response; -1: not set (DEFAULT_FRAME_FETCHES)
};

struct quendra_server_conf {
    xmlHashTablePtr allowed_attrs;
    title_cache_conf titles;  // the link title cache and its settings
    apr_pool_t *pool;
};

struct quendra_request_view {
    const char *view;
    const char *subview;
    unsigned char flags;  // RVIEW_IS_PROXY
};

// ---------------------------------------------------------------------------
// The views: one row each, in toolbar order (which is also the order of the
// options header). Everything that lists the views reads this table.

struct view_def {
    std::string_view name;
    int mode;
    unsigned char quendra_dir_conf::*key;  // VIEW_KEY_OFF, 0 (on) or an access key
    bool is_subview;                       // Outline, Links: never a default view
};

inline constexpr view_def VIEWS[] = {
    {"Asis", VIEW_ASIS, &quendra_dir_conf::key_asis, false},
    {"Noframes", VIEW_NOFRAMES, &quendra_dir_conf::key_noframes, false},
    {"Medium", VIEW_MEDIUM, &quendra_dir_conf::key_medium, false},
    {"Full", VIEW_FULL, &quendra_dir_conf::key_full, false},
    {"Betsie", VIEW_BETSIE, &quendra_dir_conf::key_betsie, false},
    {"Outline", VIEW_OUTLINE, &quendra_dir_conf::key_outline, true},
    {"Links", VIEW_LINKS, &quendra_dir_conf::key_links, true},
};

// The row of that exact name, or null.
inline const view_def *find_view(std::string_view name) {
    for (const view_def &v : VIEWS)
        if (v.name == name) return &v;
    return nullptr;
}

inline bool view_on(unsigned char key) { return key != VIEW_KEY_OFF; }

// ---------------------------------------------------------------------------
// The request seam: what the engine knows of the request whose response it
// transforms. The filter set-up fills one from httpd's records; unit tests
// build their own. Strings are the request's and live as long as its pool.

struct quendra_request_info {
    apr_pool_t *pool;            // the request's pool
    const char *path;            // the path as the server decoded it; for a proxy
                                 // request the absolute URL
    const char *query;           // the query string, or null
    // The request target's parts as the client wrote them (encoded).
    const char *scheme;          // or null
    const char *hostinfo;        // [user[:password]@]host[:port], or null
    const char *target_path;     // or null
    const char *host;            // the host this request addressed (Host header,
                                 // else the server's name)
    const char *server_name;     // the server's configured name, or null
    // Its other names (ServerAlias): exact ones and ones with wildcards;
    // arrays of const char *, or null.
    const apr_array_header_t *server_aliases;
    const apr_array_header_t *server_wild_aliases;
    unsigned port;               // the local port the request came in on
    bool tls;                    // the request came in over TLS (https)
    const apr_table_t *headers_in;
    const char *method;
    bool method_get;             // GET or HEAD
    bool head_only;              // HEAD: no body goes out, so nothing is fetched
    bool proxy_request;          // the server's proxy takes this request
    // Debug lines (the charset decision, parser diagnostics); write is null
    // when debug logging is off for the request.
    void (*debug)(void *baton, const char *line);
    void *debug_baton;
};

// Where the engine's output goes: every full batch and, at the end of the
// document, the brigade with the end of stream in it. The receiver takes
// the buckets (it may set them aside) and leaves the brigade empty.
struct quendra_sink {
    apr_status_t (*pass)(void *baton, apr_bucket_brigade *bb);
    void *baton;
};

// How the fetch table would get a URL (its classify).
enum : int {
    FETCH_SHARED = 0,   // the same for every client: its title may be kept for all
    FETCH_PRIVATE = 1,  // read with this client's own rights: kept for this response only
    FETCH_REFUSED = 2,  // not for this client: nothing is fetched
};

// Fetching other documents (frame documents, pages for their titles). One
// table per kind of client; the context holds the table and its baton. A
// fetch runs synchronously in the thread of the response.
struct quendra_fetch_impl {
    // Starts a GET of url; returns a handle, or null when no response came.
    // content_type (may be null) receives the response's type, a string in
    // p or null. extra_headers: further request header lines, each ending
    // in "\r\n", or null. Everything the fetch allocates comes from p, which
    // the caller destroys after close.
    void *(*open)(void *baton, apr_pool_t *p, const char *url, char **content_type,
                  const char *extra_headers);
    // The response's status code (500 when none could be read).
    int (*status)(void *baton, void *doc);
    // Up to size bytes of the body; 0 at its end, below 0 on an error. wait
    // is what the caller may still spend waiting for the origin: a client
    // whose single receive can block longer returns early once it is spent.
    int (*read)(void *baton, void *doc, char *buffer, int size, apr_interval_time_t wait);
    void (*close)(void *baton, void *doc);
    // Fetches items[0..n) at once, each read up to max_bytes and sent with
    // extra_headers, as remote_fetch_batch does (results through cb as each
    // ends); returns when all have ended. Null: one document at a time.
    int (*batch)(void *baton, apr_pool_t *p, remote_item *items, int n, apr_size_t max_bytes,
                 const char *extra_headers, const remote_batch_cb *cb);
    // FETCH_SHARED, FETCH_PRIVATE or FETCH_REFUSED for url (null: shared).
    int (*classify)(void *baton, const char *url);
    // Non-zero once the client has gone (null: never).
    int (*gone)(void *baton);
    // The URL the document came from after redirects; null when it is the
    // page's own server's, read with the client's rights (null member: the
    // URL asked for).
    const char *(*final_url)(void *baton, void *doc);
};

// The title cache's table, quendra_title_cache_impl, is in remote_cache.h.

// ---------------------------------------------------------------------------
// Per-response filter context

struct quendra_filter_ctx {
    htmlSAXHandler *sax;
    htmlParserCtxtPtr parser;
    void *f;                         // the filter instance: the driver's alone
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
    unsigned depth;                   // elements open in the document being parsed
    unsigned hide_depth;              // depth of the element whose subtree is left out, or 0
    unsigned char hide_kind;          // HIDE_*
    unsigned char scopes;             // sectioning elements open (header, footer scope)
    unsigned scope_depth[8];          // their depths, innermost last
    uint64_t inline_at;               // bit d: the element open at depth d takes inline content only
    uint32_t frames_hidden;           // Asis: bit n, the inline frame open at level n is in a hiding span
    unsigned char frame_level;        // Asis: inline frames open
    struct svg_symbols *symbols;      // titles of the svg symbols seen, for the icons that use them
    char *name_text;                  // an svg's or math's accessible name, collected
    unsigned name_len;
    unsigned char name_state;         // NAME_*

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
// Parsers for fetched documents (frames, titles) share the engine's fixes:
// the charset found by name, and the push-parser stall workaround.
htmlParserCtxtPtr create_doc_parser(htmlSAXHandler *sax, void *user, const char *content_type,
                                    apr_pool_t *p);
int push_chunk(htmlParserCtxtPtr parser, const char *data, int len, int terminate);

// ---------------------------------------------------------------------------
// Output (filter_output.cpp). Everything goes to ctx->bb and on through the
// sink in batches.

void fill_whitelist(xmlHashTablePtr allowed_attrs);
int attr_allowed(const char *entry, const char *attr_name);
// The whitelist entry of an element ("|attr|attr|"), or null: not written.
const char *whitelist_entry(const quendra_filter_ctx *ctx, const char *element);

void put_escaped(quendra_filter_ctx *ctx, const char *text);
void put_escaped_bytes(quendra_filter_ctx *ctx, const char *s, apr_size_t len);
void put_text(quendra_filter_ctx *ctx, const char *text);              // unescaped
void put_bytes(quendra_filter_ctx *ctx, const char *data, apr_size_t len); // unescaped
void put_char(quendra_filter_ctx *ctx, char c);
// The body opening held aside (ST_BODY_HELD) goes out before anything else.
void release_body(quendra_filter_ctx *ctx);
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
// Today's markup (filter_modern.cpp): the elements of HTML5 in each output,
// what readers are not to be given, and the attribute policy of the views.

// The start of an element, before its handler: true when it is dealt with
// (written, or left out with its content).
bool modern_start(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs);
// Its end: true when it is dealt with.
bool modern_end(quendra_filter_ctx *ctx, const char *name);
// Text inside an element left out (an svg's title is its name).
void modern_text(quendra_filter_ctx *ctx, const char *text, int len);
// The name the output writes for an element, and whether it is void there.
const char *written_name(const quendra_filter_ctx *ctx, const char *name, bool *is_void);
// Whether the view runs none of the page's scripts (Betsie, Outline, Links),
// nor, in any view, those of a frame document of another origin inlined.
inline bool view_without_scripts(const quendra_filter_ctx *ctx) {
    return ctx->mode == VIEW_BETSIE || ctx->mode == VIEW_OUTLINE || ctx->mode == VIEW_LINKS ||
           (ctx->state & ST_INERT_DOC);
}

// ---------------------------------------------------------------------------
// Element handlers (handlers.cpp)

extern const element_handler_row element_handlers[];
element_handler_fn find_element_handler(const char *name);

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

// A text block (an Outline entry, a Links row): the page's text inside it is
// copied (suppress level -1) until its end. state_bit marks it open; a block
// opened while one is open closes that one first, so blocks never nest.
// Opening one opens the list or table; before the body the block is held
// back until it opens. False: the block is left out (nothing to write).
bool open_text_block(quendra_filter_ctx *ctx, unsigned state_bit, std::string_view closing);
void close_text_block(quendra_filter_ctx *ctx, unsigned state_bit, std::string_view closing);

// The page's own text, escaped, in its place: set apart from a text
// alternative written just before it (and, in Betsie, settling a table whose
// kind is still open).
void put_page_text(quendra_filter_ctx *ctx, const char *text, apr_size_t len);
// Text comes into an Outline entry: the entry, held back until it has some,
// is written first.
void write_pending_entry(quendra_filter_ctx *ctx);
inline void entry_text_due(quendra_filter_ctx *ctx) {
    if (ctx->state & ST_ENTRY_PENDING) write_pending_entry(ctx);
}
// An element of the page starts (before its handler): a block ends a run of
// words, and content settles a pending Betsie table. Needed only while
// ctx->state holds ST_WORD_END, ST_ALT_WRITTEN or ST_TABLE_PENDING.
void note_element_start(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs);
inline constexpr unsigned ST_NOTE_ELEMENTS = ST_WORD_END | ST_ALT_WRITTEN | ST_TABLE_PENDING;

// ---------------------------------------------------------------------------
// Remote documents (remote_client.cpp, remote_titles.cpp, remote_frames.cpp)

// The socket client's handle.
struct remote_doc {
    apr_socket_t *sock;
    int32_t status;
    apr_table_t *headers;
    char buf[REMOTE_BLOCK];
    uint32_t buf_len;
    int32_t buf_pos;
    int32_t delivered;
    int32_t content_length;
};

// The socket client: one HTTP/1.0 GET over a plain socket whose time-out is
// http_timeout milliseconds (REMOTE_DEFAULT_TIMEOUT_MS when 0). Every
// address the host name resolves to passes the address policy of rules
// (null: the default policy) before it is connected.
inline constexpr int32_t REMOTE_DEFAULT_TIMEOUT_MS = 10000;
void *remote_open(int32_t http_timeout, apr_pool_t *p, const char *url, char **content_type,
                  const char *extra_headers = nullptr, const fetch_rules *rules = nullptr);
int remote_read(int32_t http_timeout, void *handle, char *buffer, int size);
void remote_close(int32_t http_timeout, void *handle);
int remote_status(int32_t http_timeout, void *handle);

// The baton of the two fetch tables below: one per response.
struct fetch_client {
    apr_pool_t *pool;            // the request's: the curl session lives there
    const quendra_dir_conf *dconf; // its http_timeout: QuendraHTTPTimeout (ms), 0 the defaults
    remote_session_conf conf;    // policy, this server's address, CA file, abort
    remote_session *session;     // curl: made at the response's first fetch
    int last_result;             // how the last open ended (remote_result), for the log
};
// Fetches of one response at once: with each origin 50 ms away, a page of
// 100 links waits about 0.3 s for its titles.
inline constexpr int FETCH_PARALLEL = 16;
// libcurl: http and https, connections kept for the response, redirects
// followed through the policy. Time-outs from http_timeout: each connect
// that long, a fetch four times that, all fetches of the response thirty
// times that (0: 10 s, 10 s, 60 s).
extern const quendra_fetch_impl curl_fetch;
// The socket client (http only, no redirects).
extern const quendra_fetch_impl remote_fetch;
// The libcurl session of a response (made at its first use, with the
// response's deadline) and the bounds of one fetch from the configured time-out:
// for fetches of many documents at once (remote_fetch_batch) that share the
// connections and the deadline of curl_fetch's.
remote_session *fetch_client_session(fetch_client *c);
remote_limits fetch_client_limits(const fetch_client *c, apr_size_t max_bytes, const char *headers);

// The process-wide lock of the in-process title caches, held for each
// lookup and store (created with the first server-wide state of a
// configuration cycle).
extern apr_thread_mutex_t *title_cache_lock;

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
// Link titles fetched together (remote_prefetch.cpp). With a fetch table
// that fetches many documents at once, a title that is not known yet is not
// fetched where its link is written: its place in the output waits, and the
// titles of a stretch of the page are fetched at the same time before that
// output goes on. The output is the same; only the waiting overlaps.
struct title_wait;
struct title_ref {
    const char *text;   // the title or a placeholder; null while it is fetched
    title_wait *wait;
};
// The title of the page at url (absolute), known or on its way.
title_ref want_title(quendra_filter_ctx *ctx, const char *url);
// Writes it, escaped, or keeps its place.
void put_title(quendra_filter_ctx *ctx, title_ref t);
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
// Navigation aids (navigation.cpp)

const char *map_url(quendra_filter_ctx *ctx, const char *url);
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
// Small helpers (strings.cpp and inline)

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// a equals b, ASCII case ignored.
inline bool eq_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Both texts there and equal, ASCII case ignored.
inline bool str_eq_nocase(const char *a, const char *b) {
    return a && b && eq_nocase(a, b);
}

// s starts with prefix, ASCII case ignored (s null: false).
inline bool starts_with_nocase(const char *s, std::string_view prefix) {
    if (!s) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (s[i] == 0 || ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
    }
    return true;
}

inline bool starts_with(const char *s, std::string_view prefix) {
    return s && std::string_view(s).substr(0, prefix.size()) == prefix;
}

inline bool str_eq(const char *a, const char *b) {
    return a && b && std::string_view(a) == std::string_view(b);
}

inline const char *xc(const xmlChar *s) { return reinterpret_cast<const char *>(s); }

inline bool is_html_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// No text at all, or only HTML white space: such an attribute labels nothing.
inline bool is_blank(const char *v) {
    if (!v) return true;
    for (; *v; ++v)
        if (!is_html_space(*v)) return false;
    return true;
}

// Bytes that cannot stand in a URL as they are: controls, space and
// non-ASCII; in a path the server decoded also "%", "?" and "#", which
// decoding turned literal.
inline bool needs_pct(unsigned char c, bool decoded) {
    return c <= 0x20 || c >= 0x7f || (decoded && (c == '%' || c == '?' || c == '#'));
}
// text with those bytes percent-escaped; text itself when none is there.
const char *pct_escape(apr_pool_t *p, const char *text, bool decoded);

// Where the first view segment of s lies: s[begin, end) is the segment,
// s[begin + 6, view_end) the view name, s[sub_begin, end) the sub-view name
// (empty: none). Reads VIEW_PATTERN's language: a leftmost match, each part
// as long as it goes.
struct view_segment_match {
    std::size_t begin, view_end, sub_begin, end;
};
bool find_view_segment(std::string_view s, view_segment_match *m);
// "/view=" + view, and "-" + subview when there is one.
const char *view_segment(apr_pool_t *p, const char *view, const char *subview);
// The number a header value starts with (after blanks, with its sign),
// capped at INT32_MAX; 0 when there is none.
int32_t leading_number(const char *s);
// The path of a URL as a page writes it: after "scheme://authority" or
// "//authority", up to its query or fragment; *at (may be null) receives
// where it begins.
std::string_view link_path(std::string_view url, std::size_t *at = nullptr);
// url names a view already: "/view=" in its path (the query's is data).
bool path_in_view(const char *url);
// url without its fragment and without its first view segment: the URL as
// the origin knows it (the title cache's key, a frame fetched through the
// proxy).
const char *url_without_view(apr_pool_t *p, const char *url);
// A URL attribute's value as a browser reads it before resolving it: C0
// controls and spaces cut at either end, tabs and newlines dropped anywhere;
// url itself when there is nothing to drop.
const char *trim_url(apr_pool_t *p, const char *url);
// The URL a browser requests for a link to url (absolute, resolved): trimmed
// as above, without its fragment and view segment, and with the bytes that
// cannot stand in a request line percent-encoded as a browser encodes them
// (controls, space and non-ASCII; in the path also " < > ` { }, in the query
// " ' < >). Null when the host part holds such a byte: no browser reaches it.
const char *request_url(apr_pool_t *p, const char *url);

#endif  // QUENDRA_ENGINE_H
