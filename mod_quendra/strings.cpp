// Small string helpers that every part of the engine shares.
#include <cstring>

#include "engine_internal.h"

// Works in two passes: the first counts the bytes to escape, the second writes into a buffer of
// exactly that size. When nothing needs escaping the caller gets its own pointer back, not a copy,
// so the result lives only as long as text does.
const char *pct_escape(apr_pool_t *p, const char *text, bool decoded) {
    std::size_t extra = 0;
    // Each escaped byte grows from one character to three, hence two extra; the byte 0xE9 becomes
    // "%E9".
    for (const char *s = text; *s; ++s)
        if (needs_pct(static_cast<unsigned char>(*s), decoded)) extra += 2;
    if (!extra) return text;
    static constexpr char hex[] = "0123456789ABCDEF";
    char *out = static_cast<char *>(apr_palloc(p, std::strlen(text) + extra + 1));
    char *o = out;
    for (const char *s = text; *s; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (needs_pct(c, decoded)) {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o = '\0';
    return out;
}

namespace {
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
}  // namespace

// Finds the first well-formed segment and leaves *m untouched when there is none. In
// "/view=Links-All/x" the match begins at 0, the view ends at 11, the subview starts at 12 and the
// segment ends at 15. Without a subview, as in "/view=Links/x", the last three offsets are all 11.
bool find_view_segment(std::string_view s, view_segment_match *m) {
    constexpr std::string_view lead = "/view=";
    for (std::size_t at = s.find(lead); at != std::string_view::npos; at = s.find(lead, at + 1)) {
        std::size_t i = at + lead.size();
        // The view: a capital and at least one small letter.
        if (i + 1 >= s.size() || !is_upper(s[i]) || !is_lower(s[i + 1])) continue;
        i += 2;
        while (i < s.size() && is_lower(s[i])) ++i;
        const std::size_t view_end = i;
        // The dash belongs to the segment even when no subview follows, so removing the segment
        // leaves no stray "-" behind.
        if (i < s.size() && s[i] == '-') ++i;
        const std::size_t sub_begin = i;
        if (i < s.size() && is_upper(s[i])) ++i;
        while (i < s.size() && is_lower(s[i])) ++i;
        *m = {at, view_end, sub_begin, i};
        return true;
    }
    return false;
}

const char *view_segment(apr_pool_t *p, const char *view, const char *subview) {
    return apr_pstrcat(p, "/view=", view, subview ? "-" : "", subview ? subview : "", nullptr);
}

std::string_view link_path(std::string_view u, std::size_t *at) {
    // A scheme: a letter, then letters, digits, "+", "-" or ".".
    auto scheme_char = [&](std::size_t i) {
        const char c = u[i];
        return is_upper(c) || is_lower(c) ||
               (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    };
    std::size_t begin = 0;
    std::size_t i = 0;
    while (i < u.size() && scheme_char(i)) ++i;
    const std::size_t after_scheme = (i > 0 && i < u.size() && u[i] == ':') ? i + 1 : 0;
    // Byte loops: find_first_of walks its set for every byte of the URL.
    if (u.substr(after_scheme, 2) == "//") {
        begin = after_scheme + 2;
        while (begin < u.size() && u[begin] != '/' && u[begin] != '?' && u[begin] != '#') ++begin;
    } else {
        begin = after_scheme;
    }
    std::size_t end = begin;
    while (end < u.size() && u[end] != '?' && u[end] != '#') ++end;
    if (at) *at = begin;
    return u.substr(begin, end - begin);
}

bool path_in_view(const char *url) {
    // Nearly no link has "/view=" anywhere: one strstr says so.
    return url && std::strstr(url, "/view=") && link_path(url).find("/view=") != std::string_view::npos;
}

const char *url_without_view(apr_pool_t *p, const char *url) {
    const char *key = url;
    if (const char *hash = std::strchr(url, '#'))
        key = apr_pstrmemdup(p, url, static_cast<apr_size_t>(hash - url));
    // Only the path holds a view segment; a query's "/view=" is the page's.
    std::size_t at = 0;
    const std::string_view path = link_path(key, &at);
    view_segment_match m;
    if (!find_view_segment(path, &m)) return key;
    // The match counts from the start of the path; adding at makes it count from the start of key.
    m.begin += at;
    m.end += at;
    const std::size_t len = std::strlen(key);
    char *k = static_cast<char *>(apr_palloc(p, len - (m.end - m.begin) + 1));
    std::memcpy(k, key, m.begin);
    // The extra byte copies the terminating null along with the tail.
    std::memcpy(k + m.begin, key + m.end, len - m.end + 1);
    return k;
}

// "12abc" gives 12; null or text without a leading number gives 0. Values too large stop at
// INT32_MAX, or its negative.
int32_t leading_number(const char *s) {
    if (!s) return 0;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    long long n = 0;
    while (*s >= '0' && *s <= '9') {
        // Once n reaches the limit further digits are skipped but still consumed, so n cannot
        // overflow however long the number is.
        if (n < INT32_MAX) n = n * 10 + (*s - '0');
        ++s;
    }
    if (n > INT32_MAX) n = INT32_MAX;
    return static_cast<int32_t>(neg ? -n : n);
}

const char *trim_url(apr_pool_t *p, const char *url) {
    if (!url) return nullptr;
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    auto tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
    const char *b = url;
    while (*b && c0_or_space(*b)) ++b;
    const char *e = b + std::strlen(b);
    while (e > b && c0_or_space(e[-1])) --e;
    // The first tab or line break, by strpbrk: any past e is in the blanks cut.
    const char *first_break = std::strpbrk(b, "\t\n\r");
    const bool inner = first_break && first_break < e;
    if (b == url && !*e && !inner) return url;
    char *out = static_cast<char *>(apr_palloc(p, static_cast<apr_size_t>(e - b) + 1));
    char *o = out;
    for (const char *s = b; s < e; ++s)
        if (!tab_or_newline(*s)) *o++ = *s;
    *o = '\0';
    return out;
}

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A browser's percent-encode sets for http(s): the path's, and the query's.
bool path_pct(unsigned char c) {
    return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
           c == '}';
}
bool query_pct(unsigned char c) {
    return c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>';
}

}  // namespace

const char *request_url(apr_pool_t *p, const char *url) {
    if (!url) return nullptr;
    const char *u = url_without_view(p, trim_url(p, url));
    // Scheme and authority: what comes before the path.
    std::size_t at = 0;
    link_path(u, &at);
    // The scheme and authority are never escaped: a byte there that would need it rejects the URL.
    for (std::size_t i = 0; i < at; ++i)
        if (needs_pct(static_cast<unsigned char>(u[i]), false)) return nullptr;
    std::size_t extra = 0;
    bool query = false;
    bool slash = false;
    for (const char *s = u + at; *s; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == '?') query = true;
        // A "%" in the path that escapes nothing makes no valid request:
        // servers refuse it (httpd logs it, as a proxy check too).
        if (c == '%' && !query && !(is_hex(s[1]) && is_hex(s[2]))) return nullptr;
        if (query ? query_pct(c) : path_pct(c)) extra += 2;
        // A backslash is replaced one for one, so it forces a copy but adds nothing to extra.
        if (c == '\\' && !query) slash = true;
    }
    if (!extra && !slash) return u;
    static constexpr char hex[] = "0123456789ABCDEF";
    char *out = static_cast<char *>(apr_palloc(p, std::strlen(u) + extra + 1));
    std::memcpy(out, u, at);
    char *o = out + at;
    // The second pass must switch from path to query rules at the same "?" as the first, or extra
    // would not match what is written.
    query = false;
    for (const char *s = u + at; *s; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == '?') query = true;
        if (c == '\\' && !query) {
            // In an http path a browser reads a backslash as a slash.
            *o++ = '/';
        } else if (query ? query_pct(c) : path_pct(c)) {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o = '\0';
    return out;
}
