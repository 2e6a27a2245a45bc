// The libcurl client's URLs: what goes on the wire for a URL a page gave,
// and a redirect's target. APR and libcurl only.
#include "remote_curl.h"

#include <cstring>

#include <curl/curl.h>

#include "apr_strings.h"

namespace {
inline bool needs_pct(unsigned char c) { return c <= 0x20 || c >= 0x7f; }
}  // namespace

// Bytes that cannot stand in a request line as they are (page URLs arrive
// with character references decoded) go out percent-escaped.
const char *wire_url(apr_pool_t *p, const char *url) {
    size_t extra = 0;
    for (const char *c = url; *c; ++c)
        if (needs_pct(static_cast<unsigned char>(*c))) extra += 2;
    if (!extra) return url;
    static constexpr char hex[] = "0123456789ABCDEF";
    char *out = static_cast<char *>(apr_palloc(p, strlen(url) + extra + 1));
    char *o = out;
    for (const char *c = url; *c; ++c) {
        const auto b = static_cast<unsigned char>(*c);
        if (needs_pct(b)) {
            *o++ = '%';
            *o++ = hex[b >> 4];
            *o++ = hex[b & 15];
        } else {
            *o++ = static_cast<char>(b);
        }
    }
    *o = '\0';
    return out;
}

// The URL as it goes on the wire (http or https only, no user name,
// password or fragment) and its host; false for anything else.
bool prepare_url(apr_pool_t *p, const char *url, const char **out, const char **host) {
    if (!url || !*url) return false;
    CURLU *u = curl_url();
    if (!u) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, wire_url(p, url), 0) == CURLUE_OK;
    char *scheme = nullptr, *h = nullptr, *full = nullptr;
    if (ok) ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
                 (strcmp(scheme, "http") == 0 || strcmp(scheme, "https") == 0);
    if (ok) {
        curl_url_set(u, CURLUPART_USER, nullptr, 0);
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
        curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
        ok = curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h && *h &&
             curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full;
    }
    if (ok) {
        *out = apr_pstrdup(p, full);
        *host = apr_pstrdup(p, h);
    }
    curl_free(scheme);
    curl_free(h);
    curl_free(full);
    curl_url_cleanup(u);
    return ok;
}

// A Location's target resolved against the URL that sent it, or null.
const char *resolve_location(apr_pool_t *p, const char *base, const char *location) {
    if (!location || !*location) return nullptr;
    CURLU *u = curl_url();
    if (!u) return nullptr;
    char *full = nullptr;
    const bool ok = curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK &&
                    curl_url_set(u, CURLUPART_URL, wire_url(p, location), 0) == CURLUE_OK &&
                    curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full;
    const char *out = ok ? apr_pstrdup(p, full) : nullptr;
    curl_free(full);
    curl_url_cleanup(u);
    return out;
}

