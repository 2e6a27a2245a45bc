// Which blocks of the held page are its article, scored as reader modes do:
// every paragraph's text (its length and commas) counts for the blocks
// around it, the nearer the more; a block's names (class, id) and role say
// whether it is navigation, comments, adverts, share bars or a footer, or
// the article ("article", "content", main, articleBody); links weigh
// against a block by the share of its text they are. The best block is kept
// with the siblings that belong to it. Each element's figures live in its
// node's _private, from the build's pool.
#include <cmath>
#include <cstring>

#include "apr_strings.h"

#include "article.h"
#include "quendra_strings.h"

namespace {

struct node_score {
    double score;
    double text;    // weighted length of the text inside, left-out parts excepted
    double links;   // the part of it inside links
    double own;     // the part outside block children (a paragraph's text)
    int commas;     // in own
    int all_commas; // in text
    bool has_block; // a child that is a block, not inline
    bool has_br;
    int paragraphs, images, inputs;
    bool candidate;
    bool dropped;      // left out with its subtree
    bool cond_dropped; // left out inside the article (link lists, empty blocks)
    bool body_mark;    // schema.org articleBody
    bool has_mark;     // another mark precedes it (author, headline)
    const char *mark;
};

node_score *info(xmlNodePtr n) { return n && n->type == XML_ELEMENT_NODE ? static_cast<node_score *>(n->_private) : nullptr; }

bool name_is(xmlNodePtr n, const char *name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcasecmp(n->name, BAD_CAST name) == 0;
}

bool name_in(xmlNodePtr n, const char *const *names) {
    for (; *names; ++names)
        if (name_is(n, *names)) return true;
    return false;
}

const char *attr(xmlNodePtr n, const char *name) {
    for (xmlAttrPtr a = n->properties; a; a = a->next)
        if (xmlStrcasecmp(a->name, BAD_CAST name) == 0 && a->children && a->children->content)
            return reinterpret_cast<const char *>(a->children->content);
    return nullptr;
}

constexpr const char *INLINE_NAMES[] = {"a", "abbr", "b", "bdi", "bdo", "br", "cite", "code", "dfn", "em",
                                        "i", "img", "kbd", "mark", "q", "s", "samp", "small", "span",
                                        "strong", "sub", "sup", "time", "u", "var", "wbr", "font", "big",
                                        "tt", "strike", "label", "ins", "del", "acronym", nullptr};
constexpr const char *ALWAYS_DROPPED[] = {"form", "button", "input", "select", "textarea", "fieldset",
                                          "nav", "aside", "footer", "iframe", "object", "embed",
                                          "dialog", "menu", "script", "style", "noscript", "head",
                                          "frameset", "frame", nullptr};
constexpr const char *DROPPED_ROLES[] = {"navigation", "complementary", "contentinfo", "search", "menu",
                                         "menubar", "dialog", "alert", "alertdialog", "banner", nullptr};
constexpr const char *NEEDS_PARENT[] = {"td", "th", "tr", "thead", "tbody", "tfoot", "caption", "col",
                                        "colgroup", "li", "dt", "dd", "legend", "figcaption", "summary",
                                        "option", "optgroup", "source", "track", "param", "area", "body",
                                        "html", nullptr};

// Names that mark what is not the article, and what is.
constexpr const char *UNLIKELY[] = {"-ad-", "ai2html", "banner", "breadcrumb", "combx", "comment",
                                    "community", "cover-wrap", "disqus", "extra", "footer", "gdpr",
                                    "header", "legends", "menu", "related", "remark", "replies", "rss",
                                    "shoutbox", "sidebar", "skyscraper", "social", "sponsor",
                                    "supplemental", "ad-break", "agegate", "pagination", "pager",
                                    "popup", "yom-remote", "share", "sharing", "advert", "newsletter",
                                    "subscribe", "cookie", "promo", nullptr};
constexpr const char *MAYBE[] = {"and", "article", "body", "column", "content", "main", "shadow", nullptr};
constexpr const char *NEGATIVE[] = {"-ad-", "hidden", "banner", "combx", "comment", "com-", "contact",
                                    "footer", "gdpr", "masthead", "media", "meta", "outbrain", "promo",
                                    "related", "scroll", "share", "shoutbox", "sidebar", "skyscraper",
                                    "sponsor", "shopping", "tags", "widget", "advert", nullptr};
constexpr const char *POSITIVE[] = {"article", "body", "content", "entry", "hentry", "h-entry", "main",
                                    "page", "pagination", "post", "text", "blog", "story", nullptr};

// The element's class and id, lower case, with spaces around.
const char *names_of(xmlNodePtr n, char *buf, apr_size_t room) {
    const char *c = attr(n, "class");
    const char *i = attr(n, "id");
    apr_snprintf(buf, room, " %s %s ", c ? c : "", i ? i : "");
    for (char *p = buf; *p; ++p) *p = ascii_lower(*p);
    return buf;
}

bool any_in(const char *s, const char *const *words) {
    for (; *words; ++words)
        if (std::strstr(s, *words)) return true;
    return false;
}

// A token "ad" or "ads" of its own, an advert's usual name.
bool advert_token(const char *s) {
    return std::strstr(s, " ad ") || std::strstr(s, " ads ") || std::strstr(s, " ad-") || std::strstr(s, " ads-") ||
           std::strstr(s, " ad_") || std::strstr(s, "-ad ") || std::strstr(s, "-ads ");
}

int class_weight(xmlNodePtr n) {
    const char *c = attr(n, "class");
    const char *i = attr(n, "id");
    int w = 0;
    char buf[512];
    for (const char *v : {c, i}) {
        if (!v || !*v) continue;
        apr_snprintf(buf, sizeof buf, " %s ", v);
        for (char *p = buf; *p; ++p) *p = ascii_lower(*p);
        if (any_in(buf, NEGATIVE) || advert_token(buf)) w -= 25;
        if (any_in(buf, POSITIVE)) w += 25;
    }
    return w;
}

bool role_is(xmlNodePtr n, const char *const *roles) {
    const char *r = attr(n, "role");
    if (!r) return false;
    for (; *roles; ++roles)
        if (str_eq_nocase(r, *roles)) return true;
    return false;
}

// Whether the element, by itself, is left out with its subtree.
bool drops_itself(xmlNodePtr n, const char *toolbar_id, bool by_names) {
    if (name_in(n, ALWAYS_DROPPED) || role_is(n, DROPPED_ROLES)) return true;
    const char *id = attr(n, "id");
    if (id && toolbar_id && str_eq(id, toolbar_id)) return true;
    const char *hidden = attr(n, "aria-hidden");
    if (hidden && str_eq_nocase(hidden, "true")) return true;
    if (!by_names || name_is(n, "body") || name_is(n, "a") || name_is(n, "article") || name_is(n, "main"))
        return false;
    const char *role = attr(n, "role");
    if (role && (str_eq_nocase(role, "main") || str_eq_nocase(role, "article"))) return false;
    char buf[512];
    const char *s = names_of(n, buf, sizeof buf);
    if (std::strlen(s) <= 3) return false;
    return (any_in(s, UNLIKELY) || advert_token(s)) && !any_in(s, MAYBE);
}

// The weight of a text: a character of Chinese, Japanese or Korean says
// about what a short word does.
bool cjk(unsigned cp) {
    return (cp >= 0x3000 && cp <= 0x9fff) || (cp >= 0xac00 && cp <= 0xd7af) || (cp >= 0xf900 && cp <= 0xfaff) ||
           (cp >= 0xff00 && cp <= 0xffef);
}

struct text_figures {
    double weight;
    int commas;
};

text_figures weigh(const xmlChar *s) {
    text_figures f{0, 0};
    bool space = true;
    for (const unsigned char *p = s; p && *p;) {
        unsigned cp = *p;
        int n = 1;
        if (cp >= 0xf0) { cp &= 0x07; n = 4; }
        else if (cp >= 0xe0) { cp &= 0x0f; n = 3; }
        else if (cp >= 0xc0) { cp &= 0x1f; n = 2; }
        for (int k = 1; k < n && p[k]; ++k) cp = (cp << 6) | (p[k] & 0x3f);
        for (int k = 0; k < n && *p; ++k) ++p;
        if (cp == ' ' || cp == '\n' || cp == '\t' || cp == '\r' || cp == 0xa0) {
            if (!space) f.weight += 1;
            space = true;
            continue;
        }
        space = false;
        if (cp == ',' || cp == 0xff0c || cp == 0x3001) ++f.commas;
        f.weight += cjk(cp) ? 2 : 1;
    }
    return f;
}

struct scorer {
    apr_pool_t *pool;
    const char *toolbar_id;
    xmlNodePtr body;
    // Paragraph-like elements in document order, for the second pass.
    xmlNodePtr *paras;
    int n_paras, cap_paras;
    // Every h1 that is not left out, for the title.
    xmlNodePtr h1s[16];
    int n_h1;
    xmlNodePtr h2s[16];
    int n_h2;
    xmlNodePtr author_node, headline_node, byline_class_node;
    const char *mark_date;
    double readerable;  // sum of sqrt(len - 140) over long paragraphs
    bool by_names;      // blocks named as what is not the article are left out
};

void add_para(scorer &s, xmlNodePtr n) {
    if (s.n_paras == s.cap_paras) {
        const int cap = s.cap_paras ? 2 * s.cap_paras : 256;
        auto **grown = static_cast<xmlNodePtr *>(apr_palloc(s.pool, sizeof(xmlNodePtr) * cap));
        if (s.n_paras) std::memcpy(grown, s.paras, sizeof(xmlNodePtr) * s.n_paras);
        s.paras = grown;
        s.cap_paras = cap;
    }
    s.paras[s.n_paras++] = n;
}

// The first pass, children before parents: every element's figures, what
// is left out, the marks and the title's and byline's places.
void measure(scorer &s, xmlNodePtr n, bool dropped, bool body_mark = false) {
    auto *f = static_cast<node_score *>(apr_pcalloc(s.pool, sizeof(node_score)));
    n->_private = f;
    // What the page marks as its article's body is never left out by name.
    f->body_mark = body_mark;
    f->dropped = body_mark ? name_in(n, ALWAYS_DROPPED) : dropped || drops_itself(n, s.toolbar_id, s.by_names);
    const char *pending_mark = nullptr;
    const bool is_link = name_is(n, "a");
    for (xmlNodePtr c = n->children; c; c = c->next) {
        if (c->type == XML_COMMENT_NODE && c->content &&
            std::strncmp(reinterpret_cast<const char *>(c->content), ARTICLE_MARK, sizeof ARTICLE_MARK - 1) == 0) {
            pending_mark = reinterpret_cast<const char *>(c->content) + sizeof ARTICLE_MARK - 1;
            if (std::strncmp(pending_mark, MARK_DATE, std::strlen(MARK_DATE)) == 0 && pending_mark[4] == '=' &&
                !s.mark_date)
                s.mark_date = apr_pstrdup(s.pool, pending_mark + 5);
            continue;
        }
        if (c->type == XML_TEXT_NODE) {
            if (f->dropped) continue;
            text_figures t = weigh(c->content);
            f->text += t.weight;
            f->own += t.weight;
            f->commas += t.commas;
            f->all_commas += t.commas;
            if (is_link) f->links += t.weight;
            continue;
        }
        if (c->type != XML_ELEMENT_NODE) continue;
        bool body_mark = false;
        if (pending_mark) {
            if (str_eq(pending_mark, MARK_BODY)) body_mark = true;
            else if (str_eq(pending_mark, MARK_AUTHOR) && !s.author_node) s.author_node = c;
            else if (str_eq(pending_mark, MARK_HEADLINE) && !s.headline_node) s.headline_node = c;
            pending_mark = nullptr;
        }
        measure(s, c, f->dropped, body_mark);
        node_score *cf = info(c);
        if (cf->dropped) continue;
        f->text += cf->text;
        f->all_commas += cf->all_commas;
        f->links += is_link ? cf->text : cf->links;
        if (name_is(c, "br")) f->has_br = true;
        else if (!name_in(c, INLINE_NAMES)) f->has_block = true;
        f->paragraphs += cf->paragraphs + (name_is(c, "p") ? 1 : 0);
        f->images += cf->images + (name_is(c, "img") ? 1 : 0);
        f->inputs += cf->inputs;
        if (name_in(c, INLINE_NAMES)) {
            f->own += cf->text;
            f->commas += cf->commas;
        }
    }
    if (f->dropped) return;
    if (name_is(n, "h1") && s.n_h1 < 16) s.h1s[s.n_h1++] = n;
    if (name_is(n, "h2") && s.n_h2 < 16) s.h2s[s.n_h2++] = n;
    if (!s.byline_class_node && f->text > 2 && f->text < 100 && !name_in(n, INLINE_NAMES)) {
        char buf[512];
        const char *names = names_of(n, buf, sizeof buf);
        if (std::strstr(names, "byline") || std::strstr(names, "author") || std::strstr(names, "dateline") ||
            std::strstr(names, "writtenby"))
            s.byline_class_node = n;
    }
    // Paragraphs: an element with text of its own (outside its block children).
    if (!name_in(n, INLINE_NAMES) && f->own >= 25 && !name_is(n, "h1") && !name_is(n, "h2") &&
        !name_is(n, "h3") && !name_is(n, "th"))
        add_para(s, n);
    const char *role = attr(n, "role");
    if ((name_is(n, "p") || name_is(n, "pre") || name_is(n, "article") || (role && str_eq_nocase(role, "article")) ||
         f->has_br) &&
        f->text >= 140)
        s.readerable += std::sqrt(f->text - 140);
}

double link_density(const node_score *f) { return f->text > 0 ? f->links / f->text : 0; }

void init_candidate(xmlNodePtr n) {
    node_score *f = info(n);
    if (f->candidate) return;
    f->candidate = true;
    double base = 0;
    if (name_is(n, "div")) base = 5;
    else if (name_is(n, "pre") || name_is(n, "td") || name_is(n, "blockquote")) base = 3;
    else if (name_is(n, "address") || name_is(n, "ol") || name_is(n, "ul") || name_is(n, "dl") ||
             name_is(n, "dd") || name_is(n, "dt") || name_is(n, "li") || name_is(n, "form"))
        base = -3;
    else if (name_is(n, "th") || (n->name[0] == 'h' && n->name[1] >= '1' && n->name[1] <= '6' && !n->name[2]))
        base = -5;
    const char *role = attr(n, "role");
    if (name_is(n, "article") || (role && str_eq_nocase(role, "article"))) base += 10;
    if (name_is(n, "main") || (role && str_eq_nocase(role, "main"))) base += 10;
    if (f->body_mark) base += 30;
    f->score = base + class_weight(n);
}

// The second pass: each paragraph's score goes to the blocks around it.
void score_paragraphs(scorer &s) {
    for (int i = 0; i < s.n_paras; ++i) {
        xmlNodePtr p = s.paras[i];
        node_score *f = info(p);
        const double score = 1 + f->commas + std::fmin(std::floor(f->own / 100), 3);
        // A paragraph element gives to its parent first; a block with text of
        // its own holds that text as if in a paragraph of its own.
        const bool para = !f->has_block || name_is(p, "p") || name_is(p, "pre") || name_is(p, "li") ||
                          name_is(p, "td") || name_is(p, "dd") || name_is(p, "dt");
        xmlNodePtr a = para ? p->parent : p;
        for (int level = 0; a && a->type == XML_ELEMENT_NODE && level < 5; ++level, a = a->parent) {
            if (!info(a) || info(a)->dropped) break;
            init_candidate(a);
            const double share = level == 0 ? 1 : level == 1 ? 2 : level * 3;
            info(a)->score += score / share;
            if (a == s.body) break;
        }
    }
}

double final_score(xmlNodePtr n) {
    node_score *f = info(n);
    return f->score * (1 - link_density(f));
}

bool contains(xmlNodePtr outer, xmlNodePtr n) {
    for (; n; n = n->parent)
        if (n == outer) return true;
    return false;
}

int element_children(xmlNodePtr n) {
    int k = 0;
    for (xmlNodePtr c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && info(c) && !info(c)->dropped) ++k;
    return k;
}

xmlNodePtr choose_best(scorer &s) {
    xmlNodePtr top[5] = {};
    double top_score[5] = {};
    for (int i = 0; i < s.n_paras; ++i) {
        for (xmlNodePtr a = s.paras[i]; a && a->type == XML_ELEMENT_NODE; a = a->parent) {
            node_score *f = info(a);
            if (!f || !f->candidate || f->dropped) continue;
            const double sc = final_score(a);
            bool seen = false;
            for (xmlNodePtr t : top) seen = seen || t == a;
            if (seen) continue;
            for (int k = 0; k < 5; ++k) {
                if (!top[k] || sc > top_score[k]) {
                    for (int m = 4; m > k; --m) {
                        top[m] = top[m - 1];
                        top_score[m] = top_score[m - 1];
                    }
                    top[k] = a;
                    top_score[k] = sc;
                    break;
                }
            }
        }
    }
    xmlNodePtr best = top[0];
    if (!best) return nullptr;
    // Several of the best blocks in one ancestor: the article is that ancestor.
    const auto inside = [&](xmlNodePtr a) {
        return a && info(a) && !info(a)->dropped && best != s.body && contains(s.body, a);
    };
    for (xmlNodePtr a = best->parent; inside(a); a = a->parent) {
        int within = 0;
        for (int k = 1; k < 5; ++k)
            if (top[k] && top_score[k] >= 0.75 * top_score[0] && contains(a, top[k])) ++within;
        if (within >= 3) {
            best = a;
            break;
        }
    }
    // A parent that scores higher still holds more of it.
    double last = final_score(best);
    const double threshold = last / 3;
    for (xmlNodePtr a = best->parent; inside(a) && a != s.body; a = a->parent) {
        node_score *f = info(a);
        if (!f->candidate) continue;
        const double sc = final_score(a);
        if (sc < threshold) break;
        if (sc > last) {
            best = a;
            break;
        }
        last = sc;
    }
    // An only child says no more than its parent.
    while (best != s.body && best->parent != s.body && inside(best->parent) && element_children(best->parent) == 1)
        best = best->parent;
    if (!info(best)->candidate) init_candidate(best);
    return best;
}

bool ends_sentence(const char *t) {
    for (const char *p = t; *p; ++p)
        if (*p == '.' && (p[1] == ' ' || !p[1])) return true;
    return false;
}

// The best block and the siblings that belong to it, in document order.
void keep_siblings(scorer &s, xmlNodePtr best, article_pick *out) {
    xmlNodePtr parent = best->parent;
    const double best_score = final_score(best);
    const double threshold = std::fmax(10, best_score * 0.2);
    const char *best_class = attr(best, "class");
    int n = 0;
    for (xmlNodePtr c = parent ? parent->children : best; c; c = c->next) ++n;
    out->keep = static_cast<xmlNodePtr *>(apr_palloc(s.pool, sizeof(xmlNodePtr) * (n + 1)));
    out->n_keep = 0;
    if (!parent || best == s.body || !info(parent) || info(parent)->dropped) {
        out->keep[out->n_keep++] = best;
        return;
    }
    for (xmlNodePtr c = parent->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        node_score *f = info(c);
        if (!f || f->dropped) continue;
        bool keep = c == best;
        // The page says which block is its article's body: that one alone
        // (with any other it says so of).
        if (info(best)->body_mark) {
            if (keep || f->body_mark) out->keep[out->n_keep++] = c;
            continue;
        }
        if (!keep) {
            double bonus = 0;
            const char *cls = attr(c, "class");
            if (best_class && cls && *cls && str_eq(cls, best_class)) bonus = best_score * 0.2;
            if (f->candidate && final_score(c) + bonus >= threshold) keep = true;
            else if (name_is(c, "p") || (f->own >= f->text && !name_in(c, INLINE_NAMES))) {
                const double ld = link_density(f);
                if (f->text > 80 && ld < 0.25) keep = true;
                else if (f->text > 0 && f->text <= 80 && ld == 0 && ends_sentence(article_text(c, s.pool)))
                    keep = true;
            }
        }
        if (keep) out->keep[out->n_keep++] = c;
    }
    if (info(best)->body_mark) return;
    // What lies between two kept blocks (a heading, a figure, a list)
    // belongs to them, unless it is a list of links.
    int first = -1, last = -1, i = 0;
    for (xmlNodePtr c = parent->children; c; c = c->next, ++i)
        for (int j = 0; j < out->n_keep; ++j)
            if (out->keep[j] == c) {
                if (first < 0) first = i;
                last = i;
            }
    out->n_keep = 0;
    i = 0;
    for (xmlNodePtr c = parent->children; c; c = c->next, ++i) {
        if (i < first || i > last || c->type != XML_ELEMENT_NODE) continue;
        node_score *f = info(c);
        if (!f || f->dropped) continue;
        if (c == best || link_density(f) < 0.5) out->keep[out->n_keep++] = c;
    }
}

// Blocks inside the article that are no part of it: lists of links, empty
// or image-only boxes, blocks named as what is not the article.
void mark_conditional(xmlNodePtr n) {
    for (xmlNodePtr c = n->children; c; c = c->next) {
        node_score *f = info(c);
        if (!f || f->dropped) continue;
        if (name_is(c, "div") || name_is(c, "section") || name_is(c, "ul") || name_is(c, "ol") ||
            (name_is(c, "table") && !attr(c, "summary"))) {
            bool data_table = false;
            if (name_is(c, "table"))
                for (xmlNodePtr r = c->children; r && !data_table; r = r->next)
                    data_table = name_is(r, "caption") || name_is(r, "thead");
            const int weight = class_weight(c);
            const double ld = link_density(f);
            if (!data_table && !f->body_mark) {
                if (weight < 0) f->cond_dropped = true;
                else if (f->all_commas < 10) {
                    if (f->images > 1 && f->paragraphs * 2 < f->images) f->cond_dropped = true;
                    else if (f->inputs * 3 > f->paragraphs + 3) f->cond_dropped = true;
                    else if (f->text < 25 && (f->images == 0 || f->images > 2)) f->cond_dropped = true;
                    else if (weight < 25 && ld > 0.2 && !(name_is(c, "ul") || name_is(c, "ol")) ) f->cond_dropped = true;
                    else if ((name_is(c, "ul") || name_is(c, "ol")) && ld > 0.5) f->cond_dropped = true;
                    else if (weight >= 25 && ld > 0.5) f->cond_dropped = true;
                }
            }
        }
        if (!f->cond_dropped) mark_conditional(c);
    }
}

// ---------------------------------------------------------------------------
// Title, byline, date

const char *collapse(apr_pool_t *p, const char *s) {
    if (!s) return nullptr;
    char *out = static_cast<char *>(apr_palloc(p, std::strlen(s) + 1));
    char *o = out;
    bool space = true;
    for (const char *q = s; *q; ++q) {
        // Controls are no text (and no XML).
        if (is_html_space(*q) || static_cast<unsigned char>(*q) < 0x20 || *q == 0x7f) {
            if (!space) *o++ = ' ';
            space = true;
        } else {
            *o++ = *q;
            space = false;
        }
    }
    while (o > out && o[-1] == ' ') --o;
    *o = '\0';
    return out;
}

int word_count(const char *s) {
    int n = 0;
    bool in = false;
    for (; s && *s; ++s) {
        if (is_html_space(*s)) in = false;
        else if (!in) { in = true; ++n; }
    }
    return n;
}

// Lower case, letters and digits alone (bytes past ASCII kept).
const char *fold(apr_pool_t *p, const char *s) {
    char *out = static_cast<char *>(apr_palloc(p, std::strlen(s) + 1));
    char *o = out;
    for (; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c >= 0x80 || (c >= '0' && c <= '9')) *o++ = *s;
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') *o++ = static_cast<char>(c | 0x20);
    }
    *o = '\0';
    return out;
}

bool similar(apr_pool_t *p, const char *a, const char *b) {
    if (!a || !b) return false;
    const char *fa = fold(p, a), *fb = fold(p, b);
    if (!*fa || !*fb) return false;
    return std::strstr(fa, fb) || std::strstr(fb, fa);
}

// Whether most words of a (three in four) are words of b.
bool words_within(apr_pool_t *p, const char *a, const char *b) {
    if (!a || !b) return false;
    const char *fb = fold(p, b);
    int n = 0, found = 0;
    char *copy = apr_pstrdup(p, a), *state = nullptr;
    for (char *w = apr_strtok(copy, " \t\n\r", &state); w; w = apr_strtok(nullptr, " \t\n\r", &state)) {
        const char *fw = fold(p, w);
        if (!*fw) continue;
        ++n;
        if (std::strstr(fb, fw)) ++found;
    }
    return n > 0 && found * 4 >= n * 3;
}

constexpr const char *SEPARATORS[] = {" | ", " - ", " \xe2\x80\x93 ", " \xe2\x80\x94 ", " \\ ", " / ",
                                      " > ", " \xc2\xbb ", " :: ", " \xc2\xb7 ", nullptr};

// The document's title without the site's name that is only appended (or
// put before it), as reader modes read it.
const char *doc_title_alone(apr_pool_t *p, const char *t, const scorer &s) {
    if (!t || !*t) return t;
    const char *last = nullptr, *first = nullptr;
    apr_size_t last_len = 0, first_len = 0;
    for (const char *const *sep = SEPARATORS; *sep; ++sep) {
        for (const char *q = std::strstr(t, *sep); q; q = std::strstr(q + 1, *sep)) {
            if (!last || q > last) { last = q; last_len = std::strlen(*sep); }
            if (!first || q < first) { first = q; first_len = std::strlen(*sep); }
        }
    }
    const char *cur = t;
    if (last) {
        cur = apr_pstrmemdup(p, t, static_cast<apr_size_t>(last - t));
        if (word_count(cur) < 3) cur = apr_pstrdup(p, first + first_len);
        (void)last_len;
    } else if (const char *colon = std::strstr(t, ": ")) {
        bool heading_same = false;
        const char *ft = fold(p, t);
        for (int i = 0; i < s.n_h1; ++i) heading_same = heading_same || str_eq(fold(p, article_text(s.h1s[i], p)), ft);
        for (int i = 0; i < s.n_h2; ++i) heading_same = heading_same || str_eq(fold(p, article_text(s.h2s[i], p)), ft);
        if (!heading_same) {
            const char *lc = colon;
            for (const char *q = std::strstr(t, ": "); q; q = std::strstr(q + 1, ": ")) lc = q;
            cur = apr_pstrdup(p, lc + 2);
            if (word_count(cur) < 3) cur = apr_pstrdup(p, colon + 2);
            else if (word_count(apr_pstrmemdup(p, t, static_cast<apr_size_t>(colon - t))) > 5) cur = t;
        }
    } else if ((std::strlen(t) > 150 || std::strlen(t) < 15) && s.n_h1 == 1) {
        cur = article_text(s.h1s[0], p);
    }
    if (word_count(cur) <= 4 && (!last || word_count(cur) != word_count(t) - 1)) cur = t;
    return collapse(p, cur);
}

// og:title without the site's name, where that name is known and only appended.
const char *without_site(apr_pool_t *p, const char *t, const char *site) {
    if (!t || !site || !*site) return t;
    const apr_size_t tl = std::strlen(t), sl = std::strlen(site);
    if (tl <= sl + 3 || std::strcmp(t + tl - sl, site) != 0) return t;
    for (const char *const *sep = SEPARATORS; *sep; ++sep) {
        const apr_size_t n = std::strlen(*sep);
        if (tl >= sl + n && std::strncmp(t + tl - sl - n, *sep, n) == 0)
            return apr_pstrmemdup(p, t, tl - sl - n);
    }
    return t;
}

const char *date_text(apr_pool_t *p, const char *d) {
    if (!d) return nullptr;
    d = collapse(p, d);
    // An ISO date and time: the date alone.
    if (std::strlen(d) > 10 && d[4] == '-' && d[7] == '-' && d[10] == 'T') return apr_pstrmemdup(p, d, 10);
    return d;
}

void pick_title(scorer &s, const article_hints *h, xmlDocPtr doc, article_pick *out) {
    apr_pool_t *p = s.pool;
    const char *doc_title = h->doc_title;
    if (!doc_title) {
        xmlNodePtr root = xmlDocGetRootElement(doc);
        for (xmlNodePtr c = root ? root->children : nullptr; c && !doc_title; c = c->next)
            if (name_is(c, "head"))
                for (xmlNodePtr t = c->children; t; t = t->next)
                    if (name_is(t, "title")) {
                        doc_title = article_text(t, p);
                        break;
                    }
    }
    const char *title = nullptr;
    // schema.org's headline where it says what the page's titles say (some
    // sites put a description there).
    if (h->headline && *h->headline &&
        (words_within(p, h->headline, doc_title) || words_within(p, h->headline, h->og_title)))
        title = collapse(p, h->headline);
    if ((!title || !*title) && h->og_title) title = without_site(p, collapse(p, h->og_title), h->site_name);
    if ((!title || !*title) && s.headline_node) title = article_text(s.headline_node, p);
    if ((!title || !*title) && doc_title && *doc_title) title = doc_title_alone(p, doc_title, s);
    if ((!title || !*title) && s.n_h1) title = article_text(s.h1s[0], p);
    out->title = title;
    // The heading in the article that says the same is not written twice.
    for (int i = 0; i < out->n_keep && !out->title_heading; ++i) {
        xmlNodePtr root = out->keep[i];
        for (xmlNodePtr n = root; n; ) {
            if ((name_is(n, "h1") || name_is(n, "h2")) && similar(p, article_text(n, p), title)) {
                out->title_heading = n;
                break;
            }
            if (n->children && n->type == XML_ELEMENT_NODE && !(info(n) && info(n)->dropped)) n = n->children;
            else {
                while (n != root && !n->next) n = n->parent;
                n = n == root ? nullptr : n->next;
            }
        }
    }
    // Without one, the best h1 of the page (outside the article) is the title.
    // Without one, the best h1 of the page (outside the article) is the
    // title where the document's title starts with it (a site's name after it).
    if (!out->title_heading && !h->og_title && !h->headline && s.n_h1 && !s.headline_node) {
        const char *h1 = article_text(s.h1s[0], p);
        const char *f1 = h1 ? fold(p, h1) : "", *ft = doc_title ? fold(p, doc_title) : "";
        if (*f1 && std::strncmp(ft, f1, std::strlen(f1)) == 0) out->title = h1;
    }
    const char *byline = h->author ? collapse(p, h->author) : nullptr;
    xmlNodePtr bnode = s.author_node ? s.author_node : s.byline_class_node;
    if (bnode) {
        const char *t = article_text(bnode, p);
        if (t && *t && std::strlen(t) < 120) {
            if (!byline) byline = t;
            out->byline_node = bnode;
        }
    }
    out->byline = byline;
    out->date = date_text(p, h->published ? h->published : s.mark_date);
}

}  // namespace

bool article_drops(xmlNodePtr n) {
    node_score *f = info(n);
    return f && (f->dropped || f->cond_dropped);
}

bool article_needs_parent(const xmlChar *name) {
    for (const char *const *p = NEEDS_PARENT; *p; ++p)
        if (xmlStrcasecmp(name, BAD_CAST *p) == 0) return true;
    return false;
}

const char *article_text(xmlNodePtr node, apr_pool_t *p) {
    if (!node) return nullptr;
    xmlChar *t = xmlNodeGetContent(node);
    const char *out = collapse(p, t ? reinterpret_cast<const char *>(t) : "");
    if (t) xmlFree(t);
    return out;
}

namespace {

// One reading of the page; the kept text's weight, or -1 without a best block.
double read_page(xmlDocPtr doc, xmlNodePtr body, const article_hints *hints, const char *toolbar_id,
                 apr_pool_t *p, bool by_names, article_pick *out) {
    *out = article_pick{};
    scorer s{};
    s.pool = p;
    s.toolbar_id = toolbar_id;
    s.body = body;
    s.by_names = by_names;
    measure(s, s.body, false);
    score_paragraphs(s);
    xmlNodePtr best = choose_best(s);
    if (best) {
        keep_siblings(s, best, out);
        for (int i = 0; i < out->n_keep; ++i) {
            info(out->keep[i])->cond_dropped = false;
            mark_conditional(out->keep[i]);
        }
    }
    pick_title(s, hints, doc, out);
    if (!best) return -1;
    double kept = 0, links = 0;
    for (int i = 0; i < out->n_keep; ++i) {
        kept += info(out->keep[i])->text;
        links += info(out->keep[i])->links;
    }
    // A page reads as an article where its long paragraphs say enough
    // (reader modes' own test), or where the kept blocks are much text and
    // few links; never where they are mostly links.
    out->found = kept >= 200 && links < 0.5 * kept && (s.readerable > 20 || (kept >= 500 && links < 0.25 * kept));
    out->readerable = s.readerable;
    out->kept = kept;
    out->links = links;
    const char *cls = attr(best, "class");
    out->best = apr_pstrcat(p, reinterpret_cast<const char *>(best->name), cls ? "." : "", cls ? cls : "", nullptr);
    return kept;
}

}  // namespace

bool article_choose(xmlDocPtr doc, const article_hints *hints, const char *toolbar_id, apr_pool_t *p,
                    article_pick *out) {
    *out = article_pick{};
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) return false;
    xmlNodePtr body = nullptr;
    for (xmlNodePtr c = root->children; c; c = c->next)
        if (name_is(c, "body")) body = c;
    if (!body) return false;
    // A page whose every wrapper has a name that marks what is no article
    // ("no-sidebars"): read again with names alone leaving nothing out.
    const double kept = read_page(doc, body, hints, toolbar_id, p, true, out);
    if (!out->found || kept < 500) read_page(doc, body, hints, toolbar_id, p, false, out);
    return out->found;
}
