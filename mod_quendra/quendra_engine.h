// mod_quendra's filter engine, as its users see it: the configuration and
// request records the engine reads, the seams through which it takes its
// input and gives its output (sink, fetch table, title cache), and the
// functions that open a response, feed it bytes and end it. The httpd side
// (quendra.h) and the engine's tests include this header; the engine's own
// files include engine_internal.h, which adds the context and the functions
// the engine's subsystems offer one another. Only APR, APR-util and libxml2
// here: the engine is built without httpd's headers.
//
// Layout of mod_quendra/ (the engine, built as a library of its own):
//   engine.cpp            this face: open, write, end, abort; the records' defaults
//   filter_dispatch.cpp   the SAX dispatch every parser of the engine calls
//   filter_input.cpp      charset decision, decoding to UTF-8, feeding libxml2
//   filter_input_routes.cpp  scripts, attributes and text to the handlers past
//                         libxml2's readers (filter_input.h: their shared record)
//   markup_scan.cpp       the tokeniser in front of libxml2 (markup_scan.h)
//   filter_output.cpp     writers, escaping, the attribute whitelist, output
//                         batches, file variables
//   filter_html5.cpp      the element and attribute tables of each output
//                         (filter_html5.h)
//   filter_modern.cpp     today's markup: landmarks, hidden content, svg and math
//   filter_attrs.cpp      the attribute policy of every tag writer
//   filter_math.cpp       MathML kept, or a formula as one line of text (filter_math.h)
//   handlers.cpp          document structure, link, resource and script handlers
//   handlers_table.cpp    the element handler table
//   handlers_title.cpp    the page's title, and one for a page without it
//   handlers_blocks.cpp   Outline entries and Links rows: the text blocks, the
//                         held output before the body, the structure views' head
//   handlers_viewport.cpp the viewport rule (zoom is never forbidden)
//   handlers_betsie.cpp   Betsie's tables
//   navigation.cpp        URL rewriting, the view toolbar
//   reader_aids.cpp       the skip block and its target, the module's words in
//                         their language, visible names of links and buttons
//   article.cpp           the Article sub-view: the page held, then written as
//                         its article (article.h)
//   article_score.cpp     which blocks of the held page are the article, its
//                         title, byline and date
//   article_tree.cpp      the held page read into the build's compact tree
//   remote_titles.cpp     the bounds of the engine's fetches, the Links view and
//                         link titles
//   remote_prefetch.cpp   titles of a stretch of the page fetched together
//   remote_frames.cpp     frame paragraphs and frame inlining
//   remote_cache.cpp      the bounded in-process title cache (remote_cache.h)
//   strings.cpp           small string helpers (quendra_strings.h)
// and the seams' own headers: fetch_seam.h (fetching documents), remote_cache.h
// (the title cache's table and the in-process cache).
// The network clients, built without httpd's headers too:
//   remote_curl.cpp       the libcurl client (remote_curl.h)
//   remote_curl_urls.cpp  the URLs it sends and a redirect's target
//   remote_client.cpp     the HTTP/1.0 socket client and the fetch tables over
//                         both clients (remote_client.h)
//   remote_policy.cpp     the address policy of every fetch (remote_policy.h)
// The httpd side (quendra.h):
//   mod_quendra.cpp       module record, directives, request hooks, redirects
//   filter.cpp            the output filter: fills the seams, drives the engine
//   remote_server.cpp     the fetch table over subrequests and the proxy's rules
//   remote_socache.cpp    the title cache through httpd's socache providers
//   gateway.cpp           the gateway (QuendraGateway) and the module's stylesheets
//
// Threads: a response's engine is used by the one thread that serves it.
#ifndef QUENDRA_ENGINE_H
#define QUENDRA_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apr_buckets.h"
#include "apr_hash.h"
#include "apr_pools.h"
#include "apr_tables.h"
#include "apr_time.h"

#include <libxml/HTMLparser.h>
#include <libxml/hash.h>

#include "fetch_seam.h"
#include "remote_cache.h"
#include "quendra_strings.h"

struct fetch_policy;

// ---------------------------------------------------------------------------
// Constants

// View modes. Some rules test single bits (VM_*), others the whole code, so
// a mode is always exactly one of the seven VIEW_* codes. VIEW_ARTICLE names
// the Article sub-view in the table below but is never a mode: that sub-view
// runs the main view's rules (its mode) and picks the article afterwards.
enum : int {
    VIEW_NOFRAMES = 0,
    VIEW_MEDIUM = 4,
    VIEW_FULL = 20,
    VIEW_OUTLINE = 70,
    VIEW_BETSIE = 77,
    VIEW_LINKS = 115,
    VIEW_ASIS = 128,
    VIEW_UNSET = 256,  // configuration only, never a mode
    VIEW_ARTICLE = 512, // the Article sub-view's row only: no VM_* bit, never a mode
};

enum : int {
    VM_IMG_ALT = 0x01,
    VM_NO_STYLE_ELEMENTS = 0x02,
    VM_INLINE_FRAMES = 0x04,
    VM_LINK_TITLES = 0x10,
    VM_NO_STYLING = 0x40,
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
// The gateway answers the request (QuendraGateway): its page is a target's,
// fetched by the module's own handler.
inline constexpr unsigned char RVIEW_GATEWAY = 0x04;
// The view header of the request is the module's own, set from the URL's
// view segment so that a cache keys each view apart (Vary): no client chose
// the view by header.
inline constexpr unsigned char RVIEW_HEADER_OURS = 0x08;

// The view segment of a URL, as find_view_segment reads it.
inline constexpr const char VIEW_PATTERN[] = "/view=([A-Z][a-z]+)-?([A-Z]?[a-z]*)";
inline constexpr const char VIEW_HEADER[] = "X-quendra-view";
inline constexpr const char OPTIONS_HEADER[] = "X-quendra-options";
// The type of every transformed response.
inline constexpr const char QUENDRA_CONTENT_TYPE[] = "text/html;charset=utf-8";

inline constexpr const char HTML_TAG_CLOSE[] = ">";
inline constexpr const char XHTML_TAG_CLOSE[] = " />";

// quendra_dir_conf.fetch_client_kind: which client fetches titles and frames.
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
    unsigned char key_article;
    int toolbar_pos;
    int no_tabindex;  // QuendraTabindex: 0 not set (no tabindex), 1 NO, -1 YES
    const fetch_policy *fetch_allow;  // QuendraFetchAllow; null: the default policy
    const char *fetch_ca_file;        // QuendraFetchCACertificateFile, or null
    int fetch_client_kind;            // QuendraFetchClient: FETCH_CLIENT_*
    int32_t max_title_fetches;  // per response; -1: not set (DEFAULT_TITLE_FETCHES)
    int32_t max_frame_fetches;  // per response; -1: not set (DEFAULT_FRAME_FETCHES)
};

struct quendra_server_conf {
    xmlHashTablePtr allowed_attrs;
    title_cache_conf titles;  // the link title cache and its settings
    apr_pool_t *pool;
    const char *gateway_path; // QuendraGateway, without a trailing "/"; null: none
    const char *style_dir;    // QuendraStyleDir; null: the installed stylesheets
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
    bool is_subview;                       // Outline, Links, Article: never a default view
    std::string_view words = {};           // what the toolbar says of it: "Betsie: text only"
};

inline constexpr view_def VIEWS[] = {
    {"Asis", VIEW_ASIS, &quendra_dir_conf::key_asis, false, "the page as it is"},
    {"Noframes", VIEW_NOFRAMES, &quendra_dir_conf::key_noframes, false, "frames as links"},
    {"Medium", VIEW_MEDIUM, &quendra_dir_conf::key_medium, false, "frames inlined"},
    {"Full", VIEW_FULL, &quendra_dir_conf::key_full, false, "with link titles"},
    {"Betsie", VIEW_BETSIE, &quendra_dir_conf::key_betsie, false, "text only"},
    {"Outline", VIEW_OUTLINE, &quendra_dir_conf::key_outline, true, "headings"},
    {"Links", VIEW_LINKS, &quendra_dir_conf::key_links, true, "list of links"},
    {"Article", VIEW_ARTICLE, &quendra_dir_conf::key_article, true, "the main text"},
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
    // Its view header is the module's own, set from the URL's view segment
    // (for a cache's Vary): it names no view the client chose.
    bool view_header_ours;
    const char *method;
    bool method_get;             // GET or HEAD
    bool head_only;              // HEAD: no body goes out, so nothing is fetched
    bool proxy_request;          // the server's proxy takes this request
    // A gateway page: the URL path of the gateway ("/read"), under which
    // every link of the page is written as a gateway URL; null otherwise.
    // path is then the target's URL and base_url the same.
    const char *gateway_prefix;
    // None of the page's scripts, handlers or script URLs are written,
    // whatever the view (the gateway's pages all share one origin).
    bool without_scripts;
    // A forward proxy request where this server has a gateway: its absolute
    // URL ("http://name:port/read"), to which the page's links to https
    // pages lead (the proxy cannot transform them); null otherwise.
    const char *https_gateway;
    // Where the module's own stylesheets are asked for ("/.quendra/"):
    // a path of this server, or an absolute URL naming it; null: "/".
    const char *style_base;
    // Debug lines (the charset decision, parser diagnostics); write is null
    // when debug logging is off for the request.
    void (*debug)(void *baton, const char *line);
    void *debug_baton;
};

// Where the engine's output goes: every full batch and, at the end of the
// document, the brigade with the end of stream in it. The receiver takes
// the buckets (it may set them aside) and leaves the brigade empty.
// When the document starts, start (may be null) is told the content type of
// the output: the receiver sets the response's headers then (a proxy
// replaces them after the engine was opened), with no length and no
// validator of the original.
struct quendra_sink {
    apr_status_t (*pass)(void *baton, apr_bucket_brigade *bb);
    void *baton;
    void (*start)(void *baton, const char *content_type);
};

// The fetch seam (quendra_fetch_impl) is in fetch_seam.h, the title cache's
// (quendra_title_cache_impl) in remote_cache.h.


// ---------------------------------------------------------------------------
// Bounds of the engine's fetches (engine.cpp): one rule for the engine, the
// clients and the httpd side.

// Fetches of one response when QuendraFetchLimit does not say.
inline constexpr int32_t DEFAULT_TITLE_FETCHES = 300;
inline constexpr int32_t DEFAULT_FRAME_FETCHES = 30;
// Fetches of one response at once: with each origin 50 ms away, a page of
// 100 links waits about 0.3 s for its titles.
inline constexpr int FETCH_PARALLEL = 16;
// QuendraFetchLimit in force (a limit below 0 is not set: the default).
int32_t title_fetch_limit(const quendra_dir_conf *d);
int32_t frame_fetch_limit(const quendra_dir_conf *d);

// From QuendraHTTPTimeout (milliseconds; 0 or less: the defaults). Each
// wait for the origin and each connect take the time-out; one fetch may
// wait four of them in all, the fetches of one response thirty (without a
// time-out: 10 s to connect, 10 s a fetch, 60 s a response). An origin that
// keeps every receive short of the time-out (a byte a second) is stopped by
// the fetch's bound, and a page of thousands of links to a stalling origin
// by the response's.
struct fetch_time_bounds {
    apr_interval_time_t connect;       // each connection
    apr_interval_time_t idle;          // each wait for the origin; 0: no bound of its own
    apr_interval_time_t per_fetch;     // one fetch, every wait included
    apr_interval_time_t per_response;  // every fetch of one response
};
fetch_time_bounds fetch_time_bounds_of(int32_t http_timeout_ms);

// ---------------------------------------------------------------------------
// Opening, feeding and ending a response (engine.cpp)

struct quendra_filter_ctx;

// The records keep their defaults until the configuration changes them; the
// server-wide state holds the attribute whitelist and the title caches'
// settings (released with p).
quendra_dir_conf *dir_conf_defaults(apr_pool_t *p);
quendra_server_conf *server_state_create(apr_pool_t *p);
// The clean-up server_state_create registers on p (safe to run once early).
apr_status_t server_state_cleanup(void *data);

struct quendra_engine_setup {
    const quendra_request_info *req;
    quendra_dir_conf *dconf;
    quendra_server_conf *sconf;          // may be null: no whitelist, no title cache
    quendra_request_view *rview;         // the view the URL named; its view is set
                                         // to the one in force if it named none
    const char *base_url;                // the page's own URL, for its links
    apr_bucket_alloc_t *bucket_alloc;    // the connection's
    quendra_sink sink;
    const quendra_fetch_impl *fetch;     // null: nothing is fetched
    void *fetch_baton;
    const quendra_title_cache_impl *titles;  // null: titles are not kept
    void *titles_baton;
};

// A response to transform, its parser ready (freed with the request's pool
// if it never ends).
quendra_filter_ctx *quendra_engine_open(const quendra_engine_setup *setup);
// The view mode in force.
int quendra_engine_mode(const quendra_filter_ctx *ctx);
// Whether any of the body has reached the parser (before, the response may
// still be turned away).
bool quendra_engine_body_begun(const quendra_filter_ctx *ctx);
// A piece of the body. body_type: the response's content type, read for its
// charset until that is decided.
void quendra_engine_write(quendra_filter_ctx *ctx, const char *data, apr_size_t len,
                          const char *body_type);
// The end of a brigade of the body: titles waiting are fetched once they are
// enough to keep every connection busy.
void quendra_engine_pause(quendra_filter_ctx *ctx);
// The end of the body: the document is ended (whatever state the parser
// stopped in) and passed on with the end of stream. Returns the first failure
// of passing output on, or APR_SUCCESS.
apr_status_t quendra_engine_end(quendra_filter_ctx *ctx, const char *body_type);
// The body broke off: what was written so far goes on with error (a bucket
// of the caller's that tells downstream the body is not whole) and the end
// of stream; the page's end is not written.
void quendra_engine_abort(quendra_filter_ctx *ctx, apr_bucket *error);
// The end of stream has been passed on.
bool quendra_engine_ended(const quendra_filter_ctx *ctx);

// What the response fetched, for the server's debug line.
struct quendra_fetch_report {
    int32_t titles, title_limit;
    int32_t frames, frame_limit;
    const char *stopped;  // why fetching stopped early ("" when it did not)
};
void quendra_engine_fetch_report(const quendra_filter_ctx *ctx, quendra_fetch_report *out);

// libxml2's HTML parser with the engine's fixes (the charset found by name),
// for a fetched document parsed with SAX callbacks of the caller's.
htmlParserCtxtPtr create_doc_parser(htmlSAXHandler *sax, void *user, const char *content_type,
                                    apr_pool_t *p);
int push_chunk(htmlParserCtxtPtr parser, const char *data, int len, int terminate);

#endif  // QUENDRA_ENGINE_H
