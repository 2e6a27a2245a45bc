// Which blocks of the held page are its article, scored as reader modes do:
// every paragraph's text (its length and commas) counts for the blocks
// around it, the nearer the more; a block's names (class, id) and role say
// whether it is navigation, comments, adverts, share bars or a footer, or
// the article ("article", "content", main, articleBody); links weigh
// against a block by the share of its text they are. The best block is kept
// with the siblings that belong to it. Each element's figures live in one
// array of the build's pool, by the element's number, reused by each reading.
#include <cmath>
#include <cstring>

#include <cstdint>

#include "apr_strings.h"

#include "article.h"
#include "quendra_strings.h"

namespace {

// Text weights are whole numbers (a character is 1 or 2), kept as such.
struct node_score {
    double score;
    uint32_t text;    // weighted length of the text inside, left-out parts excepted
    uint32_t links;   // the part of it inside links
    uint32_t own;     // the part outside block children (a paragraph's text)
    int commas;       // in own
    int all_commas;   // in text
    int paragraphs, images, inputs;
    bool measured;     // read by this reading (the body's elements are)
    bool has_block;    // a child that is a block, not inline
    bool has_br;
    bool candidate;
    bool dropped;      // left out with its subtree
    bool cond_dropped; // left out inside the article (link lists, empty blocks)
    bool body_mark;    // schema.org articleBody
};

static_assert(sizeof(node_score) <= ART_SCORE_BYTES, "the tree's bound counts the figures of each element");

// The tree and the figures of the reading under way, by element number,
// in blocks as the tree's nodes are (small pool blocks: they take the
// place the held buckets left).
struct reading {
    const art_tree *t;
    node_score **scores;
};

node_score &score_of(const reading &r, uint32_t elem) {
    return r.scores[elem >> ART_BLOCK_BITS][elem & ((1u << ART_BLOCK_BITS) - 1)];
}

using node = uint32_t;

const art_node &at(const reading &r, node n) { return (*r.t)[n]; }
bool is_element(const reading &r, node n) { return n && at(r, n).kind == ART_ELEMENT; }
node parent_of(const reading &r, node n) { return at(r, n).parent; }
node first_of(const reading &r, node n) { return at(r, n).first; }
node next_of(const reading &r, node n) { return at(r, n).next; }
const char *name_of(const reading &r, node n) { return at(r, n).name; }

node_score *info(const reading &r, node n) {
    if (!is_element(r, n)) return nullptr;
    node_score *f = &score_of(r, at(r, n).elem);
    return f->measured ? f : nullptr;
}

// ASCII case ignored, as libxml2's xmlStrcasecmp; without measuring either
// name first (this runs for every element against every list of names).
bool same_name(const char *a, const char *b) {
    for (; *a && ascii_lower(*a) == ascii_lower(*b); ++a, ++b) {
    }
    return ascii_lower(*a) == ascii_lower(*b);
}

bool name_is(const reading &r, node n, const char *name) {
    return is_element(r, n) && same_name(at(r, n).name, name);
}

bool name_in(const reading &r, node n, const char *const *names) {
    for (; *names; ++names)
        if (name_is(r, n, *names)) return true;
    return false;
}

const char *attr(const reading &r, node n, const char *name) { return article_attr(r.t, n, name); }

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
const char *names_of(const reading &r, node n, char *buf, apr_size_t room) {
    const char *c = attr(r, n, "class");
    const char *i = attr(r, n, "id");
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

int class_weight(const reading &r, node n) {
    const char *c = attr(r, n, "class");
    const char *i = attr(r, n, "id");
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

bool role_is(const reading &r, node n, const char *const *roles) {
    const char *role = attr(r, n, "role");
    if (!role) return false;
    for (; *roles; ++roles)
        if (str_eq_nocase(role, *roles)) return true;
    return false;
}

// Whether the element, by itself, is left out with its subtree.
bool drops_itself(const reading &r, node n, const char *toolbar_id, bool by_names) {
    if (name_in(r, n, ALWAYS_DROPPED) || role_is(r, n, DROPPED_ROLES)) return true;
    const char *id = attr(r, n, "id");
    if (id && toolbar_id && str_eq(id, toolbar_id)) return true;
    const char *hidden = attr(r, n, "aria-hidden");
    if (hidden && str_eq_nocase(hidden, "true")) return true;
    if (!by_names || name_is(r, n, "body") || name_is(r, n, "a") || name_is(r, n, "article") || name_is(r, n, "main"))
        return false;
    const char *role = attr(r, n, "role");
    if (role && (str_eq_nocase(role, "main") || str_eq_nocase(role, "article"))) return false;
    char buf[512];
    const char *s = names_of(r, n, buf, sizeof buf);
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
    uint32_t weight;
    int commas;
};

text_figures weigh(const char *s, uint32_t len) {
    text_figures f{0, 0};
    bool space = true;
    const auto *end = reinterpret_cast<const unsigned char *>(s) + len;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); p < end;) {
        unsigned cp = *p;
        int n = 1;
        if (cp >= 0xf0) { cp &= 0x07; n = 4; }
        else if (cp >= 0xe0) { cp &= 0x0f; n = 3; }
        else if (cp >= 0xc0) { cp &= 0x1f; n = 2; }
        for (int k = 1; k < n && p + k < end && p[k]; ++k) cp = (cp << 6) | (p[k] & 0x3f);
        for (int k = 0; k < n && p < end && *p; ++k) ++p;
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
    reading r;
    const char *toolbar_id;
    node body;
    // Paragraph-like elements in document order, for the second pass.
    node *paras;
    int n_paras, cap_paras;
    // Every h1 that is not left out, for the title.
    node h1s[16];
    int n_h1;
    node h2s[16];
    int n_h2;
    node author_node, headline_node, byline_class_node;
    const char *mark_date;
    double readerable;  // sum of sqrt(len - 140) over long paragraphs
    bool by_names;      // blocks named as what is not the article are left out
};

void add_para(scorer &s, node n) {
    if (s.n_paras == s.cap_paras) {
        const int cap = s.cap_paras ? 2 * s.cap_paras : 256;
        auto *grown = static_cast<node *>(apr_palloc(s.pool, sizeof(node) * cap));
        if (s.n_paras) std::memcpy(grown, s.paras, sizeof(node) * s.n_paras);
        s.paras = grown;
        s.cap_paras = cap;
    }
    s.paras[s.n_paras++] = n;
}

// The first pass, children before parents: every element's figures, what
// is left out, the marks and the title's and byline's places.
void measure(scorer &s, node n, bool dropped, bool body_mark = false) {
    const reading &r = s.r;
    node_score *f = &score_of(r, at(r, n).elem);
    *f = node_score{};
    f->measured = true;
    // What the page marks as its article's body is never left out by name.
    f->body_mark = body_mark;
    f->dropped = body_mark ? name_in(r, n, ALWAYS_DROPPED) : dropped || drops_itself(r, n, s.toolbar_id, s.by_names);
    const char *pending_mark = nullptr;
    const bool is_link = name_is(r, n, "a");
    for (node c = first_of(r, n); c; c = next_of(r, c)) {
        const art_node &cn = at(r, c);
        if (cn.kind == ART_COMMENT && cn.name &&
            std::strncmp(cn.name, ARTICLE_MARK, sizeof ARTICLE_MARK - 1) == 0) {
            pending_mark = cn.name + sizeof ARTICLE_MARK - 1;
            if (std::strncmp(pending_mark, MARK_DATE, std::strlen(MARK_DATE)) == 0 && pending_mark[4] == '=' &&
                !s.mark_date)
                s.mark_date = apr_pstrdup(s.pool, pending_mark + 5);
            continue;
        }
        if (cn.kind == ART_TEXT) {
            if (f->dropped) continue;
            text_figures t = weigh(cn.name, cn.len);
            f->text += t.weight;
            f->own += t.weight;
            f->commas += t.commas;
            f->all_commas += t.commas;
            if (is_link) f->links += t.weight;
            continue;
        }
        if (cn.kind != ART_ELEMENT) continue;
        bool child_mark = false;
        if (pending_mark) {
            if (str_eq(pending_mark, MARK_BODY)) child_mark = true;
            else if (str_eq(pending_mark, MARK_AUTHOR) && !s.author_node) s.author_node = c;
            else if (str_eq(pending_mark, MARK_HEADLINE) && !s.headline_node) s.headline_node = c;
            pending_mark = nullptr;
        }
        measure(s, c, f->dropped, child_mark);
        node_score *cf = info(r, c);
        if (cf->dropped) continue;
        f->text += cf->text;
        f->all_commas += cf->all_commas;
        f->links += is_link ? cf->text : cf->links;
        if (name_is(r, c, "br")) f->has_br = true;
        else if (!name_in(r, c, INLINE_NAMES)) f->has_block = true;
        f->paragraphs += cf->paragraphs + (name_is(r, c, "p") ? 1 : 0);
        f->images += cf->images + (name_is(r, c, "img") ? 1 : 0);
        f->inputs += cf->inputs;
        if (name_in(r, c, INLINE_NAMES)) {
            f->own += cf->text;
            f->commas += cf->commas;
        }
    }
    if (f->dropped) return;
    if (name_is(r, n, "h1") && s.n_h1 < 16) s.h1s[s.n_h1++] = n;
    if (name_is(r, n, "h2") && s.n_h2 < 16) s.h2s[s.n_h2++] = n;
    if (!s.byline_class_node && f->text > 2 && f->text < 100 && !name_in(r, n, INLINE_NAMES)) {
        char buf[512];
        const char *names = names_of(r, n, buf, sizeof buf);
        if (std::strstr(names, "byline") || std::strstr(names, "author") || std::strstr(names, "dateline") ||
            std::strstr(names, "writtenby"))
            s.byline_class_node = n;
    }
    // Paragraphs: an element with text of its own (outside its block children).
    if (!name_in(r, n, INLINE_NAMES) && f->own >= 25 && !name_is(r, n, "h1") && !name_is(r, n, "h2") &&
        !name_is(r, n, "h3") && !name_is(r, n, "th"))
        add_para(s, n);
    const char *role = attr(r, n, "role");
    if ((name_is(r, n, "p") || name_is(r, n, "pre") || name_is(r, n, "article") ||
         (role && str_eq_nocase(role, "article")) || f->has_br) &&
        f->text >= 140)
        s.readerable += std::sqrt(static_cast<double>(f->text - 140));
}

double link_density(const node_score *f) {
    return f->text > 0 ? static_cast<double>(f->links) / static_cast<double>(f->text) : 0;
}

void init_candidate(const reading &r, node n) {
    node_score *f = info(r, n);
    if (f->candidate) return;
    f->candidate = true;
    double base = 0;
    const char *name = name_of(r, n);
    if (name_is(r, n, "div")) base = 5;
    else if (name_is(r, n, "pre") || name_is(r, n, "td") || name_is(r, n, "blockquote")) base = 3;
    else if (name_is(r, n, "address") || name_is(r, n, "ol") || name_is(r, n, "ul") || name_is(r, n, "dl") ||
             name_is(r, n, "dd") || name_is(r, n, "dt") || name_is(r, n, "li") || name_is(r, n, "form"))
        base = -3;
    else if (name_is(r, n, "th") || (name[0] == 'h' && name[1] >= '1' && name[1] <= '6' && !name[2]))
        base = -5;
    const char *role = attr(r, n, "role");
    if (name_is(r, n, "article") || (role && str_eq_nocase(role, "article"))) base += 10;
    if (name_is(r, n, "main") || (role && str_eq_nocase(role, "main"))) base += 10;
    if (f->body_mark) base += 30;
    f->score = base + class_weight(r, n);
}

// The second pass: each paragraph's score goes to the blocks around it.
void score_paragraphs(scorer &s) {
    const reading &r = s.r;
    for (int i = 0; i < s.n_paras; ++i) {
        node p = s.paras[i];
        node_score *f = info(r, p);
        const double score = 1 + f->commas + std::fmin(std::floor(static_cast<double>(f->own) / 100), 3);
        // A paragraph element gives to its parent first; a block with text of
        // its own holds that text as if in a paragraph of its own.
        const bool para = !f->has_block || name_is(r, p, "p") || name_is(r, p, "pre") || name_is(r, p, "li") ||
                          name_is(r, p, "td") || name_is(r, p, "dd") || name_is(r, p, "dt");
        node a = para ? parent_of(r, p) : p;
        for (int level = 0; is_element(r, a) && level < 5; ++level, a = parent_of(r, a)) {
            if (!info(r, a) || info(r, a)->dropped) break;
            init_candidate(r, a);
            const double share = level == 0 ? 1 : level == 1 ? 2 : level * 3;
            info(r, a)->score += score / share;
            if (a == s.body) break;
        }
    }
}

double final_score(const reading &r, node n) {
    node_score *f = info(r, n);
    return f->score * (1 - link_density(f));
}

bool contains(const reading &r, node outer, node n) {
    for (; n; n = parent_of(r, n))
        if (n == outer) return true;
    return false;
}

int element_children(const reading &r, node n) {
    int k = 0;
    for (node c = first_of(r, n); c; c = next_of(r, c))
        if (is_element(r, c) && info(r, c) && !info(r, c)->dropped) ++k;
    return k;
}

node choose_best(scorer &s) {
    const reading &r = s.r;
    node top[5] = {};
    double top_score[5] = {};
    for (int i = 0; i < s.n_paras; ++i) {
        for (node a = s.paras[i]; is_element(r, a); a = parent_of(r, a)) {
            node_score *f = info(r, a);
            if (!f || !f->candidate || f->dropped) continue;
            const double sc = final_score(r, a);
            bool seen = false;
            for (node t : top) seen = seen || t == a;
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
    node best = top[0];
    if (!best) return 0;
    // Several of the best blocks in one ancestor: the article is that ancestor.
    const auto inside = [&](node a) {
        return a && info(r, a) && !info(r, a)->dropped && best != s.body && contains(r, s.body, a);
    };
    for (node a = parent_of(r, best); inside(a); a = parent_of(r, a)) {
        int within = 0;
        for (int k = 1; k < 5; ++k)
            if (top[k] && top_score[k] >= 0.75 * top_score[0] && contains(r, a, top[k])) ++within;
        if (within >= 3) {
            best = a;
            break;
        }
    }
    // A parent that scores higher still holds more of it.
    double last = final_score(r, best);
    const double threshold = last / 3;
    for (node a = parent_of(r, best); inside(a) && a != s.body; a = parent_of(r, a)) {
        node_score *f = info(r, a);
        if (!f->candidate) continue;
        const double sc = final_score(r, a);
        if (sc < threshold) break;
        if (sc > last) {
            best = a;
            break;
        }
        last = sc;
    }
    // An only child says no more than its parent.
    while (best != s.body && parent_of(r, best) != s.body && inside(parent_of(r, best)) &&
           element_children(r, parent_of(r, best)) == 1)
        best = parent_of(r, best);
    if (!info(r, best)->candidate) init_candidate(r, best);
    return best;
}

bool ends_sentence(const char *t) {
    for (const char *p = t; *p; ++p)
        if (*p == '.' && (p[1] == ' ' || !p[1])) return true;
    return false;
}

// The best block and the siblings that belong to it, in document order.
void keep_siblings(scorer &s, node best, article_pick *out) {
    const reading &r = s.r;
    node parent = parent_of(r, best);
    const double best_score = final_score(r, best);
    const double threshold = std::fmax(10, best_score * 0.2);
    const char *best_class = attr(r, best, "class");
    int n = 0;
    for (node c = first_of(r, parent); c; c = next_of(r, c)) ++n;
    out->keep = static_cast<node *>(apr_palloc(s.pool, sizeof(node) * (n + 1)));
    out->n_keep = 0;
    if (!parent || best == s.body || !info(r, parent) || info(r, parent)->dropped) {
        out->keep[out->n_keep++] = best;
        return;
    }
    for (node c = first_of(r, parent); c; c = next_of(r, c)) {
        if (!is_element(r, c)) continue;
        node_score *f = info(r, c);
        if (!f || f->dropped) continue;
        bool keep = c == best;
        // The page says which block is its article's body: that one alone
        // (with any other it says so of).
        if (info(r, best)->body_mark) {
            if (keep || f->body_mark) out->keep[out->n_keep++] = c;
            continue;
        }
        if (!keep) {
            double bonus = 0;
            const char *cls = attr(r, c, "class");
            if (best_class && cls && *cls && str_eq(cls, best_class)) bonus = best_score * 0.2;
            if (f->candidate && final_score(r, c) + bonus >= threshold) keep = true;
            else if (name_is(r, c, "p") || (f->own >= f->text && !name_in(r, c, INLINE_NAMES))) {
                const double ld = link_density(f);
                if (f->text > 80 && ld < 0.25) keep = true;
                else if (f->text > 0 && f->text <= 80 && ld == 0 && ends_sentence(article_text(r.t, c, s.pool)))
                    keep = true;
            }
        }
        if (keep) out->keep[out->n_keep++] = c;
    }
    if (info(r, best)->body_mark) return;
    // What lies between two kept blocks (a heading, a figure, a list)
    // belongs to them, unless it is a list of links.
    int first = -1, last = -1, i = 0;
    for (node c = first_of(r, parent); c; c = next_of(r, c), ++i)
        for (int j = 0; j < out->n_keep; ++j)
            if (out->keep[j] == c) {
                if (first < 0) first = i;
                last = i;
            }
    out->n_keep = 0;
    i = 0;
    for (node c = first_of(r, parent); c; c = next_of(r, c), ++i) {
        if (i < first || i > last || !is_element(r, c)) continue;
        node_score *f = info(r, c);
        if (!f || f->dropped) continue;
        if (c == best || link_density(f) < 0.5) out->keep[out->n_keep++] = c;
    }
}

// Blocks inside the article that are no part of it: lists of links, empty
// or image-only boxes, blocks named as what is not the article.
void mark_conditional(const reading &r, node n) {
    for (node c = first_of(r, n); c; c = next_of(r, c)) {
        node_score *f = info(r, c);
        if (!f || f->dropped) continue;
        if (name_is(r, c, "div") || name_is(r, c, "section") || name_is(r, c, "ul") || name_is(r, c, "ol") ||
            (name_is(r, c, "table") && !attr(r, c, "summary"))) {
            bool data_table = false;
            if (name_is(r, c, "table"))
                for (node row = first_of(r, c); row && !data_table; row = next_of(r, row))
                    data_table = name_is(r, row, "caption") || name_is(r, row, "thead");
            const int weight = class_weight(r, c);
            const double ld = link_density(f);
            const bool list = name_is(r, c, "ul") || name_is(r, c, "ol");
            if (!data_table && !f->body_mark) {
                if (weight < 0) f->cond_dropped = true;
                else if (f->all_commas < 10) {
                    if (f->images > 1 && f->paragraphs * 2 < f->images) f->cond_dropped = true;
                    else if (f->inputs * 3 > f->paragraphs + 3) f->cond_dropped = true;
                    else if (f->text < 25 && (f->images == 0 || f->images > 2)) f->cond_dropped = true;
                    else if (weight < 25 && ld > 0.2 && !list) f->cond_dropped = true;
                    else if (list && ld > 0.5) f->cond_dropped = true;
                    else if (weight >= 25 && ld > 0.5) f->cond_dropped = true;
                }
            }
        }
        if (!f->cond_dropped) mark_conditional(r, c);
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
        for (int i = 0; i < s.n_h1; ++i) heading_same = heading_same || str_eq(fold(p, article_text(s.r.t, s.h1s[i], p)), ft);
        for (int i = 0; i < s.n_h2; ++i) heading_same = heading_same || str_eq(fold(p, article_text(s.r.t, s.h2s[i], p)), ft);
        if (!heading_same) {
            const char *lc = colon;
            for (const char *q = std::strstr(t, ": "); q; q = std::strstr(q + 1, ": ")) lc = q;
            cur = apr_pstrdup(p, lc + 2);
            if (word_count(cur) < 3) cur = apr_pstrdup(p, colon + 2);
            else if (word_count(apr_pstrmemdup(p, t, static_cast<apr_size_t>(colon - t))) > 5) cur = t;
        }
    } else if ((std::strlen(t) > 150 || std::strlen(t) < 15) && s.n_h1 == 1) {
        cur = article_text(s.r.t, s.h1s[0], p);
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

void pick_title(scorer &s, const article_hints *h, article_pick *out) {
    apr_pool_t *p = s.pool;
    const reading &r = s.r;
    const char *doc_title = h->doc_title;
    if (!doc_title) {
        const node root = article_root(r.t);
        for (node c = root ? first_of(r, root) : 0; c && !doc_title; c = next_of(r, c))
            if (name_is(r, c, "head"))
                for (node t = first_of(r, c); t; t = next_of(r, t))
                    if (name_is(r, t, "title")) {
                        doc_title = article_text(r.t, t, p);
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
    if ((!title || !*title) && s.headline_node) title = article_text(r.t, s.headline_node, p);
    if ((!title || !*title) && doc_title && *doc_title) title = doc_title_alone(p, doc_title, s);
    if ((!title || !*title) && s.n_h1) title = article_text(r.t, s.h1s[0], p);
    out->title = title;
    // The heading in the article that says the same is not written twice.
    for (int i = 0; i < out->n_keep && !out->title_heading; ++i) {
        const node root = out->keep[i];
        for (node n = root; n; ) {
            if ((name_is(r, n, "h1") || name_is(r, n, "h2")) && similar(p, article_text(r.t, n, p), title)) {
                out->title_heading = n;
                break;
            }
            if (first_of(r, n) && is_element(r, n) && !(info(r, n) && info(r, n)->dropped)) n = first_of(r, n);
            else {
                while (n != root && !next_of(r, n)) n = parent_of(r, n);
                n = n == root ? 0 : next_of(r, n);
            }
        }
    }
    // Without one, the best h1 of the page (outside the article) is the title.
    // Without one, the best h1 of the page (outside the article) is the
    // title where the document's title starts with it (a site's name after it).
    if (!out->title_heading && !h->og_title && !h->headline && s.n_h1 && !s.headline_node) {
        const char *h1 = article_text(r.t, s.h1s[0], p);
        const char *f1 = h1 ? fold(p, h1) : "", *ft = doc_title ? fold(p, doc_title) : "";
        if (*f1 && std::strncmp(ft, f1, std::strlen(f1)) == 0) out->title = h1;
    }
    const char *byline = h->author ? collapse(p, h->author) : nullptr;
    const node bnode = s.author_node ? s.author_node : s.byline_class_node;
    if (bnode) {
        const char *t = article_text(r.t, bnode, p);
        if (t && *t && std::strlen(t) < 120) {
            if (!byline) byline = t;
            out->byline_node = bnode;
        }
    }
    out->byline = byline;
    out->date = date_text(p, h->published ? h->published : s.mark_date);
}

}  // namespace

bool article_drops(const art_tree *t, const article_pick *pk, uint32_t n) {
    if (!pk->scores) return false;
    const reading r{t, static_cast<node_score **>(const_cast<void *>(pk->scores))};
    node_score *f = info(r, n);
    return f && (f->dropped || f->cond_dropped);
}

bool article_needs_parent(const char *name) {
    for (const char *const *p = NEEDS_PARENT; *p; ++p)
        if (same_name(name, *p)) return true;
    return false;
}

// The text of every text node inside, in order, as libxml2's
// xmlNodeGetContent gives it, collapsed as collapse() does.
const char *article_text(const art_tree *t, uint32_t n, apr_pool_t *p) {
    if (!n) return nullptr;
    const reading r{t, nullptr};
    apr_size_t len = 0;
    const auto each = [&](auto put) {
        const art_node &nn = at(r, n);
        if (nn.kind == ART_TEXT || nn.kind == ART_CDATA) {
            put(nn.name, nn.len);
            return;
        }
        if (nn.kind != ART_ELEMENT) {
            if (nn.name) put(nn.name, static_cast<uint32_t>(std::strlen(nn.name)));
            return;
        }
        for (node c = n; c;) {
            const art_node &cn = at(r, c);
            if ((cn.kind == ART_TEXT || cn.kind == ART_CDATA) && cn.name) put(cn.name, cn.len);
            if (cn.first) {
                c = cn.first;
                continue;
            }
            if (c == n) break;
            while (c != n && !next_of(r, c)) c = parent_of(r, c);
            c = c == n ? 0 : next_of(r, c);
        }
    };
    each([&](const char *, uint32_t n) { len += n; });
    char *out = static_cast<char *>(apr_palloc(p, len + 1));
    char *o = out;
    bool space = true;
    each([&](const char *s, uint32_t n) {
        for (const char *q = s; q < s + n; ++q) {
            // Controls are no text (and no XML).
            if (is_html_space(*q) || static_cast<unsigned char>(*q) < 0x20 || *q == 0x7f) {
                if (!space) *o++ = ' ';
                space = true;
            } else {
                *o++ = *q;
                space = false;
            }
        }
    });
    while (o > out && o[-1] == ' ') --o;
    *o = '\0';
    return out;
}

namespace {

// One reading of the page; the kept text's weight, or -1 without a best block.
double read_page(const reading &r, node body, const article_hints *hints, const char *toolbar_id,
                 apr_pool_t *p, bool by_names, article_pick *out) {
    *out = article_pick{};
    out->scores = r.scores;
    constexpr uint32_t BLOCK = 1u << ART_BLOCK_BITS;
    for (uint32_t i = 0; i * BLOCK < r.t->n_elements; ++i) std::memset(r.scores[i], 0, sizeof(node_score) * BLOCK);
    scorer s{};
    s.pool = p;
    s.r = r;
    s.toolbar_id = toolbar_id;
    s.body = body;
    s.by_names = by_names;
    measure(s, s.body, false);
    score_paragraphs(s);
    const node best = choose_best(s);
    if (best) {
        keep_siblings(s, best, out);
        for (int i = 0; i < out->n_keep; ++i) {
            info(r, out->keep[i])->cond_dropped = false;
            mark_conditional(r, out->keep[i]);
        }
    }
    pick_title(s, hints, out);
    if (!best) return -1;
    double kept = 0, links = 0;
    for (int i = 0; i < out->n_keep; ++i) {
        kept += info(r, out->keep[i])->text;
        links += info(r, out->keep[i])->links;
    }
    // A page reads as an article where its long paragraphs say enough
    // (reader modes' own test), or where the kept blocks are much text and
    // few links; never where they are mostly links.
    out->found = kept >= 200 && links < 0.5 * kept && (s.readerable > 20 || (kept >= 500 && links < 0.25 * kept));
    out->readerable = s.readerable;
    out->kept = kept;
    out->links = links;
    const char *cls = attr(r, best, "class");
    out->best = apr_pstrcat(p, name_of(r, best), cls ? "." : "", cls ? cls : "", nullptr);
    return kept;
}

}  // namespace

bool article_choose(const art_tree *t, const article_hints *hints, const char *toolbar_id, apr_pool_t *p,
                    article_pick *out) {
    *out = article_pick{};
    constexpr uint32_t BLOCK = 1u << ART_BLOCK_BITS;
    const uint32_t n_blocks = (t->n_elements + BLOCK - 1) / BLOCK;
    auto **blocks = static_cast<node_score **>(apr_palloc(p, sizeof(node_score *) * (n_blocks + 1)));
    for (uint32_t i = 0; i < n_blocks; ++i)
        blocks[i] = static_cast<node_score *>(apr_palloc(p, sizeof(node_score) * BLOCK));
    const reading r{t, blocks};
    const node root = article_root(t);
    if (!root) return false;
    node body = 0;
    for (node c = first_of(r, root); c; c = next_of(r, c))
        if (name_is(r, c, "body")) body = c;
    if (!body) return false;
    // A page whose every wrapper has a name that marks what is no article
    // ("no-sidebars"): read again with names alone leaving nothing out.
    const double kept = read_page(r, body, hints, toolbar_id, p, true, out);
    if (!out->found || kept < 500) read_page(r, body, hints, toolbar_id, p, false, out);
    return out->found;
}
