// MathML (filter_math.h): what the HTML5 output keeps, and the formula as
// one line of text for the outputs that have no MathML.
#include "filter_math.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Presentation MathML (MathML Core and the MathML 3 attributes browsers
// still read). No href: it would lead out of the view, and the view's links
// are its own anchors.
#define MATH_COMMON \
    "|id|class|style|title|lang|dir|displaystyle|scriptlevel|mathvariant|mathcolor|" \
    "mathbackground|mathsize|onclick|ondblclick|onmousedown|onmouseup|onmouseover|" \
    "onmousemove|onmouseout|onkeypress|onkeydown|onkeyup|"

struct mathml_row {
    std::string_view name;
    const char *entry;
};

constexpr mathml_row MATHML[] = {
    {"annotation", MATH_COMMON "encoding|"},
    {"annotation-xml", MATH_COMMON "encoding|"},
    {"maction", MATH_COMMON "actiontype|selection|"},
    {"menclose", MATH_COMMON "notation|"},
    {"merror", MATH_COMMON},
    {"mfenced", MATH_COMMON "open|close|separators|"},
    {"mfrac", MATH_COMMON "linethickness|numalign|denomalign|bevelled|"},
    {"mi", MATH_COMMON},
    {"mlabeledtr", MATH_COMMON "rowalign|columnalign|"},
    {"mmultiscripts", MATH_COMMON "subscriptshift|superscriptshift|"},
    {"mn", MATH_COMMON},
    {"mo", MATH_COMMON "form|fence|separator|lspace|rspace|stretchy|symmetric|maxsize|minsize|"
           "largeop|movablelimits|accent|"},
    {"mover", MATH_COMMON "accent|align|"},
    {"mpadded", MATH_COMMON "width|height|depth|lspace|voffset|"},
    {"mphantom", MATH_COMMON},
    {"mprescripts", MATH_COMMON},
    {"mroot", MATH_COMMON},
    {"mrow", MATH_COMMON},
    {"ms", MATH_COMMON "lquote|rquote|"},
    {"mspace", MATH_COMMON "width|height|depth|linebreak|"},
    {"msqrt", MATH_COMMON},
    {"mstyle", MATH_COMMON "scriptsizemultiplier|scriptminsize|"},
    {"msub", MATH_COMMON "subscriptshift|"},
    {"msubsup", MATH_COMMON "subscriptshift|superscriptshift|"},
    {"msup", MATH_COMMON "superscriptshift|"},
    {"mtable", MATH_COMMON "align|rowalign|columnalign|columnlines|rowlines|columnspacing|"
               "rowspacing|frame|framespacing|equalrows|equalcolumns|width|"},
    {"mtd", MATH_COMMON "rowspan|columnspan|rowalign|columnalign|"},
    {"mtext", MATH_COMMON},
    {"mtr", MATH_COMMON "rowalign|columnalign|"},
    {"munder", MATH_COMMON "accentunder|align|"},
    {"munderover", MATH_COMMON "accent|accentunder|align|"},
    {"none", MATH_COMMON},
    {"semantics", MATH_COMMON},
    {"math", MATH_COMMON "display|alttext|"},
};

#undef MATH_COMMON

// --- the linear text

enum kind : unsigned char {
    K_ROW,        // mrow, mstyle, math, and anything else: its children in a row
    K_MI,         // identifiers, numbers: operands
    K_MO,
    K_MTEXT,
    K_MS,         // a string literal, in quotes
    K_SPACE,
    K_FRAC,       // (a) / (b)
    K_SQRT,       // √(a)
    K_ROOT,       // ³√(a)
    K_SUP,        // a^b, a² where the exponent has superscript characters
    K_SUB,        // a_b
    K_SUBSUP,     // a_b^c
    K_TABLE,      // [a, b; c, d]
    K_TR,
    K_TD,
    K_FENCED,     // open a, b close
    K_SEMANTICS,  // its first child; the annotations are other forms of it
    K_SKIP,       // nothing of it is read
};

struct kind_row {
    std::string_view name;
    kind k;
};

constexpr kind_row KINDS[] = {
    {"mi", K_MI}, {"mn", K_MI}, {"mo", K_MO}, {"mtext", K_MTEXT}, {"ms", K_MS},
    {"mspace", K_SPACE}, {"mfrac", K_FRAC}, {"msqrt", K_SQRT}, {"mroot", K_ROOT},
    {"msup", K_SUP}, {"mover", K_SUP}, {"msub", K_SUB}, {"munder", K_SUB},
    {"msubsup", K_SUBSUP}, {"munderover", K_SUBSUP}, {"mtable", K_TABLE}, {"mtr", K_TR},
    {"mlabeledtr", K_TR}, {"mtd", K_TD}, {"mfenced", K_FENCED}, {"semantics", K_SEMANTICS},
    {"annotation", K_SKIP}, {"annotation-xml", K_SKIP}, {"mphantom", K_SKIP},
    {"none", K_SKIP}, {"mprescripts", K_SKIP}, {"mglyph", K_SKIP},
};

kind kind_of(std::string_view name) {
    for (const kind_row &r : KINDS)
        if (r.name == name) return r.k;
    return K_ROW;
}

// What was written last, for the spacing of what comes next.
enum last_kind : unsigned char {
    L_NONE,     // nothing, an opening bracket, a script mark: no space next
    L_SHORT,    // a one-letter identifier, a number, a closing bracket: "2a", "(x)y"
    L_LONG,     // a word ("sin", text) or a whole script or fraction: a space next
    L_INFIX,    // an infix operator with its space after: a sign next is a prefix
    L_PREFIX,   // a prefix operator: its operand follows at once
};

constexpr unsigned FRAMES_MAX = 48;

struct frame {
    kind k;
    unsigned char child;     // children begun so far
    unsigned start;          // where its text begins
    unsigned tokens;         // tokens written before it began
    unsigned mid;            // K_ROOT: where its index begins
    char close[8];           // K_FENCED: its closing fence
    char sep;                // K_FENCED: its separator
};

}  // namespace

struct math_text {
    char buf[MATH_TEXT_MAX];
    unsigned len;
    frame f[FRAMES_MAX];
    unsigned n;           // frames open
    unsigned beyond;      // elements open beyond FRAMES_MAX (read as their text)
    unsigned skipping;    // elements open inside one that is not read
    unsigned tokens;      // tokens and schemata written (a part of more than one gets brackets)
    unsigned token_start; // where the open token's text begins
    bool in_token;
    last_kind last;
    unsigned cell_start;  // where the table cell just begun has its text, after its ", "
};

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool insert(math_text *m, unsigned at, const char *s, unsigned k) {
    if (m->len + k > MATH_TEXT_MAX) return false;
    std::memmove(m->buf + at + k, m->buf + at, m->len - at);
    std::memcpy(m->buf + at, s, k);
    m->len += k;
    return true;
}

void append(math_text *m, std::string_view s) {
    insert(m, m->len, s.data(), static_cast<unsigned>(s.size()));
}

void erase(math_text *m, unsigned at, unsigned k) {
    std::memmove(m->buf + at, m->buf + at + k, m->len - at - k);
    m->len -= k;
}

// Blanks at the end, not before floor (where the innermost open part begins).
void trim_end(math_text *m, unsigned floor) {
    while (m->len > floor && m->buf[m->len - 1] == ' ') --m->len;
}

// A space before what begins at `at`, unless one is there or nothing needs it.
void space_before(math_text *m, unsigned at) {
    if (at > 0 && m->buf[at - 1] != ' ' && m->last != L_NONE && m->last != L_PREFIX) insert(m, at, " ", 1);
}

// Whether the text from `at` on is one bracketed whole already ("(a + b)").
bool bracketed(const math_text *m, unsigned at) {
    if (at > m->len || m->len - at < 2 || (m->buf[at] != '(' && m->buf[at] != '[')) return false;
    int depth = 0;
    for (unsigned i = at; i < m->len; ++i) {
        if (m->buf[i] == '(' || m->buf[i] == '[') ++depth;
        else if ((m->buf[i] == ')' || m->buf[i] == ']') && --depth == 0) return i == m->len - 1;
    }
    return false;
}

// Brackets around the text from `at` on.
void bracket(math_text *m, unsigned at) {
    if (at > m->len) return;
    trim_end(m, at);
    while (at < m->len && m->buf[at] == ' ') erase(m, at, 1);
    if (at == m->len || m->len + 2 > MATH_TEXT_MAX || bracketed(m, at)) return;
    insert(m, at, "(", 1);
    append(m, ")");
}

// The text from `at` on in superscript characters, where it has them all
// ("2", "−1", "n"): true when so written.
bool superscript(math_text *m, unsigned at) {
    static constexpr struct {
        std::string_view from, to;
    } SUP[] = {{"0", "⁰"}, {"1", "¹"}, {"2", "²"}, {"3", "³"}, {"4", "⁴"}, {"5", "⁵"},
               {"6", "⁶"}, {"7", "⁷"}, {"8", "⁸"}, {"9", "⁹"}, {"+", "⁺"}, {"-", "⁻"},
               {"−", "⁻"}, {"=", "⁼"}, {"(", "⁽"}, {")", "⁾"}, {"n", "ⁿ"}, {"i", "ⁱ"}};
    char out[64];
    unsigned o = 0;
    if (at > m->len) return false;
    std::string_view rest(m->buf + at, m->len - at);
    if (rest.empty() || rest.size() > 16) return false;
    while (!rest.empty()) {
        bool found = false;
        for (const auto &s : SUP) {
            if (rest.substr(0, s.from.size()) != s.from) continue;
            std::memcpy(out + o, s.to.data(), s.to.size());
            o += static_cast<unsigned>(s.to.size());
            rest.remove_prefix(s.from.size());
            found = true;
            break;
        }
        if (!found) return false;
    }
    if (at + o > MATH_TEXT_MAX) return false;
    std::memcpy(m->buf + at, out, o);
    m->len = at + o;
    return true;
}

bool one_of(std::string_view t, std::initializer_list<std::string_view> set) {
    for (std::string_view s : set)
        if (t == s) return true;
    return false;
}

// A token's text is complete: its spacing, by what it is and what came before.
void end_token(math_text *m, kind k) {
    m->in_token = false;
    const unsigned ts = m->token_start;
    trim_end(m, ts);
    std::string_view t(m->buf + ts, m->len - ts);
    if (t.empty()) return;
    // Function application, invisible times and separator, invisible plus.
    if (k == K_MO && one_of(t, {"\u2061", "\u2062", "\u2063", "\u2064"})) {
        m->len = ts;
        return;
    }
    ++m->tokens;
    if (k == K_MI) {
        const bool is_short = t.size() == 1 || (t[0] >= '0' && t[0] <= '9') ||
                              (static_cast<unsigned char>(t[0]) >= 0x80 && t.size() <= 4);
        if (!(is_short && m->last == L_SHORT)) space_before(m, ts);
        m->last = is_short ? L_SHORT : L_LONG;
        return;
    }
    if (k == K_MTEXT || k == K_MS) {
        // The full stop after a displayed formula.
        if (k == K_MTEXT && one_of(t, {".", ",", ";", ":"})) {
            m->last = L_SHORT;
            return;
        }
        space_before(m, ts);
        if (k == K_MS && insert(m, ts + (m->buf[ts] == ' ' ? 1 : 0), "\"", 1)) append(m, "\"");
        m->last = L_LONG;
        return;
    }
    // An operator.
    // Not out of the enclosing part (whose start would move).
    auto drop_space_before = [&] {
        if (ts > 0 && m->buf[ts - 1] == ' ' && (!m->n || m->f[m->n - 1].start < ts)) erase(m, ts - 1, 1);
    };
    if (one_of(t, {"(", "[", "{", "⟨", "⌈", "⌊"})) {
        if (m->last == L_LONG) space_before(m, ts);
        m->last = L_NONE;
    } else if (one_of(t, {")", "]", "}", "⟩", "⌉", "⌋", "!", "′", "″", "'", "%", "°", "."})) {
        drop_space_before();
        m->last = L_SHORT;
    } else if (one_of(t, {"|", "‖"})) {
        if (m->last == L_NONE || m->last == L_INFIX || m->last == L_PREFIX) {
            if (m->last != L_NONE) space_before(m, ts);
            m->last = L_NONE;
        } else {
            drop_space_before();
            m->last = L_SHORT;
        }
    } else if (one_of(t, {",", ";"})) {
        drop_space_before();
        append(m, " ");
        m->last = L_INFIX;
    } else if (ts == m->cell_start && ts >= 2 && m->buf[ts - 2] == ',' &&
               one_of(t, {"=", "<", ">", "≤", "≥", "≠", "≈", "≡", "∼", "≃", "≅", "∝", "→", "⇒",
                          "⇔", "⟺", "⟹", "∈", "⊂", "⊆", ":="})) {
        // The columns of aligned equations: "x = 1; y = 2", not "x, = 1".
        erase(m, ts - 2, 1);
        append(m, " ");
        m->last = L_INFIX;
    } else if (m->last == L_NONE || m->last == L_INFIX || m->last == L_PREFIX) {
        m->last = L_PREFIX;
    } else {
        space_before(m, ts);
        append(m, " ");
        m->last = L_INFIX;
    }
}

// A child of a schema is about to begin: the mark between its parts.
void begin_child(math_text *m, frame *p) {
    const unsigned i = p->child++;
    if (i == 0) return;
    switch (p->k) {
    case K_FRAC:
        trim_end(m, p->start);
        if (i == 1) append(m, " / ");
        m->last = L_INFIX;
        break;
    case K_SUP:
        trim_end(m, p->start);
        if (i == 1) append(m, "^");
        m->last = L_NONE;
        break;
    case K_SUB:
    case K_SUBSUP:
        trim_end(m, p->start);
        if (i == 1) append(m, "_");
        else if (i == 2 && p->k == K_SUBSUP) append(m, "^");
        m->last = L_NONE;
        break;
    case K_ROOT:
        trim_end(m, p->start);
        if (i == 1) p->mid = m->len;
        m->last = L_NONE;
        break;
    case K_TABLE:
        trim_end(m, p->start);
        append(m, "; ");
        m->last = L_NONE;
        break;
    case K_TR:
        trim_end(m, p->start);
        append(m, ", ");
        m->cell_start = m->len;
        m->last = L_NONE;
        break;
    case K_FENCED:
        trim_end(m, p->start);
        if (p->sep) {
            const char s[2] = {p->sep, ' '};
            append(m, std::string_view(s, 2));
        }
        m->last = L_INFIX;
        break;
    case K_SEMANTICS: ++m->skipping; break;
    default: break;
    }
}

// Child i of a schema has ended (its frame c): brackets where it is more
// than one part, superscript characters for a short exponent.
void end_child(math_text *m, const frame *p, const frame *c) {
    const unsigned i = p->child - 1u;
    const bool several = m->tokens - c->tokens > 1;
    const bool exponent = (p->k == K_SUP && i == 1) || (p->k == K_SUBSUP && i == 2);
    const bool script = exponent || ((p->k == K_SUB || p->k == K_SUBSUP) && i == 1);
    switch (p->k) {
    case K_FRAC:
        if (i <= 1 && several && c->k != K_FENCED && c->k != K_TABLE) bracket(m, c->start);
        break;
    case K_SUP:
    case K_SUB:
    case K_SUBSUP:
    case K_ROOT:
        trim_end(m, c->start);
        // An accent over or under its base: the accent's own character.
        if (script && c->k == K_MO && c->start > 0 && m->len > c->start &&
            (m->buf[c->start - 1] == '^' || m->buf[c->start - 1] == '_')) {
            erase(m, c->start - 1, 1);
            break;
        }
        if ((exponent || (p->k == K_ROOT && i == 1)) && superscript(m, c->start)) {
            if (exponent && c->start > 0 && m->buf[c->start - 1] == '^') erase(m, c->start - 1, 1);
            break;
        }
        if (i <= 2 && several) bracket(m, c->start);
        break;
    default: break;
    }
}

// A root is read as its index and the root sign before its base: ³√x. The
// base's text and the index's were written in that order.
void index_first(math_text *m, const frame *f) {
    trim_end(m, f->mid);
    if (f->mid <= f->start || f->mid > m->len) return;
    const unsigned index_len = m->len - f->mid;
    std::rotate(m->buf + f->start, m->buf + f->mid, m->buf + m->len);
    insert(m, f->start + index_len, "√", 3);
}

void end_frame(math_text *m, const frame *f) {
    switch (f->k) {
    case K_MI:
    case K_MO:
    case K_MTEXT:
    case K_MS:
        if (m->in_token) end_token(m, f->k);
        return;
    case K_SQRT:
        trim_end(m, f->start);
        if (m->tokens - f->tokens > 2) bracket(m, f->start + 3);  // after its "√"
        break;
    case K_ROOT:
        if (f->child >= 2) index_first(m, f);
        break;
    case K_TABLE:
        trim_end(m, f->start);
        append(m, "]");
        break;
    case K_FENCED:
        trim_end(m, f->start);
        append(m, f->close);
        break;
    default: break;
    }
    if (f->k != K_ROW && f->k != K_SPACE && f->k != K_SEMANTICS && f->k != K_TD && f->k != K_TR)
        m->last = L_LONG;
}

const char *attr_of(const xmlChar **attrs, const char *name) {
    for (int i = 0; attrs && attrs[i]; i += 2)
        if (std::strcmp(reinterpret_cast<const char *>(attrs[i]), name) == 0)
            return attrs[i + 1] ? reinterpret_cast<const char *>(attrs[i + 1]) : "";
    return nullptr;
}

}  // namespace

const char *mathml_entry(std::string_view name) {
    for (const mathml_row &r : MATHML)
        if (r.name == name) return r.entry;
    return nullptr;
}

math_text *math_text_make(apr_pool_t *p) {
    auto *m = static_cast<math_text *>(apr_palloc(p, sizeof(math_text)));
    math_text_begin(m);
    return m;
}

void math_text_begin(math_text *m) {
    m->len = 0;
    m->n = 0;
    m->beyond = 0;
    m->skipping = 0;
    m->tokens = 0;
    m->in_token = false;
    m->last = L_NONE;
    m->cell_start = 0;
}

void math_text_start(math_text *m, std::string_view name, const xmlChar **attrs) {
    if (m->skipping) {
        ++m->skipping;
        return;
    }
    if (m->in_token) {
        // Markup inside a token (HTML in mtext): its text stays the token's.
        ++m->beyond;
        return;
    }
    if (m->n == FRAMES_MAX) {
        ++m->beyond;
        return;
    }
    const kind k = kind_of(name);
    if (m->n) {
        begin_child(m, &m->f[m->n - 1]);
        if (m->skipping) {
            // The annotation of a semantics element.
            m->f[m->n].k = K_SKIP;
            ++m->n;
            return;
        }
    }
    frame *f = &m->f[m->n++];
    f->k = k;
    f->child = 0;
    f->tokens = m->tokens;
    f->mid = 0;
    f->close[0] = 0;
    f->sep = 0;
    switch (k) {
    case K_SKIP: ++m->skipping; break;
    case K_MI:
    case K_MO:
    case K_MTEXT:
    case K_MS:
        m->in_token = true;
        break;
    case K_SPACE:
        if (m->len && m->buf[m->len - 1] != ' ' && m->last != L_NONE) append(m, " ");
        break;
    case K_SQRT:
    case K_ROOT:
    case K_FRAC:
    case K_SUP:
    case K_SUB:
    case K_SUBSUP:
    case K_TABLE:
    case K_FENCED:
        if (m->last == L_LONG && m->len && m->buf[m->len - 1] != ' ') append(m, " ");
        ++m->tokens;
        break;
    default: break;
    }
    f->start = m->len;
    m->token_start = m->len;
    if (k == K_SQRT) {
        append(m, "√");
        m->last = L_NONE;
    } else if (k == K_TABLE) {
        append(m, "[");
        m->last = L_NONE;
    } else if (k == K_FENCED) {
        const char *open = attr_of(attrs, "open");
        const char *close = attr_of(attrs, "close");
        const char *sep = attr_of(attrs, "separators");
        append(m, open ? open : "(");
        std::snprintf(f->close, sizeof f->close, "%s", close ? close : ")");
        f->sep = sep ? (*sep == ' ' ? 0 : *sep) : ',';
        m->last = L_NONE;
    }
}

void math_text_end(math_text *m) {
    if (m->beyond) {
        --m->beyond;
        return;
    }
    if (m->skipping) {
        if (--m->skipping) return;
    }
    if (!m->n) return;
    const frame f = m->f[--m->n];
    if (f.k == K_SKIP) return;
    end_frame(m, &f);
    if (m->n) end_child(m, &m->f[m->n - 1], &f);
}

void math_text_chars(math_text *m, const char *s, std::size_t n) {
    if (m->skipping) return;
    const bool implicit = !m->in_token;
    if (implicit) {
        m->token_start = m->len;
        m->in_token = true;
    }
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[i];
        // A no-break space is a space in one line of text.
        if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
            c = ' ';
            ++i;
        }
        if (is_space(c)) {
            if (m->len == m->token_start || m->buf[m->len - 1] == ' ') continue;
            c = ' ';
        }
        if (m->len == MATH_TEXT_MAX) break;
        m->buf[m->len++] = c;
    }
    if (implicit) end_token(m, K_MTEXT);
}

std::string_view math_text_result(const math_text *m) {
    unsigned from = 0, to = m->len;
    // Only text read byte by byte can fill the buffer: cut at the start of
    // its last character, which may be incomplete.
    if (to == MATH_TEXT_MAX) {
        while (to > 0 && (static_cast<unsigned char>(m->buf[to - 1]) & 0xC0) == 0x80) --to;
        if (to > 0) --to;
    }
    // An edit after the buffer filled (a space taken out) may have moved
    // that cut character back from the end: leave it out there too.
    unsigned lead = to, trail = 0;
    while (lead > 0 && trail < 3 && (static_cast<unsigned char>(m->buf[lead - 1]) & 0xC0) == 0x80) {
        --lead;
        ++trail;
    }
    if (lead > 0) {
        const auto c = static_cast<unsigned char>(m->buf[lead - 1]);
        const unsigned need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (need > trail + 1) to = lead - 1;
    }
    while (from < to && m->buf[from] == ' ') ++from;
    while (to > from && m->buf[to - 1] == ' ') --to;
    return {m->buf + from, to - from};
}
