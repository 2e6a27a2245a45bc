// Navigation aids: URL rewriting that keeps the reader in the view, and the
// view toolbar.
//
// The URL functions run for every link of every page: they decide with
// prefix tests wherever they can, and allocate only the string they return.
#include <cstring>

#include "apr_fnmatch.h"
#include "apr_uri.h"
#include "filter_html5.h"
#include "engine_internal.h"

namespace {

inline bool has_prefix(const char *s, std::string_view p) {
    return std::strncmp(s, p.data(), p.size()) == 0;
}

inline bool is_http_url(const char *s) { return has_prefix(s, "http://") || has_prefix(s, "https://"); }

// "//host/path": a reference to another authority, not a root-relative path.
inline bool is_network_path(const char *s) { return s[0] == '/' && s[1] == '/'; }

inline bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// s[0..n) is a decimal port number equal to port. Digits only: a sign or a
// value beyond 65535 is no port of ours (apr would truncate it).
bool port_is(const char *s, std::size_t n, unsigned port) {
    if (n == 0 || n > 5) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v == port;
}

// What names this server: the host the request named, the server's own
// name and its aliases, on the port the request came in on. A URL without a
// port has its scheme's (80, 443; a network path the request's own).
struct server_id {
    const quendra_request_info *r;

    bool is_host(std::string_view h) const {
        if (eq_nocase(h, r->host ? r->host : "")) return true;
        if (r->server_name && eq_nocase(h, r->server_name)) return true;
        if (const apr_array_header_t *a = r->server_aliases)
            for (int i = 0; i < a->nelts; ++i)
                if (eq_nocase(h, APR_ARRAY_IDX(a, i, const char *))) return true;
        const apr_array_header_t *w = r->server_wild_aliases;
        if (!w || w->nelts == 0 || h.size() > 255) return false;
        char name[256];
        h.copy(name, h.size());
        name[h.size()] = '\0';
        for (int i = 0; i < w->nelts; ++i)
            if (apr_fnmatch(APR_ARRAY_IDX(w, i, const char *), name, APR_FNM_CASE_BLIND) ==
                APR_SUCCESS)
                return true;
        return false;
    }

    // The port of a URL of that scheme ("http", "https", or null for a
    // network path) written as port[0..n), or none written.
    bool is_port(const char *scheme, const char *port, std::size_t n) const {
        if (port) return port_is(port, n, r->port);
        bool tls = r->tls;
        if (scheme) {
            if (eq_nocase(scheme, "https"))
                tls = true;
            else if (eq_nocase(scheme, "http"))
                tls = false;
            else
                return false;
        }
        return r->port == (tls ? 443u : 80u);
    }
};

server_id this_server(const quendra_request_info *r) { return {r}; }

// Cheap rejection before apr_uri_parse: reads the authority the way
// apr_uri_parse does and says false only where the parsed URL would fail the
// same test. Authorities with user information or IPv6 brackets are left to
// the full parse.
bool may_name_server(const char *url, server_id id) {
    const char *a;
    const char *scheme = nullptr;
    if (has_prefix(url, "http://")) {
        a = url + 7;
        scheme = "http";
    } else if (has_prefix(url, "https://")) {
        a = url + 8;
        scheme = "https";
    } else if (is_network_path(url) && url[2] != '/') {
        a = url + 2;
    } else {
        return true;
    }
    std::size_t n = std::strcspn(a, "/?#");
    if (std::memchr(a, '@', n) || (n && a[0] == '[')) return true;
    const char *colon = static_cast<const char *>(std::memchr(a, ':', n));
    const std::size_t host_len = colon ? static_cast<std::size_t>(colon - a) : n;
    return id.is_host({a, host_len}) &&
           id.is_port(scheme, colon ? colon + 1 : nullptr, colon ? n - host_len - 1 : 0);
}

inline bool rview_is_proxy(const quendra_filter_ctx *ctx) {
    return ctx->rview && (ctx->rview->flags & RVIEW_IS_PROXY);
}

inline const char *rview_view(const quendra_filter_ctx *ctx) {
    return ctx->rview ? ctx->rview->view : nullptr;
}

// part[0..part_len) + sep + url up to its first '#', in one allocation.
char *join_url(apr_pool_t *p, const char *part, std::size_t part_len, const char *sep,
               const char *url, bool cut_fragment) {
    std::size_t sep_len = std::strlen(sep);
    std::size_t url_len = cut_fragment ? std::strcspn(url, "#") : std::strlen(url);
    char *out = static_cast<char *>(apr_palloc(p, part_len + sep_len + url_len + 1));
    std::memcpy(out, part, part_len);
    std::memcpy(out + part_len, sep, sep_len);
    std::memcpy(out + part_len + sep_len, url, url_len);
    out[part_len + sep_len + url_len] = '\0';
    return out;
}

// Removes the ".." segments that would climb above the root ("/../a" is
// "/a" to every browser, and servers refuse the raw form). Other dot
// segments stay as written. path points at the path's first "/".
void clamp_dot_segments(char *path) {
    int depth = 0;
    for (char *seg = path; *seg == '/';) {
        char *end = seg + 1 + std::strcspn(seg + 1, "/?#");
        std::string_view name(seg + 1, static_cast<std::size_t>(end - seg - 1));
        if (name == ".." && depth == 0) {
            // Keep one "/" when nothing follows, so the path stays a path.
            char *from = *end == '/' ? seg : seg + 1;
            std::memmove(from, end, std::strlen(end) + 1);
            continue;
        }
        if (name == "..")
            --depth;
        else if (name != ".")
            ++depth;
        seg = end;
    }
}

// url begins with a scheme ("mailto:", "http:"): not relative.
bool has_scheme(const char *url) {
    const char *s = url;
    while (is_alpha(static_cast<unsigned char>(*s))) ++s;
    return s != url && *s == ':';
}

// url (not http, no scheme) against an http(s) base, as a browser joins
// them, without its fragment; null when base is no http URL.
char *join_with_base(quendra_filter_ctx *ctx, const char *url, const char *base) {
    if (!base || !is_http_url(base)) return nullptr;
    // The base's parts: scheme "http:" or "https:", authority, path, query, fragment.
    std::size_t auth = base[4] == 's' ? 8 : 7;
    std::size_t path = auth + std::strcspn(base + auth, "/?#");
    std::size_t path_end = path + std::strcspn(base + path, "?#");
    std::size_t query_end = path_end + std::strcspn(base + path_end, "#");

    if (url[0] == '#') return join_url(scratch_pool(ctx), base, query_end, "", url, false);

    const char *sep = "";
    std::size_t keep;
    if (is_network_path(url)) {
        keep = auth - 2;  // the base's scheme and its colon
    } else if (url[0] == '/') {
        keep = path;
    } else if (url[0] == '?') {
        keep = path_end;
    } else {
        keep = 0;
        for (std::size_t i = path; i < path_end; ++i)
            if (base[i] == '/') keep = i + 1;
        if (keep == 0) {
            // No path after the host: the directory is the root.
            keep = path;
            sep = "/";
        }
    }
    char *joined = join_url(scratch_pool(ctx), base, keep, sep, url, true);
    if (std::strstr(url, ".."))
        clamp_dot_segments(joined + auth + std::strcspn(joined + auth, "/?#"));
    return joined;
}

// ---------------------------------------------------------------------------
// The gateway: a page read through it has every link written as a gateway
// URL (prefix, view segment, the target's absolute URL), so the reader stays
// in it; its resources are absolute URLs at their origin, which the browser
// loads itself.

inline const char *gateway_of(const quendra_filter_ctx *ctx) {
    return ctx->req ? ctx->req->gateway_prefix : nullptr;
}

bool is_gateway_url(const char *gw, const char *url) {
    const std::size_t n = std::strlen(gw);
    return std::strncmp(url, gw, n) == 0 && url[n] == '/';
}

const char *gateway_wrap(quendra_filter_ctx *ctx, const char *abs, const char *subview) {
    const char *view = rview_view(ctx);
    apr_pool_t *p = scratch_pool(ctx);
    return apr_pstrcat(p, gateway_of(ctx), view ? view_segment(p, view, subview) : "", "/", abs,
                       nullptr);
}

// nav: a link the reader follows (a gateway URL), else a resource (its
// absolute URL at the origin). An in-page fragment stays as written; so do
// mailto: and the other schemes.
const char *gateway_resolve(quendra_filter_ctx *ctx, const char *url, const char *base, bool nav,
                            const char *subview) {
    if (!url || !*url) return url;
    if (is_gateway_url(gateway_of(ctx), url)) return url;
    if (url[0] == '#' && ctx->frame_depth == 0) return url;
    const char *abs = url;
    if (!is_http_url(url)) {
        if (has_scheme(url)) return url;
        abs = join_with_base(ctx, url, base ? base : ctx->base_url);
        if (!abs) return url;
        if (const char *hash = std::strchr(url, '#'))
            abs = apr_pstrcat(scratch_pool(ctx), abs, hash, nullptr);
    }
    return nav ? gateway_wrap(ctx, abs, subview) : abs;
}

}  // namespace

const char *https_handover(quendra_filter_ctx *ctx, const char *url) {
    const char *gw = ctx->req->https_gateway;
    if (!gw || !url || !has_prefix(url, "https://")) return url;
    const char *view = rview_view(ctx);
    apr_pool_t *p = scratch_pool(ctx);
    return apr_pstrcat(p, gw, view ? view_segment(p, view, link_subview(ctx)) : "", "/",
                       url_without_view(p, url), nullptr);
}

const char *gateway_link(quendra_filter_ctx *ctx, const char *url, bool nav) {
    return gateway_resolve(ctx, trim_url(scratch_pool(ctx), url), ctx->base_url, nav, link_subview(ctx));
}

const char *map_url(quendra_filter_ctx *ctx, const char *url) {
    if (!url || !ctx->dconf) return url;
    for (const url_map_entry *e = ctx->dconf->url_maps; e; e = e->next) {
        std::string_view from(e->from ? e->from : "");
        if (starts_with_nocase(url, from))
            return apr_pstrcat(scratch_pool(ctx), e->to ? e->to : "", url + from.size(),
                               nullptr);
    }
    return url;
}

const char *link_subview(const quendra_filter_ctx *ctx) {
    // A link written in a frame document leads to the page in the view
    // itself, with its toolbar; in Article the frame's text may be the
    // article, whose links keep the reader in the sub-view.
    if (!ctx->rview || (ctx->frame_depth > 0 && ctx->article != ARTICLE_BUILD)) return nullptr;
    // An Article asked for while too many were built is the main view's page.
    return ctx->article == ARTICLE_BUSY ? nullptr : ctx->rview->subview;
}

const char *add_view_prefix(quendra_filter_ctx *ctx, const char *url) {
    return add_view_prefix_in(ctx, url, link_subview(ctx));
}

const char *add_view_prefix_in(quendra_filter_ctx *ctx, const char *url, const char *sub) {
    if (!url) return nullptr;
    if (const char *gw = gateway_of(ctx))
        return is_http_url(url) && !is_gateway_url(gw, url) ? gateway_wrap(ctx, url, sub) : url;
    if (starts_with_nocase(url, "mailto:")) return url;
    const char *view = rview_view(ctx);
    if (!view) return url;
    // Without "//" there is no host part, and no URL here gets the segment.
    if (!std::strstr(url, "//")) return url;
    bool proxy = rview_is_proxy(ctx);
    server_id id{};
    if (!proxy) {
        id = this_server(ctx->req);
        if (!may_name_server(url, id)) return url;
    }
    apr_uri_t u;
    if (apr_uri_parse(scratch_pool(ctx), url, &u) != APR_SUCCESS) return url;
    // A path in a view already keeps it: the view hook cuts one segment, and
    // a second would be left in the path the server or origin is asked for.
    if (u.path && std::strstr(u.path, "/view=")) return url;
    if (proxy) {
        // A relative URL has no path of its own to put the segment in front
        // of; the browser resolves it against a page already in the view.
        if (!u.hostname) return url;
    } else if (!u.hostname || !id.is_host(u.hostname) ||
               !id.is_port(u.scheme, u.port_str, u.port_str ? std::strlen(u.port_str) : 0)) {
        return url;
    }
    u.path = apr_pstrcat(scratch_pool(ctx), view_segment(scratch_pool(ctx), view, sub),
                         u.path ? u.path : "", nullptr);
    // Reveal the password: the URL must come back as written, not masked.
    return apr_uri_unparse(scratch_pool(ctx), &u, APR_URI_UNP_REVEALPASSWORD);
}

const char *view_link(quendra_filter_ctx *ctx, const char *url) {
    return view_link_in(ctx, url, link_subview(ctx));
}

const char *view_link_in(quendra_filter_ctx *ctx, const char *url, const char *subview) {
    if (!url) return nullptr;
    if (gateway_of(ctx)) return gateway_resolve(ctx, url, ctx->base_url, true, subview);
    if (ctx->req->proxy_request) url = map_url(ctx, url);
    const char *view = rview_view(ctx);
    if (!view) return url;
    // A link that names a view already keeps it: a second segment would be
    // left in the path and the link would lead nowhere.
    if (path_in_view(url)) return url;
    // Article keeps its reader in the sub-view (reader mode stays on).
    if (url[0] == '/' && url[1] != '/')
        return apr_pstrcat(scratch_pool(ctx),
                           view_segment(scratch_pool(ctx), view, ctx->article == ARTICLE_BUILD ? subview : nullptr),
                           url, nullptr);
    if (is_http_url(url) || is_network_path(url)) return add_view_prefix_in(ctx, url, subview);
    return url;
}

const char *base_target(quendra_filter_ctx *ctx, const char *href) {
    if (!href) return nullptr;
    if (is_http_url(href)) return href;
    if (has_scheme(href)) return nullptr;
    // Resolved, never view-prefixed: the base is the page's own URL space.
    const char *abs = resolve_url_in(ctx, href, ctx->base_url, -1, nullptr);
    return abs && is_http_url(abs) ? abs : nullptr;
}

const char *page_link(quendra_filter_ctx *ctx, const char *url, bool keep_view) {
    if (gateway_of(ctx)) return url ? gateway_link(ctx, url, keep_view) : url;
    if (!url || !(ctx->state & ST_BASE_SEEN) || has_scheme(url) || is_network_path(url))
        return keep_view ? view_link(ctx, url) : url;
    const char *joined = resolve_url_in(ctx, url, ctx->base_url, -1, nullptr);
    if (!joined || !is_http_url(joined)) return keep_view ? view_link(ctx, url) : url;
    // The fragment goes where the original went.
    if (const char *hash = std::strchr(url, '#'); hash && !std::strchr(joined, '#'))
        joined = apr_pstrcat(scratch_pool(ctx), joined, hash, nullptr);
    if (rview_is_proxy(ctx)) return keep_view ? add_view_prefix(ctx, joined) : joined;
    // On this very server the link is written from its path, as the page
    // wrote its own: the reader reaches it by the name they used.
    if (!may_name_server(joined, this_server(ctx->req))) return joined;
    apr_uri_t u;
    if (apr_uri_parse(scratch_pool(ctx), joined, &u) != APR_SUCCESS || !u.hostname ||
        !this_server(ctx->req).is_host(u.hostname) ||
        !this_server(ctx->req).is_port(u.scheme, u.port_str, u.port_str ? std::strlen(u.port_str) : 0))
        return joined;
    std::size_t at = 0;
    link_path(joined, &at);
    const char *path = joined[at] == '/' ? joined + at
                                         : apr_pstrcat(scratch_pool(ctx), "/", joined + at, nullptr);
    return keep_view ? view_link(ctx, path) : path;
}

const char *resolve_url(quendra_filter_ctx *ctx, const char *url, const char *base, int keep_view) {
    return resolve_url_in(ctx, url, base, keep_view, link_subview(ctx));
}

const char *resolve_url_in(quendra_filter_ctx *ctx, const char *url, const char *base,
                           int keep_view, const char *subview) {
    if (!url) return nullptr;
    // What a browser drops before it resolves: a link written over lines or
    // padded with blanks leads where the browser goes, not to base + blanks.
    url = trim_url(scratch_pool(ctx), url);
    if (gateway_of(ctx)) return gateway_resolve(ctx, url, base, keep_view > 0, subview);
    if (ctx->req->proxy_request) url = map_url(ctx, url);
    if (keep_view == 0 && rview_is_proxy(ctx)) keep_view = -1;
    if (path_in_view(url)) return url;
    if (is_http_url(url)) return keep_view ? add_view_prefix_in(ctx, url, subview) : url;
    const char *s = url;
    while (is_alpha(static_cast<unsigned char>(*s))) ++s;
    if (*s == ':') return url;
    if (!base || !is_http_url(base)) return keep_view ? add_view_prefix_in(ctx, url, subview) : url;
    char *joined = join_with_base(ctx, url, base);
    if (url[0] == '#') return joined;
    return keep_view > 0 ? add_view_prefix_in(ctx, joined, subview) : joined;
}

namespace {

// A browser reads no more candidates than a page has sizes for: the rest,
// past this many, are left out rather than each resolved in full.
constexpr unsigned SRCSET_CANDIDATES_MAX = 64;

// Where a candidate's descriptors end: at its first comma outside
// parentheses, or at the end.
std::size_t descriptors_end(std::string_view s, std::size_t i) {
    bool in_parens = false;
    for (; i < s.size(); ++i) {
        if (in_parens) in_parens = s[i] != ')';
        else if (s[i] == '(') in_parens = true;
        else if (s[i] == ',') break;
    }
    return i;
}

// A resolved URL as one candidate URL still: the white space its base may
// hold would split it, a comma at either end would be taken for a separator.
const char *srcset_url(apr_pool_t *p, const char *url) {
    const std::size_t n = std::strlen(url);
    std::size_t extra = 0;
    bool plain = true;
    for (std::size_t i = 0; i < n; ++i) {
        const bool edge_comma = url[i] == ',' && (i == 0 || i == n - 1);
        if (is_html_space(url[i]) || edge_comma) plain = false;
        if (url[i] == ' ' || url[i] == '\f' || edge_comma) extra += 2;
    }
    if (plain) return url;
    char *out = static_cast<char *>(apr_palloc(p, n + extra + 1));
    char *o = out;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = url[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;  // what URL parsing drops
        if (c == ' ' || c == '\f' || (c == ',' && (i == 0 || i == n - 1))) {
            static constexpr char HEX[] = "0123456789ABCDEF";
            *o++ = '%';
            *o++ = HEX[static_cast<unsigned char>(c) >> 4];
            *o++ = HEX[c & 0xF];
        } else {
            *o++ = c;
        }
    }
    *o = '\0';
    return out;
}

}  // namespace

// Candidates are split as browsers split them: a URL runs to white space
// (commas inside it are its own, data: URLs included), less the commas it
// ends with; its descriptors run to the next comma outside parentheses.
const char *resolve_srcset(quendra_filter_ctx *ctx, const char *srcset, const char *base, int keep_view) {
    if (!srcset) return nullptr;
    const std::string_view s(srcset);
    struct piece {
        std::size_t from, to;  // the URL's place in srcset
        const char *url;       // what takes it
    } pieces[SRCSET_CANDIDATES_MAX];
    unsigned count = 0;
    std::size_t i = 0, cut = s.size();
    for (;;) {
        while (i < s.size() && (is_html_space(s[i]) || s[i] == ',')) ++i;
        if (i == s.size()) break;
        if (count == SRCSET_CANDIDATES_MAX) {
            cut = i;
            while (cut > 0 && (is_html_space(s[cut - 1]) || s[cut - 1] == ',')) --cut;
            break;
        }
        std::size_t end = i;
        while (end < s.size() && !is_html_space(s[end])) ++end;
        std::size_t url_end = end;
        while (s[url_end - 1] == ',') --url_end;  // s[i] is no comma
        const char *url = apr_pstrmemdup(scratch_pool(ctx), s.data() + i, url_end - i);
        const char *out = resolve_url(ctx, url, base, keep_view);
        // What resolves to nothing (control characters alone) stays as written.
        if (out && *out) pieces[count++] = {i, url_end, srcset_url(scratch_pool(ctx), out)};
        // A URL that ends with a comma has no descriptors.
        i = url_end < end ? end : descriptors_end(s, end);
    }
    std::size_t len = cut;
    for (unsigned k = 0; k < count; ++k) len += std::strlen(pieces[k].url) - (pieces[k].to - pieces[k].from);
    char *out = static_cast<char *>(apr_palloc(scratch_pool(ctx), len + 1));
    char *o = out;
    std::size_t at = 0;
    for (unsigned k = 0; k < count; ++k) {
        std::memcpy(o, s.data() + at, pieces[k].from - at);
        o += pieces[k].from - at;
        const std::size_t n = std::strlen(pieces[k].url);
        std::memcpy(o, pieces[k].url, n);
        o += n;
        at = pieces[k].to;
    }
    std::memcpy(o, s.data() + at, cut - at);
    o[cut - at] = '\0';
    return out;
}

// ---------------------------------------------------------------------------
// Toolbar

// Writes request text into an href: percent-escapes what needs it and
// leaves the markup escaping to put_escaped.
void put_url_text(quendra_filter_ctx *ctx, const char *text, bool decoded) {
    put_escaped(ctx, pct_escape(scratch_pool(ctx), text, decoded));
}

namespace {

void put_view_segment(quendra_filter_ctx *ctx, const char *view, const char *subview) {
    put_escaped(ctx, view_segment(scratch_pool(ctx), view, subview));
}

}  // namespace

namespace {
// Colours of the toolbar's own where the page's styles stay in force and
// could hide it (white on white, say): black on white and the usual link
// blue, contrasts of 21:1 and 9.4:1. Inline and !important, so that only
// the reader's own style sheet overrides them.
constexpr const char TOOLBAR_TEXT_COLOURS[] = "color: #000 !important; background: #fff !important;";
constexpr const char TOOLBAR_LINK_COLOURS[] = "color: #00e !important; background: #fff !important;";
}  // namespace

void put_own_colours(quendra_filter_ctx *ctx, bool link) {
    if (ctx->mode & VM_NO_STYLING) return;
    put_text(ctx, " style=\"");
    put_text(ctx, link ? TOOLBAR_LINK_COLOURS : TOOLBAR_TEXT_COLOURS);
    put_char(ctx, '"');
}

void toolbar_href(quendra_filter_ctx *ctx, const char *view, const char *subview) {
    put_text(ctx, "[<a href=\"");
    put_view_segment(ctx, view, subview);
    // The server decoded the path before the handler ran.
    const char *uri = ctx->req->path;
    put_url_text(ctx, uri && *uri ? uri : "/", true);
}

void toolbar_proxy_href(quendra_filter_ctx *ctx, const char *view, const char *subview) {
    const quendra_request_info *r = ctx->req;
    put_text(ctx, "[<a href=\"");
    if (r->scheme) {
        put_escaped(ctx, r->scheme);
        put_text(ctx, "://");
    }
    // Host information as the request wrote it, less any user name and
    // password: those must not be copied into the page.
    if (const char *host = r->hostinfo) {
        if (const char *at = std::strrchr(host, '@')) host = at + 1;
        put_escaped(ctx, host);
    }
    put_view_segment(ctx, view, subview);
    const char *path = r->target_path;
    if (path && *path) {
        if (const char *sep = std::strstr(path, "://")) path = std::strchr(sep + 3, '/');
    }
    // A proxy request's path is left encoded by the server.
    put_url_text(ctx, path && *path ? path : "/", false);
}

// The same target through the gateway in another view; path is the
// target's URL as the request wrote it (encoded).
void toolbar_gateway_href(quendra_filter_ctx *ctx, const char *view, const char *subview) {
    put_text(ctx, "[<a href=\"");
    put_escaped(ctx, gateway_of(ctx));
    put_view_segment(ctx, view, subview);
    put_char(ctx, '/');
    put_url_text(ctx, ctx->req->path ? ctx->req->path : "", false);
}

void toolbar_entry(quendra_filter_ctx *ctx, const char *view, const char *subview, unsigned char key,
                   bool current, std::string_view words) {
    if (gateway_of(ctx))
        toolbar_gateway_href(ctx, view, subview);
    else if (rview_is_proxy(ctx))
        toolbar_proxy_href(ctx, view, subview);
    else
        toolbar_href(ctx, view, subview);
    if (ctx->req->query && !gateway_of(ctx)) {
        put_char(ctx, '?');
        put_url_text(ctx, ctx->req->query, false);
    }
    // A positive tab order takes the first Tab from the top of the page to
    // the toolbar: only where QuendraTabindex YES asks for it.
    if (ctx->dconf->no_tabindex < 0) {
        put_text(ctx, "\" tabindex=\"");
        put_char(ctx, ctx->next_tabindex);
        ++ctx->next_tabindex;
    }
    if (key) {
        // The key is configured text inside an attribute: a quote must not end it.
        const char k[2] = {static_cast<char>(key), '\0'};
        put_text(ctx, "\" accesskey=\"");
        put_escaped(ctx, k);
    }
    // aria-current came after the +ARIA document types: HTML5 output only.
    if (current && ctx->doc == DOC_HTML5) put_text(ctx, "\" aria-current=\"page");
    const bool styled = !(ctx->mode & VM_NO_STYLING);
    if (styled) {
        put_text(ctx, "\" style=\"");
        put_text(ctx, TOOLBAR_LINK_COLOURS);
    }
    put_text(ctx, "\">");
    // The view in force, marked for the eye and in words that every reader
    // gets, whatever the doctype; the mark takes the link's colours, or a
    // page's rule for it would decide them.
    if (current) {
        put_text(ctx, "<strong");
        if (styled) {
            put_text(ctx, " style=\"");
            put_text(ctx, TOOLBAR_LINK_COLOURS);
            put_char(ctx, '"');
        }
        put_char(ctx, '>');
    }
    put_escaped(ctx, subview ? subview : view);
    if (current) put_text(ctx, "</strong>");
    // What the view is, in a few plain words, in the link's name.
    if (!words.empty()) {
        put_text(ctx, ": ");
        put_sv(ctx, words);
    }
    if (current) put_text(ctx, " (current view)");
    put_text(ctx, "</a>]\n");
}

// The rest of a toolbar link's start tag after its href: its place in the
// tab order and its colours, as the views' entries have them.
void toolbar_link_end(quendra_filter_ctx *ctx, bool styled) {
    if (ctx->dconf->no_tabindex < 0) {
        put_text(ctx, "\" tabindex=\"");
        put_char(ctx, ctx->next_tabindex);
        ++ctx->next_tabindex;
    }
    if (styled) {
        put_text(ctx, "\" style=\"");
        put_text(ctx, TOOLBAR_LINK_COLOURS);
    }
    put_text(ctx, "\">");
}

void write_toolbar(quendra_filter_ctx *ctx) {
    if (!toolbar_due(ctx)) return;
    const char *in_force = rview_view(ctx);
    // Its texts are English, whatever the page's language; its colours are
    // its own in the views that keep the page's styles.
    const bool styled = !(ctx->mode & VM_NO_STYLING);
    // A navigation landmark, named by its heading.
    const bool html5 = ctx->doc == DOC_HTML5;
    put_text(ctx, html5 ? "<nav id=\"quendra\"" : "<div id=\"quendra\" role=\"navigation\"");
    put_text(ctx, " aria-labelledby=\"quendra-title\"");
    put_own_lang(ctx);
    put_text(ctx, " style=\"clear: both;");
    if (styled) {
        put_char(ctx, ' ');
        put_text(ctx, TOOLBAR_TEXT_COLOURS);
    }
    put_text(ctx, "\">\n<h2 id=\"quendra-title\"");
    if (styled) {
        put_text(ctx, " style=\"");
        put_text(ctx, TOOLBAR_TEXT_COLOURS);
        put_char(ctx, '"');
    }
    put_text(ctx, ">Quendra Options</h2>\n");
    for (const view_def &v : VIEWS) {
        unsigned char key = ctx->dconf->*v.key;
        // A sub-view's entry is the view in force with that sub-view.
        const char *name = v.is_subview ? in_force : v.name.data();
        if (key == VIEW_KEY_OFF || !name) continue;
        toolbar_entry(ctx, name, v.is_subview ? v.name.data() : nullptr, key, v.mode == view_in_force(ctx),
                      v.words);
    }
    if (const char *gw = gateway_of(ctx)) {
        // The page itself, left for, and the gateway's start page.
        put_text(ctx, "[<a href=\"");
        put_url_text(ctx, ctx->req->path ? ctx->req->path : "", false);
        toolbar_link_end(ctx, styled);
        put_text(ctx, "Original page</a>]\n[<a href=\"");
        put_escaped(ctx, gw);
        put_char(ctx, '/');
        toolbar_link_end(ctx, styled);
        put_text(ctx, "Read another address</a>]\n");
    }
    // Links that are no view of the page (the gateway's) go here, last.
    put_text(ctx, html5 ? "</nav>\n" : "</div>\n");
}
