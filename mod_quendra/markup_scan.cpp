// The markup scanner (markup_scan.h). It follows the tokeniser of today's
// browsers closely enough to know, for every byte, whether a browser reads
// it as markup, as text or not at all, and writes for libxml2:
//  - start tags as <name attr="value">, end tags as </name>: a tag or an
//    attribute whose name libxml2 would read differently is left out, so
//    the two never disagree about where a tag ends;
//  - text of raw text elements that a browser does not parse (xmp,
//    plaintext, title, textarea) escaped, so that it stays text;
//  - script and style content unchanged up to their own end tag, which is
//    always written whole; an end-tag look-alike inside ("</scripts", or
//    "</script" inside "<!-- <script>") gets a backslash, "<\/script", which
//    means the same in a script or a style sheet but ends nothing;
//  - comments closed where a browser closes them ("<!-->" is an empty
//    comment to a browser, libxml2 would read on to the next "-->");
//  - nothing of bogus comments (<!x>, </ x>, <?x>, <![CDATA[ in HTML) and
//    doctypes, which a browser never shows;
//  - fallback content that a browser keeps as raw text (iframe, noembed,
//    noframes, noscript) as markup, since the views show it, but without
//    what would run in it: scripts, style sheets, on... attributes and
//    javascript:, vbscript: and data: URLs.
#include "markup_scan.h"

#include <cstring>
#include <string_view>

namespace {

enum : unsigned char {
    S_DATA,
    S_LT,            // "<" read
    S_LT_BANG,       // "<!" and some of "--", "DOCTYPE", "[CDATA[" read (held)
    S_LT_SLASH,      // "</" read
    S_TAG_NAME,
    S_BEFORE_ATTR,
    S_ATTR_NAME,
    S_AFTER_ATTR_NAME,
    S_BEFORE_VALUE,
    S_VALUE,         // quote: the quote, or 0 for an unquoted value
    S_AFTER_VALUE,
    S_SELF_CLOSING,  // "/" inside a tag
    S_COMMENT,       // match: dashes held
    S_BOGUS,         // dropped up to ">"
    S_CDATA,         // match: "]" held
    S_RAW,           // raw text of kind raw
    S_RAW_LT,        // "<" in raw text, with what follows it held
};

// Raw text kinds.
enum : unsigned char {
    RAW_NONE,
    RAW_SCRIPT,      // unchanged, ends at </script, escapes inside
    RAW_STYLE,       // unchanged, ends at </style
    RAW_XMP,         // text: "<" and "&" escaped
    RAW_TITLE,       // text with character references: "<" escaped
    RAW_TEXTAREA,
    RAW_PLAINTEXT,   // text to the end of the document
    RAW_DROP_SCRIPT, // left out (inside fallback content)
    RAW_DROP_STYLE,
};

// Fallback regions.
enum : unsigned char {
    INERT_NONE,
    INERT_IFRAME,
    INERT_NOEMBED,
    INERT_NOFRAMES,
    INERT_NOSCRIPT,
};

enum : unsigned char {
    F_END_TAG = 0x01,     // the tag being read is an end tag
    F_JUNK_TAG = 0x02,    // the tag is left out
    F_JUNK_ATTR = 0x04,   // the attribute is left out
    F_VALUE_OPEN = 0x08,  // ` name="` of the value being read is written
    F_HOLD_VALUE = 0x10,  // the value's start is held to judge its URL
    F_SLASH = 0x20,       // the tag ended with "/>"
    F_BANG = 0x40,        // "--!" read in a comment
    F_FRESH = 0x80,       // a comment with nothing but dashes so far
};

constexpr std::string_view RAW_END[] = {"", "script", "style", "xmp", "title", "textarea", "",
                                        "script", "style"};
constexpr std::string_view INERT_NAME[] = {"", "iframe", "noembed", "noframes", "noscript"};

inline bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
inline bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline char lower(unsigned char c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
}

// n (at most 64) bytes: fixed-size copies, no library call for a few bytes.
inline void copy_small(char *to, const char *p, std::size_t n) {
    if (n > 16) {
        memcpy(to, p, n);
    } else if (n >= 8) {
        memcpy(to, p, 8);
        memcpy(to + n - 8, p + n - 8, 8);
    } else if (n >= 4) {
        memcpy(to, p, 4);
        memcpy(to + n - 4, p + n - 4, 4);
    } else if (n) {
        to[0] = p[0];
        to[n / 2] = p[n / 2];
        to[n - 1] = p[n - 1];
    }
}

// Names libxml2 reads as one: a letter (for attributes also "_", ":" or
// "."), then letters, digits, ":", "-", "_", ".".
bool libxml_name(std::string_view n, bool attribute) {
    if (n.empty()) return false;
    unsigned char c0 = static_cast<unsigned char>(n[0]);
    if (!is_alpha(c0) && !(attribute && (c0 == '_' || c0 == ':' || c0 == '.'))) return false;
    for (char ch : n.substr(1)) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (!is_alpha(c) && !is_digit(c) && c != ':' && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

// HTML start tags that end svg or math content in a browser.
bool breaks_out_of_foreign(std::string_view n) {
    static constexpr std::string_view names[] = {
        "b",  "big", "blockquote", "body", "br",   "center", "code",  "dd",     "div",
        "dl", "dt",  "em",         "embed", "h1",  "h2",     "h3",    "h4",     "h5",
        "h6", "head", "hr",        "i",    "img",  "li",     "listing", "menu", "meta",
        "nobr", "ol", "p",         "pre",  "ruby", "s",      "small", "span",   "strong",
        "strike", "sub", "sup",    "table", "tt",  "u",      "ul",    "var"};
    for (std::string_view x : names)
        if (n == x) return true;
    return false;
}

bool is_integration_point(std::string_view n) {
    return n == "title" || n == "desc" || n == "foreignobject" || n == "mi" || n == "mo" ||
           n == "mn" || n == "ms" || n == "mtext" || n == "annotation-xml";
}

struct scan {
    markup_scanner *s;

    std::string_view name() const { return {s->name, s->name_len}; }
    std::string_view attr() const { return {s->attr, s->attr_len}; }

    // Output: tags come in many small pieces, gathered here so that the
    // sink sees runs; a long piece goes to the sink as it is.
    void out(const char *p, std::size_t n) {
        constexpr std::size_t SMALL = 64;
        if (n <= SMALL && s->out_len + n <= sizeof s->out) {
            copy_small(s->out + s->out_len, p, n);
            s->out_len = static_cast<unsigned short>(s->out_len + n);
            return;
        }
        flush();
        if (n <= SMALL) {
            copy_small(s->out, p, n);
            s->out_len = static_cast<unsigned short>(n);
        } else {
            s->sink(s->baton, p, n);
        }
    }
    void flush() {
        if (s->out_len) s->sink(s->baton, s->out, s->out_len);
        s->out_len = 0;
    }
    void out(std::string_view v) { out(v.data(), v.size()); }
    void out_char(char c) { out(&c, 1); }
    void out_script(const char *p, std::size_t n) {
        if (!n) return;
        flush();
        s->script_sink(s->baton, p, n);
    }
    void out_script(std::string_view v) { out_script(v.data(), v.size()); }
    void out_text(const char *p, std::size_t n) {
        if (!s->text_sink) {
            out(p, n);
            return;
        }
        if (!n) return;
        flush();
        s->text_sink(s->baton, p, n);
    }

    // Text bytes of an attribute value: only the quote needs escaping.
    void out_value(const char *p, std::size_t n) {
        if (s->aside == 1) {
            if (!n || s->attr_sink->value(s->baton, p, n)) return;
            s->aside = 2;  // the receiver wrote ` name="` and the value so far
        }
        const char *end = p + n;
        for (const char *q; (q = static_cast<const char *>(memchr(p, '"', end - p))); p = q + 1) {
            out(p, q - p);
            out("&quot;");
        }
        out(p, end - p);
    }

    // Content of the raw text element in force.
    void out_raw(const char *p, std::size_t n) {
        switch (s->raw) {
        case RAW_SCRIPT:
        case RAW_STYLE: out_script(p, n); return;
        case RAW_DROP_SCRIPT:
        case RAW_DROP_STYLE: return;
        default: break;
        }
        const bool amp = s->raw == RAW_XMP || s->raw == RAW_PLAINTEXT;
        std::size_t run = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] == '<') {
                out(p + run, i - run);
                out("&lt;");
                run = i + 1;
            } else if (p[i] == '&' && amp) {
                out(p + run, i - run);
                out("&amp;");
                run = i + 1;
            }
        }
        out(p + run, n - run);
    }

    void hold(char c) {
        if (s->held_len < sizeof s->held) s->held[s->held_len++] = c;
    }

    // --- tags

    void start_tag(char first, bool end) {
        s->state = S_TAG_NAME;
        s->flags = end ? F_END_TAG : 0;
        s->name_len = 0;
        s->attr_len = 0;
        s->aside = (!end && s->attr_sink) ? 1 : 0;
        add_name(first);
    }

    void add_name(char c) {
        if (s->name_len < sizeof s->name)
            s->name[s->name_len++] = lower(static_cast<unsigned char>(c));
        else
            s->flags |= F_JUNK_TAG;
    }

    // The name is complete: decide whether the tag is written at all.
    void name_done() {
        std::string_view n = name();
        if (!libxml_name(n, false)) s->flags |= F_JUNK_TAG;
        const bool end = s->flags & F_END_TAG;
        if (s->inert && !end && !s->foreign && (n == "script" || n == "style"))
            s->flags |= F_JUNK_TAG;  // dropped with its content, see tag_done
        // Inside svg's title, desc or foreignObject (math's mi, mo, ...) a
        // browser reads HTML: the element stays inside.
        const bool point = is_integration_point(n);
        if (s->foreign && point) {
            if (!end && s->points < 255) ++s->points;
            if (end && s->points) --s->points;
        }
        if (s->foreign && !s->points && !point &&
            (end ? (n == "p" || n == "br") : breaks_out_of_foreign(n)))
            close_foreign();
        // Script and style of svg and math are never written: left to
        // libxml2 they would start raw text that a browser does not see.
        if (s->foreign && (n == "script" || n == "style")) s->flags |= F_JUNK_TAG;
        if (!(s->flags & F_JUNK_TAG)) {
            out(end ? "</" : "<");
            out(n);
        }
        s->state = S_BEFORE_ATTR;
    }

    // An HTML element ends svg or math content: libxml2 is told so too.
    void close_foreign() {
        for (; s->foreign; --s->foreign) out(s->foreign_root == 2 ? "</math>" : "</svg>");
        s->points = 0;
    }

    bool writing_attrs() const { return !(s->flags & (F_END_TAG | F_JUNK_TAG | F_JUNK_ATTR)); }

    void attr_start(char c) {
        s->state = S_ATTR_NAME;
        s->attr_len = 0;
        s->flags &= static_cast<unsigned char>(~(F_JUNK_ATTR | F_VALUE_OPEN | F_HOLD_VALUE));
        add_attr(c);
    }

    void add_attr(char c) {
        if (s->attr_len < sizeof s->attr)
            s->attr[s->attr_len++] = lower(static_cast<unsigned char>(c));
        else
            s->flags |= F_JUNK_ATTR;
    }

    void attr_name_done() {
        std::string_view a = attr();
        if (!libxml_name(a, true)) s->flags |= F_JUNK_ATTR;
        // Inside fallback content nothing may run.
        if (s->inert && a.size() > 2 && a[0] == 'o' && a[1] == 'n') s->flags |= F_JUNK_ATTR;
        s->state = S_AFTER_ATTR_NAME;
    }

    // An attribute without a value.
    void attr_bare() {
        if (!writing_attrs()) return;
        if (s->aside == 1) {
            if (s->attr_sink->attr(s->baton, s->attr, s->attr_len, false)) return;
            s->aside = 2;
        }
        out_char(' ');
        out(attr());
    }

    void value_start(unsigned char quote) {
        s->state = S_VALUE;
        s->quote = quote;
        s->value_len = 0;
        if (!writing_attrs()) return;
        if (s->inert) {
            s->flags |= F_HOLD_VALUE;
            return;
        }
        open_value();
    }

    void open_value() {
        if (s->aside == 1) {
            if (s->attr_sink->attr(s->baton, s->attr, s->attr_len, true)) {
                s->flags |= F_VALUE_OPEN;
                return;
            }
            s->aside = 2;
        }
        out_char(' ');
        out(attr());
        out("=\"");
        s->flags |= F_VALUE_OPEN;
    }

    // A held value start is judged: a URL that would run is left out.
    void judge_value() {
        s->flags &= static_cast<unsigned char>(~F_HOLD_VALUE);
        char probe[sizeof s->value];
        std::size_t n = 0;
        for (std::size_t i = 0; i < s->value_len; ++i) {
            unsigned char c = static_cast<unsigned char>(s->value[i]);
            if (c == '\t' || c == '\n' || c == '\r') continue;  // browsers drop these in URLs
            if (n == 0 && c <= ' ') continue;                   // and leading controls, spaces
            probe[n++] = lower(c);
        }
        std::string_view v(probe, n);
        if (v.substr(0, 11) == "javascript:" || v.substr(0, 9) == "vbscript:" ||
            v.substr(0, 5) == "data:") {
            s->flags |= F_JUNK_ATTR;
            return;
        }
        open_value();
        out_value(s->value, s->value_len);
    }

    void value_bytes(const char *p, std::size_t n) {
        if (s->flags & F_HOLD_VALUE) {
            while (n && s->value_len < sizeof s->value) {
                s->value[s->value_len++] = *p++;
                --n;
            }
            if (!n) return;
            judge_value();
        }
        if (s->flags & F_VALUE_OPEN) out_value(p, n);
    }

    void value_done() {
        if (s->flags & F_HOLD_VALUE) judge_value();
        if ((s->flags & F_VALUE_OPEN) && s->aside != 1) out_char('"');
        s->flags &= static_cast<unsigned char>(~(F_VALUE_OPEN | F_HOLD_VALUE));
    }

    // ">" of a tag.
    void tag_done() {
        std::string_view n = name();
        const bool junk = s->flags & F_JUNK_TAG;
        const bool aside = s->aside == 1;
        s->aside = 0;
        s->state = S_DATA;
        if (s->flags & F_END_TAG) {
            if (!junk) out_char('>');
            if (s->foreign && (n == "svg" || n == "math") && !--s->foreign) s->points = 0;
            if (s->inert && n == INERT_NAME[s->inert]) s->inert = INERT_NONE;
            return;
        }
        if (s->inert && !s->foreign && (n == "script" || n == "style")) {
            enter_raw(n == "script" ? RAW_DROP_SCRIPT : RAW_DROP_STYLE);
            return;
        }
        if (junk) return;
        unsigned char raw = RAW_NONE, inert = INERT_NONE;
        if (!s->foreign) {
            if (n == "script") raw = RAW_SCRIPT;
            else if (n == "style") raw = RAW_STYLE;
            else if (n == "xmp") raw = RAW_XMP;
            else if (n == "title") raw = RAW_TITLE;
            else if (n == "textarea") raw = RAW_TEXTAREA;
            else if (n == "plaintext") raw = RAW_PLAINTEXT;
            else if (n == "iframe") inert = INERT_IFRAME;
            else if (n == "noembed") inert = INERT_NOEMBED;
            else if (n == "noframes") inert = INERT_NOFRAMES;
            else if (n == "noscript") inert = INERT_NOSCRIPT;
        }
        // A browser ignores the slash of <script/> and reads on as script;
        // libxml2 would end the element there.
        const bool slash = (s->flags & F_SLASH) && raw == RAW_NONE && inert == INERT_NONE;
        if (aside) s->attr_sink->tag_end(s->baton);
        out(slash ? "/>" : ">");
        if (raw != RAW_NONE) {
            enter_raw(raw);
        } else if (inert != INERT_NONE) {
            if (s->inert == INERT_NONE) s->inert = inert;
        } else if ((n == "svg" || n == "math") && !slash) {
            if (s->foreign == 0) s->foreign_root = n == "math" ? 2 : 1;
            if (s->foreign < 255) ++s->foreign;
        }
    }

    void enter_raw(unsigned char raw) {
        s->raw = raw;
        s->script_esc = 0;
        s->match = 0;
        s->state = S_RAW;
    }

    // --- raw text

    // Whether held ("</" + name, or "<" + name) names the end of the raw
    // text: its own element or, inside fallback content, the region's.
    bool ends_raw(std::string_view n) const {
        if (s->raw != RAW_PLAINTEXT && n == RAW_END[s->raw]) return true;
        return s->inert && n == INERT_NAME[s->inert];
    }

    // The byte after "<" + letters held in raw text (c ends the name).
    void raw_name_done(unsigned char c) {
        std::string_view h(s->held, s->held_len);
        const bool slash = h.size() > 1 && h[1] == '/';
        const std::string_view written = h.substr(slash ? 2 : 1);
        char low[sizeof s->held];
        for (std::size_t i = 0; i < written.size(); ++i) low[i] = lower(static_cast<unsigned char>(written[i]));
        const std::string_view n(low, written.size());
        const bool delim = is_space(c) || c == '/' || c == '>';
        if (slash && ends_raw(n) && delim) {
            if (s->raw == RAW_SCRIPT && s->script_esc == 2 && n == "script") {
                // "</script" inside "<!-- <script>": no end to a browser.
                out_script("<\\/");
                out_script(written);
                s->held_len = 0;
                s->script_esc = 1;
                s->state = S_RAW;
                return;
            }
            // The end of a script left out is left out too.
            const bool dropped = (s->raw == RAW_DROP_SCRIPT || s->raw == RAW_DROP_STYLE) &&
                                 n == RAW_END[s->raw];
            s->raw = RAW_NONE;
            s->held_len = 0;
            s->flags = dropped ? (F_END_TAG | F_JUNK_TAG) : F_END_TAG;
            s->name_len = 0;
            for (char ch : n) add_name(ch);
            name_done();
            reprocess_in_tag(c);
            return;
        }
        if (slash && (s->raw == RAW_SCRIPT || s->raw == RAW_STYLE) && n.size() >= RAW_END[s->raw].size() &&
            n.substr(0, RAW_END[s->raw].size()) == RAW_END[s->raw]) {
            // "</scripts": text to a browser, an end to libxml2.
            out_script("<\\/");
            out_script(written);
        } else {
            if (!slash && s->raw == RAW_SCRIPT && s->script_esc == 1 && n == "script" && delim)
                s->script_esc = 2;
            out_raw(s->held, s->held_len);
        }
        s->held_len = 0;
        s->state = S_RAW;
    }

    void reprocess_in_tag(unsigned char c) {
        // Only the bytes that end a name reach here.
        if (c == '>') {
            tag_done();
        } else if (c == '/') {
            s->state = S_SELF_CLOSING;
        }  // white space: S_BEFORE_ATTR already
    }

    // --- the byte loop

    void feed(const char *p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            switch (s->state) {
            case S_DATA: {
                const void *lt = memchr(p + i, '<', n - i);
                std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char *>(lt) - p) : n;
                out_text(p + i, end - i);
                i = end;
                if (lt) {
                    s->state = S_LT;
                    ++i;
                }
                continue;
            }
            case S_LT:
                if (is_alpha(c)) {
                    start_tag(static_cast<char>(c), false);
                } else if (c == '/') {
                    s->state = S_LT_SLASH;
                } else if (c == '!') {
                    s->state = S_LT_BANG;
                    s->held_len = 0;
                    hold('<');
                    hold('!');
                } else if (c == '?') {
                    s->state = S_BOGUS;
                } else {
                    out_text("&lt;", 4);
                    s->state = S_DATA;
                    continue;  // c again, as text
                }
                break;
            case S_LT_SLASH:
                if (is_alpha(c)) start_tag(static_cast<char>(c), true);
                else s->state = (c == '>') ? S_DATA : S_BOGUS;
                break;
            case S_LT_BANG: {
                hold(static_cast<char>(c));
                std::string_view h(s->held, s->held_len);
                auto prefix_of = [&](std::string_view lit) {
                    return h.size() <= lit.size() && lit.substr(0, h.size()) == h;
                };
                if (h == "<!--") {
                    out("<!--");
                    s->state = S_COMMENT;
                    s->match = 0;
                    s->flags = F_FRESH;
                    s->held_len = 0;
                } else if (s->foreign && h == "<![CDATA[") {
                    s->state = S_CDATA;
                    s->match = 0;
                    s->held_len = 0;
                } else if (!prefix_of("<!--") && !(s->foreign && prefix_of("<![CDATA["))) {
                    // A doctype, CDATA in HTML, anything else: a bogus comment.
                    s->held_len = 0;
                    s->state = S_BOGUS;
                    continue;  // c may be the ">" that ends it
                }
                break;
            }
            case S_BOGUS: {
                const void *gt = memchr(p + i, '>', n - i);
                if (!gt) return;
                i = static_cast<std::size_t>(static_cast<const char *>(gt) - p);
                s->state = S_DATA;
                break;
            }
            case S_TAG_NAME:
                // The name's bytes in one go.
                while (!(is_space(c) || c == '/' || c == '>')) {
                    add_name(static_cast<char>(c));
                    if (++i == n) break;
                    c = static_cast<unsigned char>(p[i]);
                }
                if (i == n) continue;
                name_done();
                reprocess_in_tag(c);
                break;
            case S_BEFORE_ATTR:
                if (is_space(c)) break;
                if (c == '/') s->state = S_SELF_CLOSING;
                else if (c == '>') tag_done();
                else attr_start(static_cast<char>(c));
                break;
            case S_SELF_CLOSING:
                if (c == '>') {
                    s->flags |= F_SLASH;
                    tag_done();
                } else {
                    s->state = S_BEFORE_ATTR;
                    continue;
                }
                break;
            case S_ATTR_NAME:
                while (!(is_space(c) || c == '/' || c == '>' || c == '=')) {
                    add_attr(static_cast<char>(c));
                    if (++i == n) break;
                    c = static_cast<unsigned char>(p[i]);
                }
                if (i < n) attr_name_done();
                continue;
            case S_AFTER_ATTR_NAME:
                if (is_space(c)) break;
                if (c == '=') {
                    s->state = S_BEFORE_VALUE;
                    break;
                }
                attr_bare();
                if (c == '/') s->state = S_SELF_CLOSING;
                else if (c == '>') tag_done();
                else attr_start(static_cast<char>(c));
                break;
            case S_BEFORE_VALUE:
                if (is_space(c)) break;
                if (c == '"' || c == '\'') {
                    value_start(c);
                } else if (c == '>') {
                    value_start(0);
                    value_done();
                    tag_done();
                } else {
                    value_start(0);
                    continue;
                }
                break;
            case S_VALUE: {
                std::size_t j = i;
                if (s->quote) {
                    const void *q = memchr(p + i, s->quote, n - i);
                    j = q ? static_cast<std::size_t>(static_cast<const char *>(q) - p) : n;
                } else {
                    while (j < n && !is_space(static_cast<unsigned char>(p[j])) && p[j] != '>') ++j;
                }
                value_bytes(p + i, j - i);
                i = j;
                if (i == n) continue;
                value_done();
                if (s->quote) {
                    s->state = S_AFTER_VALUE;
                } else if (p[i] == '>') {
                    tag_done();
                } else {
                    s->state = S_BEFORE_ATTR;
                }
                break;
            }
            case S_AFTER_VALUE:
                if (is_space(c)) s->state = S_BEFORE_ATTR;
                else if (c == '/') s->state = S_SELF_CLOSING;
                else if (c == '>') tag_done();
                else {
                    s->state = S_BEFORE_ATTR;
                    continue;
                }
                break;
            case S_COMMENT:
                if (s->match == 0 && !(s->flags & (F_FRESH | F_BANG))) {
                    const void *dash = memchr(p + i, '-', n - i);
                    const std::size_t j =
                        dash ? static_cast<std::size_t>(static_cast<const char *>(dash) - p) : n;
                    if (j > i) {
                        out(p + i, j - i);
                        i = j;
                        continue;
                    }
                }
                comment_byte(c);
                break;
            case S_CDATA:
                if (c == ']') {
                    if (s->match == 2) out_char(']');
                    else ++s->match;
                } else if (c == '>' && s->match == 2) {
                    s->state = S_DATA;
                    s->match = 0;
                } else {
                    for (int k = 0; k < s->match; ++k) out_char(']');
                    s->match = 0;
                    if (c == '<') out("&lt;");
                    else if (c == '&') out("&amp;");
                    else {
                        // The run up to the next byte with a meaning here.
                        std::size_t j = i + 1;
                        while (j < n && p[j] != ']' && p[j] != '<' && p[j] != '&') ++j;
                        out(p + i, j - i);
                        i = j;
                        continue;
                    }
                }
                break;
            case S_RAW:
                i = raw_run(p, i, n);
                continue;
            case S_RAW_LT:
                if (raw_lt(c)) continue;  // c again, as raw text
                break;
            }
            ++i;
        }
    }

    // Raw text from i: writes what needs no decision; returns where it stopped.
    std::size_t raw_run(const char *p, std::size_t i, std::size_t n) {
        if (s->raw == RAW_PLAINTEXT) {
            out_raw(p + i, n - i);
            return n;
        }
        std::size_t j = i;
        if (s->raw == RAW_SCRIPT && s->script_esc) {
            // Inside "<!--": "-->" ends the escape.
            for (; j < n && p[j] != '<'; ++j) {
                if (p[j] == '-') {
                    if (s->match < 2) ++s->match;
                } else {
                    if (p[j] == '>' && s->match == 2) s->script_esc = 0;
                    s->match = 0;
                }
            }
        } else {
            const void *lt = memchr(p + i, '<', n - i);
            j = lt ? static_cast<std::size_t>(static_cast<const char *>(lt) - p) : n;
        }
        out_raw(p + i, j - i);
        if (j < n) {
            s->state = S_RAW_LT;
            s->held_len = 0;
            hold('<');
            s->match = 0;
            return j + 1;
        }
        return j;
    }

    // A byte after "<" in raw text; true when c is to be read again as raw
    // text.
    bool raw_lt(unsigned char c) {
        std::string_view h(s->held, s->held_len);
        if (h.size() == 1) {
            if (c == '/') {
                hold('/');
                return false;
            }
            if (s->raw == RAW_SCRIPT && c == '!' && s->script_esc == 0) {
                hold('!');
                return false;
            }
            if (s->raw == RAW_SCRIPT && s->script_esc == 1 && is_alpha(c)) {
                hold(static_cast<char>(c));
                return false;
            }
            return back_to_raw();
        }
        if (h[1] == '!') {
            // "<!" and "<!-" in a script: "<!--" starts an escape.
            if (c == '-' && h.size() < 4) {
                hold('-');
                if (s->held_len == 4) {
                    s->script_esc = 1;
                    out_raw(s->held, s->held_len);
                    s->held_len = 0;
                    s->state = S_RAW;
                    s->match = 2;  // "<!-->" ends it again
                }
                return false;
            }
            return back_to_raw();
        }
        // "<" or "</" followed by letters, held as written: unless they end
        // the raw text, they go out unchanged.
        if (is_alpha(c) && s->held_len < 12) {
            hold(static_cast<char>(c));
            return false;
        }
        if (h.size() == 2 || is_alpha(c)) return back_to_raw();  // no name, or none of interest
        raw_name_done(c);
        return s->state == S_RAW;  // else a tag state took c
    }

    // The held bytes are raw text after all.
    bool back_to_raw() {
        out_raw(s->held, s->held_len);
        s->held_len = 0;
        s->state = S_RAW;
        s->match = 0;
        return true;
    }

    // A byte of a comment whose dashes or "!" are held.
    void comment_byte(unsigned char c) {
        if (s->flags & F_BANG) {
            if (c == '>') {
                end_comment();
                return;
            }
            out("--!");
            s->match = 0;
            s->flags = 0;
        }
        if (c == '-') {
            if (s->match == 2) out_char('-');
            else ++s->match;
            return;
        }
        if (c == '>' && (s->match == 2 || (s->flags & F_FRESH))) {
            // "-->", "--!>", and the "<!-->" and "<!--->" that a browser ends at once.
            end_comment();
            return;
        }
        if (c == '!' && s->match == 2) {
            s->flags |= F_BANG;
            return;
        }
        for (int k = 0; k < s->match; ++k) out_char('-');
        s->match = 0;
        s->flags = 0;
        out_char(static_cast<char>(c));
    }

    void end_comment() {
        out("-->");
        s->state = S_DATA;
        s->match = 0;
        s->flags = 0;
    }

    void finish() {
        if (s->aside == 1) {
            // The document ends inside a start tag: as without attr_sink.
            s->aside = 0;
            s->attr_sink->spill(s->baton, s->state == S_VALUE && (s->flags & F_VALUE_OPEN));
        }
        switch (s->state) {
        case S_LT: out("&lt;"); break;
        case S_LT_SLASH: out("&lt;/"); break;
        case S_COMMENT:
            for (int k = 0; k < s->match; ++k) out_char('-');
            out("-->");
            break;
        case S_RAW_LT: out_raw(s->held, s->held_len); break;
        case S_CDATA:
            for (int k = 0; k < s->match; ++k) out_char(']');
            break;
        default: break;
        }
        s->held_len = 0;
        s->state = S_DATA;
    }
};

}  // namespace

void scanner_init(markup_scanner *s, scan_sink_fn sink, void *baton) {
    std::memset(s, 0, sizeof *s);
    s->sink = sink;
    s->script_sink = sink;
    s->baton = baton;
    s->state = S_DATA;
}

void scanner_route_scripts(markup_scanner *s, scan_sink_fn sink) { s->script_sink = sink; }

void scanner_route_text(markup_scanner *s, scan_sink_fn sink) { s->text_sink = sink; }

void scanner_route_attrs(markup_scanner *s, const scan_attr_sink *fns) { s->attr_sink = fns; }

void scanner_write(markup_scanner *s, const char *data, std::size_t len) {
    scan sc{s};
    sc.out(data, len);
}

void scanner_feed(markup_scanner *s, const char *data, std::size_t len, bool final) {
    scan sc{s};
    if (len) sc.feed(data, len);
    if (final) sc.finish();
    sc.flush();
}
