// Small string and URL helpers (strings.cpp and inline) that the engine and
// the httpd side share: ASCII comparisons, view segments, URL trimming.
#ifndef QUENDRA_STRINGS_H
#define QUENDRA_STRINGS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apr_pools.h"
#include <libxml/xmlstring.h>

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

#endif  // QUENDRA_STRINGS_H
