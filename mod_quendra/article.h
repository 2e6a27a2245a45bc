// The Article sub-view's two halves: article.cpp holds the page as the main
// view writes it and writes the article out; article_score.cpp reads the
// held page, as a libxml2 tree, for which of its blocks are the article.
#ifndef QUENDRA_ARTICLE_H
#define QUENDRA_ARTICLE_H

#include "apr_pools.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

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

// The choice: the nodes to write, in document order, and the block above them.
struct article_pick {
    xmlNodePtr *keep;
    int n_keep;
    xmlNodePtr title_heading;  // the heading whose text became the title (not written again)
    xmlNodePtr byline_node;    // the element the byline came from (not written again)
    const char *title;
    const char *byline;
    const char *date;
    bool found;                // false: the page reads as no article
    // The figures of the decision, for the debug log.
    double readerable, kept, links;
    const char *best;          // the best block's name and class
};

// Scores the blocks of the held page (toolbar: the element of that id, left
// out) and fills out; false when no block reads as an article (out's title
// is still set). Node scores live in p.
bool article_choose(xmlDocPtr doc, const article_hints *hints, const char *toolbar_id,
                    apr_pool_t *p, article_pick *out);

// Whether a node written inside the article is left out with its subtree:
// the page's navigation, share bars, adverts, comments and forms.
bool article_drops(xmlNodePtr node);
// Whether an element cannot stand alone outside its parent (td, li, tr...):
// its content is written in a div instead.
bool article_needs_parent(const xmlChar *name);
// The text of a node, spacing collapsed, in p.
const char *article_text(xmlNodePtr node, apr_pool_t *p);

#endif
