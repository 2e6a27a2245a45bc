// Filter engine, input side: the routes past libxml2's own readers. The
// markup scanner has read script and style content, start tags'
// attributes and text already; where libxml2 would only hand them on, they
// go to the parser's handlers directly, as libxml2 would have given them,
// and libxml2 reads only the tags around them.
#include "filter_input.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

using namespace input_side;

namespace input_side {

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

const scan_attr_sink ATTR_SINK = {attr_name, attr_value_bytes, attr_tag_end, attr_spill};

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

}  // namespace input_side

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

namespace input_side {

thread_local doc_input *parsing = nullptr;  // the input whose parser runs

}  // namespace input_side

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

namespace input_side {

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

}  // namespace input_side
