// Response filter engine: the output filter, its per-response context, the
// SAX serialiser and the attribute whitelist.
#include "quendra.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <iconv.h>
#include <libxml/encoding.h>
#include <libxml/xmlerror.h>

#include "apr_file_info.h"
#include "apr_file_io.h"
#include "http_core.h"
#include "http_protocol.h"

namespace {

constexpr const char OUR_CONTENT_TYPE[] = "text/html;charset=utf-8";
constexpr const char INITIAL_CHUNK[] = "<!DOCTYPE html>\n";
constexpr const char HTML_DOCTYPE[] = "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n";
constexpr const char XHTML_DOCTYPE[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n";

// The start of a body is held until its charset is settled: long enough to
// see a meta charset in any reasonable head, short enough to keep latency low.
constexpr apr_size_t HOLD_LIMIT = 8192;
constexpr apr_size_t DECODE_BUF = 8192;
constexpr int TAIL_MAX = 16;

constexpr int PARSE_OPTIONS = HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC;

// ---------------------------------------------------------------------------
// The attribute whitelist

#define COMMON_ATTRS \
    "|id|class|style|title|onclick|ondblclick|onmousedown|onmouseup|onmouseover|" \
    "onmousemove|onmouseout|onkeypress|onkeydown|onkeyup|lang|dir|"

struct whitelist_row {
    const char *element;
    const char *entry;
};

constexpr whitelist_row WHITELIST[] = {
    {"tt", COMMON_ATTRS}, {"i", COMMON_ATTRS}, {"b", COMMON_ATTRS}, {"big", COMMON_ATTRS},
    {"small", COMMON_ATTRS}, {"em", COMMON_ATTRS}, {"strong", COMMON_ATTRS},
    {"dfn", COMMON_ATTRS}, {"code", COMMON_ATTRS}, {"samp", COMMON_ATTRS},
    {"kbd", COMMON_ATTRS}, {"var", COMMON_ATTRS}, {"cite", COMMON_ATTRS},
    {"abbr", COMMON_ATTRS}, {"acronym", COMMON_ATTRS}, {"sub", COMMON_ATTRS},
    {"sup", COMMON_ATTRS}, {"span", COMMON_ATTRS}, {"address", COMMON_ATTRS},
    {"div", COMMON_ATTRS}, {"hr", COMMON_ATTRS}, {"p", COMMON_ATTRS}, {"h1", COMMON_ATTRS},
    {"h2", COMMON_ATTRS}, {"h3", COMMON_ATTRS}, {"h4", COMMON_ATTRS}, {"h5", COMMON_ATTRS},
    {"h6", COMMON_ATTRS}, {"pre", COMMON_ATTRS}, {"dl", COMMON_ATTRS}, {"dd", COMMON_ATTRS},
    {"dt", COMMON_ATTRS}, {"ol", COMMON_ATTRS}, {"ul", COMMON_ATTRS}, {"li", COMMON_ATTRS},
    {"fieldset", COMMON_ATTRS}, {"caption", COMMON_ATTRS}, {"noscript", COMMON_ATTRS},
    {"bdo", "|id|class|style|title|lang|dir|"},
    {"br", "|id|class|style|title|"},
    {"body", COMMON_ATTRS "onload|onunload|"},
    {"a", COMMON_ATTRS "charset|type|name|href|hreflang|rel|rev|accesskey|shape|coords|"
          "tabindex|onfocus|onblur|"},
    {"map", COMMON_ATTRS "name|"},
    {"area", COMMON_ATTRS "shape|coords|href|nohref|alt|tabindex|accesskey|onfocus|onblur|"},
    {"link", COMMON_ATTRS "charset|href|hreflang|type|rel|rev|media|"},
    {"img", COMMON_ATTRS "src|alt|longdesc|name|height|width|usemap|ismap|"},
    {"object", COMMON_ATTRS "declare|classid|codebase|data|type|codetype|archive|standby|"
               "height|width|usemap|name|tabindex|"},
    {"param", "|id|name|value|valuetype|type|"},
    {"q", COMMON_ATTRS "cite|"},
    {"blockquote", COMMON_ATTRS "cite|"},
    {"ins", COMMON_ATTRS "datetime|cite|"},
    {"del", COMMON_ATTRS "datetime|cite|"},
    {"form", COMMON_ATTRS "action|method|enctype|accept|name|onsubmit|onreset|accept-charset|"},
    {"label", COMMON_ATTRS "for|accesskey|onfocus|onblur|"},
    {"input", COMMON_ATTRS "type|name|value|checked|disabled|readonly|size|maxlength|src|alt|"
              "usemap|ismap|tabindex|accesskey|onfocus|onblur|onselect|onchange|accept|"},
    {"select", COMMON_ATTRS "name|size|multiple|disabled|tabindex|onfocus|onblur|onchange|"},
    {"optgroup", COMMON_ATTRS "disabled|label|"},
    {"option", COMMON_ATTRS "disabled|label|selected|value|"},
    {"textarea", COMMON_ATTRS "name|rows|cols|disabled|readonly|tabindex|accesskey|onfocus|"
                 "onblur|onselect|onchange|"},
    {"legend", COMMON_ATTRS "accesskey|"},
    {"button", COMMON_ATTRS "name|value|type|disabled|tabindex|accesskey|onfocus|onblur|"},
    {"table", COMMON_ATTRS "summary|width|border|frame|rules|cellspacing|cellpadding|"
              "datapagesize|"},
    {"colgroup", COMMON_ATTRS "span|width|align|char|charoff|valign|"},
    {"col", COMMON_ATTRS "span|width|align|char|charoff|valign|"},
    {"thead", COMMON_ATTRS "align|char|charoff|valign|"},
    {"tbody", COMMON_ATTRS "align|char|charoff|valign|"},
    {"tfoot", COMMON_ATTRS "align|char|charoff|valign|"},
    {"tr", COMMON_ATTRS "align|char|charoff|valign|"},
    {"th", COMMON_ATTRS "abbr|axis|headers|scope|rowspan|colspan|align|char|charoff|valign|"},
    {"td", COMMON_ATTRS "abbr|axis|headers|scope|rowspan|colspan|align|char|charoff|valign|"},
    {"head", "|lang|dir|profile|"},
    {"title", "|lang|dir|"},
    {"html", "|lang|dir|"},
    {"base", "|href|"},
    {"meta", "|lang|dir|http-equiv|name|content|scheme|"},
    {"style", "|lang|dir|type|media|title|"},
    {"script", "|charset|type|src|defer|event|for|"},
};
static_assert(sizeof(WHITELIST) / sizeof(WHITELIST[0]) == 77);

#undef COMMON_ATTRS

const char *whitelist_entry(const quendra_filter_ctx *ctx, const char *element) {
    if (!ctx->sconf || !ctx->sconf->allowed_attrs || !element) return nullptr;
    return static_cast<const char *>(
        xmlHashLookup(ctx->sconf->allowed_attrs, reinterpret_cast<const xmlChar *>(element)));
}

// ---------------------------------------------------------------------------
// Parser diagnostics: libxml2 reports encoding and I/O trouble through its
// process-wide handlers, which by default print to stderr, i.e. the error
// log. While one of our parsers runs, this thread's handlers point here and
// log only at debug level; the previous handlers come back afterwards, so
// other users of libxml2 in the server keep theirs.

thread_local const request_rec *diag_request = nullptr;

void log_diagnostic(const char *text) {
    const request_rec *r = diag_request;
    if (!r || !text || !APLOG_R_IS_LEVEL(r, APLOG_DEBUG)) return;
    char line[512];
    std::size_t n = strnlen(text, sizeof line - 1);
    memcpy(line, text, n);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    line[n] = '\0';
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "parser: %s", line);
}

extern "C" void generic_diagnostic(void *, const char *msg, ...) {
    const request_rec *r = diag_request;
    if (!r || !APLOG_R_IS_LEVEL(r, APLOG_DEBUG)) return;
    char text[512];
    va_list ap;
    va_start(ap, msg);
    vsnprintf(text, sizeof text, msg, ap);
    va_end(ap);
    log_diagnostic(text);
}

extern "C" void structured_diagnostic(void *, xmlErrorPtr err) {
    if (err) log_diagnostic(err->message);
}

struct diag_scope {
    xmlGenericErrorFunc prev_generic;
    void *prev_generic_ctx;
    xmlStructuredErrorFunc prev_structured;
    void *prev_structured_ctx;
    const request_rec *prev_request;

    explicit diag_scope(const request_rec *r)
        : prev_generic(xmlGenericError),
          prev_generic_ctx(xmlGenericErrorContext),
          prev_structured(xmlStructuredError),
          prev_structured_ctx(xmlStructuredErrorContext),
          prev_request(diag_request) {
        if (r) diag_request = r;
        xmlSetGenericErrorFunc(nullptr, generic_diagnostic);
        xmlSetStructuredErrorFunc(nullptr, structured_diagnostic);
    }
    ~diag_scope() {
        xmlSetGenericErrorFunc(prev_generic_ctx, prev_generic);
        xmlSetStructuredErrorFunc(prev_structured_ctx, prev_structured);
        diag_request = prev_request;
    }
    diag_scope(const diag_scope &) = delete;
    diag_scope &operator=(const diag_scope &) = delete;
};

// ---------------------------------------------------------------------------
// Input decoding. Every parser of ours is fed UTF-8 only: the body is
// decoded here with the charset settled before the first byte reaches the
// parser, so the result does not depend on where the body is split, and a
// byte the charset rejects never halts the parser (libxml2 stops for good on
// a conversion error). Such a byte is kept as UTF-8 when it starts a valid
// UTF-8 sequence, and read as Latin-1 otherwise.

struct doc_input {
    htmlParserCtxtPtr parser;
    apr_pool_t *pool;
    const request_rec *r;            // for diagnostics; may be null
    const char *declared;            // charset named by the content type, unquoted
    xmlCharEncodingHandlerPtr handler; // null: the input is UTF-8
    bool decided;
    bool dead;                       // the parser stopped; nothing more is pushed
    char *hold;
    apr_size_t hold_len;
    unsigned char tail[TAIL_MAX];    // incomplete sequence carried to the next chunk
    int tail_len;
    char *out;
    apr_size_t out_len;
};

enum class decode_kind { utf8, input_func, iconv_func };

decode_kind kind_of(const doc_input *in) {
    if (!in->handler) return decode_kind::utf8;
    if (in->handler->input) return decode_kind::input_func;
    return decode_kind::iconv_func;
}

// Length of the valid UTF-8 sequence at s (n bytes available): >0 valid,
// 0 invalid, -1 a valid prefix that needs more bytes.
int utf8_seq(const unsigned char *s, apr_size_t n) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    for (int i = 1; i < len; ++i) {
        if (static_cast<apr_size_t>(i) >= n) return -1;
        unsigned char b = s[i];
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    }
    return len;
}

int push_utf8(htmlParserCtxtPtr parser, const char *data, int len, int terminate);

void flush_out(doc_input *in) {
    if (in->out_len == 0) return;
    if (!in->dead && push_utf8(in->parser, in->out, static_cast<int>(in->out_len), 0) < 0)
        in->dead = true;
    in->out_len = 0;
}

void emit(doc_input *in, const char *data, apr_size_t len) {
    // A long run that needs no conversion goes to the parser as it is,
    // without a copy through the decode buffer.
    if (len >= DECODE_BUF / 2) {
        flush_out(in);
        if (!in->dead && push_utf8(in->parser, data, static_cast<int>(len), 0) < 0) in->dead = true;
        return;
    }
    while (len > 0) {
        apr_size_t room = DECODE_BUF - in->out_len;
        if (room == 0) {
            flush_out(in);
            continue;
        }
        apr_size_t n = len < room ? len : room;
        memcpy(in->out + in->out_len, data, n);
        in->out_len += n;
        data += n;
        len -= n;
    }
}

void emit_latin1(doc_input *in, unsigned char c) {
    if (c == 0) {
        emit(in, "\xEF\xBF\xBD", 3);  // NUL would end the parser's buffer scans
    } else if (c < 0x80) {
        char b = static_cast<char>(c);
        emit(in, &b, 1);
    } else {
        char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        emit(in, b, 2);
    }
}

// A byte sequence the charset rejected at s: returns the bytes taken, or 0
// when it may be the start of a UTF-8 sequence that the next chunk completes.
apr_size_t rescue(doc_input *in, const unsigned char *s, apr_size_t n, bool final) {
    int l = utf8_seq(s, n);
    if (l > 1) {
        emit(in, reinterpret_cast<const char *>(s), static_cast<apr_size_t>(l));
        return static_cast<apr_size_t>(l);
    }
    if (l < 0 && !final) return 0;
    emit_latin1(in, s[0]);
    return 1;
}

// Decodes as much of s as can be decoded now; returns the bytes consumed.
// Without final, an incomplete sequence at the end is left unconsumed.
apr_size_t decode_block(doc_input *in, const unsigned char *s, apr_size_t n, bool final) {
    apr_size_t pos = 0;
    switch (kind_of(in)) {
    case decode_kind::utf8: {
        apr_size_t run = 0;
        while (pos < n) {
            // Plain ASCII without NUL, eight bytes at a time.
            while (pos + 8 <= n) {
                uint64_t w;
                memcpy(&w, s + pos, 8);
                constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
                if ((w & highs) || ((w - ones) & ~w & highs)) break;
                pos += 8;
            }
            if (pos >= n) break;
            unsigned char c = s[pos];
            int l = (c >= 0x80) ? utf8_seq(s + pos, n - pos) : (c == 0 ? 0 : 1);
            if (l > 0) {
                pos += static_cast<apr_size_t>(l);
                continue;
            }
            emit(in, reinterpret_cast<const char *>(s + run), pos - run);
            if (l < 0 && !final) return pos;
            emit_latin1(in, c);
            run = ++pos;
        }
        emit(in, reinterpret_cast<const char *>(s + run), pos - run);
        return pos;
    }
    case decode_kind::input_func:
        while (pos < n) {
            if (DECODE_BUF - in->out_len < 16) flush_out(in);
            int outlen = static_cast<int>(DECODE_BUF - in->out_len);
            apr_size_t chunk = n - pos;
            if (chunk > DECODE_BUF / 4) chunk = DECODE_BUF / 4;
            int inlen = static_cast<int>(chunk);
            int ret = in->handler->input(reinterpret_cast<unsigned char *>(in->out + in->out_len),
                                         &outlen, s + pos, &inlen);
            if (outlen > 0) in->out_len += static_cast<apr_size_t>(outlen);
            if (inlen > 0) pos += static_cast<apr_size_t>(inlen);
            if (ret == -2) {
                apr_size_t took = rescue(in, s + pos, n - pos, final);
                if (took == 0) return pos;
                pos += took;
            } else if (inlen <= 0 && outlen <= 0) {
                // Nothing moved: an incomplete sequence at the end.
                if (!final) return pos;
                pos += rescue(in, s + pos, n - pos, true);
            }
        }
        return pos;
    case decode_kind::iconv_func:
        while (pos < n) {
            if (DECODE_BUF - in->out_len < 16) flush_out(in);
            char *inp = const_cast<char *>(reinterpret_cast<const char *>(s + pos));
            std::size_t inleft = n - pos;
            char *outp = in->out + in->out_len;
            std::size_t outleft = DECODE_BUF - in->out_len;
            std::size_t rc = iconv(in->handler->iconv_in, &inp, &inleft, &outp, &outleft);
            int err = (rc == static_cast<std::size_t>(-1)) ? errno : 0;
            in->out_len = static_cast<apr_size_t>(outp - in->out);
            pos = n - inleft;
            if (err == EILSEQ || (err == EINVAL && final)) {
                iconv(in->handler->iconv_in, nullptr, nullptr, nullptr, nullptr);
                apr_size_t took = rescue(in, s + pos, n - pos, final);
                if (took == 0) return pos;
                pos += took;
            } else if (err == EINVAL) {
                return pos;
            } else if (err != 0 && err != E2BIG) {
                pos += rescue(in, s + pos, n - pos, true);
            }
        }
        return pos;
    }
    return pos;
}

void decode(doc_input *in, const char *data, apr_size_t len, bool final) {
    auto *s = reinterpret_cast<const unsigned char *>(data);
    // First finish a sequence left over from the previous chunk.
    while (in->tail_len > 0 && (len > 0 || final)) {
        unsigned char tmp[2 * TAIL_MAX];
        apr_size_t old = static_cast<apr_size_t>(in->tail_len);
        apr_size_t add = len < TAIL_MAX ? len : TAIL_MAX;
        memcpy(tmp, in->tail, old);
        // At the end of stream there is no body at all: s is null.
        if (add) memcpy(tmp + old, s, add);
        bool last = final && add == len;
        apr_size_t took = decode_block(in, tmp, old + add, last);
        if (took >= old) {
            s += took - old;
            len -= took - old;
            in->tail_len = 0;
        } else {
            // Still incomplete with everything there is: carry it all.
            apr_size_t keep = old + add - took;
            if (keep > TAIL_MAX) {
                // Cannot happen for real charsets; never let it grow.
                decode_block(in, tmp + took, keep, true);
                keep = 0;
            }
            memcpy(in->tail, tmp + took, keep);
            in->tail_len = static_cast<int>(keep);
            s += add;
            len -= add;
            if (!last) continue;
        }
        if (last) break;
    }
    if (len > 0) {
        apr_size_t took = decode_block(in, s, len, final);
        apr_size_t keep = len - took;
        if (keep > TAIL_MAX) {
            decode_block(in, s + took, keep, true);
            keep = 0;
        }
        memcpy(in->tail, s + took, keep);
        in->tail_len = static_cast<int>(keep);
    }
}

// The charset name made usable: quotes and blanks dropped.
const char *clean_charset(apr_pool_t *p, const char *cs) {
    if (!cs) return nullptr;
    while (*cs == '"' || *cs == '\'' || *cs == ' ' || *cs == '\t') ++cs;
    apr_size_t n = strlen(cs);
    while (n > 0 && (cs[n - 1] == '"' || cs[n - 1] == '\'' || cs[n - 1] == ' ' ||
                     cs[n - 1] == '\t'))
        --n;
    if (n == 0) return nullptr;
    return apr_pstrndup(p, cs, n);
}

bool is_utf8_name(const char *name) {
    return xmlParseCharEncoding(name) == XML_CHAR_ENCODING_UTF8;
}

bool is_wide_name(const char *name) {
    xmlCharEncoding e = xmlParseCharEncoding(name);
    return e == XML_CHAR_ENCODING_UTF16LE || e == XML_CHAR_ENCODING_UTF16BE ||
           e == XML_CHAR_ENCODING_UCS4LE || e == XML_CHAR_ENCODING_UCS4BE ||
           starts_with_nocase(name, "utf-16") || starts_with_nocase(name, "utf-32");
}

apr_status_t close_handler(void *data) {
    xmlCharEncCloseFunc(static_cast<xmlCharEncodingHandlerPtr>(data));
    return APR_SUCCESS;
}

// Pages labelled Latin-1 or ASCII are windows-1252 in practice, and every
// browser reads them so: as labelled, their curly quotes and dashes (0x80 to
// 0x9F) would come out as invisible control characters.
constexpr std::string_view WINDOWS_1252_LABELS[] = {
    "iso-8859-1", "iso8859-1", "iso_8859-1", "iso_8859-1:1987", "latin1", "l1", "us-ascii",
    "ascii", "ansi_x3.4-1968", "cp819", "ibm819", "iso-ir-100", "csisolatin1", "x-cp1252",
    "cp1252"};

const char *browser_charset(const char *name) {
    for (std::string_view label : WINDOWS_1252_LABELS)
        if (std::strlen(name) == label.size() && starts_with_nocase(name, label))
            return "windows-1252";
    return name;
}

// A decoder for the named charset: true when one was found (utf8 set for
// UTF-8, which needs none).
bool find_decoder(doc_input *in, const char *name, xmlCharEncodingHandlerPtr *out, bool *utf8) {
    *out = nullptr;
    *utf8 = false;
    if (!name || !*name) return false;
    if (is_utf8_name(name)) {
        *utf8 = true;
        return true;
    }
    xmlCharEncodingHandlerPtr h = xmlFindCharEncodingHandler(browser_charset(name));
    if (!h) return false;
    bool usable = h->input != nullptr;
#ifdef LIBXML_ICONV_ENABLED
    if (!usable && h->iconv_in != nullptr && h->iconv_in != reinterpret_cast<iconv_t>(-1))
        usable = true;
#endif
    if (!usable) {
        xmlCharEncCloseFunc(h);
        return false;
    }
    apr_pool_cleanup_register(in->pool, h, close_handler, apr_pool_cleanup_null);
    *out = h;
    return true;
}

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool match_nocase(const char *s, const char *end, std::string_view word) {
    if (static_cast<apr_size_t>(end - s) < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(s[i]) != word[i]) return false;
    return true;
}

// The charset a meta element names within the held bytes (<meta charset=x>
// or the content of an http-equiv Content-Type), or null.
const char *prescan_meta(apr_pool_t *p, const char *s, apr_size_t n) {
    const char *end = s + n;
    for (const char *c = s; c < end; ++c) {
        if (*c != '<') continue;
        if (match_nocase(c, end, "<!--")) {
            const char *close = nullptr;
            for (const char *q = c + 4; q + 2 < end; ++q)
                if (q[0] == '-' && q[1] == '-' && q[2] == '>') {
                    close = q;
                    break;
                }
            if (!close) return nullptr;
            c = close + 2;
            continue;
        }
        if (!match_nocase(c, end, "<meta") || c + 5 >= end ||
            !(c[5] == ' ' || c[5] == '\t' || c[5] == '\n' || c[5] == '\r' || c[5] == '/'))
            continue;
        const char *tag_end = static_cast<const char *>(memchr(c, '>', end - c));
        if (!tag_end) return nullptr;
        for (const char *q = c + 5; q + 7 <= tag_end; ++q) {
            if (!match_nocase(q, tag_end, "charset")) continue;
            const char *v = q + 7;
            while (v < tag_end && (*v == ' ' || *v == '\t' || *v == '\n' || *v == '\r')) ++v;
            if (v >= tag_end || *v != '=') continue;
            ++v;
            while (v < tag_end && (*v == ' ' || *v == '\t' || *v == '\n' || *v == '\r' ||
                                   *v == '"' || *v == '\''))
                ++v;
            const char *e = v;
            while (e < tag_end && *e != '"' && *e != '\'' && *e != ';' && *e != ' ' &&
                   *e != '\t' && *e != '\n' && *e != '\r' && *e != '/')
                ++e;
            if (e > v) return apr_pstrndup(p, v, e - v);
        }
        c = tag_end;
    }
    return nullptr;
}

// Whether the bytes read as UTF-8 with at least one non-ASCII character (an
// incomplete sequence at the very end is allowed unless final), and hold no
// NUL bytes (which a UTF-16 body would).
bool looks_utf8(const unsigned char *s, apr_size_t n, bool final, bool *non_ascii) {
    *non_ascii = false;
    for (apr_size_t i = 0; i < n;) {
        if (s[i] == 0) return false;
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        int l = utf8_seq(s + i, n - i);
        if (l < 0 && !final) return true;
        if (l <= 0) return false;
        *non_ascii = true;
        i += static_cast<apr_size_t>(l);
    }
    return true;
}

// Settles the charset from the held bytes; returns the number of bytes of a
// byte-order mark to skip.
apr_size_t decide(doc_input *in, const char *data, apr_size_t len, bool final) {
    in->decided = true;
    auto *s = reinterpret_cast<const unsigned char *>(data);
    xmlCharEncodingHandlerPtr h = nullptr;
    bool utf8 = false;
    const char *how = "none";
    apr_size_t skip = 0;
    if (len >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) {
        utf8 = true;
        skip = 3;
        how = "byte-order mark";
    } else if (len >= 2 && ((s[0] == 0xFF && s[1] == 0xFE) || (s[0] == 0xFE && s[1] == 0xFF))) {
        find_decoder(in, s[0] == 0xFF ? "UTF-16LE" : "UTF-16BE", &h, &utf8);
        skip = 2;
        how = "byte-order mark";
    } else {
        bool found = false;
        if (in->declared) {
            found = find_decoder(in, in->declared, &h, &utf8);
            if (found) how = "content type";
        }
        if (!found) {
            const char *meta = prescan_meta(in->pool, data, len);
            // A meta element that can be read as ASCII is not in UTF-16.
            if (meta && is_wide_name(meta)) meta = "utf-8";
            if (meta && find_decoder(in, meta, &h, &utf8)) {
                found = true;
                how = "meta element";
            }
        }
        bool non_ascii = false;
        bool valid = looks_utf8(s, len, final, &non_ascii);
        if (!found) {
            if (valid) {
                utf8 = true;
                how = "default, valid UTF-8";
            } else {
                find_decoder(in, "windows-1252", &h, &utf8);
                how = "default, not UTF-8";
            }
        } else if (!utf8 && valid && non_ascii && !(in->declared && is_wide_name(in->declared))) {
            // A declaration that the bytes contradict: they are UTF-8.
            h = nullptr;
            utf8 = true;
            how = "valid UTF-8 over a conflicting declaration";
        }
    }
    in->handler = utf8 ? nullptr : h;
    if (in->r)
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, in->r, "input charset %s (%s, declared %s)",
                      in->handler ? in->handler->name : "UTF-8", how,
                      in->declared ? in->declared : "none");
    return skip < len ? skip : len;
}

void input_push(doc_input *in, const char *data, apr_size_t len, bool final) {
    if (!in->decided) {
        if (in->hold_len == 0 && (len >= HOLD_LIMIT || final)) {
            apr_size_t skip = decide(in, data, len, final);
            data += skip;
            len -= skip;
        } else {
            if (!in->hold) in->hold = static_cast<char *>(apr_palloc(in->pool, HOLD_LIMIT));
            apr_size_t n = HOLD_LIMIT - in->hold_len;
            if (n > len) n = len;
            if (n) memcpy(in->hold + in->hold_len, data, n);
            in->hold_len += n;
            data += n;
            len -= n;
            if (in->hold_len < HOLD_LIMIT && !final) return;
            bool last = final && len == 0;
            apr_size_t skip = decide(in, in->hold, in->hold_len, last);
            decode(in, in->hold + skip, in->hold_len - skip, last);
            in->hold_len = 0;
        }
    }
    if (len > 0 || final) decode(in, data, len, final);
    flush_out(in);
    if (final && !in->dead) push_utf8(in->parser, nullptr, 0, 1);
}

doc_input *input_of(htmlParserCtxtPtr parser) {
    return parser ? static_cast<doc_input *>(parser->_private) : nullptr;
}

htmlParserCtxtPtr new_parser(htmlSAXHandler *sax, void *user, const char *chunk, int size,
                             const char *content_type, apr_pool_t *p, const request_rec *r) {
    diag_scope scope(r);
    htmlParserCtxtPtr parser =
        htmlCreatePushParserCtxt(sax, user, chunk, size, nullptr, XML_CHAR_ENCODING_UTF8);
    if (!parser) return nullptr;
    htmlCtxtUseOptions(parser, PARSE_OPTIONS);
    auto *in = static_cast<doc_input *>(apr_pcalloc(p, sizeof(doc_input)));
    in->parser = parser;
    in->pool = p;
    in->r = r;
    in->declared = clean_charset(p, charset_of(p, content_type));
    in->out = static_cast<char *>(apr_palloc(p, DECODE_BUF));
    parser->_private = in;
    return parser;
}

// ---------------------------------------------------------------------------
// The filter

quendra_filter_ctx *ctx_of(void *user) { return static_cast<quendra_filter_ctx *>(user); }

bool view_on(unsigned char key) { return key != VIEW_KEY_OFF; }

bool handler_gate_passes(const request_rec *r, const quendra_dir_conf *dconf) {
    if (!r->handler) return true;
    return strstr(dconf->handlers ? dconf->handlers : "", r->handler) != nullptr;
}

void note_pass(quendra_filter_ctx *ctx, apr_status_t rv) {
    if (rv != APR_SUCCESS && ctx->pass_status == APR_SUCCESS) ctx->pass_status = rv;
}

void end_document(quendra_filter_ctx *ctx) {
    if (ctx->state & ST_DOC_ENDED) return;
    ctx->state |= ST_DOC_ENDED;
    APR_BRIGADE_INSERT_TAIL(ctx->bb, apr_bucket_eos_create(ctx->bb->bucket_alloc));
    note_pass(ctx, ap_pass_brigade(ctx->f->next, ctx->bb));
}

int choose_mode(const quendra_filter_ctx *ctx, const char *view, int fallback) {
    const quendra_dir_conf *d = ctx->dconf;
    const char *sub = ctx->rview->subview;
    if (str_eq(sub, "Outline") && view_on(d->key_outline)) return VIEW_OUTLINE;
    if (str_eq(sub, "Links") && view_on(d->key_links)) return VIEW_LINKS;
    if (view) {
        if (str_eq(view, "Medium") && view_on(d->key_medium)) return VIEW_MEDIUM;
        if (str_eq(view, "Asis") && view_on(d->key_asis)) return VIEW_ASIS;
        if (str_eq(view, "Noframes") && view_on(d->key_noframes)) return VIEW_NOFRAMES;
        if (str_eq(view, "Betsie") && view_on(d->key_betsie)) return VIEW_BETSIE;
        if (str_eq(view, "Full") && view_on(d->key_full)) return VIEW_FULL;
    }
    return fallback;
}

void set_options_header(request_rec *r, const quendra_dir_conf *d) {
    struct {
        const char *name;
        unsigned char key;
    } const views[] = {{"Asis", d->key_asis},     {"Noframes", d->key_noframes},
                       {"Medium", d->key_medium}, {"Full", d->key_full},
                       {"Betsie", d->key_betsie}, {"Outline", d->key_outline},
                       {"Links", d->key_links}};
    char buf[64];
    apr_size_t n = 0;
    for (const auto &v : views) {
        if (!view_on(v.key)) continue;
        if (n) buf[n++] = ',';
        apr_size_t l = strlen(v.name);
        memcpy(buf + n, v.name, l);
        n += l;
    }
    if (n == 0) return;
    apr_table_set(r->headers_out, OPTIONS_HEADER, apr_pstrndup(r->pool, buf, n));
}

// Proxied origins must answer in identity coding: compressed bytes are never parsed.
void ask_identity_coding(request_rec *r) {
    if (r->proxyreq && apr_table_get(r->headers_in, "Accept-Encoding")) {
        apr_table_unset(r->headers_in, "Accept-Encoding");
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Accept-Encoding removed from proxy request");
    }
}

// A response that never reaches its end of stream (turned away after the
// set-up, aborted, its client gone) frees its parser with the request.
apr_status_t free_response_parser(void *data) {
    auto *ctx = static_cast<quendra_filter_ctx *>(data);
    if (ctx->parser) htmlFreeParserCtxt(ctx->parser);
    ctx->parser = nullptr;
    return APR_SUCCESS;
}

// The real set-up of a response to transform; null when the handler gate
// turns it away.
quendra_filter_ctx *setup(ap_filter_t *f) {
    request_rec *r = f->r;
    auto *dconf = static_cast<quendra_dir_conf *>(ap_get_module_config(r->per_dir_config,
                                                                       &quendra_module));
    if (!dconf) {
        f->ctx = nullptr;
        ap_remove_output_filter(f);
        return nullptr;
    }
    int fallback = dconf->default_view != VIEW_UNSET ? dconf->default_view
                                                     : (r->proxyreq ? VIEW_MEDIUM : VIEW_ASIS);
    if (!handler_gate_passes(r, dconf)) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "handler %s not in QuendraAddHandler list",
                      r->handler);
        f->ctx = nullptr;
        ap_remove_output_filter(f);
        return nullptr;
    }
    ask_identity_coding(r);

    auto *ctx = static_cast<quendra_filter_ctx *>(apr_pcalloc(r->pool, sizeof(quendra_filter_ctx)));
    f->ctx = ctx;
    ctx->sax = make_sax_handler(r->pool);
    ctx->f = f;
    ctx->bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    if (apr_pool_create(&ctx->scratch, r->pool) != APR_SUCCESS) ctx->scratch = nullptr;
    ctx->dconf = dconf;
    ctx->sconf = static_cast<quendra_server_conf *>(
        ap_get_module_config(r->server->module_config, &quendra_module));
    ctx->rview = static_cast<quendra_request_view *>(
        ap_get_module_config(r->request_config, &quendra_module));
    if (!ctx->rview) {
        ctx->rview = static_cast<quendra_request_view *>(
            apr_pcalloc(r->pool, sizeof(quendra_request_view)));
        ap_set_module_config(r->request_config, &quendra_module, ctx->rview);
    }
    if (r->proxyreq && r->uri && strstr(r->uri, "://"))
        ctx->base_url = r->uri;
    else
        ctx->base_url = apr_psprintf(r->pool, "http://%s:%u%s", ap_get_server_name(r),
                                     static_cast<unsigned>(static_cast<uint16_t>(
                                         ap_get_server_port(r))),
                                     r->uri ? r->uri : "");
    ctx->next_tabindex = '0';
    ctx->elt_count = 0;
    ctx->frame_count = 0;

    // The charset is decided when the body arrives (a proxy sets the type
    // only then); keep the type the response had before ours.
    ctx->orig_content_type = r->content_type;
    ap_set_content_type(r, OUR_CONTENT_TYPE);
    if (r->proto_num >= 1001 && !r->main && !r->prev) r->chunked = 1;
    set_options_header(r, dconf);

    const char *view = apr_table_get(r->headers_in, VIEW_HEADER);
    if (view)
        ctx->flags |= CTX_VIEW_FROM_HEADER;
    else
        view = ctx->rview->view;
    apr_table_add(r->headers_out, "Vary", VIEW_HEADER);
    ctx->mode = choose_mode(ctx, view, fallback);

    ctx->parser = new_parser(ctx->sax, ctx, INITIAL_CHUNK, static_cast<int>(sizeof INITIAL_CHUNK - 1),
                             nullptr, r->pool, r);
    apr_pool_cleanup_register(r->pool, ctx, free_response_parser, apr_pool_cleanup_null);
    ctx->flags |= CTX_HEAD_PENDING;

    if (ap_filter_rec_t *cl = ap_get_output_filter_handle("CONTENT_LENGTH")) {
        for (ap_filter_t *n = f->next; n;) {
            ap_filter_t *next = n->next;
            if (n->frec == cl) ap_remove_output_filter(n);
            n = next;
        }
    }
    if (str_eq(ctx->rview->subview, "Framed")) ctx->flags |= CTX_NO_TOOLBAR;
    if (!ctx->rview->view) {
        if (dconf->default_view_name)
            ctx->rview->view = dconf->default_view_name;
        else
            ctx->rview->view = apr_pstrdup(r->pool, r->proxyreq ? "Medium" : "Asis");
    }
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "transforming in mode %d (view %s)", ctx->mode,
                  ctx->rview->view);
    return ctx;
}

bool under_harness(const ap_filter_t *f) {
    return f->frec && f->frec->filter_func.out_func != quendra_out_filter;
}

void turn_away(ap_filter_t *f, const char *why) {
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, f->r, "response passed unchanged: %s", why);
    f->ctx = nullptr;
    ap_remove_output_filter(f);
}

const char *content_encoding(const request_rec *r) {
    const char *ce = apr_table_get(r->headers_out, "Content-Encoding");
    if (!ce) ce = apr_table_get(r->err_headers_out, "Content-Encoding");
    return ce;
}

// The charset the body was sent in: the type set after ours (a proxied
// origin's) wins over the one the response had when the filter started.
const char *body_content_type(const quendra_filter_ctx *ctx) {
    const request_rec *r = ctx_request(ctx);
    if (r->content_type && strcmp(r->content_type, OUR_CONTENT_TYPE) != 0)
        return r->content_type;
    return ctx->orig_content_type;
}

void feed(quendra_filter_ctx *ctx, const char *data, apr_size_t len, bool final) {
    doc_input *in = input_of(ctx->parser);
    if (!in || (ctx->state & ST_PARSER_DEAD)) return;
    if (!in->decided && !in->declared) {
        apr_pool_t *p = ctx_request(ctx)->pool;
        in->declared = clean_charset(p, charset_of(p, body_content_type(ctx)));
    }
    diag_scope scope(ctx_request(ctx));
    input_push(in, data, len, final);
    if (in->dead) ctx->state |= ST_PARSER_DEAD;
}

void finish(quendra_filter_ctx *ctx) {
    if (ctx->parser) {
        feed(ctx, nullptr, 0, true);
        htmlFreeParserCtxt(ctx->parser);
        ctx->parser = nullptr;
    }
    if (!(ctx->state & ST_DOC_ENDED)) {
        // The parser stopped before the end: the response still ends.
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, ctx_request(ctx),
                      "parser stopped early; document closed");
        if (!(ctx->state & ST_DOC_STARTED)) {
            ctx->frame_depth = 0;
            on_start_document(ctx);
        }
        if (ctx->flags & CTX_TAG_OPEN) {
            ctx->flags &= static_cast<unsigned char>(~CTX_TAG_OPEN);
            put_char(ctx, '>');
        }
        end_document(ctx);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

void fill_whitelist(xmlHashTablePtr allowed_attrs) {
    if (!allowed_attrs) return;
    for (const auto &row : WHITELIST)
        xmlHashAddEntry(allowed_attrs, reinterpret_cast<const xmlChar *>(row.element),
                        const_cast<char *>(row.entry));
}

int attr_allowed(const char *entry, const char *attr_name) {
    if (!entry || !attr_name) return 0;
    apr_size_t n = strlen(attr_name);
    if (n > 20) return 0;
    char probe[24];
    probe[0] = '|';
    memcpy(probe + 1, attr_name, n);
    probe[n + 1] = '|';
    probe[n + 2] = '\0';
    return strstr(entry, probe) ? 1 : 0;
}

namespace {
// Output is passed on in batches of this size rather than at every filled
// 8000-byte buffer: each pass is a write to the socket, and fewer, larger
// writes cost far less CPU. Memory stays bounded by one batch.
constexpr apr_off_t OUTPUT_BATCH = 64 * 1024;
// At most this many buckets wait when file variables break up the buffers.
constexpr int FILE_VAR_BATCH = 32;

// The brigade's flush callback: it receives the brigade with the write that
// did not fit as a transient bucket at its tail. Below a batch, that data is
// copied into a fresh buffer bucket, which later writes fill.
apr_status_t batch_flush(apr_bucket_brigade *bb, void *data) {
    auto *ctx = static_cast<quendra_filter_ctx *>(data);
    apr_off_t pending = 0;
    if (apr_brigade_length(bb, 0, &pending) != APR_SUCCESS || pending < 0 || pending >= OUTPUT_BATCH)
        return ap_filter_flush(bb, ctx->f->next);
    apr_bucket *last = APR_BRIGADE_LAST(bb);
    if (!APR_BUCKET_IS_TRANSIENT(last)) return APR_SUCCESS;
    const char *bytes;
    apr_size_t n;
    if (apr_bucket_read(last, &bytes, &n, APR_BLOCK_READ) != APR_SUCCESS)
        return ap_filter_flush(bb, ctx->f->next);
    if (n > APR_BUCKET_BUFF_SIZE) return apr_bucket_setaside(last, ctx_request(ctx)->pool);
    char *buf = static_cast<char *>(apr_bucket_alloc(APR_BUCKET_BUFF_SIZE, bb->bucket_alloc));
    memcpy(buf, bytes, n);
    apr_bucket *heap = apr_bucket_heap_create(buf, APR_BUCKET_BUFF_SIZE, apr_bucket_free, bb->bucket_alloc);
    heap->length = n;
    APR_BUCKET_INSERT_BEFORE(last, heap);
    apr_bucket_delete(last);
    return APR_SUCCESS;
}
}  // namespace

void put_bytes(quendra_filter_ctx *ctx, const char *data, apr_size_t len) {
    if (!len) return;
    note_pass(ctx, apr_brigade_write(ctx->bb, batch_flush, ctx, data, len));
}

void put_text(quendra_filter_ctx *ctx, const char *text) {
    if (text && *text) put_bytes(ctx, text, strlen(text));
}

void put_char(quendra_filter_ctx *ctx, char c) {
    note_pass(ctx, apr_brigade_putc(ctx->bb, batch_flush, ctx, c));
}

namespace {
std::string_view entity_of(char c) {
    switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
    }
}

// Escapes in runs: everything between two special characters is one write.
// The four bytes that markup escaping replaces, as a lookup table: text runs
// between them are scanned at one load and test per byte.
constexpr auto ESCAPED_BYTES = [] {
    std::array<bool, 256> t{};
    t['"'] = t['&'] = t['<'] = t['>'] = true;
    return t;
}();

void put_escaped_bytes(quendra_filter_ctx *ctx, const char *s, apr_size_t len) {
    apr_size_t run = 0;
    for (apr_size_t i = 0; i < len; ++i) {
        if (!ESCAPED_BYTES[static_cast<unsigned char>(s[i])]) continue;
        std::string_view e = entity_of(s[i]);
        put_bytes(ctx, s + run, i - run);
        put_sv(ctx, e);
        run = i + 1;
    }
    put_bytes(ctx, s + run, len - run);
}
}  // namespace

void put_escaped(quendra_filter_ctx *ctx, const char *text) {
    if (text && *text) put_escaped_bytes(ctx, text, strlen(text));
}

int put_allowed_attrs(quendra_filter_ctx *ctx, const char *entry, const xmlChar **attrs,
                      int drop_style) {
    int wrote_id = 0;
    if (!attrs || !entry) return 0;
    for (int i = 0; attrs[i]; i += 2) {
        const char *name = xc(attrs[i]);
        if (drop_style && str_eq(name, "style")) continue;
        if (!attr_allowed(entry, name)) continue;
        // A value-less attribute (checked, selected) in its full form.
        const char *value = attrs[i + 1] ? xc(attrs[i + 1]) : name;
        put_char(ctx, ' ');
        put_escaped(ctx, name);
        put_sv(ctx, "=\"");
        put_escaped(ctx, value);
        put_char(ctx, '"');
        if (str_eq(name, "id")) wrote_id = 1;
    }
    return wrote_id;
}

const char *attr_first(const xmlChar **attrs, const char *name) {
    if (!attrs || !name) return nullptr;
    for (int i = 0; attrs[i]; i += 2)
        if (attrs[i + 1] && str_eq(xc(attrs[i]), name)) return xc(attrs[i + 1]);
    return nullptr;
}

const char *attr_last(const xmlChar **attrs, const char *name) {
    if (!attrs || !name) return nullptr;
    const char *found = nullptr;
    for (int i = 0; attrs[i]; i += 2)
        if (attrs[i + 1] && str_eq(xc(attrs[i]), name)) found = xc(attrs[i + 1]);
    return found;
}

char *charset_of(apr_pool_t *p, const char *content_type) {
    if (!content_type) return nullptr;
    char *copy = apr_pstrdup(p, content_type);
    for (char *c = copy; *c; ++c) *c = lower(*c);
    char *v = strstr(copy, "charset=");
    if (!v) return nullptr;
    v += 8;
    v[strcspn(v, " ")] = '\0';
    v[strcspn(v, ";")] = '\0';
    return v;
}

htmlSAXHandler *make_sax_handler(apr_pool_t *p) {
    auto *sax = static_cast<htmlSAXHandler *>(apr_pcalloc(p, sizeof(htmlSAXHandler)));
    sax->startDocument = on_start_document;
    sax->endDocument = on_end_document;
    sax->startElement = on_start_element;
    sax->endElement = on_end_element;
    sax->characters = on_characters;
    sax->comment = on_comment;
    sax->cdataBlock = on_cdata;
    return sax;
}

htmlParserCtxtPtr create_doc_parser(htmlSAXHandler *sax, void *user, const char *content_type,
                                    apr_pool_t *p) {
    return new_parser(sax, user, nullptr, 0, content_type, p, diag_request);
}

int push_chunk(htmlParserCtxtPtr parser, const char *data, int len, int terminate) {
    if (!parser) return -1;
    doc_input *in = input_of(parser);
    if (!in) return push_utf8(parser, data, len, terminate);
    if (in->dead) return -1;
    diag_scope scope(in->r);
    input_push(in, data, len > 0 ? static_cast<apr_size_t>(len) : 0, terminate != 0);
    return in->dead ? -1 : 0;
}

namespace {
long parse_position(htmlParserCtxtPtr parser) {
    xmlParserInputPtr in = parser->input;
    return in ? static_cast<long>(in->consumed) + static_cast<long>(in->cur - in->base) : 0;
}

// libxml2 2.9.14's push parser keeps a stale look-ahead index across chunks:
// a lookup for the end of a tag that stopped inside an attribute value
// remembers that it was in a value but not which quote opened it, so it
// never sees the value close, buffers everything and parses nothing until
// the end of the stream. Only then is the index dropped (a rescan of the one
// pending tag); everywhere else it stays, which keeps long text and scripts
// from being rescanned for every chunk.
void parse_step(htmlParserCtxtPtr parser, const char *data, int len, int terminate) {
    if (parser->hasPErefs & 1) {
        parser->checkIndex = 0;
        parser->hasPErefs &= ~1;
    }
    htmlParseChunk(parser, data, len, terminate);
}

// Every chunk reaches libxml2 through here.
int push_utf8(htmlParserCtxtPtr parser, const char *data, int len, int terminate) {
    if (!parser) return -1;
    if (len > 0) parse_step(parser, data, len, 0);
    // After a blank following the root element libxml2 parses one item per
    // call: go on while it moves, so the result does not depend on how many
    // chunks the body came in.
    while (parser->instate != XML_PARSER_EOF && parser->input &&
           parser->input->cur < parser->input->end) {
        long before = parse_position(parser);
        parse_step(parser, nullptr, 0, 0);
        if (parse_position(parser) == before) break;
    }
    if (terminate) {
        parse_step(parser, nullptr, 0, 1);
        return 0;
    }
    return parser->instate == XML_PARSER_EOF ? -1 : 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// Filter entry points

extern "C" int filter_init(ap_filter_t *f) {
    if (!f || !f->r) return 0;
    if (under_harness(f)) {
        // mod_filter asks before the type is known: leave the response alone
        // until a matching body arrives. Only the proxy's request is adjusted.
        auto *dconf = static_cast<quendra_dir_conf *>(
            ap_get_module_config(f->r->per_dir_config, &quendra_module));
        if (dconf && handler_gate_passes(f->r, dconf)) ask_identity_coding(f->r);
        return 0;
    }
    setup(f);
    return 0;
}

quendra_filter_ctx *get_filter_ctx(ap_filter_t *f) {
    if (!f->ctx) setup(f);
    auto *ctx = static_cast<quendra_filter_ctx *>(f->ctx);
    if (!ctx) return nullptr;
    request_rec *r = f->r;
    doc_input *in = input_of(ctx->parser);
    if (in && !in->decided && in->hold_len == 0) {
        // Nothing of the body read yet: a compressed body is never parsed.
        const char *ce = content_encoding(r);
        if (ce && strcasecmp(ce, "identity") != 0) {
            if (str_eq(r->content_type, OUR_CONTENT_TYPE)) r->content_type = ctx->orig_content_type;
            turn_away(f, "content encoding");
            return nullptr;
        }
    }
    if (r->proxyreq && r->content_type && !starts_with_nocase(r->content_type, "text/html") &&
        !starts_with_nocase(r->content_type, "application/xhtml+xml")) {
        turn_away(f, "content type");
        return nullptr;
    }
    return ctx;
}

extern "C" apr_status_t quendra_out_filter(ap_filter_t *f, apr_bucket_brigade *bb) {
    quendra_filter_ctx *ctx = get_filter_ctx(f);
    if (!ctx) return ap_pass_brigade(f->next, bb);
    bool ended = false;
    while (!APR_BRIGADE_EMPTY(bb)) {
        apr_bucket *b = APR_BRIGADE_FIRST(bb);
        if (APR_BUCKET_IS_EOS(b)) {
            if (!(ctx->state & ST_DOC_ENDED)) finish(ctx);
            ended = true;
            break;
        }
        if (ctx->state & ST_DOC_ENDED) {
            apr_bucket_delete(b);
            continue;
        }
        if (!APR_BUCKET_IS_METADATA(b)) {
            const char *data;
            apr_size_t len;
            // Read files in buffer-sized pieces rather than mapping megabytes
            // that are parsed once and unmapped (TLB flushes on every core).
            if (APR_BUCKET_IS_FILE(b)) apr_bucket_file_enable_mmap(b, 0);
            if (apr_bucket_read(b, &data, &len, APR_BLOCK_READ) == APR_SUCCESS) {
                if (len) feed(ctx, data, len, false);
            } else {
                ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, f->r, "Error in bucket read");
            }
        }
        // Consumed buckets go at once, so a long body is never kept whole.
        apr_bucket_delete(b);
    }
    // The caller may reuse its brigade (mod_proxy does): empty it, keep it.
    apr_brigade_cleanup(bb);
    if (ended && ctx->pass_status != APR_SUCCESS) return ctx->pass_status;
    return APR_SUCCESS;
}

extern "C" void on_start_document(void *user) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->frame_depth) return;
    request_rec *r = ctx_request(ctx);
    ctx->state |= ST_DOC_STARTED;
    ap_set_content_type(r, OUR_CONTENT_TYPE);
    put_text(ctx, str_eq(ctx->dconf->tag_close, HTML_TAG_CLOSE) ? HTML_DOCTYPE : XHTML_DOCTYPE);
    apr_table_unset(r->headers_out, "Content-Length");
    apr_table_unset(r->headers_out, "ETag");
}

extern "C" void on_end_document(void *user) {
    quendra_filter_ctx *ctx = ctx_of(user);
    if (ctx->frame_depth) return;
    end_document(ctx);
}

// ---------------------------------------------------------------------------
// SAX serialiser

// One file variable of a response: the bucket of which each occurrence gets
// a copy, and the pool that holds its open file (none when the file cannot
// be read).
struct file_var_bucket {
    const quendra_var *var;
    apr_pool_t *pool;
    apr_file_t *fd;
    apr_bucket *proto;
    bool unreadable;
    file_var_bucket *next;
};

namespace {
void close_pending_tag(quendra_filter_ctx *ctx) {
    if (ctx->flags & CTX_TAG_OPEN) {
        ctx->flags &= static_cast<unsigned char>(~CTX_TAG_OPEN);
        put_char(ctx, '>');
    }
}

bool end_script(quendra_filter_ctx *ctx) {
    if (!(ctx->flags & CTX_IN_SCRIPT)) return false;
    ctx->flags &= static_cast<unsigned char>(~CTX_IN_SCRIPT);
    put_sv(ctx, "</script>");
    return true;
}

apr_status_t drop_file_var_bucket(void *data) {
    auto *fv = static_cast<file_var_bucket *>(data);
    if (fv->proto) apr_bucket_destroy(fv->proto);
    fv->proto = nullptr;
    fv->pool = nullptr;
    return APR_SUCCESS;
}

// The file's bytes go out as a file bucket, unparsed and never copied here.
// Each file is opened once per response and every occurrence gets a copy of
// its bucket: a handle per element would let a page with many such elements
// hold thousands of descriptors open in the server process. A filter that
// sets a copy aside into a pool of its own takes the shared handle with it
// (and closes it with that pool), so the file is then opened afresh. The
// handle is unbuffered: a buffered one, once set aside, reads the second
// copy as end of file; file buckets read in blocks of their own anyway.
void put_file_var(quendra_filter_ctx *ctx, const quendra_var *var) {
    file_var_bucket *fv = ctx->file_vars;
    while (fv && fv->var != var) fv = fv->next;
    request_rec *r = ctx_request(ctx);
    if (!fv) {
        fv = static_cast<file_var_bucket *>(apr_pcalloc(r->pool, sizeof(file_var_bucket)));
        fv->var = var;
        fv->next = ctx->file_vars;
        ctx->file_vars = fv;
    }
    if (fv->proto && static_cast<apr_bucket_file *>(fv->proto->data)->fd != fv->fd)
        apr_pool_destroy(fv->pool);  // runs drop_file_var_bucket
    if (!fv->proto && !fv->unreadable) {
        fv->unreadable = true;
        const char *path = var->value;
        apr_finfo_t finfo;
        apr_file_t *fd = nullptr;
        apr_pool_t *fp = nullptr;
        // A directory opens but cannot be read: the response would break later.
        if (path && apr_pool_create(&fp, r->pool) == APR_SUCCESS &&
            apr_stat(&finfo, path, APR_FINFO_SIZE | APR_FINFO_TYPE, fp) == APR_SUCCESS &&
            finfo.filetype == APR_REG &&
            apr_file_open(&fd, path, APR_READ | APR_SENDFILE_ENABLED, APR_OS_DEFAULT, fp) ==
                APR_SUCCESS &&
            finfo.size > 0) {
            fv->unreadable = false;
            fv->pool = fp;
            fv->fd = fd;
            fv->proto = apr_bucket_file_create(fd, 0, static_cast<apr_size_t>(finfo.size), r->pool,
                                               ctx->bb->bucket_alloc);
            apr_pool_cleanup_register(fp, fv, drop_file_var_bucket, apr_pool_cleanup_null);
        } else if (fp) {
            apr_pool_destroy(fp);
        }
    }
    apr_bucket *b = nullptr;
    if (!fv->proto || apr_bucket_copy(fv->proto, &b) != APR_SUCCESS) return;
    APR_BRIGADE_INSERT_TAIL(ctx->bb, b);
    // The write after a file bucket starts a fresh buffer, and no buffer
    // fills to trigger the flush: a page of many such elements would keep
    // one buffer per element until its end. Pass them on in batches.
    int buckets = 0;
    apr_off_t bytes = 0;
    for (apr_bucket *e = APR_BRIGADE_FIRST(ctx->bb);
         e != APR_BRIGADE_SENTINEL(ctx->bb) && buckets < FILE_VAR_BATCH; e = APR_BUCKET_NEXT(e)) {
        ++buckets;
        bytes += static_cast<apr_off_t>(e->length);
    }
    if (buckets >= FILE_VAR_BATCH || bytes >= OUTPUT_BATCH)
        note_pass(ctx, ap_filter_flush(ctx->bb, ctx->f->next));
}
}  // namespace

namespace {
void start_element(quendra_filter_ctx *ctx, const xmlChar *xname, const xmlChar **attrs) {
    const char *name = xc(xname);
    close_pending_tag(ctx);
    end_script(ctx);
    int result = ELT_DEFAULT;
    if (element_handler_fn h = find_element_handler(name)) {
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
    if (ctx->flags & CTX_TAG_OPEN) {
        ctx->flags &= static_cast<unsigned char>(~CTX_TAG_OPEN);
        // An element whose end tag cannot be implied must not end at its
        // start tag: an unclosed textarea, style, object, form or heading
        // would swallow the rest of the page. It gets ">" and its end tag as
        // if it had content; void elements, p, li and the like keep tag_close.
        const htmlElemDesc *d = htmlTagLookup(xname);
        if ((ctx->flags & CTX_IN_SCRIPT) || !d || d->empty || d->endTag == 1) {
            put_text(ctx, ctx->dconf->tag_close);
            end_script(ctx);
            return;
        }
        put_char(ctx, '>');
    }
    if (end_script(ctx)) return;
    if (element_handler_fn h = find_element_handler(name)) {
        if (h(ctx, name, nullptr, 1) == 0) return;
    }
    if (ctx->suppress != 0) return;
    if (!whitelist_entry(ctx, name)) return;
    const htmlElemDesc *desc = htmlTagLookup(xname);
    if (!desc || desc->empty || desc->depr || desc->dtd) return;
    put_sv(ctx, "</");
    put_text(ctx, name);
    put_char(ctx, '>');
}

// The tag's working strings are written out by now; the pool is the current
// document's (an inlined frame document has its own while it is parsed).
inline void clear_scratch(quendra_filter_ctx *ctx) {
    if (ctx->scratch) apr_pool_clear(ctx->scratch);
}
}  // namespace

extern "C" void on_start_element(void *user, const xmlChar *xname, const xmlChar **attrs) {
    quendra_filter_ctx *ctx = ctx_of(user);
    start_element(ctx, xname, attrs);
    clear_scratch(ctx);
}

extern "C" void on_end_element(void *user, const xmlChar *xname) {
    quendra_filter_ctx *ctx = ctx_of(user);
    end_element(ctx, xname);
    clear_scratch(ctx);
}

extern "C" void on_characters(void *user, const xmlChar *text, int len) {
    quendra_filter_ctx *ctx = ctx_of(user);
    close_pending_tag(ctx);
    if (ctx->suppress > 0 || len <= 0) return;
    put_escaped_bytes(ctx, xc(text), static_cast<apr_size_t>(len));
}

extern "C" void on_cdata(void *user, const xmlChar *text, int len) {
    quendra_filter_ctx *ctx = ctx_of(user);
    close_pending_tag(ctx);
    if (ctx->suppress != 0 || len <= 0) return;
    put_bytes(ctx, xc(text), static_cast<apr_size_t>(len));
}

extern "C" void on_comment(void *user, const xmlChar *text) {
    quendra_filter_ctx *ctx = ctx_of(user);
    close_pending_tag(ctx);
    if (ctx->mode == VIEW_BETSIE || ctx->suppress != 0) return;
    put_sv(ctx, "<!--");
    put_text(ctx, xc(text));
    put_sv(ctx, "-->");
}
