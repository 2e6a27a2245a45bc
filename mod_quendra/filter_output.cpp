// Filter engine, output side: the writers and markup escaping, the attribute
// whitelist, output batches towards the sink, and file variables.
#include "engine_internal.h"

#include <array>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "apr_file_info.h"
#include "apr_file_io.h"
#include "filter_html5.h"
#include "name_index.h"

namespace {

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
    // Written only in Asis, which leaves a page's frames as they are; the
    // other views replace them.
    {"frameset", "|id|class|style|title|rows|cols|onload|onunload|"},
    {"frame", "|id|class|style|title|longdesc|name|src|frameborder|marginwidth|marginheight|"
              "noresize|scrolling|"},
    {"iframe", "|id|class|style|title|longdesc|name|src|frameborder|marginwidth|marginheight|"
               "scrolling|align|height|width|"},
    {"noframes", COMMON_ATTRS},
};
static_assert(sizeof(WHITELIST) / sizeof(WHITELIST[0]) == 81);

#undef COMMON_ATTRS

}  // namespace

namespace {
// The server's hash holds exactly these rows (fill_whitelist): the constant
// index answers as it does, without a libxml2 hash per tag.
constexpr std::size_t WHITELIST_ROWS = sizeof WHITELIST / sizeof WHITELIST[0];
// The names with their lengths, measured at compile time.
struct whitelist_names {
    std::string_view name[WHITELIST_ROWS];
};
constexpr whitelist_names WHITELIST_NAMES = [] {
    whitelist_names w{};
    for (std::size_t i = 0; i < WHITELIST_ROWS; ++i) w.name[i] = WHITELIST[i].element;
    return w;
}();
constexpr auto whitelist_name = [](std::string_view n) { return n; };
constexpr auto WHITELIST_INDEX = make_name_index<128>(WHITELIST_NAMES.name, whitelist_name);
static_assert(longest_chain(WHITELIST_INDEX) <= 4);
}  // namespace

const char *whitelist_entry_of(const char *element) {
    if (!element) return nullptr;
    const int row = find_name_row(WHITELIST_NAMES.name, WHITELIST_INDEX, whitelist_name, element);
    return row < 0 ? nullptr : WHITELIST[row].entry;
}

const char *whitelist_entry(const quendra_filter_ctx *ctx, const char *element) {
    // The tag's own name: looked up at its callback already.
    if (element == ctx->tag_key && element) return ctx->tag_entry;
    if (!ctx->sconf || !ctx->sconf->allowed_attrs) return nullptr;
    return whitelist_entry_of(element);
}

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
// Everything passed downstream goes through here: titles still on their way
// have their places in it.
apr_status_t pass_on(quendra_filter_ctx *ctx, apr_bucket_brigade *bb) {
    resolve_titles(ctx);
    return ctx->sink.pass(ctx->sink.baton, bb);
}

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
    // Nor does the body while the head waits for a title (which ends the
    // wait before a batch is held).
    const bool held = ctx->state & (ST_HOLDING | ST_TITLE_WAIT);
    if (apr_brigade_length(bb, 0, &pending) != APR_SUCCESS || pending < 0 ||
        (!held && pending >= OUTPUT_BATCH))
        return pass_on(ctx, bb);
    apr_bucket *last = APR_BRIGADE_LAST(bb);
    if (!APR_BUCKET_IS_TRANSIENT(last)) return APR_SUCCESS;
    // Output held back for later (an Outline entry or Links row before the
    // body) never leaves early; past its bound the rest of it is dropped.
    if (held && pending >= 2 * OUTPUT_BATCH) {
        apr_bucket_delete(last);
        return APR_SUCCESS;
    }
    const char *bytes;
    apr_size_t n;
    if (apr_bucket_read(last, &bytes, &n, APR_BLOCK_READ) != APR_SUCCESS)
        return pass_on(ctx, bb);
    if (n > APR_BUCKET_BUFF_SIZE) return apr_bucket_setaside(last, ctx->req->pool);
    char *buf = static_cast<char *>(apr_bucket_alloc(APR_BUCKET_BUFF_SIZE, bb->bucket_alloc));
    memcpy(buf, bytes, n);
    apr_bucket *heap = apr_bucket_heap_create(buf, APR_BUCKET_BUFF_SIZE, apr_bucket_free, bb->bucket_alloc);
    heap->length = n;
    APR_BUCKET_INSERT_BEFORE(last, heap);
    apr_bucket_delete(last);
    return APR_SUCCESS;
}
}  // namespace

void release_body(quendra_filter_ctx *ctx) {
    ctx->state &= ~static_cast<unsigned>(ST_BODY_HELD);
    APR_BRIGADE_CONCAT(ctx->bb, ctx->body_bb);
}

namespace {
// Only the title that a structure view writes from the page's body goes
// before the body opening held aside for it.
inline void body_due(quendra_filter_ctx *ctx) {
    if ((ctx->state & (ST_BODY_HELD | ST_TITLE_LIFTED)) == ST_BODY_HELD) release_body(ctx);
}
}  // namespace

// The held states come first: the title wait counts (and may end, which
// swaps the brigades), the held body opening goes out. Then the same free
// room as put_bytes looks for (the brigade may be another now), else
// apr_brigade_write and batch_flush: buckets, batches and passes stay as
// the library writer makes them, and the brigade is whole after every
// write, so that swapping, measuring, splitting or passing it needs no step
// first.
void write_through(quendra_filter_ctx *ctx, const char *data, apr_size_t len) {
    if (ctx->state & ST_TITLE_WAIT) title_wait_output(ctx, len);
    body_due(ctx);
    apr_bucket *e;
    if (char *to = tail_room(ctx->bb, len, &e)) {
        memcpy(to, data, len);
        e->length += len;
        return;
    }
    note_pass(ctx, apr_brigade_write(ctx->bb, batch_flush, ctx, data, len));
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

// XHTML output also stops at the first byte of what XML forbids: control
// characters but tab, LF and CR; U+FFFE, U+FFFF (EF BF BE/BF); surrogates
// (ED A0..BF xx), which no decoder should let through but one may.
constexpr auto XML_ESCAPED_BYTES = [] {
    std::array<bool, 256> t = ESCAPED_BYTES;
    for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n' && c != '\r';
    t[0xED] = t[0xEF] = true;
    return t;
}();

// The bytes at s that XML forbids (0: none) and what stands in for them:
// a form feed is white space to HTML, other controls are dropped, a
// surrogate or non-character is U+FFFD.
apr_size_t xml_forbidden(const char *s, apr_size_t n, std::string_view *instead) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x20) {
        if (c == '\t' || c == '\n' || c == '\r') return 0;
        *instead = c == '\f' ? " " : "";
        return 1;
    }
    *instead = "\xEF\xBF\xBD";
    const auto c1 = n > 1 ? static_cast<unsigned char>(s[1]) : 0;
    if (c == 0xED && c1 >= 0xA0) return n > 2 ? 3 : 2;
    if (c == 0xEF && c1 == 0xBF && n > 2 && (static_cast<unsigned char>(s[2]) & 0xFE) == 0xBE)
        return 3;
    return 0;
}

#if defined(__SSE2__)
// The bytes of 16 at p that may need escaping, as a bit mask: the four
// markup characters, and for XHTML every control character (tab, LF and CR
// among them, which the table then lets through) and the lead bytes 0xED
// and 0xEF.
template <bool XML>
inline unsigned candidates16(const char *p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))),
                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
    if constexpr (XML) {
        const __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
        const __m128i leads = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED))),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF))));
        m = _mm_or_si128(m, _mm_or_si128(controls, leads));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The first byte at or after i that may need escaping (every byte the table
// marks, perhaps others), else len: sixteen bytes at a time where there are
// sixteen, the last of them overlapping what was seen already.
template <bool XML>
apr_size_t next_candidate(const char *s, apr_size_t i, apr_size_t len) {
#if defined(__SSE2__)
    if (len >= 16) {
        for (; i + 16 <= len; i += 16)
            if (const unsigned bits = candidates16<XML>(s + i)) return i + static_cast<apr_size_t>(__builtin_ctz(bits));
        if (i == len) return len;
        const unsigned seen = static_cast<unsigned>(i - (len - 16));
        const unsigned bits = candidates16<XML>(s + len - 16) >> seen;
        return bits ? i + static_cast<apr_size_t>(__builtin_ctz(bits)) : len;
    }
#endif
    const auto &special = XML ? XML_ESCAPED_BYTES : ESCAPED_BYTES;
    while (i < len && !special[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

// Escapes by spans: the run up to the next byte to replace is one write,
// then its entity (or what XML takes instead).
template <bool XML>
void escape_spans(quendra_filter_ctx *ctx, const char *s, apr_size_t len) {
    const auto &special = XML ? XML_ESCAPED_BYTES : ESCAPED_BYTES;
    apr_size_t run = 0;
    for (apr_size_t i = next_candidate<XML>(s, 0, len); i < len; i = next_candidate<XML>(s, i, len)) {
        if (!special[static_cast<unsigned char>(s[i])]) {  // a tab, LF or CR
            ++i;
            continue;
        }
        std::string_view e = entity_of(s[i]);
        apr_size_t skip = 1;
        if (XML && e.empty() && !(skip = xml_forbidden(s + i, len - i, &e))) {
            ++i;
            continue;
        }
        put_bytes(ctx, s + run, i - run);
        put_sv(ctx, e);
        i = run = i + skip;
    }
    put_bytes(ctx, s + run, len - run);
}

}  // namespace

void put_escaped_bytes(quendra_filter_ctx *ctx, const char *s, apr_size_t len) {
    if (ctx->doc == DOC_XHTML)
        escape_spans<true>(ctx, s, len);
    else
        escape_spans<false>(ctx, s, len);
}

// ---------------------------------------------------------------------------
// Script and style content, comments

namespace {

// The state bits of a section (the low two bits count the "]" just written).
constexpr unsigned char SECTION_OPEN = 0x4;
constexpr unsigned char SECTION_BRACKETS = 0x3;

struct section_marks {
    std::string_view open, close, split;
};

// The markers of each kind. In a script or a style sheet a browser reading
// text/html takes them for comments; "]]>" in the content is split across
// two sections so that it cannot end the one it is in.
constexpr section_marks SECTION_MARKS[] = {
    {},
    {"\n//<![CDATA[\n", "\n//]]>\n", "]]><![CDATA["},
    {"\n/*<![CDATA[*/\n", "\n/*]]>*/\n", "]]><![CDATA["},
    {},
    {"<![CDATA[", "]]>", "]]><![CDATA["},
};

bool type_is(std::string_view essence, std::string_view word) { return eq_nocase(essence, word); }

}  // namespace

unsigned char script_section_kind(const xmlChar **attrs) {
    const char *type = nullptr;
    for (int i = 0; attrs && attrs[i]; i += 2)
        if (str_eq(xc(attrs[i]), "type")) {
            type = attrs[i + 1] ? xc(attrs[i + 1]) : "";
            break;
        }
    if (!type) return SECTION_SCRIPT;
    std::string_view t(type);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n')) t.remove_suffix(1);
    if (t.empty() || type_is(t, "module")) return SECTION_SCRIPT;
    if (type_is(t, "importmap") || type_is(t, "speculationrules")) return SECTION_JSON;
    const std::string_view essence = t.substr(0, t.find(';'));
    for (std::string_view js : {"text/javascript", "application/javascript", "application/x-javascript",
                                "text/ecmascript", "application/ecmascript", "application/x-ecmascript",
                                "text/x-javascript", "text/x-ecmascript", "text/jscript",
                                "text/livescript"})
        if (essence.size() >= js.size() && type_is(essence.substr(0, js.size()), js) &&
            (essence.size() == js.size() || essence[js.size()] == '1'))  // text/javascript1.5
            return SECTION_SCRIPT;
    for (std::size_t i = 0; i + 4 <= essence.size(); ++i)
        if (type_is(essence.substr(i, 4), "json")) return SECTION_JSON;
    return SECTION_DATA;
}

void begin_section(quendra_filter_ctx *ctx, unsigned char kind) {
    ctx->section_kind = ctx->doc == DOC_XHTML ? kind : static_cast<unsigned char>(SECTION_NONE);
    ctx->section_state = 0;
}

void put_section_text(quendra_filter_ctx *ctx, const char *s, apr_size_t len) {
    const unsigned char kind = ctx->section_kind;
    if (ctx->doc != DOC_XHTML || kind == SECTION_NONE) {
        put_bytes(ctx, s, len);
        return;
    }
    const section_marks &m = SECTION_MARKS[kind];
    if (!(ctx->section_state & SECTION_OPEN)) {
        put_sv(ctx, m.open);
        ctx->section_state = SECTION_OPEN;
    }
    unsigned brackets = ctx->section_state & SECTION_BRACKETS;
    apr_size_t run = 0;
    for (apr_size_t i = 0; i < len; ++i) {
        const char c = s[i];
        std::string_view instead;
        apr_size_t skip = 0;
        if (c == ']') {
            if (brackets < 2) ++brackets;
            continue;
        }
        if (c == '>' && brackets == 2) {
            // The "]]" is out already: the section ends there, another starts.
            put_bytes(ctx, s + run, i - run);
            run = i;
            if (kind == SECTION_JSON) {
                put_sv(ctx, "\\u003e");
                run = i + 1;
            } else {
                put_sv(ctx, m.split);
            }
        } else if (kind == SECTION_JSON && (c == '<' || c == '&')) {
            // Only inside a JSON string can they be, where the escape means the same.
            put_bytes(ctx, s + run, i - run);
            put_sv(ctx, c == '<' ? "\\u003c" : "\\u0026");
            run = i + 1;
        } else if (XML_ESCAPED_BYTES[static_cast<unsigned char>(c)] &&
                   (skip = xml_forbidden(s + i, len - i, &instead))) {
            put_bytes(ctx, s + run, i - run);
            put_sv(ctx, instead);
            run = i + skip;
            i = run - 1;
        }
        brackets = 0;
    }
    put_bytes(ctx, s + run, len - run);
    ctx->section_state = static_cast<unsigned char>(SECTION_OPEN | brackets);
}

void end_section(quendra_filter_ctx *ctx) {
    if (ctx->section_kind != SECTION_NONE && (ctx->section_state & SECTION_OPEN))
        put_sv(ctx, SECTION_MARKS[ctx->section_kind].close);
    ctx->section_kind = SECTION_NONE;
    ctx->section_state = 0;
}

void put_comment(quendra_filter_ctx *ctx, const char *t) {
    put_sv(ctx, "<!--");
    const bool xml = ctx->doc == DOC_XHTML;
    const apr_size_t len = t ? strlen(t) : 0;
    char last = 0;  // the last byte written of the text
    apr_size_t run = 0;
    for (apr_size_t i = 0; i < len; ++i) {
        const char c = t[i];
        std::string_view instead;
        apr_size_t skip = 0;
        if (c == '-' && last == '-') {
            // "--" ends an SGML comment and is not allowed in an XML one.
            put_bytes(ctx, t + run, i - run);
            put_char(ctx, ' ');
            run = i;
        } else if (xml && XML_ESCAPED_BYTES[static_cast<unsigned char>(c)] &&
                   (skip = xml_forbidden(t + i, len - i, &instead))) {
            put_bytes(ctx, t + run, i - run);
            put_sv(ctx, instead);
            run = i + skip;
            i = run - 1;
            if (!instead.empty()) last = instead.back();
            continue;
        }
        last = c;
    }
    put_bytes(ctx, t + run, len - run);
    // Nor may an XML comment end in "-": "--->" is not its end.
    if (xml && last == '-') put_char(ctx, ' ');
    put_sv(ctx, "-->");
}

bool xml_name_ok(std::string_view n) {
    if (n.empty()) return false;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const auto c = static_cast<unsigned char>(n[i]);
        const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                           c >= 0x80;
        if (start || (i > 0 && ((c >= '0' && c <= '9') || c == '-' || c == '.'))) continue;
        return false;
    }
    return true;
}

const char *attr_first(const xmlChar **attrs, const char *name) {
    if (!attrs || !name) return nullptr;
    for (int i = 0; attrs[i]; i += 2)
        if (attrs[i + 1] && str_eq(xc(attrs[i]), name)) return xc(attrs[i + 1]);
    return nullptr;
}

bool attr_present(const xmlChar **attrs, const char *name) {
    if (!attrs || !name) return false;
    for (int i = 0; attrs[i]; i += 2)
        if (str_eq(xc(attrs[i]), name)) return true;
    return false;
}

const char *attr_last(const xmlChar **attrs, const char *name) {
    if (!attrs || !name) return nullptr;
    const char *found = nullptr;
    for (int i = 0; attrs[i]; i += 2)
        if (attrs[i + 1] && str_eq(xc(attrs[i]), name)) found = xc(attrs[i + 1]);
    return found;
}

void note_pass(quendra_filter_ctx *ctx, apr_status_t rv) {
    if (rv != APR_SUCCESS && ctx->pass_status == APR_SUCCESS) ctx->pass_status = rv;
}

void end_document(quendra_filter_ctx *ctx) { end_document_with(ctx, nullptr); }

void end_document_with(quendra_filter_ctx *ctx, apr_bucket *before_eos) {
    if (ctx->life & LIFE_ENDED) {
        if (before_eos) apr_bucket_destroy(before_eos);
        return;
    }
    ctx->life |= LIFE_ENDED;
    end_title_wait(ctx);
    if (ctx->state & ST_BODY_HELD) release_body(ctx);
    if (ctx->state & ST_HOLDING) {
        // The page stopped inside an item held back: it goes with the page.
        apr_bucket_brigade *b = ctx->bb;
        ctx->bb = ctx->held_bb;
        ctx->held_bb = b;
        ctx->state &= ~static_cast<unsigned>(ST_HOLDING);
    }
    if (before_eos) APR_BRIGADE_INSERT_TAIL(ctx->bb, before_eos);
    APR_BRIGADE_INSERT_TAIL(ctx->bb, apr_bucket_eos_create(ctx->bb->bucket_alloc));
    note_pass(ctx, pass_on(ctx, ctx->bb));
}

void put_number(quendra_filter_ctx *ctx, int32_t n) {
    char buf[16];
    int len = apr_snprintf(buf, sizeof buf, "%d", static_cast<int>(n));
    put_bytes(ctx, buf, static_cast<apr_size_t>(len));
}

// ---------------------------------------------------------------------------
// The pending tag and script

void close_pending_tag(quendra_filter_ctx *ctx) {
    if (ctx->flags & CTX_TAG_OPEN) {
        ctx->flags &= static_cast<unsigned char>(~CTX_TAG_OPEN);
        put_char(ctx, '>');
        skip_target_due(ctx);
    }
}

bool end_script(quendra_filter_ctx *ctx) {
    if (!(ctx->flags & CTX_IN_SCRIPT)) return false;
    ctx->flags &= static_cast<unsigned char>(~CTX_IN_SCRIPT);
    end_section(ctx);
    put_sv(ctx, "</script>");
    return true;
}

// ---------------------------------------------------------------------------
// File variables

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
apr_status_t drop_file_var_bucket(void *data) {
    auto *fv = static_cast<file_var_bucket *>(data);
    if (fv->proto) apr_bucket_destroy(fv->proto);
    fv->proto = nullptr;
    fv->pool = nullptr;
    return APR_SUCCESS;
}
}  // namespace

// The file's bytes go out as a file bucket, unparsed and never copied here.
// Each file is opened once per response and every occurrence gets a copy of
// its bucket: a handle per element would let a page with many such elements
// hold thousands of descriptors open in the server process. A filter that
// sets a copy aside into a pool of its own takes the shared handle with it
// (and closes it with that pool), so the file is then opened afresh. The
// handle is unbuffered: a buffered one, once set aside, reads the second
// copy as end of file; file buckets read in blocks of their own anyway.
void put_file_var(quendra_filter_ctx *ctx, const quendra_var *var) {
    // Its buckets may be passed on at once: the head must be whole by then.
    end_title_wait(ctx);
    file_var_bucket *fv = ctx->file_vars;
    while (fv && fv->var != var) fv = fv->next;
    apr_pool_t *rp = ctx->req->pool;
    if (!fv) {
        fv = static_cast<file_var_bucket *>(apr_pcalloc(rp, sizeof(file_var_bucket)));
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
        if (path && apr_pool_create(&fp, rp) == APR_SUCCESS &&
            apr_stat(&finfo, path, APR_FINFO_SIZE | APR_FINFO_TYPE, fp) == APR_SUCCESS &&
            finfo.filetype == APR_REG &&
            apr_file_open(&fd, path, APR_READ | APR_SENDFILE_ENABLED, APR_OS_DEFAULT, fp) ==
                APR_SUCCESS &&
            finfo.size > 0) {
            fv->unreadable = false;
            fv->pool = fp;
            fv->fd = fd;
            fv->proto = apr_bucket_file_create(fd, 0, static_cast<apr_size_t>(finfo.size), rp,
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
        note_pass(ctx, pass_on(ctx, ctx->bb));
}
