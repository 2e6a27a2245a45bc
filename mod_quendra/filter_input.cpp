// Filter engine, input side: the charset decision, decoding to UTF-8 and
// feeding libxml2's push parser (with the fix for its stalls). Every parser
// of the engine, the response's own and those of fetched documents, takes
// its input through here.
#include "engine_internal.h"
#include "filter_input.h"
#include "markup_scan.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <iconv.h>
#include <libxml/encoding.h>
#include <libxml/xmlerror.h>

using namespace input_side;

namespace input_side {

// The start of a body is held until its charset is settled: long enough to
// see a meta charset in any reasonable head, short enough to keep latency low.
constexpr apr_size_t HOLD_LIMIT = 8192;

// Recovery mode ends a script or style only at its own end tag; without it
// any "</" and a letter would end one.
constexpr int PARSE_OPTIONS =
    HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC | HTML_PARSE_RECOVER;

// ---------------------------------------------------------------------------
// Parser diagnostics: libxml2 reports encoding and I/O trouble through its
// process-wide handlers, which by default print to stderr, i.e. the error
// log. While one of our parsers runs, this thread's handlers point here and
// go to the request's debug log only; the previous handlers come back
// afterwards, so other users of libxml2 in the server keep theirs.

thread_local const quendra_request_info *diag_request = nullptr;

void log_diagnostic(const char *text) {
    const quendra_request_info *r = diag_request;
    if (!r || !text || !r->debug) return;
    char line[512];
    std::size_t n = strnlen(text, sizeof line - 1);
    memcpy(line, text, n);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    line[n] = '\0';
    char out[520];
    snprintf(out, sizeof out, "parser: %s", line);
    r->debug(r->debug_baton, out);
}

extern "C" void generic_diagnostic(void *, const char *msg, ...) {
    const quendra_request_info *r = diag_request;
    if (!r || !r->debug) return;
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
    const quendra_request_info *prev_request;

    explicit diag_scope(const quendra_request_info *r)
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

// How many bytes at the end of s are the start of a script's or a style's
// end tag: libxml2, in recovery mode, reads a "</scr" that ends a chunk as
// script text, and would miss the end tag that the next chunk completes.
apr_size_t end_tag_start(const char *s, apr_size_t n) {
    for (apr_size_t k = n < 7 ? n : 7; k >= 3; --k) {
        std::string_view tail(s + n - k, k);
        if (std::string_view("</script").substr(0, k) == tail ||
            std::string_view("</style").substr(0, k) == tail)
            return k;
    }
    return 0;
}

// How many bytes at the end of s are a UTF-8 sequence that the next bytes
// complete: libxml2 reads a character cut at the end of a chunk as a
// malformed one inside a script (past a "</" that ends nothing) and then
// takes the rest of the document for ISO-8859-1.
apr_size_t utf8_cut(const char *s, apr_size_t n) {
    for (apr_size_t k = 1; k <= 3 && k <= n; ++k) {
        const auto c = static_cast<unsigned char>(s[n - k]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const apr_size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > k ? k : 0;
    }
    return 0;
}

// What waits at the end of a piece for the next one: the start of an end
// tag, or a character cut short.
apr_size_t held_tail(const char *s, apr_size_t n) {
    const apr_size_t tag = end_tag_start(s, n), cut = utf8_cut(s, n);
    return tag > cut ? tag : cut;
}

// Passes the decode buffer to the parser; the start of an end tag and a
// character cut short wait for the rest of them, unless this is the end of
// the document.
void flush_out(doc_input *in, bool all) {
    if (in->out_len == 0) return;
    apr_size_t keep = all ? 0 : held_tail(in->out, in->out_len);
    if (keep == in->out_len) return;
    if (!in->dead && push_utf8(in->parser, in->out, static_cast<int>(in->out_len - keep), 0) < 0)
        in->dead = true;
    memmove(in->out, in->out + in->out_len - keep, keep);
    in->out_len = keep;
}

void parser_bytes(doc_input *in, const char *data, std::size_t len);

// The scanner's output, on its way to the parser.
void end_text(doc_input *in, bool markup_next);

void to_parser(void *baton, const char *data, std::size_t len) {
    auto *in = static_cast<doc_input *>(baton);
    in->script_route = ROUTE_UNDECIDED;  // a script's content ends with any markup
    if (in->text_len || in->text_long) end_text(in, len && data[0] == '<');
    parser_bytes(in, data, len);
}

void parser_bytes(doc_input *in, const char *data, std::size_t len) {
    in->fed += len;
    // A long run goes to the parser as it is, without a copy through the
    // decode buffer.
    if (len >= DECODE_BUF / 2) {
        flush_out(in);
        if (in->out_len == 0) {
            apr_size_t keep = held_tail(data, len);
            if (!in->dead && push_utf8(in->parser, data, static_cast<int>(len - keep), 0) < 0)
                in->dead = true;
            data += len - keep;
            len = keep;
        }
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

// Decoded text: through the markup scanner to the parser.
void emit(doc_input *in, const char *data, apr_size_t len) {
    if (in->handler && !in->nul_seen && memchr(data, 0, len)) in->nul_seen = true;
    scanner_feed(&in->scan, data, len, false);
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
            // Plain ASCII without NUL, sixteen or eight bytes at a time.
#ifdef __SSE2__
            for (; pos + 16 <= n; pos += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + pos));
                if (_mm_movemask_epi8(_mm_or_si128(x, _mm_cmpeq_epi8(x, _mm_setzero_si128()))))
                    break;
            }
#endif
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
            char buf[DECODE_BUF / 2];
            int outlen = static_cast<int>(sizeof buf);
            apr_size_t chunk = n - pos;
            if (chunk > DECODE_BUF / 8) chunk = DECODE_BUF / 8;
            int inlen = static_cast<int>(chunk);
            int ret = in->handler->input(reinterpret_cast<unsigned char *>(buf), &outlen, s + pos,
                                         &inlen);
            if (outlen > 0) emit(in, buf, static_cast<apr_size_t>(outlen));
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
            char buf[DECODE_BUF / 2];
            char *inp = const_cast<char *>(reinterpret_cast<const char *>(s + pos));
            std::size_t inleft = n - pos;
            char *outp = buf;
            std::size_t outleft = sizeof buf;
            std::size_t rc = iconv(in->handler->iconv_in, &inp, &inleft, &outp, &outleft);
            int err = (rc == static_cast<std::size_t>(-1)) ? errno : 0;
            emit(in, buf, static_cast<apr_size_t>(outp - buf));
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
        if (eq_nocase(name, label))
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

bool match_nocase(const char *s, const char *end, std::string_view word) {
    return static_cast<apr_size_t>(end - s) >= word.size() && eq_nocase({s, word.size()}, word);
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
    if (in->r && in->r->debug)
        in->r->debug(in->r->debug_baton,
                     apr_psprintf(in->pool, "input charset %s (%s, declared %s)",
                                  in->handler ? in->handler->name : "UTF-8", how,
                                  in->declared ? in->declared : "none"));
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
    if (final) {
        scanner_feed(&in->scan, nullptr, 0, true);
        end_text(in, false);  // the document's last text: libxml2 reads it to its end
    }
    flush_out(in, final);
    if (final && !in->dead) push_utf8(in->parser, nullptr, 0, 1);
}

doc_input *input_of(htmlParserCtxtPtr parser) {
    return parser ? static_cast<doc_input *>(parser->_private) : nullptr;
}

htmlParserCtxtPtr new_parser(htmlSAXHandler *sax, void *user, const char *chunk, int size,
                             const char *content_type, apr_pool_t *p, const quendra_request_info *r) {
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
    scanner_init(&in->scan, to_parser, in);
    scanner_route_scripts(&in->scan, script_text);
    if (sax && sax->characters == engine_sax()->characters) scanner_route_text(&in->scan, text_run);
    in->fed = size > 0 ? static_cast<uint64_t>(size) : 0;
    if (!input_attrs_through_parser && sax && sax->startElement == engine_sax()->startElement)
        scanner_route_attrs(&in->scan, &ATTR_SINK);
    parser->_private = in;
    return parser;
}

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
    doc_input *const outer = parsing;
    parsing = static_cast<doc_input *>(parser->_private);
    htmlParseChunk(parser, data, len, terminate);
    parsing = outer;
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
}  // namespace input_side

bool input_scripts_through_parser = false;


char *charset_of(apr_pool_t *p, const char *content_type) {
    if (!content_type) return nullptr;
    char *copy = apr_pstrdup(p, content_type);
    for (char *c = copy; *c; ++c) *c = ascii_lower(*c);
    char *v = strstr(copy, "charset=");
    if (!v) return nullptr;
    v += 8;
    v[strcspn(v, " ")] = '\0';
    v[strcspn(v, ";")] = '\0';
    return v;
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

htmlParserCtxtPtr create_response_parser(htmlSAXHandler *sax, void *user, const char *initial,
                                         int size, apr_pool_t *p, const quendra_request_info *req) {
    return new_parser(sax, user, initial, size, nullptr, p, req);
}

bool input_started(htmlParserCtxtPtr parser) {
    const doc_input *in = input_of(parser);
    return in && (in->decided || in->hold_len > 0);
}

int input_feed(htmlParserCtxtPtr parser, const char *data, apr_size_t len, bool final,
               const char *body_type) {
    doc_input *in = input_of(parser);
    if (!in || in->dead) return -1;
    if (!in->decided && !in->declared) in->declared = clean_charset(in->pool, charset_of(in->pool, body_type));
    diag_scope scope(in->r);
    input_push(in, data, len, final);
    return in->dead ? -1 : 0;
}
