// The Article sub-view's three parts: article.cpp holds the page as the main
// view writes it and writes the article out; article_tree.cpp reads the held
// page into a compact tree of the build's own (libxml2's HTML parser through
// SAX, so the tree is the one its DOM would be, in a fraction of the memory);
// article_score.cpp reads that tree for which of its blocks are the article.
#ifndef QUENDRA_ARTICLE_H
#define QUENDRA_ARTICLE_H

#include "apr_pools.h"

#include <cstdint>

// Marks that article.cpp writes into the held page as comments, before an
// element, for what the output's markup does not carry (itemprop, a time
// element's datetime): "quendra:" + one of these (+ "=" value).
inline constexpr const char ARTICLE_MARK[] = "quendra:";
inline constexpr const char MARK_BODY[] = "body";        // schema.org articleBody
inline constexpr const char MARK_AUTHOR[] = "author";    // itemprop author, rel author
inline constexpr const char MARK_DATE[] = "date";        // "date=" + datetime
inline constexpr const char MARK_HEADLINE[] = "headline"; // itemprop headline
// Where the body's content begins (after its opening, the toolbar and the
// banners): the body may be written aside before the head is done (a page
// whose title waits for its first heading), so its place is found by mark.
inline constexpr const char MARK_BODY_START[] = "body-start";

// What the page's head said (from its meta elements and title, as the SAX
// stream gave them); each may be null.
struct article_hints {
    const char *og_title;
    const char *site_name;
    const char *author;      // meta name=author
    const char *published;   // article:published_time and its kin
    const char *doc_title;
    const char *headline;    // schema.org's, from a JSON-LD block
};

// The held page as a tree: plain records in blocks of the build's pool,
// linked by index (0: none; node 0 is the document). Elements carry their
// name (interned: one copy per name) and their attributes; text and
// script/style content their bytes (entities decoded: where they are the
// held page's own bytes, a range of the page, else a copy); comments only
// the build's marks (NUL-terminated).
enum art_kind : uint8_t { ART_DOC, ART_ELEMENT, ART_TEXT, ART_CDATA, ART_COMMENT, ART_OTHER };
struct art_attr {
    const char *name;   // interned
    const char *value;  // null: the attribute had no value
};
struct art_node {
    const char *name;     // element: its name; text, cdata: its bytes; mark: its text; else null
    const art_attr *attrs;
    uint32_t parent, first, next;
    union {
        uint32_t n_attrs; // element
        uint32_t len;     // text, cdata: the bytes at name
    };
    uint32_t elem;        // element: its number among the elements (for the scores)
    art_kind kind;
};
inline constexpr unsigned ART_BLOCK_BITS = 7;  // nodes per block: 128
struct art_tree {
    art_node **blocks;
    uint32_t n_blocks, cap_blocks;
    uint32_t n;           // nodes, the document among them
    uint32_t n_elements;
    bool too_large;       // its bound was reached: the tree is not whole
    const art_node &operator[](uint32_t i) const {
        return blocks[i >> ART_BLOCK_BITS][i & ((1u << ART_BLOCK_BITS) - 1)];
    }
};

// What a tree may take (its records, text and attributes kept apart from
// the page, and the scorer's figures of each element, ART_SCORE_BYTES at
// most): pages take less than twice their size, but one of nothing but
// tags ("<p><p><p>") would take some thirty times.
inline constexpr apr_size_t ART_SCORE_BYTES = 48;
inline constexpr apr_size_t article_tree_bound(apr_size_t page_len) { return 4 * page_len + 1024 * 1024; }

// The held page read into a tree in p (as htmlReadMemory would build it,
// as UTF-8); null when nothing could be read; too_large, and not whole,
// past its bound. The tree's text may lie in page, which must outlive it.
const art_tree *article_tree_read(const char *page, apr_size_t len, apr_pool_t *p);
// The document's first element (0: none).
uint32_t article_root(const art_tree *t);
// The value of an attribute (first of that name, any case); null when absent
// or without a value.
const char *article_attr(const art_tree *t, uint32_t n, const char *name);
// The text of a node, spacing collapsed, in p.
const char *article_text(const art_tree *t, uint32_t node, apr_pool_t *p);

// The choice: the nodes to write, in document order, and the block above them.
struct article_pick {
    uint32_t *keep;
    int n_keep;
    uint32_t title_heading;  // the heading whose text became the title (not written again)
    uint32_t byline_node;    // the element the byline came from (not written again)
    const char *title;
    const char *byline;
    const char *date;
    bool found;                // false: the page reads as no article
    // The figures of the decision, for the debug log.
    double readerable, kept, links;
    const char *best;          // the best block's name and class
    const void *scores;        // each element's figures, for article_drops
};

// Scores the blocks of the held page (toolbar: the element of that id, left
// out) and fills out; false when no block reads as an article (out's title
// is still set). Node scores live in p.
bool article_choose(const art_tree *t, const article_hints *hints, const char *toolbar_id,
                    apr_pool_t *p, article_pick *out);

// Whether a node written inside the article is left out with its subtree:
// the page's navigation, share bars, adverts, comments and forms.
bool article_drops(const art_tree *t, const article_pick *pk, uint32_t node);
// Whether an element cannot stand alone outside its parent (td, li, tr...):
// its content is written in a div instead.
bool article_needs_parent(const char *name);

#endif
