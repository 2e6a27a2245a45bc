// Filter engine, input side: the charset decision, decoding to UTF-8 and
// feeding libxml2's push parser (with the fix for its stalls). Every parser
// of the engine, the response's own and those of fetched documents, takes
// its input through here.
#include "engine_internal.h"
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

namespace {

// The start of a body is held until its charset is settled: long enough to
// see a meta charset in any reasonable head, short enough to keep latency low.
constexpr apr_size_t HOLD_LIMIT = 8192;
constexpr apr_size_t DECODE_BUF = 8192;
constexpr int TAIL_MAX = 16;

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
    const quendra_request_info *r;   // for diagnostics; may be null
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
    markup_scanner scan;             // between the decoded text and the parser
    unsigned char script_route;      // where the open script's content goes (ROUTE_*)
    uint64_t fed;                    // bytes given to the parser (pushed or in out)
    // Start-tag attributes kept aside (attr_arena below): records
    // [attr_head, attr_len) wait for their tags' startElement; the tag
    // being read is built in [attr_len, attr_build).
    char *attr_arena;
    apr_size_t attr_cap, attr_head, attr_len, attr_build;
    apr_size_t attr_value;           // offset of the open value's length, or 0
    bool attr_open;                  // a record is being built
    bool attr_skip;                  // the attribute being read repeats a name: dropped
    const xmlChar **atts;            // the array handed to startElement
    apr_size_t atts_cap;
    // Text between tags, held up to its end (TEXT_HOLD at most; a longer
    // run goes to the parser as it comes, text_long).
    char *text;
    apr_size_t text_len;
    bool text_long;
    bool text_pieces;                // script_piece hands text (characters)
    // A NUL came from the decoder (only a charset other than UTF-8 gives
    // one): libxml2 ends names, values and tags at a NUL where the scanner
    // reads on, so from here on it reads attributes and text itself.
    bool nul_seen;
};

// Script and style content: libxml2 reads it one character at a time, so
// it goes to the parser's handlers directly once libxml2 has read the start
// tag (ROUTE_HANDLERS), or, where libxml2 did not open the element as the
// scanner did, through the parser as any text (ROUTE_PARSER).
enum : unsigned char { ROUTE_UNDECIDED, ROUTE_HANDLERS, ROUTE_PARSER };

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
void flush_out(doc_input *in, bool all = false) {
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

// Where the open script's content goes: what is buffered is parsed first,
// up to the start tag; then libxml2 must be where its own script reader
// would start, with the scanner's element open and nothing left unread.
unsigned char script_route(doc_input *in) {
    flush_out(in, true);
    const htmlParserCtxtPtr p = in->parser;
    if (in->dead || p->instate != XML_PARSER_CONTENT || !p->input || p->input->cur != p->input->end ||
        p->token != 0 || !p->name || !p->sax || p->disableSAX)
        return ROUTE_PARSER;
    const std::string_view open(reinterpret_cast<const char *>(p->name));
    if (open != std::string_view(in->scan.name, in->scan.name_len) ||
        (open != "script" && open != "style"))
        return ROUTE_PARSER;
    return ROUTE_HANDLERS;
}

// A piece of script content for the handlers, as libxml2 hands its buffer.
void script_piece(doc_input *in, const char *data, std::size_t len) {
    if (len == 0 || in->dead) return;
    const htmlParserCtxtPtr p = in->parser;
    if (p->instate == XML_PARSER_EOF) {  // a handler stopped the parser
        in->dead = true;
        return;
    }
    if (p->disableSAX) return;  // as libxml2, which reports nothing more then
    const auto *text = reinterpret_cast<const xmlChar *>(data);
    if (in->text_pieces) {
        if (p->sax->characters) p->sax->characters(p->userData, text, static_cast<int>(len));
        return;
    }
    if (p->sax->cdataBlock)
        p->sax->cdataBlock(p->userData, text, static_cast<int>(len));
    else if (p->sax->characters)
        p->sax->characters(p->userData, text, static_cast<int>(len));
}

// The first byte from i on that libxml2's script reader would drop, or
// that starts a character it may drop: a control character other than
// tab, LF and CR (a NUL becomes a space), and 0xEF (U+FFFE and U+FFFF);
// n if none.
std::size_t next_suspect(const unsigned char *s, std::size_t i, std::size_t n) {
#ifdef __SSE2__
    const __m128i controls = _mm_set1_epi8(0x1F), tab = _mm_set1_epi8('\t'),
                  lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                  ef = _mm_set1_epi8(static_cast<char>(0xEF));
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, controls), x);
        const __m128i kept = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, lf)),
                                          _mm_cmpeq_epi8(x, cr));
        const int m = _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(kept, low), _mm_cmpeq_epi8(x, ef)));
        if (m) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
#endif
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            memcpy(&w, s + i, 8);
            const uint64_t e = w ^ (ones * 0xEF);
            if (!(((w - ones * 0x20) & ~w & highs) | ((e - ones) & ~e & highs))) {
                i += 8;
                continue;
            }
        }
        for (const std::size_t end = i + 8 < n ? i + 8 : n; i < end; ++i) {
            const unsigned char c = s[i];
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xEF) return i;
        }
    }
    return n;
}

// Script or style content (the scanner's, valid UTF-8 in whole characters)
// to the handlers as libxml2's script reader gives it: without the
// characters it rejects (controls, U+FFFE, U+FFFF; CR stays; NUL is a
// space), in pieces of about its buffer's size, never splitting a
// character.
void script_to_handlers(doc_input *in, const char *data, std::size_t len) {
    constexpr std::size_t PIECE = 1000;  // libxml2's HTML_PARSER_BIG_BUFFER_SIZE
    auto *s = reinterpret_cast<const unsigned char *>(data);
    char buf[PIECE + 8];  // used only where characters are dropped
    std::size_t held = 0;
    std::size_t i = 0;
    while (i < len && !in->dead) {
        std::size_t j = next_suspect(s, i, len);
        // Bytes i..j are kept: straight from the input, or after what is held.
        while (i < j) {
            std::size_t room = PIECE - (held < PIECE ? held : PIECE);
            std::size_t cut = j - i <= room ? j : i + room;
            while (cut < j && (s[cut] & 0xC0) == 0x80) ++cut;
            if (held == 0 && (cut < j || j == len)) {
                script_piece(in, data + i, cut - i);
            } else {
                memcpy(buf + held, data + i, cut - i);
                held += cut - i;
                if (held >= PIECE) {
                    script_piece(in, buf, held);
                    held = 0;
                }
            }
            i = cut;
        }
        if (j == len) break;
        // The suspect at j.
        const bool nonchar = s[j] == 0xEF && j + 2 < len && s[j + 1] == 0xBF &&
                             (s[j + 2] == 0xBE || s[j + 2] == 0xBF);
        if (s[j] == 0) {
            // libxml2 reads a NUL (from a charset other than UTF-8) as a space.
            buf[held++] = ' ';
            if (held >= PIECE) {
                script_piece(in, buf, held);
                held = 0;
            }
            i = j + 1;
        } else if (s[j] == 0xEF && !nonchar) {
            // Another character starting with 0xEF: kept, whole.
            const std::size_t end = j + 3 <= len ? j + 3 : len;
            memcpy(buf + held, data + j, end - j);
            held += end - j;
            if (held >= PIECE) {
                script_piece(in, buf, held);
                held = 0;
            }
            i = end;
        } else {
            i = j + (nonchar ? 3 : 1);
        }
    }
    script_piece(in, buf, held);
}

// The scanner's script and style content.
void script_text(void *baton, const char *data, std::size_t len) {
    auto *in = static_cast<doc_input *>(baton);
    if (in->script_route == ROUTE_UNDECIDED)
        in->script_route = input_scripts_through_parser ? static_cast<unsigned char>(ROUTE_PARSER)
                                                        : script_route(in);
    if (in->script_route == ROUTE_HANDLERS)
        script_to_handlers(in, data, len);
    else
        parser_bytes(in, data, len);
}

// ---------------------------------------------------------------------------
// Start-tag attributes. libxml2 reads attribute values one character at a
// time into buffers it grows as it goes; the scanner has read them already.
// So the scanner writes start tags without attributes, which are kept here
// in its order and handed to the startElement that libxml2 fires for that
// very tag: the one whose name it is, with libxml2's input just after that
// name (the implied html, head and body elements it fires there bear other
// names; a tag it discards fires nothing and its record is dropped once
// libxml2 has read past it). libxml2 itself reads no attribute for its own
// parse: a meta charset only matters without HTML_PARSE_IGNORE_ENC.
//
// A record, in the arena: its header, then per attribute one byte of name
// length, the name and a NUL, a byte 1 when a value follows, and then the
// value's length (4 bytes), its bytes and room for a NUL. Values are kept as
// in the page and decoded as htmlParseHTMLAttribute does when the tag is
// handed out. The arena is at most ATTR_ARENA_MAX: a tag whose attributes
// do not fit goes to libxml2 with them, as it would without this.
constexpr apr_size_t ATTR_ARENA_MIN = 4096, ATTR_ARENA_MAX = 65536;

struct attr_record {
    uint64_t pos;          // libxml2's input position just after the tag's name
    uint32_t size;         // bytes of the record, header included
    uint16_t count;        // attributes
    unsigned char name_len;
    char name[sizeof(markup_scanner::name) + 1];
};

void flush_out(doc_input *in, bool all);
long parse_position(htmlParserCtxtPtr parser);

attr_record *record_at(doc_input *in, apr_size_t off) {
    return reinterpret_cast<attr_record *>(in->attr_arena + off);
}

// Records libxml2 has read past (their tags fired their startElement or
// were discarded) are dropped; an empty arena starts again from its start.
void drop_read_records(doc_input *in, uint64_t pos) {
    while (in->attr_head < in->attr_len && record_at(in, in->attr_head)->pos < pos)
        in->attr_head += record_at(in, in->attr_head)->size;
    if (in->attr_head == in->attr_len && in->attr_head) {
        const apr_size_t building = in->attr_build - in->attr_len;
        if (building) memmove(in->attr_arena, in->attr_arena + in->attr_len, building);
        if (in->attr_value) in->attr_value -= in->attr_len;
        in->attr_head = in->attr_len = 0;
        in->attr_build = building;
    }
}

// Room for n more bytes of the record being built, and for the padding
// that keeps the next record aligned; false when the arena cannot hold them.
bool attr_room(doc_input *in, apr_size_t n) {
    n += alignof(attr_record);
    if (in->attr_build + n <= in->attr_cap) return true;
    auto compact = [in] {
        if (!in->attr_head) return;
        const apr_size_t h = in->attr_head;
        memmove(in->attr_arena, in->attr_arena + h, in->attr_build - h);
        in->attr_len -= h;
        in->attr_build -= h;
        if (in->attr_value) in->attr_value -= h;
        in->attr_head = 0;
    };
    compact();
    if (in->attr_build + n <= in->attr_cap) return true;
    if (in->attr_build + n > ATTR_ARENA_MAX) {
        // Tags still waiting in the decode buffer: libxml2 reads them now.
        flush_out(in, false);
        if (!in->dead) drop_read_records(in, static_cast<uint64_t>(parse_position(in->parser)));
        compact();
        if (in->attr_build + n > ATTR_ARENA_MAX) return false;
    }
    if (in->attr_build + n > in->attr_cap) {
        apr_size_t cap = in->attr_cap ? in->attr_cap : ATTR_ARENA_MIN;
        while (cap < in->attr_build + n) cap *= 2;
        if (cap > ATTR_ARENA_MAX) cap = ATTR_ARENA_MAX;
        char *arena = static_cast<char *>(apr_palloc(in->pool, cap));
        if (in->attr_build) memcpy(arena, in->attr_arena, in->attr_build);
        in->attr_arena = arena;
        in->attr_cap = cap;
    }
    return true;
}

void put_u32(char *at, uint32_t v) { memcpy(at, &v, 4); }
uint32_t get_u32(const char *at) {
    uint32_t v;
    memcpy(&v, at, 4);
    return v;
}

// The attributes of the tag being read go back into the scanner's output
// as the scanner would have written them, and the record is forgotten.
void spill_attrs(doc_input *in, bool value_open) {
    if (!in->attr_open) return;
    const char *a = in->attr_arena;
    apr_size_t at = in->attr_len + sizeof(attr_record);
    const attr_record *r = record_at(in, in->attr_len);
    for (unsigned i = 0; i < r->count; ++i) {
        const unsigned char nl = static_cast<unsigned char>(a[at]);
        scanner_write(&in->scan, " ", 1);
        scanner_write(&in->scan, a + at + 1, nl);
        at += 1u + nl + 1u;
        const bool has_value = a[at++];
        if (!has_value) continue;
        const uint32_t vl = get_u32(a + at);
        const char *v = a + at + 4, *end = v + vl;
        scanner_write(&in->scan, "=\"", 2);
        for (const char *q; (q = static_cast<const char *>(memchr(v, '"', end - v))); v = q + 1) {
            scanner_write(&in->scan, v, q - v);
            scanner_write(&in->scan, "&quot;", 6);
        }
        scanner_write(&in->scan, v, end - v);
        const bool last = i + 1 == r->count;
        if (!(last && value_open)) scanner_write(&in->scan, "\"", 1);
        at += 4 + vl + 1;
    }
    in->attr_open = false;
    in->attr_value = 0;
    in->attr_build = in->attr_len;
}

bool attr_name(void *baton, const char *name, std::size_t len, bool has_value) {
    auto *in = static_cast<doc_input *>(baton);
    // Text before the tag, whose "<" waits in the scanner, is settled first:
    // the record's position counts what the parser is given.
    if (in->text_len || in->text_long) end_text(in, true);
    in->attr_value = 0;
    if (in->nul_seen) {
        spill_attrs(in, false);
        return false;
    }
    if (!in->attr_open) {
        if (!attr_room(in, sizeof(attr_record))) return false;
        attr_record *r = record_at(in, in->attr_len);
        r->count = 0;
        r->name_len = in->scan.name_len;
        memcpy(r->name, in->scan.name, in->scan.name_len);
        r->name[in->scan.name_len] = '\0';
        in->attr_build = in->attr_len + sizeof(attr_record);
        in->attr_open = true;
    }
    // libxml2 keeps the first of two attributes of one name.
    in->attr_skip = false;
    {
        const char *a = in->attr_arena;
        apr_size_t at = in->attr_len + sizeof(attr_record);
        const unsigned count = record_at(in, in->attr_len)->count;
        for (unsigned i = 0; i < count; ++i) {
            const unsigned char nl = static_cast<unsigned char>(a[at]);
            if (nl == len && memcmp(a + at + 1, name, len) == 0) {
                in->attr_skip = true;
                return true;
            }
            at += 1u + nl + 1u;
            if (a[at++]) at += 4 + get_u32(a + at) + 1;
        }
    }
    const apr_size_t need = 1 + len + 1 + 1 + (has_value ? 4 + 1 : 0);
    if (!attr_room(in, need)) {
        spill_attrs(in, false);
        return false;
    }
    char *at = in->attr_arena + in->attr_build;
    at[0] = static_cast<char>(len);
    memcpy(at + 1, name, len);
    at[1 + len] = '\0';
    at[2 + len] = has_value ? 1 : 0;
    in->attr_build += 3 + len;
    if (has_value) {
        // The length, then the bytes, always followed by room for a NUL.
        in->attr_value = in->attr_build;
        put_u32(at + 3 + len, 0);
        at[3 + len + 4] = '\0';
        in->attr_build += 5;
    }
    ++record_at(in, in->attr_len)->count;
    return true;
}

bool attr_value_bytes(void *baton, const char *data, std::size_t len) {
    auto *in = static_cast<doc_input *>(baton);
    if (in->attr_skip) return true;
    if (!in->attr_value) return true;  // cannot happen: a value without its attribute
    // libxml2 ends a value, and the tag's attributes, at a NUL (which a
    // charset other than UTF-8 can give): such a tag is left to it.
    if (memchr(data, 0, len) || !attr_room(in, len)) {
        spill_attrs(in, true);  // ` name="` and the value so far are written
        return false;
    }
    char *a = in->attr_arena;
    memcpy(a + in->attr_build - 1, data, len);
    in->attr_build += len;
    a[in->attr_build - 1] = '\0';
    put_u32(a + in->attr_value, get_u32(a + in->attr_value) + static_cast<uint32_t>(len));
    return true;
}

// The tag's name is written and its ">" is next: libxml2 will stand just
// after the name when it fires the tag's startElement.
void attr_tag_end(void *baton) {
    auto *in = static_cast<doc_input *>(baton);
    if (!in->attr_open) return;
    in->attr_build = (in->attr_build + alignof(attr_record) - 1) & ~(alignof(attr_record) - 1);
    attr_record *r = record_at(in, in->attr_len);
    r->pos = in->fed + in->scan.out_len;
    r->size = static_cast<uint32_t>(in->attr_build - in->attr_len);
    in->attr_len = in->attr_build;
    in->attr_open = false;
    in->attr_value = 0;
}

void attr_spill(void *baton, bool value_open) {
    spill_attrs(static_cast<doc_input *>(baton), value_open);
}

constexpr scan_attr_sink ATTR_SINK = {attr_name, attr_value_bytes, attr_tag_end, attr_spill};

bool xml_char(uint32_t c) {
    return (c >= 0x20 && c <= 0xD7FF) || c == 0x9 || c == 0xA || c == 0xD ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::size_t put_utf8(char *to, uint32_t c) {
    if (c < 0x80) {
        to[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        to[0] = static_cast<char>(0xC0 | (c >> 6));
        to[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        to[0] = static_cast<char>(0xE0 | (c >> 12));
        to[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        to[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    to[0] = static_cast<char>(0xF0 | (c >> 18));
    to[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    to[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    to[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

bool entity_name_char(unsigned char c) {
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
}

}  // namespace

// A value as libxml2 2.9.14's htmlParseHTMLAttribute gives it (v, n bytes,
// decoded in place; never longer than it was; returns the new length):
// "&#...;" and "&#x...;" decoded (the ";" may be missing; a reference to
// no XML character ends the value there, as the NUL libxml2 writes for it),
// "&name;" decoded where name is one of libxml2's HTML 4 entities, every
// other "&" kept as it is.
std::size_t decode_attr_value(char *v, std::size_t n) {
    std::size_t o = 0, i = 0;
    while (i < n) {
        const void *amp = memchr(v + i, '&', n - i);
        const std::size_t run = (amp ? static_cast<std::size_t>(static_cast<char *>(const_cast<void *>(amp)) - v) : n) - i;
        if (o != i && run) memmove(v + o, v + i, run);
        o += run;
        i += run;
        if (i == n) break;
        if (i + 1 < n && v[i + 1] == '#') {
            std::size_t j = i + 2;
            const bool hex = j < n && (v[j] == 'x' || v[j] == 'X');
            if (hex) ++j;
            uint32_t val = 0;
            for (; j < n && v[j] != ';'; ++j) {
                const unsigned char c = static_cast<unsigned char>(v[j]);
                uint32_t d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
                else break;
                if (val < 0x110000) val = val * (hex ? 16 : 10) + d;
            }
            if (j < n && v[j] == ';') ++j;
            if (!xml_char(val)) return o;
            o += put_utf8(v + o, val);
            i = j;
            continue;
        }
        std::size_t j = i + 1;
        const unsigned char c0 = j < n ? static_cast<unsigned char>(v[j]) : 0;
        if (((c0 | 0x20) >= 'a' && (c0 | 0x20) <= 'z') || c0 == '_' || c0 == ':') {
            while (j < n && entity_name_char(static_cast<unsigned char>(v[j]))) ++j;
            char ename[16];
            if (j < n && v[j] == ';' && j - i - 1 < sizeof ename) {
                memcpy(ename, v + i + 1, j - i - 1);
                ename[j - i - 1] = '\0';
                if (const htmlEntityDesc *e = htmlEntityLookup(reinterpret_cast<const xmlChar *>(ename))) {
                    o += put_utf8(v + o, e->value);
                    i = j + 1;
                    continue;
                }
            }
        }
        v[o++] = '&';
        ++i;
    }
    return o;
}

namespace {

thread_local doc_input *parsing = nullptr;  // the input whose parser runs

}  // namespace

bool input_attrs_through_parser = false;

const xmlChar **input_start_attrs(const xmlChar *name, const xmlChar **attrs) {
    doc_input *in = parsing;
    if (!in || in->attr_head == in->attr_len) return attrs;
    const uint64_t pos = static_cast<uint64_t>(parse_position(in->parser));
    drop_read_records(in, pos);
    if (in->attr_head == in->attr_len) return attrs;
    attr_record *r = record_at(in, in->attr_head);
    if (r->pos != pos || strcmp(r->name, reinterpret_cast<const char *>(name)) != 0) return attrs;
    const apr_size_t need = 2u * r->count + 2;
    if (in->atts_cap < need) {
        apr_size_t cap = in->atts_cap ? in->atts_cap : 32;
        while (cap < need) cap *= 2;
        in->atts = static_cast<const xmlChar **>(apr_palloc(in->pool, cap * sizeof(xmlChar *)));
        in->atts_cap = cap;
    }
    char *a = in->attr_arena;
    apr_size_t at = in->attr_head + sizeof(attr_record);
    for (unsigned i = 0; i < r->count; ++i) {
        const unsigned char nl = static_cast<unsigned char>(a[at]);
        in->atts[2 * i] = reinterpret_cast<const xmlChar *>(a + at + 1);
        at += 1u + nl + 1u;
        if (!a[at++]) {
            in->atts[2 * i + 1] = nullptr;
            continue;
        }
        const uint32_t vl = get_u32(a + at);
        char *v = a + at + 4;
        v[decode_attr_value(v, vl)] = '\0';
        in->atts[2 * i + 1] = reinterpret_cast<const xmlChar *>(v);
        at += 4 + vl + 1;
    }
    in->atts[2 * r->count] = in->atts[2 * r->count + 1] = nullptr;
    // Its bytes stay as they are until the scanner writes again, after
    // this callback.
    in->attr_head += r->size;
    return in->atts;
}

bool input_text_through_parser = false;

namespace {

// ---------------------------------------------------------------------------
// Text between tags. libxml2 reads it one character at a time (and each
// reference with its own reader); where it would only hand it to the
// characters callback, it goes there directly, as libxml2 would cut it:
// inside an element where htmlCheckParagraph does nothing (not with no
// element, html or head open), not in a script or style sheet, with
// libxml2 having read everything before it. A run is held to its end (the
// next markup), so that the decision is taken knowing all of it: a run
// longer than TEXT_HOLD, one that ends the document or is not followed by
// markup, a short one (not worth catching libxml2 up for) and one with a
// reference libxml2 reads by its non-ASCII name rules go to libxml2.
constexpr apr_size_t TEXT_HOLD = 8192, TEXT_MIN = 8;

// Bytes of a text run that libxml2 gets as they come.
void text_run(void *baton, const char *data, std::size_t len) {
    auto *in = static_cast<doc_input *>(baton);
    if (in->text_long) {
        parser_bytes(in, data, len);
        return;
    }
    if (in->text_len + len > TEXT_HOLD) {
        parser_bytes(in, in->text, in->text_len);
        parser_bytes(in, data, len);
        in->text_len = 0;
        in->text_long = true;
        return;
    }
    if (!in->text) in->text = static_cast<char *>(apr_palloc(in->pool, TEXT_HOLD));
    memcpy(in->text + in->text_len, data, len);
    in->text_len += len;
}

bool ascii_name_start(unsigned char c) {
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == ':';
}

// No reference whose name libxml2 would read with its non-ASCII rules.
bool references_ascii(const char *s, std::size_t n) {
    for (const char *amp = s, *end = s + n;
         (amp = static_cast<const char *>(memchr(amp, '&', end - amp))); ++amp) {
        const char *k = amp + 1;
        if (k == end || *k == '#') continue;
        if (static_cast<unsigned char>(*k) >= 0x80) return false;
        if (!ascii_name_start(static_cast<unsigned char>(*k))) continue;
        while (k < end && entity_name_char(static_cast<unsigned char>(*k))) ++k;
        if (k < end && static_cast<unsigned char>(*k) >= 0x80) return false;
    }
    return true;
}

// Whether libxml2, having read all it was given, would only hand text on.
bool text_route(doc_input *in) {
    flush_out(in, true);
    const htmlParserCtxtPtr p = in->parser;
    if (in->dead || p->instate != XML_PARSER_CONTENT || !p->input || p->input->cur != p->input->end ||
        p->token != 0 || !p->name || !p->sax || !p->sax->characters || p->disableSAX)
        return false;
    const std::string_view open(reinterpret_cast<const char *>(p->name));
    return open != "html" && open != "head" && open != "script" && open != "style";
}

// A reference at s[j] ("&") as htmlParseReference hands it; returns where
// the text goes on.
std::size_t text_reference(doc_input *in, const char *s, std::size_t j, std::size_t n) {
    char b[4];
    if (j + 1 < n && s[j + 1] == '#') {
        std::size_t k = j + 2;
        const bool hex = k < n && (s[k] == 'x' || s[k] == 'X');
        if (hex) ++k;
        uint32_t val = 0;
        for (; k < n && s[k] != ';'; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[k]);
            uint32_t d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
            else break;
            if (val < 0x110000) val = val * (hex ? 16 : 10) + d;
        }
        if (k < n && s[k] == ';') ++k;
        if (xml_char(val)) script_piece(in, b, put_utf8(b, val));  // else nothing at all
        return k;
    }
    const std::size_t k = j + 1;
    if (k == n || !ascii_name_start(static_cast<unsigned char>(s[k]))) {
        script_piece(in, "&", 1);
        return k;
    }
    std::size_t e = k + 1;
    while (e < n && entity_name_char(static_cast<unsigned char>(s[e]))) ++e;
    char name[16];
    if (e < n && s[e] == ';' && e - k < sizeof name) {
        memcpy(name, s + k, e - k);
        name[e - k] = '\0';
        if (const htmlEntityDesc *ent = htmlEntityLookup(reinterpret_cast<const xmlChar *>(name))) {
            script_piece(in, b, put_utf8(b, ent->value));
            return e + 1;
        }
    }
    script_piece(in, "&", 1);  // and the name, as two pieces; a ";" stays text
    script_piece(in, s + k, e - k);
    return e;
}

// A whole run to the handlers: between references in libxml2's pieces
// (the characters it drops left out), each reference as it hands it.
void text_to_handlers(doc_input *in, const char *s, std::size_t n) {
    in->text_pieces = true;
    std::size_t i = 0;
    while (i < n && !in->dead) {
        const void *amp = memchr(s + i, '&', n - i);
        const std::size_t j = amp ? static_cast<std::size_t>(static_cast<const char *>(amp) - s) : n;
        if (j > i) script_to_handlers(in, s + i, j - i);
        if (j == n || in->dead) break;
        i = text_reference(in, s, j, n);
    }
    in->text_pieces = false;
}

// The held run ends; markup_next: markup follows it in the parser's input.
void end_text(doc_input *in, bool markup_next) {
    const bool held = !in->text_long;
    in->text_long = false;
    const std::size_t n = in->text_len;
    if (!held || n == 0) return;
    in->text_len = 0;
    // libxml2 skips a NUL (from a charset other than UTF-8) that starts an
    // item and reads one inside text as a space: such text is left to it.
    if (markup_next && n >= TEXT_MIN && !input_text_through_parser && !in->dead && !in->nul_seen &&
        !memchr(in->text, 0, n) && references_ascii(in->text, n) && text_route(in)) {
        text_to_handlers(in, in->text, n);
        return;
    }
    parser_bytes(in, in->text, n);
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
}  // namespace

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
