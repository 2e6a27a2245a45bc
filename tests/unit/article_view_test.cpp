// The Article sub-view through the engine's face: which part of a page is
// its article (layout tables, adverts and share bars, a comment thread, a
// frame), pages that are no article and pages past the bound (the whole
// page, with a note), what every main view writes around the article, and
// the bound on builds at once.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_text.h"
#include "filter_html5.h"
#include "loopback_origin.h"

namespace {

// A paragraph of article text, different for each n.
std::string para(int n) {
    return "<p>Paragraph " + std::to_string(n) +
           " of the story says what happened, where it happened, and why the people who were there "
           "still talk about it, years later, in the town where it all began.</p>";
}

std::string paras(int from, int count) {
    std::string s;
    for (int i = from; i < from + count; ++i) s += para(i);
    return s;
}

std::string nav_links() {
    std::string s;
    for (int i = 0; i < 12; ++i) s += "<a href=\"/section" + std::to_string(i) + ".html\">Section " + std::to_string(i) + "</a> ";
    return s;
}

bool has(const std::string &out, const std::string &what) { return out.find(what) != std::string::npos; }

struct Fixture {
    const char *name;
    std::string page;
    std::vector<std::string> kept;     // in the article
    std::vector<std::string> left_out; // not in it
};

std::vector<Fixture> article_pages() {
    return {
        {"layout tables",
         "<html><head><title>Flood in the valley</title></head><body>"
         "<table width=\"100%\"><tr><td colspan=\"3\"><img src=\"logo.gif\" alt=\"Valley News\"></td></tr>"
         "<tr><td class=\"leftnav\">" + nav_links() + "</td>"
         "<td class=\"main\"><h1>Flood in the valley</h1>" + paras(0, 6) + "</td>"
         "<td class=\"right\"><div class=\"advert\">Buy a boat today</div></td></tr>"
         "<tr><td colspan=\"3\" class=\"footer\">Copyright Valley News</td></tr></table></body></html>",
         {"Paragraph 0 of", "Paragraph 5 of"},
         {"Section 3", "Buy a boat", "Copyright Valley"}},
        {"split by adverts and share bars",
         "<html><head><title>The bridge reopens | City Paper</title></head><body>"
         "<div id=\"menu\">" + nav_links() + "</div>"
         "<div class=\"story\"><h1>The bridge reopens</h1>"
         "<div class=\"share-bar\"><a href=\"/s?fb\">Share on Facebook</a> <a href=\"/s?tw\">Share on Twitter</a></div>"
         "<div class=\"story-body\">" + paras(0, 3) + "</div>"
         "<div class=\"ad-slot advert\">Cheap flights to anywhere</div>"
         "<div class=\"story-body\">" + paras(3, 3) + "</div>"
         "<div class=\"social-share\"><a href=\"/s?m\">Email this story</a></div></div>"
         "<div class=\"related\"><a href=\"/r1\">Another bridge</a></div></body></html>",
         {"Paragraph 0 of", "Paragraph 2 of", "Paragraph 3 of", "Paragraph 5 of"},
         {"Share on Facebook", "Cheap flights", "Email this story", "Another bridge", "Section 1"}},
        {"main element and a long comment thread",
         "<html><head><title>Harvest</title></head><body><nav>" + nav_links() + "</nav><main>"
         "<article><h1>Harvest comes early</h1>" + paras(0, 4) + "</article>"
         "<section id=\"comments\" class=\"comments\"><h2>Comments</h2>" +
             [] {
                 std::string c;
                 for (int i = 0; i < 30; ++i)
                     c += "<div class=\"comment\"><p>Reader " + std::to_string(i) +
                          " writes: I remember the harvest of that year, and the rain, and the long nights "
                          "in the fields, and I would like to add a few words of my own, here.</p></div>";
                 return c;
             }() +
             "</section></main><footer>About us</footer></body></html>",
         {"Paragraph 0 of", "Paragraph 3 of"},
         {"Reader 7 writes", "Section 2", "About us"}},
        {"schema.org articleBody, named like a share bar, beside a longer gallery",
         "<html><head><title>Hotels</title></head><body><div itemprop=\"articleBody\" "
         "id=\"share-btns-container\">" + paras(0, 4) + "</div><div class=\"gallery\"><ul>" +
             [] {
                 std::string g;
                 for (int i = 0; i < 12; ++i)
                     g += "<li><h2>Slide " + std::to_string(i) + "</h2><p>Caption " + std::to_string(i) +
                          " of the gallery, about something else again, with words, commas, and more words.</p></li>";
                 return g;
             }() +
             "</ul></div></body></html>",
         {"Paragraph 0 of", "Paragraph 3 of"},
         {"Caption 4 of"}},
    };
}

// Only what the engine's face gives: the output, for the view named.
std::string run_view(const char *view, const std::string &page, void (*adjust)(EngineRun &) = nullptr) {
    std::string uri = std::string("/view=") + view + "/news/story.html";
    EngineRun run(uri.c_str(), "127.0.0.1", 9);
    if (adjust) adjust(run);
    return run.run(page);
}

std::string article_part(const std::string &out) {
    const auto at = out.find("<div id=\"quendra-article\">");
    if (at == std::string::npos) return {};
    const auto end = out.find("<div id=\"quendra\"", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(ArticleView, KeepsTheArticleAndLeavesTheRestOut) {
    for (const Fixture &f : article_pages()) {
        const std::string out = run_view("Betsie-Article", f.page);
        const std::string art = article_part(out);
        ASSERT_FALSE(art.empty()) << f.name << ":\n" << out;
        for (const auto &k : f.kept) EXPECT_TRUE(has(art, k)) << f.name << ": " << k << "\n" << art;
        for (const auto &l : f.left_out) EXPECT_FALSE(has(out, l)) << f.name << ": " << l << "\n" << out;
        // The heading of the article is its title, written once, first.
        EXPECT_EQ(art.find("<h1>"), art.find("<h1"));
        EXPECT_EQ(art.find("<h1", art.find("<h1>") + 1), std::string::npos) << f.name << ":\n" << art;
    }
}

// The module's own around the article in every main view and doctype: the
// link to the whole page in the main view, the toolbar with Article marked,
// one document; XHTML parses as XML in its namespace.
TEST(ArticleView, EveryMainViewWritesADocumentAroundTheArticle) {
    const char *views[] = {"Asis", "Noframes", "Medium", "Full", "Betsie"};
    const std::string page = article_pages()[1].page;
    for (const char *v : views) {
        for (int doctype : {0, 1, 2}) {
            const std::string view = std::string(v) + "-Article";
            std::string uri = "/view=" + view + "/news/story.html";
            EngineRun run(uri.c_str(), "127.0.0.1", 9);
            if (doctype == 1) run.dconf->tag_close = XHTML_TAG_CLOSE;
            if (doctype == 2) run.dconf->doctype = 3;  // HTML5
            const std::string out = run.run(page);
            const std::string what = view + " doctype " + std::to_string(doctype);
            EXPECT_TRUE(has(out, "<a href=\"/view=" + std::string(v) + "/news/story.html\"")) << what << "\n" << out;
            EXPECT_TRUE(has(out, ">The whole page</a>")) << what;
            EXPECT_TRUE(has(out, "Article</strong>: the main text (current view)")) << what;
            EXPECT_TRUE(has(out, "Paragraph 4 of")) << what;
            EXPECT_FALSE(has(out, "Cheap flights")) << what;
            EXPECT_EQ(out.find("<!DOCTYPE"), 0u) << what;
            EXPECT_EQ(out.find("<!DOCTYPE", 1), std::string::npos) << what;
            EXPECT_EQ(out.find("</html>"), out.rfind("</html>")) << what;
            EXPECT_FALSE(has(out, "quendra:")) << what << ": a mark left in";
            if (doctype == 1) {
                xmlDocPtr doc = xmlReadMemory(out.data(), static_cast<int>(out.size()), "a.xhtml", nullptr,
                                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
                EXPECT_NE(doc, nullptr) << what << ":\n" << out;
                if (doc) xmlFreeDoc(doc);
            }
        }
    }
}

// Nothing of the page runs, noscript content is shown, and links lead on
// in the same view, Article included.
TEST(ArticleView, RunsNothingAndLinksStayInTheView) {
    const std::string page =
        "<html><head><title>t</title><script>alert(1)</script></head><body>"
        "<div class=\"story\"><h1>Quiet night</h1>" + paras(0, 3) +
        "<p>See <a href=\"/news/other.html\" onclick=\"track()\">the other story</a> and "
        "<a href=\"javascript:share()\">share</a>.<script>track()</script></p>"
        "<noscript><p>Shown without scripts, this paragraph is part of the story as well, and long enough.</p></noscript>" +
        paras(3, 2) + "</div></body></html>";
    for (const char *v : {"Asis", "Medium", "Betsie"}) {
        const std::string out = run_view((std::string(v) + "-Article").c_str(), page);
        const std::string what = v;
        EXPECT_FALSE(has(out, "<script")) << what << "\n" << out;
        EXPECT_FALSE(has(out, "onclick")) << what;
        EXPECT_FALSE(has(out, "javascript:")) << what;
        EXPECT_TRUE(has(out, "Shown without scripts")) << what;
        EXPECT_TRUE(has(out, "href=\"/view=" + what + "-Article/news/other.html\"")) << what << "\n" << out;
    }
}

// Title, byline and date from the page's metadata; its language and
// direction kept.
TEST(ArticleView, TitleBylineAndDateAboveTheText) {
    const std::string page =
        "<html lang=\"ar\" dir=\"rtl\"><head><title>Ignored - Site</title>"
        "<meta property=\"og:title\" content=\"The real headline | Daily\">"
        "<meta property=\"og:site_name\" content=\"Daily\">"
        "<meta name=\"author\" content=\"Amal Haddad\">"
        "<meta property=\"article:published_time\" content=\"2024-05-01T08:00:00Z\"></head>"
        "<body><div class=\"story\"><h1>The real headline</h1>" + paras(0, 4) + "</div></body></html>";
    const std::string out = run_view("Betsie-Article", page);
    EXPECT_TRUE(has(out, "<html lang=\"ar\" dir=\"rtl\">")) << out;
    EXPECT_TRUE(has(out, "<h1>The real headline</h1>")) << out;
    EXPECT_TRUE(has(out, "Amal Haddad, 2024-05-01")) << out;

    // Without metadata: a rel=author link and a time element in the text.
    const std::string page2 =
        "<html><head><title>Rain again</title></head><body><div class=\"story\"><h1>Rain again</h1>"
        "<p class=\"byline\">By <a rel=\"author\" href=\"/staff/jo\">Jo Park</a></p>"
        "<time datetime=\"2023-11-02\">2 November</time>" + paras(0, 4) + "</div></body></html>";
    const std::string out2 = run_view("Medium-Article", page2);
    EXPECT_TRUE(has(out2, "<p class=\"quendra-byline\">Jo Park, 2023-11-02</p>")) << out2;

    // schema.org's headline in JSON-LD, where it says what the document's
    // title says; a description put there instead is not taken.
    const auto json_page = [](const char *headline) {
        return "<html><head><title>Vision Pro hands-on: the display moment - The Site</title>"
               "<script type=\"application/ld+json\">{\"@type\":\"NewsArticle\",\"headline\":\"" +
               std::string(headline) + "\",\"author\":{\"name\":\"X\"}}</script></head><body><div class=\"story\">" +
               paras(0, 4) + "</div></body></html>";
    };
    EXPECT_TRUE(has(run_view("Betsie-Article", json_page("Vision Pro hands-on: the display moment \\u2014 now")),
                    "<h1>Vision Pro hands-on: the display moment \xe2\x80\x94 now</h1>"));
    const std::string described = run_view("Betsie-Article", json_page("A headset reviewed at length"));
    EXPECT_FALSE(has(described, "A headset reviewed")) << described;
    EXPECT_TRUE(has(described, "<h1>Vision Pro hands-on: the display moment</h1>")) << described;
}

// The article is in an inline frame (Medium inlines it): the frame's text
// is chosen, and its links stay in the Article sub-view.
TEST(ArticleView, TheBestTextInAFrame) {
    loopback::Origin origin;
    origin.page("/frame.html", "<html><body><div class=\"story\"><h1>Inside the frame</h1>" + paras(0, 5) +
                                   "<p><a href=\"/next.html\">Next</a></p></div></body></html>");
    const std::string page = "<html><head><title>Frame page</title></head><body><div id=\"nav\">" + nav_links() +
                             "</div><iframe src=\"" + origin.url("/frame.html") +
                             "\" title=\"story\"></iframe></body></html>";
    // The frame is on this same server, so its links can keep the view.
    EngineRun run("/view=Medium-Article/p.html", "127.0.0.1", origin.port());
    const std::string out = run.run(page);
    const std::string art = article_part(out);
    EXPECT_TRUE(has(art, "Paragraph 0 of")) << out;
    EXPECT_TRUE(has(art, "Paragraph 4 of")) << out;
    EXPECT_FALSE(has(art, "Section 3")) << out;
    EXPECT_TRUE(has(art, "/view=Medium-Article/next.html\"")) << art;
}

// A front page: no block reads as an article; the whole page, with the note.
TEST(ArticleView, AFrontPageIsGivenWholeWithANote) {
    std::string page = "<html><head><title>Front</title></head><body><div id=\"menu\">" + nav_links() + "</div><ul>";
    for (int i = 0; i < 40; ++i)
        page += "<li><a href=\"/story" + std::to_string(i) + ".html\">Headline number " + std::to_string(i) +
                " of the day</a> <time datetime=\"2024-01-01\">2 hours ago</time></li>";
    page += "</ul></body></html>";
    const std::string out = run_view("Betsie-Article", page);
    EXPECT_TRUE(has(out, "This page does not read as an article, so here it is whole.")) << out;
    EXPECT_FALSE(has(out, "quendra-article"));
    EXPECT_TRUE(has(out, "Section 5"));
    EXPECT_TRUE(has(out, "Headline number 39"));
    EXPECT_TRUE(has(out, "<strong>Article</strong>: the main text (current view)"));
    // The note follows the body's opening; the build's marks are gone.
    EXPECT_LT(out.find("<body"), out.find("does not read"));
    EXPECT_FALSE(has(out, "quendra:")) << out;
}

// Past the bound the page streams as the main view, with the note after
// the body's opening, and nothing of it is lost.
TEST(ArticleView, APagePastTheBoundGoesWholeWithANote) {
    const std::string head = "<html><head><title>Huge</title></head><body><div class=\"story\">";
    const std::string tail = "<p>The very last paragraph.</p></div></body></html>";
    std::string huge = head;
    const std::string p = para(1) + "<time datetime=\"2024-01-01\">then</time>";
    while (huge.size() < ARTICLE_PAGE_LIMIT + 512 * 1024) huge += p;
    // Under the size bound, but markup so dense that its tree would take
    // many times the page.
    std::string dense = head + paras(1, 5);
    while (dense.size() < 2 * 1024 * 1024) dense += "<b>x</b>";
    const struct {
        const char *what;
        std::string page;
    } cases[] = {{"past the size bound", huge + tail}, {"past the tree's bound", dense + tail}};
    for (const auto &c : cases) {
        EngineRun run("/view=Betsie-Article/p.html");
        const std::string out = run.run(c.page, {256 * 1024});
        EXPECT_TRUE(has(out, "This page is too large for the Article view, so here it is whole.")) << c.what;
        EXPECT_LT(out.find("<body"), out.find("too large for")) << c.what;
        EXPECT_TRUE(has(out, "The very last paragraph.")) << c.what;
        EXPECT_TRUE(has(out, "</body></html>")) << c.what;
        EXPECT_FALSE(has(out, "quendra-article")) << c.what;
        EXPECT_EQ(run.capture.eos_count, 1) << c.what;
        EXPECT_FALSE(has(out, "quendra:")) << c.what;
        EXPECT_EQ(article_builds_running(), 0) << c.what;
    }
}

// Every place taken: the next request waits, then gets the main view,
// streaming as always, with the note; a place given back serves the next.
TEST(ArticleView, BuildsAtOnceAreBounded) {
    const std::string page = article_pages()[0].page;
    std::vector<EngineRun *> held;
    for (int i = 0; i < ARTICLE_BUILDS_MAX; ++i) {
        auto *r = new EngineRun("/view=Betsie-Article/p.html");
        quendra_engine_setup es{};
        es.req = &r->info;
        es.dconf = r->dconf;
        es.sconf = r->sconf;
        es.rview = &r->rv;
        es.base_url = "http://h:81/p.html";
        es.bucket_alloc = r->alloc;
        es.sink = {capture_sink, &r->capture, nullptr};
        r->ctx = quendra_engine_open(&es);
        quendra_engine_write(r->ctx, page.data(), page.size() / 2, nullptr);
        held.push_back(r);
    }
    EXPECT_EQ(article_builds_running(), ARTICLE_BUILDS_MAX);
    {
        EngineRun busy("/view=Betsie-Article/p.html");
        const std::string out = busy.run(page);
        EXPECT_TRUE(has(out, "The Article view is busy, so here is the whole page.")) << out;
        EXPECT_TRUE(has(out, "Section 3")) << "the main view's whole page";
        EXPECT_TRUE(has(out, "<strong>Betsie</strong>: text only (current view)"));
        EXPECT_TRUE(has(out, "href=\"/view=Betsie/section3.html\"")) << out;
    }
    // One ends; its place serves the next request.
    quendra_engine_write(held[0]->ctx, page.data() + page.size() / 2, page.size() - page.size() / 2, nullptr);
    quendra_engine_end(held[0]->ctx, nullptr);
    EXPECT_TRUE(has(held[0]->capture.out, "quendra-article"));
    EXPECT_EQ(article_builds_running(), ARTICLE_BUILDS_MAX - 1);
    {
        EngineRun next("/view=Betsie-Article/p.html");
        EXPECT_TRUE(has(next.run(page), "quendra-article"));
    }
    // A response that never ends gives its place back with its pool.
    for (EngineRun *r : held) delete r;
    EXPECT_EQ(article_builds_running(), 0);
}

// A metadata bucket of the test's own, standing for the server's error bucket.
apr_status_t read_nothing(apr_bucket *, const char **str, apr_size_t *len, apr_read_type_e) {
    *str = nullptr;
    *len = 0;
    return APR_SUCCESS;
}
const apr_bucket_type_t BROKE_OFF = {"BROKE_OFF", 5, apr_bucket_type_t::APR_BUCKET_METADATA,
                                     apr_bucket_destroy_noop, read_nothing, apr_bucket_setaside_noop,
                                     apr_bucket_split_notimpl, apr_bucket_simple_copy};

apr_bucket *broke_off(apr_bucket_alloc_t *list) {
    auto *b = static_cast<apr_bucket *>(apr_bucket_alloc(sizeof(apr_bucket), list));
    APR_BUCKET_INIT(b);
    b->free = apr_bucket_free;
    b->list = list;
    b->length = 0;
    b->start = 0;
    b->data = nullptr;
    b->type = &BROKE_OFF;
    return b;
}

// The body breaks off: what was written goes on as it came (no marks),
// with the caller's bucket and the end of stream, and the place is given back.
TEST(ArticleView, ABodyThatBreaksOffGoesOnAsItCame) {
    EngineRun r("/view=Betsie-Article/p.html");
    quendra_engine_setup es{};
    es.req = &r.info;
    es.dconf = r.dconf;
    es.sconf = r.sconf;
    es.rview = &r.rv;
    es.base_url = "http://h:81/p.html";
    es.bucket_alloc = r.alloc;
    es.sink = {capture_sink, &r.capture, nullptr};
    quendra_filter_ctx *ctx = quendra_engine_open(&es);
    const std::string page = "<html><body><div class=\"story\"><time datetime=\"2024-01-01\">x</time>" + paras(0, 60);
    quendra_engine_write(ctx, page.data(), page.size(), nullptr);
    EXPECT_EQ(article_builds_running(), 1);
    quendra_engine_abort(ctx, broke_off(r.alloc));
    EXPECT_EQ(r.capture.eos_count, 1);
    EXPECT_TRUE(has(r.capture.out, "Paragraph 4 of")) << r.capture.out;
    EXPECT_FALSE(has(r.capture.out, "quendra:"));
    EXPECT_FALSE(has(r.capture.out, "quendra-article"));
    EXPECT_EQ(article_builds_running(), 0);
}

// Nothing to choose from, or nothing of it goes out: the page as the view
// wrote it (a HEAD request, a frameset in Asis, a page with no text).
TEST(ArticleView, PagesWithNothingToChooseFromGoAsTheyAre) {
    const std::string story = article_pages()[0].page;
    const std::string head = run_view("Betsie-Article", story, [](EngineRun &r) { r.info.head_only = true; });
    EXPECT_EQ(head.find("<!DOCTYPE"), 0u) << head;
    EXPECT_TRUE(has(head, "Section 3"));
    const std::string frames =
        run_view("Asis-Article", "<html><head><title>F</title></head><frameset cols=\"50%,50%\">"
                                 "<frame src=\"a.html\"><frame src=\"b.html\"></frameset></html>");
    EXPECT_TRUE(has(frames, "<frameset")) << frames;
    EXPECT_FALSE(has(frames, "does not read")) << frames;
    for (const char *tiny : {"", "x", "<p>", "<html><head></head></html>"}) {
        const std::string out = run_view("Betsie-Article", tiny);
        const std::string main_view = run_view("Betsie", tiny);
        EXPECT_EQ(out.find("<!DOCTYPE"), 0u) << "[" << tiny << "]: " << out;
        // As whole as the main view's page.
        EXPECT_EQ(has(out, "</html>"), has(main_view, "</html>")) << "[" << tiny << "]: " << out;
        EXPECT_GT(out.size() + 200, main_view.size()) << "[" << tiny << "]: " << out;
    }
}

// Switched off, Article is no sub-view: the main view as it is.
TEST(ArticleView, SwitchedOffIsTheMainView) {
    const std::string out = run_view("Betsie-Article", article_pages()[0].page,
                                     [](EngineRun &r) { r.dconf->key_article = VIEW_KEY_OFF; });
    EXPECT_FALSE(has(out, "quendra-article"));
    EXPECT_TRUE(has(out, "Section 3"));
    EXPECT_FALSE(has(out, ">Article</a>"));
}

}  // namespace

// A page without a title in its head: the view writes its body aside until
// a heading names the page, so the body's place in the held page comes
// after bytes written later. The head stays whole, the title in it, and the
// article after the body's opening.
TEST(ArticleView, APageWithoutATitleKeepsItsHeadWhole) {
    const std::string page = "<html><head><meta name=\"description\" content=\"d\"></head><body><div id=\"nav\">" +
                             std::string("<a href=\"/a\">A</a> <a href=\"/b\">B</a></div>") +
                             "<div class=\"story\"><h1>Found in the body</h1>" + paras(0, 6) + "</div></body></html>";
    for (const char *view : {"Betsie-Article", "Medium-Article", "Asis-Article"}) {
        const std::string out = run_view(view, page);
        const auto head_end = out.find("</head>");
        const auto article = out.find("<div id=\"quendra-article\">");
        ASSERT_NE(head_end, std::string::npos) << view << "\n" << out;
        ASSERT_NE(article, std::string::npos) << view << "\n" << out;
        EXPECT_LT(head_end, article) << view << "\n" << out;
        EXPECT_LT(out.find("<title>Found in the body</title>"), head_end) << view << "\n" << out;
        EXPECT_LT(out.find("<body"), article) << view << "\n" << out;
        EXPECT_EQ(out.find("quendra:"), std::string::npos) << view << "\n" << out;
    }
}

// "Skip to content" leads to the article, in every output: one target, at
// its start, wherever the page's own content began.
TEST(ArticleView, TheSkipLinkLeadsToTheArticle) {
    const std::string page = "<html><head><title>T</title></head><body><div id=\"nav\"><a href=\"/a\">A</a></div>"
                             "<main><div class=\"story\"><h1>Story</h1>" + paras(0, 6) + "</div></main></body></html>";
    for (unsigned char doctype : {0, DOC_XHTML + 1, DOC_HTML5 + 1}) {
        EngineRun run("/view=Betsie-Article/news/story.html", "127.0.0.1", 9);
        run.keep_skip = true;
        run.dconf->doctype = doctype;
        if (doctype == DOC_XHTML + 1) run.dconf->tag_close = XHTML_TAG_CLOSE;
        const std::string out = run.run(page);
        EXPECT_EQ(count_overlapping(out, "href=\"#quendra-content\""), 1u) << out;
        EXPECT_EQ(count_overlapping(out, "=\"quendra-content\""), 1u) << out;  // one target
        const auto target = out.find("id=\"quendra-content\"");
        EXPECT_GT(target, out.find("<div id=\"quendra-article\">")) << out;
        EXPECT_LT(target, out.find("Paragraph 0")) << out;
    }
}
