// The held page as the Article build's own tree: libxml2's HTML parser reads
// it and its SAX events are linked here as its SAX2 handlers would link them
// into a DOM (the same elements, the same text nodes, merged where the DOM
// merges them), but as plain records in the build's pool: a node is 40
// bytes, a name is kept once, an attribute is two pointers and its value,
// text is a range of the held page where it is the page's own bytes (no
// entity in it), and comments keep only the build's marks. libxml2's DOM
// took about ten times the page; this tree, with the scorer's figures, less
// than twice, and the parser holds only a window of the page.
#include <algorithm>
#include <cstring>

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>

#include "apr_strings.h"

#include "article.h"

namespace {

constexpr uint32_t BLOCK = 1u << ART_BLOCK_BITS;

struct tree_build {
    art_tree *t;
    apr_pool_t *p;
    xmlParserCtxtPtr ctxt;
    const char *page;
    apr_size_t page_len;
    uint32_t *stack;     // the open elements, as the parser's node stack
    uint32_t *stack_last; // and the last child of each
    uint32_t depth, cap_stack;
    // The nodes that take children when closed: the document, and its first
    // child where that is an element (libxml2 links there what comes after
    // the root is closed); their last children.
    uint32_t root, doc_last, root_last;
    // The text node being read: consecutive character data goes to one
    // node, a range of the page while each piece follows the last there.
    uint32_t open_text;  // 0: none
    apr_size_t range_at; // where the range begins
    bool copying;        // its bytes are in buf instead
    char *buf;
    apr_size_t len, cap;
    // Names, interned: open addressing over the pool's copies.
    const char **names;
    uint32_t n_names, cap_names;
    // What the tree takes so far, and its bound.
    apr_size_t used, bound;
};

// The tree takes n bytes more; past its bound the parser stops.
void take(tree_build *b, apr_size_t n) {
    b->used += n;
    if (b->used > b->bound && !b->t->too_large) {
        b->t->too_large = true;
        xmlStopParser(b->ctxt);
    }
}

art_node &node_at(art_tree *t, uint32_t i) { return t->blocks[i >> ART_BLOCK_BITS][i & (BLOCK - 1)]; }

uint32_t new_node(tree_build *b, art_kind kind) {
    art_tree *t = b->t;
    if ((t->n & (BLOCK - 1)) == 0) {
        if (t->n_blocks == t->cap_blocks) {
            const uint32_t cap = t->cap_blocks ? 2 * t->cap_blocks : 16;
            auto **grown = static_cast<art_node **>(apr_palloc(b->p, sizeof(art_node *) * cap));
            if (t->n_blocks) std::memcpy(grown, t->blocks, sizeof(art_node *) * t->n_blocks);
            t->blocks = grown;
            t->cap_blocks = cap;
        }
        t->blocks[t->n_blocks++] = static_cast<art_node *>(apr_palloc(b->p, sizeof(art_node) * BLOCK));
    }
    const uint32_t i = t->n++;
    art_node &n = node_at(t, i);
    n = art_node{};
    n.kind = kind;
    take(b, sizeof(art_node) + (kind == ART_ELEMENT ? ART_SCORE_BYTES : 0));
    return i;
}

// The last child of a node that takes one now: the innermost open
// element, the document or the root.
uint32_t &last_of(tree_build *b, uint32_t parent) {
    if (parent == 0) return b->doc_last;
    if (parent == b->root) return b->root_last;
    return b->stack_last[b->depth - 1];
}

void append_child(tree_build *b, uint32_t parent, uint32_t child) {
    art_tree *t = b->t;
    uint32_t &last = last_of(b, parent);
    node_at(t, child).parent = parent;
    if (last) node_at(t, last).next = child;
    else node_at(t, parent).first = child;
    last = child;
    if (parent == 0 && node_at(t, 0).first == child && node_at(t, child).kind == ART_ELEMENT) b->root = child;
}

// Where a node goes that the parser adds now: the innermost open element, or
// the document.
uint32_t current(const tree_build *b) { return b->depth ? b->stack[b->depth - 1] : 0; }

const char *intern(tree_build *b, const char *name) {
    if (b->n_names * 2 >= b->cap_names) {
        const uint32_t cap = b->cap_names ? 2 * b->cap_names : 256;
        auto **grown = static_cast<const char **>(apr_pcalloc(b->p, sizeof(const char *) * cap));
        for (uint32_t i = 0; i < b->cap_names; ++i) {
            const char *s = b->names[i];
            if (!s) continue;
            uint32_t h = 2166136261u;
            for (const char *q = s; *q; ++q) h = (h ^ static_cast<unsigned char>(*q)) * 16777619u;
            uint32_t k = h & (cap - 1);
            while (grown[k]) k = (k + 1) & (cap - 1);
            grown[k] = s;
        }
        b->names = grown;
        b->cap_names = cap;
    }
    uint32_t h = 2166136261u;
    for (const char *q = name; *q; ++q) h = (h ^ static_cast<unsigned char>(*q)) * 16777619u;
    uint32_t k = h & (b->cap_names - 1);
    for (; b->names[k]; k = (k + 1) & (b->cap_names - 1))
        if (std::strcmp(b->names[k], name) == 0) return b->names[k];
    ++b->n_names;
    take(b, std::strlen(name) + 1 + 2 * sizeof(const char *));
    return b->names[k] = apr_pstrdup(b->p, name);
}

// The text node read so far gets its bytes.
void close_text(tree_build *b) {
    if (!b->open_text) return;
    art_node &n = node_at(b->t, b->open_text);
    if (b->copying) {
        take(b, b->len + 1);
        char *s = static_cast<char *>(apr_palloc(b->p, b->len + 1));
        std::memcpy(s, b->buf, b->len);
        s[b->len] = '\0';
        n.name = s;
    } else {
        n.name = b->page + b->range_at;
    }
    n.len = static_cast<uint32_t>(b->len);
    b->open_text = 0;
    b->len = 0;
}

void copy_in(tree_build *b, const char *s, apr_size_t n) {
    if (b->len + n > b->cap) {
        apr_size_t cap = b->cap ? 2 * b->cap : 4096;
        while (cap < b->len + n) cap *= 2;
        take(b, cap);
        char *grown = static_cast<char *>(apr_palloc(b->p, cap));
        if (b->len) std::memcpy(grown, b->buf, b->len);
        b->buf = grown;
        b->cap = cap;
    }
    std::memcpy(b->buf + b->len, s, n);
    b->len += n;
}

// Where in the page a piece of character data the parser gives now lies,
// if it is the page's own bytes there: it ends where the parser is, or
// (a piece cut because the parser's buffer was full) one character on.
bool find_in_page(const tree_build *b, const char *ch, apr_size_t n, apr_size_t *at) {
    const xmlParserInputPtr in = b->ctxt->input;
    if (!in || !in->cur || !in->base || in->cur < in->base || in->consumed > b->page_len) return false;
    const apr_size_t pos = static_cast<apr_size_t>(in->consumed) + static_cast<apr_size_t>(in->cur - in->base);
    for (apr_size_t k = 0; k <= 4; ++k) {
        if (pos + k < n || pos + k > b->page_len) continue;
        if (std::memcmp(b->page + pos + k - n, ch, n) == 0) {
            *at = pos + k - n;
            return true;
        }
    }
    return false;
}

void add_text(tree_build *b, const xmlChar *ch, int len, art_kind kind) {
    // Character data outside every element has no place in the DOM either.
    if (!b->depth || len <= 0) return;
    const char *s = reinterpret_cast<const char *>(ch);
    const apr_size_t n = static_cast<apr_size_t>(len);
    if (b->open_text && node_at(b->t, b->open_text).kind != kind) close_text(b);
    if (!b->open_text) {
        b->open_text = new_node(b, kind);
        append_child(b, current(b), b->open_text);
        b->copying = !find_in_page(b, s, n, &b->range_at);
        if (b->copying) copy_in(b, s, n);
        else b->len = n;
        return;
    }
    if (!b->copying) {
        // The piece goes on where the range ends: the range grows.
        const apr_size_t end = b->range_at + b->len;
        if (end + n <= b->page_len && std::memcmp(b->page + end, s, n) == 0) {
            b->len += n;
            return;
        }
        const apr_size_t had = b->len;
        b->len = 0;
        b->copying = true;
        copy_in(b, b->page + b->range_at, had);
    }
    copy_in(b, s, n);
}

void on_characters(void *ctx, const xmlChar *ch, int len) {
    add_text(static_cast<tree_build *>(static_cast<xmlParserCtxtPtr>(ctx)->_private), ch, len, ART_TEXT);
}

void on_cdata(void *ctx, const xmlChar *ch, int len) {
    add_text(static_cast<tree_build *>(static_cast<xmlParserCtxtPtr>(ctx)->_private), ch, len, ART_CDATA);
}

// An element's name as libxml2's tree keeps it: "g:plusone" is "plusone"
// (the prefix is dropped, as xmlSplitQName drops it), unless the colon
// comes first or last.
const char *local_name(const char *name) {
    if (name[0] == ':') return name;
    const char *colon = std::strchr(name, ':');
    return colon && colon[1] ? colon + 1 : name;
}

void on_start(void *ctx, const xmlChar *name, const xmlChar **atts) {
    auto *b = static_cast<tree_build *>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
    close_text(b);
    art_tree *t = b->t;
    const uint32_t i = new_node(b, ART_ELEMENT);
    art_node &n = node_at(t, i);
    n.name = intern(b, local_name(reinterpret_cast<const char *>(name)));
    n.elem = t->n_elements++;
    uint32_t count = 0;
    for (const xmlChar **a = atts; a && a[0]; a += 2) ++count;
    if (count) {
        auto *attrs = static_cast<art_attr *>(apr_palloc(b->p, sizeof(art_attr) * count));
        take(b, sizeof(art_attr) * count);
        uint32_t k = 0;
        for (const xmlChar **a = atts; a[0]; a += 2, ++k) {
            const char *an = reinterpret_cast<const char *>(a[0]);
            if (a[1]) take(b, std::strlen(reinterpret_cast<const char *>(a[1])) + 1);
            attrs[k].name = intern(b, an);
            // A boolean attribute without a value has its name for one, as
            // libxml2's tree gives it; another keeps none.
            attrs[k].value = a[1] ? apr_pstrdup(b->p, reinterpret_cast<const char *>(a[1]))
                             : htmlIsBooleanAttr(a[0]) ? attrs[k].name
                                                       : nullptr;
        }
        n.attrs = attrs;
        n.n_attrs = count;
    }
    // Linked as libxml2's SAX2 links it: into the open element; outside
    // every element into the document, or into the first element where the
    // document begins with one.
    uint32_t parent = current(b);
    if (!parent) {
        const uint32_t first = node_at(t, 0).first;
        if (first && first != i && node_at(t, first).kind == ART_ELEMENT) parent = first;
    }
    append_child(b, parent, i);
    if (b->depth == b->cap_stack) {
        const uint32_t cap = b->cap_stack ? 2 * b->cap_stack : 64;
        auto *grown = static_cast<uint32_t *>(apr_palloc(b->p, 2 * sizeof(uint32_t) * cap));
        if (b->depth) {
            std::memcpy(grown, b->stack, sizeof(uint32_t) * b->depth);
            std::memcpy(grown + cap, b->stack_last, sizeof(uint32_t) * b->depth);
        }
        b->stack = grown;
        b->stack_last = grown + cap;
        b->cap_stack = cap;
    }
    b->stack[b->depth] = i;
    b->stack_last[b->depth++] = 0;
}

void on_end(void *ctx, const xmlChar *) {
    auto *b = static_cast<tree_build *>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
    close_text(b);
    if (b->depth) --b->depth;
}

void on_comment(void *ctx, const xmlChar *value) {
    auto *b = static_cast<tree_build *>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
    close_text(b);
    const uint32_t i = new_node(b, ART_COMMENT);
    const char *v = reinterpret_cast<const char *>(value);
    if (v && std::strncmp(v, ARTICLE_MARK, sizeof ARTICLE_MARK - 1) == 0) {
        take(b, std::strlen(v) + 1);
        node_at(b->t, i).name = apr_pstrdup(b->p, v);
    }
    append_child(b, current(b), i);
}

void on_pi(void *ctx, const xmlChar *, const xmlChar *) {
    auto *b = static_cast<tree_build *>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
    close_text(b);
    const uint32_t i = new_node(b, ART_OTHER);
    append_child(b, current(b), i);
}

// Whether the parser reads the page as UTF-8 throughout without converting
// it: it begins with markup (no byte order mark or other encoding's bytes
// to detect) and every character is well-formed UTF-8 (no NUL, overlong
// form or surrogate), so that no decoding error, where a converted and an
// unconverted input would part ways, can occur.
bool reads_as_is(const char *page, apr_size_t len) {
    if (!len || page[0] != '<') return false;
    const auto *p = reinterpret_cast<const unsigned char *>(page);
    const unsigned char *end = p + len;
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            if (!c) return false;
            ++p;
            continue;
        }
        int n;
        unsigned cp, min;
        if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; min = 0x80; }
        else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; min = 0x800; }
        else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; min = 0x10000; }
        else return false;
        if (end - p <= n) return false;
        for (int k = 1; k <= n; ++k) {
            if ((p[k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) return false;
        p += n + 1;
    }
    return true;
}

// The page as the parser's input, read on as it asks.
struct page_source {
    const char *page;
    apr_size_t len, at;
};

int read_page(void *ctx, char *buffer, int room) {
    auto *src = static_cast<page_source *>(ctx);
    const apr_size_t n = std::min(src->len - src->at, static_cast<apr_size_t>(room < 0 ? 0 : room));
    std::memcpy(buffer, src->page + src->at, n);
    src->at += n;
    return static_cast<int>(n);
}

}  // namespace

const art_tree *article_tree_read(const char *page, apr_size_t len, apr_pool_t *p) {
    if (!page || len > static_cast<apr_size_t>(INT32_MAX)) return nullptr;
    // As htmlReadMemory reads a page (its parser, options and encoding),
    // with handlers of the build's own. It would copy the page into the
    // parser's buffer and convert it from UTF-8 to UTF-8 there (three to
    // four times its size in all): a page the parser reads as it is goes
    // to it unconverted, a few kilobytes at a time, as from a file.
    const bool as_is = reads_as_is(page, len);
    xmlInitParser();
    htmlParserCtxtPtr ctxt = nullptr;
    page_source src{page, len, 0};
    if (as_is) {
        ctxt = xmlNewParserCtxt();
        xmlParserInputBufferPtr buf =
            ctxt ? xmlParserInputBufferCreateIO(read_page, nullptr, &src, XML_CHAR_ENCODING_NONE) : nullptr;
        xmlParserInputPtr input = buf ? xmlNewIOInputStream(ctxt, buf, XML_CHAR_ENCODING_NONE) : nullptr;
        if (!input) {
            if (buf) xmlFreeParserInputBuffer(buf);
            if (ctxt) xmlFreeParserCtxt(ctxt);
            return nullptr;
        }
        inputPush(ctxt, input);
    } else {
        ctxt = xmlCreateMemoryParserCtxt(page, static_cast<int>(len));
    }
    if (!ctxt) return nullptr;
    auto *t = static_cast<art_tree *>(apr_pcalloc(p, sizeof(art_tree)));
    tree_build b{};
    b.t = t;
    b.p = p;
    b.ctxt = ctxt;
    b.page = page;
    b.page_len = len;
    b.bound = article_tree_bound(len);
    new_node(&b, ART_DOC);
    // The tree is built here alone: no DOM, no errors reported.
    htmlSAXHandler sax{};
    sax.startElement = on_start;
    sax.endElement = on_end;
    sax.characters = on_characters;
    sax.ignorableWhitespace = on_characters;
    sax.cdataBlock = on_cdata;
    sax.comment = on_comment;
    sax.processingInstruction = on_pi;
    if (ctxt->sax) std::memcpy(ctxt->sax, &sax, sizeof(xmlSAXHandlerV1));
    ctxt->_private = &b;
    ctxt->userData = ctxt;
    htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                 HTML_PARSE_COMPACT);
    ctxt->html = 1;
    // The page is UTF-8, whatever its meta elements say: a named encoding
    // keeps them from switching it.
    if (as_is) {
        ctxt->input->encoding = xmlStrdup(BAD_CAST "UTF-8");
    } else if (xmlCharEncodingHandlerPtr utf8 = xmlFindCharEncodingHandler("UTF-8")) {
        xmlSwitchToEncoding(ctxt, utf8);
        if (ctxt->input->encoding) xmlFree(const_cast<xmlChar *>(ctxt->input->encoding));
        ctxt->input->encoding = xmlStrdup(BAD_CAST "UTF-8");
    }
    htmlParseDocument(ctxt);
    close_text(&b);
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    return t;
}

uint32_t article_root(const art_tree *t) {
    for (uint32_t c = (*t)[0].first; c; c = (*t)[c].next)
        if ((*t)[c].kind == ART_ELEMENT) return c;
    return 0;
}

const char *article_attr(const art_tree *t, uint32_t n, const char *name) {
    const art_node &e = (*t)[n];
    for (uint32_t k = 0; k < e.n_attrs; ++k)
        if (xmlStrcasecmp(BAD_CAST e.attrs[k].name, BAD_CAST name) == 0 && e.attrs[k].value) return e.attrs[k].value;
    return nullptr;
}
