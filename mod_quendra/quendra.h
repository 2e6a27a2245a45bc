// mod_quendra: shared records, constants and the functions each subsystem
// offers the others. Everything here is plain data and C-compatible
// functions: Apache and libxml2 call into this code through callback tables.
#ifndef QUENDRA_H
#define QUENDRA_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpd.h"
#include "http_config.h"
#include "http_log.h"
#include "util_filter.h"
#include "ap_regex.h"
#include "apr_buckets.h"
#include "apr_hash.h"
#include "apr_network_io.h"
#include "apr_strings.h"
#include "apr_tables.h"
#include "apr_thread_mutex.h"

#include <libxml/HTMLparser.h>
#include <libxml/hash.h>

// The module record has C linkage: httpd finds it by name in the shared object.
extern "C" {
extern module AP_MODULE_DECLARE_DATA quendra_module;
}
#ifdef APLOG_USE_MODULE
extern "C" {
APLOG_USE_MODULE(quendra);
}
#endif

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
    ST_FETCH_BUDGET = 0x80,   // fetch_time_left has been set for this response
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

inline constexpr const char VIEW_PATTERN[] = "/view=([A-Z][a-z]+)-?([A-Z]?[a-z]*)";
inline constexpr const char VIEW_HEADER[] = "X-quendra-view";
inline constexpr const char OPTIONS_HEADER[] = "X-quendra-options";
// Carries the frame nesting depth into the server's own frame requests, so
// that a document framing itself cannot recurse through this server.
inline constexpr const char DEPTH_HEADER[] = "X-quendra-frame-depth";
inline constexpr int MAX_FRAME_DEPTH = 4;
inline constexpr const char FRAMED_SUBVIEW[] = "Framed";

inline constexpr const char HTML_TAG_CLOSE[] = ">";
inline constexpr const char XHTML_TAG_CLOSE[] = " />";

inline constexpr std::size_t REMOTE_BLOCK = 4096;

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
};

struct quendra_server_conf {
    xmlHashTablePtr allowed_attrs;
    xmlHashTablePtr title_cache;
    ap_regex_t *view_pattern;
    apr_pool_t *pool;
};

struct quendra_request_view {
    const char *view;
    const char *subview;
    unsigned char flags;  // RVIEW_IS_PROXY
};

// ---------------------------------------------------------------------------
// Per-response filter context

struct quendra_filter_ctx {
    htmlSAXHandler *sax;
    htmlParserCtxtPtr parser;
    ap_filter_t *f;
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
    unsigned char inherited_depth;   // frame depth of the request that asked for this document
    unsigned end_serial;             // makes every "End of Frame" anchor name unique
    apr_interval_time_t fetch_time_left; // what this response may still spend fetching
    // Per-element working memory: strings made while one start or end tag is
    // handled (rewritten URLs, ids) go here and are cleared after the tag,
    // so a page of any length is transformed in bounded memory.
    apr_pool_t *scratch;
    apr_status_t pass_status;         // first failure passing output downstream
    const char *orig_content_type;   // the response's type before we set ours
    struct file_var_bucket *file_vars; // file variables opened for this response (filter.cpp)
};

inline request_rec *ctx_request(const quendra_filter_ctx *ctx) { return ctx->f->r; }
// Where a string that only the current tag needs is allocated. Anything kept
// beyond the tag (the base URL, say) is copied into the request pool.
inline apr_pool_t *scratch_pool(const quendra_filter_ctx *ctx) {
    return ctx->scratch ? ctx->scratch : ctx->f->r->pool;
}

// Element handler signature and table row.
typedef int (*element_handler_fn)(quendra_filter_ctx *ctx, const char *name,
                                  const xmlChar **attrs, int is_end);
struct element_handler_row {
    const char *name;
    element_handler_fn handler;
};

// ---------------------------------------------------------------------------
// Subsystem 1: module frame and configuration (mod_quendra.cpp)

void *create_dir_conf(apr_pool_t *p, char *dir);
void *merge_dir_conf(apr_pool_t *p, void *parent, void *child);
void *create_server_conf(apr_pool_t *p, server_rec *s);
apr_status_t server_conf_cleanup(void *data);
void register_hooks(apr_pool_t *p);
int parse_view_from_uri(request_rec *r);
int mark_proxy_filename(request_rec *r);

// Directive handlers, exposed for the configuration tests.
const char *set_http_timeout(cmd_parms *cmd, void *cfg, const char *arg);
const char *add_handler(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_tabindex(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_toolbar_pos(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_doctype(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_head_banner(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_top_banner(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_foot_banner(cmd_parms *cmd, void *cfg, const char *arg);
const char *add_var(cmd_parms *cmd, void *cfg, const char *name, const char *type,
                    const char *value);
const char *set_default_view(cmd_parms *cmd, void *cfg, const char *arg);
const char *add_url_map(cmd_parms *cmd, void *cfg, const char *from, const char *to);
const char *set_view(cmd_parms *cmd, void *cfg, const char *view, const char *setting);

// The process-wide lock of the title cache (created with the first
// server-wide state of a configuration cycle).
extern apr_thread_mutex_t *title_cache_lock;

// The registered record of "quendra" and "quendra20"; set by register_hooks.
extern ap_filter_rec_t *quendra_filter_rec;
extern ap_filter_rec_t *quendra20_filter_rec;

// ---------------------------------------------------------------------------
// Subsystem 2: response filter engine (filter.cpp)

extern "C" {
int filter_init(ap_filter_t *f);
apr_status_t quendra_out_filter(ap_filter_t *f, apr_bucket_brigade *bb);
void on_start_document(void *ctx);
void on_end_document(void *ctx);
void on_start_element(void *ctx, const xmlChar *name, const xmlChar **attrs);
void on_end_element(void *ctx, const xmlChar *name);
void on_characters(void *ctx, const xmlChar *text, int len);
void on_cdata(void *ctx, const xmlChar *text, int len);
void on_comment(void *ctx, const xmlChar *text);
}
quendra_filter_ctx *get_filter_ctx(ap_filter_t *f);
htmlSAXHandler *make_sax_handler(apr_pool_t *p);
char *charset_of(apr_pool_t *p, const char *content_type);
void fill_whitelist(xmlHashTablePtr allowed_attrs);
int attr_allowed(const char *entry, const char *attr_name);

// Writers: everything goes to ctx->bb with ap_filter_flush towards f->next.
void put_escaped(quendra_filter_ctx *ctx, const char *text);
void put_text(quendra_filter_ctx *ctx, const char *text);              // unescaped
void put_bytes(quendra_filter_ctx *ctx, const char *data, apr_size_t len); // unescaped
void put_char(quendra_filter_ctx *ctx, char c);
inline void put_sv(quendra_filter_ctx *ctx, std::string_view s) { put_bytes(ctx, s.data(), s.size()); }

// Writes " name=\"value\"" for each attribute that the entry allows, in
// source order; a value-less attribute is written in its full form
// (checked="checked"). Returns 1 when an id attribute was written.
int put_allowed_attrs(quendra_filter_ctx *ctx, const char *entry, const xmlChar **attrs,
                      int drop_style);

// Parsers for fetched documents (frames, titles) share the engine's fixes:
// the charset found by name, and the push-parser stall workaround.
htmlParserCtxtPtr create_doc_parser(htmlSAXHandler *sax, void *user, const char *content_type,
                                    apr_pool_t *p);
int push_chunk(htmlParserCtxtPtr parser, const char *data, int len, int terminate);

// Attribute lookups used by handlers: value of the first (or last) attribute
// of that exact name that has a value; value-less attributes are skipped.
const char *attr_first(const xmlChar **attrs, const char *name);
const char *attr_last(const xmlChar **attrs, const char *name);

// ---------------------------------------------------------------------------
// Subsystem 3: element handlers (handlers.cpp)

extern const element_handler_row element_handlers[];
element_handler_fn find_element_handler(const char *name);

int html_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int head_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int body_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int meta_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int noframes_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int frameset_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int anchor_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int base_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int url_attr_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int style_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int script_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int img_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int link_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int heading_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int table_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int row_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int cell_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);

// ---------------------------------------------------------------------------
// Subsystem 4: remote documents (remote.cpp)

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

// extra_headers: further request header lines, each ending in "\r\n", or NULL.
void *remote_open(int32_t http_timeout, apr_pool_t *p, const char *url, char **content_type,
                  const char *extra_headers = nullptr);
int remote_read(int32_t http_timeout, void *handle, char *buffer, int size);
void remote_close(int32_t http_timeout, void *handle);
int remote_status(int32_t http_timeout, void *handle);

struct title_state {
    apr_pool_t *pool;
    int32_t state;
    char *text;
    apr_size_t len;  // bytes collected in text
    apr_size_t cap;  // bytes allocated for text
};

int links_row(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
const char *fetch_title(quendra_filter_ctx *ctx, apr_pool_t *pool, const char *url);
extern "C" {
void title_start(void *state, const xmlChar *name, const xmlChar **attrs);
void title_end(void *state, const xmlChar *name);
void title_chars(void *state, const xmlChar *text, int len);
}
int frame_handler(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end);
int inline_frame(quendra_filter_ctx *ctx, const char *src);

// ---------------------------------------------------------------------------
// Subsystem 5: navigation aids (navigation.cpp)

const char *map_url(quendra_filter_ctx *ctx, const char *url);
const char *add_view_prefix(quendra_filter_ctx *ctx, const char *url);
const char *view_link(quendra_filter_ctx *ctx, const char *url);
const char *resolve_url(quendra_filter_ctx *ctx, const char *url, const char *base, int keep_view);
void write_toolbar(quendra_filter_ctx *ctx);
void toolbar_entry(quendra_filter_ctx *ctx, const char *view, const char *subview,
                   unsigned char key);
void toolbar_href(quendra_filter_ctx *ctx, const char *view, const char *subview);
void toolbar_proxy_href(quendra_filter_ctx *ctx, const char *view, const char *subview);
// Request text (path, query) into an href: percent-escapes controls, space,
// non-ASCII and, for a path the server decoded, "%", "?" and "#".
void put_url_text(quendra_filter_ctx *ctx, const char *text, bool decoded);

// ---------------------------------------------------------------------------
// Small helpers

inline bool starts_with_nocase(const char *s, std::string_view prefix) {
    if (!s) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(s[i]);
        unsigned char b = static_cast<unsigned char>(prefix[i]);
        if (a == 0) return false;
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        if (a != b) return false;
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

// No text at all, or only HTML white space: such an attribute labels nothing.
inline bool is_blank(const char *v) {
    if (!v) return true;
    for (; *v; ++v)
        if (*v != ' ' && *v != '\t' && *v != '\n' && *v != '\r' && *v != '\f') return false;
    return true;
}

#endif  // QUENDRA_H
