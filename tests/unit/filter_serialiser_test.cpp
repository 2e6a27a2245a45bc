// The default serialisation: what a page's markup becomes after the
// whitelist, escaping, pending start tags, suppression and QuendraVar.
#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>

#include "engine_fixture.h"

namespace {

// Sends small pages through the engine and compares what comes out, then calls the parser
// callbacks and a few helpers directly. Most tests build a Page, change its dconf if they need to,
// and only then run the body, because the settings must be in place when the markup is processed.
// The CASES table is used twice: once per output mode for its expected fragments, and again to
// check that splitting the input changes nothing. The suppression tests first run an empty body so
// that a context exists, then point that context at a brigade of their own and read it back.
const char HTML_DT[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML+ARIA 1.0//EN\" "
    "\"http://www.w3.org/WAI/ARIA/schemata/html4-aria-1.dtd\">\n";
const char XHTML_DT[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML+ARIA 1.0//EN\" "
    "\"http://www.w3.org/WAI/ARIA/schemata/xhtml-aria-1.dtd\">\n";

// A run whose request names its view in the header, so no toolbar is added.
struct Page {
    // Open to the tests, which set dconf before the run and read capture after it. Each Page here
    // serves one document, so counts such as eos_count and passes belong to that document alone.
    EngineRun run;
    explicit Page(const char *view = "Asis", bool xhtml = false) {
        run.set_request_header("X-quendra-view", view);
        // The XHTML mode has no switch of its own: the tag ending selects it. The tests below rely
        // on this one setting for the doctype, the script section and the anchor's id as well as
        // for " />".
        if (xhtml) run.dconf->tag_close = XHTML_TAG_CLOSE;
    }
    // Cuts the result down to the body content, so that tests can compare with a bare fragment
    // such as "<p>inner</p>" without the doctype and head. Tests about the head, the doctype or
    // the whole stream call run.run() instead.
    std::string body(const std::string &html) { return body_between(run.run(html)); }
};

// One row of input and expected output. The name also becomes part of the generated test's name,
// so two rows must still differ once their punctuation and spaces have turned into underscores.
struct Case {
    const char *name;
    const char *in;
    const char *html;   // body content in HTML mode
    const char *xhtml;  // and in XHTML mode (nullptr: same as HTML)
};

// A new row joins both the mode test and the split test. Generated ids number the elements by
// position, counting those that bring their own: in the heading row the h2 is 1, the h3 with id
// "own" uses up 2 unseen, and the h4 becomes eltId3. The table in the li and td row gets an id in
// the same way, which is why its expected text differs from the input.
const Case CASES[] = {
    {"empty br", "<p>a<br>b</p>", "<p>a<br>b</p>", "<p>a<br />b</p>"},
    // A browser reads "<p>" or "<p />" alone as a paragraph still open.
    {"empty p keeps its end tag", "<p></p>x", "<p></p>x", "<p></p>x"},
    {"empty li and td too", "<ul><li></li></ul><table><tr><td></td></tr></table>",
     "<ul><li></li></ul><table id=\"eltId1\"><tr><td></td></tr></table>",
     "<ul><li></li></ul><table id=\"eltId1\"><tr><td></td></tr></table>"},
    {"p drops align, keeps class", "<p align=\"left\" class=\"c\">Hi</p>", "<p class=\"c\">Hi</p>",
     nullptr},
    {"element without entry loses its tags", "<p><font color=\"red\">x</font></p>", "<p>x</p>",
     nullptr},
    {"center, u, s lose tags", "<center><u>a</u><s>b</s></center>", "ab", nullptr},
    {"value-less attribute in full form, rest kept",
     "<select name=\"s\"><option selected value=\"x\">X</option></select>",
     "<select name=\"s\"><option selected=\"selected\" value=\"x\">X</option></select>", nullptr},
    {"value-less but not allowed is skipped, rest kept",
     "<p class=\"c\" nowrap id=\"i\">t</p>", "<p class=\"c\" id=\"i\">t</p>", nullptr},
    // hidden has no place in HTML 4.01 and XHTML: the content stays out of
    // sight by style.
    {"hidden by style", "<p hidden class=\"c\" style=\"color:red\">t</p><p hidden>u</p>",
     "<p class=\"c\" style=\"color:red;display:none\">t</p><p style=\"display:none\">u</p>",
     nullptr},
    {"bare attribute of another kind is empty", "<p title class=\"c\">t</p>",
     "<p title=\"\" class=\"c\">t</p>", nullptr},
    {"attribute values escaped", "<p title='a\"b&amp;c<d>e'>t</p>",
     "<p title=\"a&quot;b&amp;c&lt;d&gt;e\">t</p>", nullptr},
    {"text escaped, apostrophe kept", "<p>1 &lt; 2 &amp; \"q\" 'a' &gt;</p>",
     "<p>1 &lt; 2 &amp; &quot;q&quot; 'a' &gt;</p>", nullptr},
    {"non-ASCII text unchanged", "<p>caf\xC3\xA9 \xE2\x80\xA6</p>", "<p>caf\xC3\xA9 \xE2\x80\xA6</p>",
     nullptr},
    {"comment kept", "<p>a<!-- note -->b</p>", "<p>a<!-- note -->b</p>", nullptr},
    {"comment closes pending tag", "<p><!--c--></p>", "<p><!--c--></p>", nullptr},
    {"long attribute name never written",
     "<p abcdefghijklmnopqrstu=\"1\" class=\"k\">t</p>", "<p class=\"k\">t</p>", nullptr},
    {"style kept outside no-styling views", "<p style=\"color:red\">t</p>",
     "<p style=\"color:red\">t</p>", nullptr},
    {"ul/li end tags", "<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>", nullptr},
    {"heading gets generated id", "<h2>A</h2><h3 id=\"own\">B</h3><h4>C</h4>",
     "<h2 id=\"eltId1\">A</h2><h3 id=\"own\">B</h3><h4 id=\"eltId3\">C</h4>", nullptr},
    {"empty heading with generated id keeps its end tag", "<h2></h2>x", "<h2 id=\"eltId1\"></h2>x",
     nullptr},
    // An unclosed textarea, style, object, form or inline element would take
    // in the rest of the page; only implied end tags (p, li) may be left out.
    {"empty elements whose end tag cannot be implied keep it",
     "<form method=\"get\"></form><div><textarea name=\"t\"></textarea><object type=\"o\"></object>"
     "<b></b><a name=\"n\"></a><span></span><style type=\"t\"></style></div>x",
     "<form method=\"get\"></form><div><textarea name=\"t\"></textarea><object type=\"o\"></object>"
     "<b></b><a name=\"n\"></a><span></span><style type=\"t\"></style></div>x",
     // XHTML+ARIA names an anchor by its id.
     "<form method=\"get\"></form><div><textarea name=\"t\"></textarea><object type=\"o\"></object>"
     "<b></b><a id=\"n\"></a><span></span><style type=\"t\"></style></div>x"},
    {"checkbox input keeps name and value",
     "<form><input type=\"checkbox\" checked name=\"a\" value=\"1\"></form>",
     "<input type=\"checkbox\" checked=\"checked\" name=\"a\" value=\"1\">",
     "<input type=\"checkbox\" checked=\"checked\" name=\"a\" value=\"1\" />"},
    {"img without src attributes", "<p><img alt=\"pic\" width=\"3\"></p>",
     "<p><img alt=\"pic\" width=\"3\"></p>", "<p><img alt=\"pic\" width=\"3\" /></p>"},
    {"dl drops compact, implied end tags", "<dl compact class=\"k\"><dt>t<dd>d</dl>",
     "<dl class=\"k\"><dt>t</dt><dd>d</dd></dl>", nullptr},
};

// Holds no state; the parameter pairs a row with the output mode, true meaning XHTML.
class Serialiser : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(Serialiser, BodyContent) {
    const auto &[c, xhtml] = GetParam();
    Page page("Asis", xhtml);
    // A null xhtml column falls back to the HTML text. "empty br" therefore expects "<br />" in
    // XHTML mode, while "comment kept" expects the same string in both.
    std::string expect = (xhtml && c.xhtml) ? c.xhtml : c.html;
    // The check that follows is a substring search, so a row shows that its fragment is written in
    // one piece and says nothing of what surrounds it. The checkbox row uses this: it expects the
    // input element only and leaves the form tags out.
    std::string got = page.body(c.in);
    // Forms and tables may gain wrapper elements from the parser; compare the
    // interesting part.
    EXPECT_NE(got.find(expect), std::string::npos) << c.name << "\n got: " << got;
}

// Combine pairs each row with false and true, so a row yields two tests that pass or fail on their
// own.
INSTANTIATE_TEST_SUITE_P(
    Cases, Serialiser, ::testing::Combine(::testing::ValuesIn(CASES), ::testing::Bool()),
    [](const auto &info) {
        std::string n = std::get<0>(info.param).name;
        // GoogleTest accepts only letters, digits and underscores in a parameter name: "p drops
        // align, keeps class" becomes "p_drops_align__keeps_class". The cast is needed because
        // isalnum is undefined for negative values, which a plain char may hold.
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        // Without the suffix the two modes of a row would share one name, and GoogleTest refuses
        // duplicates.
        return n + (std::get<1>(info.param) ? "_xhtml" : "_html");
    });

TEST(SerialiserModes, StyleAttributeDroppedInNoStylingViews) {
    // Betsie is the one view in this list that loses the style attribute.
    struct {
        const char *view;
        bool kept;
    } const views[] = {{"Asis", true}, {"Noframes", true}, {"Medium", true},
                       {"Full", true}, {"Betsie", false}};
    for (const auto &v : views) {
        Page page(v.view);
        std::string got = page.body("<p style=\"color:red\" class=\"c\">t</p>");
        // Compares "was it found" with "should it be kept", so one assertion covers both
        // directions. The class check after it makes sure that only style was dropped and not the
        // whole attribute list.
        EXPECT_EQ(got.find("style=") != std::string::npos, v.kept) << v.view << ": " << got;
        EXPECT_NE(got.find("class=\"c\""), std::string::npos) << v.view;
    }
}

TEST(SerialiserModes, CommentsDroppedOnlyInBetsie) {
    for (const char *view : {"Asis", "Medium", "Betsie"}) {
        Page page(view);
        std::string got = page.run.run("<p>a<!-- keep? -->b</p>");
        bool betsie = std::string(view) == "Betsie";
        // Absence of the comment must equal being in Betsie, which tests removal there and
        // survival in the other two views at once.
        EXPECT_EQ(got.find("<!-- keep? -->") == std::string::npos, betsie) << view << ": " << got;
        // Also pins the neighbouring text: in Betsie "a" and "b" must close up to "ab", with
        // nothing left where the comment stood.
        EXPECT_NE(got.find(betsie ? "<p>ab</p>" : "<p>a<!-- keep? -->b</p>"), std::string::npos)
            << view << ": " << got;
    }
}

TEST(SerialiserScript, ContentUnescapedAndEmptyScriptClosed) {
    for (bool xhtml : {false, true}) {
        Page page("Asis", xhtml);
        // Searches the whole output, because the scripts sit in the head. The second script has no
        // content and is expected in the same form in both modes, so the CDATA section belongs to
        // script text and not to the element.
        std::string out = page.run.run(
            "<html><head><script type=\"text/javascript\">if (a < b && c) x();</script>"
            "<script type=\"t\"></script></head><body>x</body></html>");
        // XHTML: in a section that XML and text/html both read as the script.
        EXPECT_NE(out.find(xhtml ? "<script type=\"text/javascript\">\n//<![CDATA[\nif (a < b && c) x();"
                                   "\n//]]>\n</script>"
                                 : "<script type=\"text/javascript\">if (a < b && c) x();</script>"),
                  std::string::npos)
            << out;
        // No empty form in XHTML either: the end tag alone ends it.
        EXPECT_NE(out.find("<script type=\"t\"></script>"), std::string::npos) << out;
    }
}

TEST(SerialiserDoctype, OneDoctypeFirstPagesOwnDropped) {
    for (bool xhtml : {false, true}) {
        // Four kinds of start: no body at all, markup without a doctype, a full public doctype and
        // a short lower-case one. The result must begin with the engine's doctype in each case.
        for (const char *body :
             {"", "<p>x</p>", "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<p>x</p>",
              "<!doctype html><html><body>y</body></html>"}) {
            Page page("Asis", xhtml);
            std::string out = page.run.run(body);
            const char *dt = xhtml ? XHTML_DT : HTML_DT;
            EXPECT_EQ(out.compare(0, strlen(dt), dt), 0) << out;
            // The search starts at 1 to step over the engine's own doctype at position 0; any
            // later hit would be the page's.
            EXPECT_EQ(out.find("<!DOCTYPE", 1), std::string::npos) << out;
            // Searched from the start, since the engine writes its doctype in capitals and cannot
            // match here.
            EXPECT_EQ(out.find("<!doctype"), std::string::npos) << out;
            // Shorter than the search above, so it also finds a doctype of which only the
            // beginning got through.
            EXPECT_EQ(out.find("<!DO", 1), std::string::npos) << out;
            EXPECT_EQ(page.run.capture.eos_count, 1);
        }
    }
}

TEST(SerialiserDoctype, EmptyBodyIsDoctypeAlone) {
    EngineRun run;
    // Full equality, so neither a toolbar nor html and body tags made up for an empty document may
    // appear. The run names no view, which leaves the default to behave the same way.
    EXPECT_EQ(run.run(""), HTML_DT);
    EXPECT_EQ(run.capture.eos_count, 1);
    EXPECT_FALSE(run.capture.data_after_eos);
}

// A temporary file that lasts as long as the object. Tests declare it before the Page, so it is
// destroyed after it and the path stays valid for the whole run. The bare "&" in its content shows
// that file bytes are sent as they are, without escaping.
struct VarFixture {
    std::string path;
    VarFixture() {
        // A writable array, because mkstemp replaces the X characters in place with the name it
        // chose.
        char tmpl[] = "/tmp/quendra_var_XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // it; the content is on file before a test reads it.
        std::ofstream(path) << "<div class=\"box\">from file & unescaped</div>";
        // mkstemp returns an open descriptor as well as a name. Leaving it open would keep one
        // descriptor per fixture for the rest of the test process.
        close(fd);
    }
    ~VarFixture() { std::remove(path.c_str()); }
};

// Builds one node of the variable list and puts it in front of next. Only the pointers are stored,
// so the name and value strings must outlive the run.
quendra_var *make_var(apr_pool_t *p, const char *name, const char *value, int is_file,
                      quendra_var *next = nullptr) {
    // Memory from apr_pcalloc is zeroed, so a member not set here starts as zero or null, and it
    // is freed with the pool.
    auto *v = static_cast<quendra_var *>(apr_pcalloc(p, sizeof(quendra_var)));
    v->name = name;
    v->value = value;
    v->is_file = is_file;
    v->next = next;
    return v;
}

// The value takes the place of the start tag. The end tag of mybox vanishes because the whitelist
// has no such element, and the content between them stays. A path that cannot be read as a file
// inserts nothing, yet "inner" still comes through.
TEST(SerialiserVar, InlineFileAndMissingFile) {
    VarFixture file;
    struct {
        const char *what;
        int is_file;
        // A std::string, since the file's path is known only at run time. The array outlives the
        // loop body, so the c_str() handed to make_var remains valid while the page runs.
        std::string value;
        std::string expect;
    } const cases[] = {
        {"inline", 0, "<b>V&amp;</b>", "<p><b>V&amp;</b>inner</p>"},
        {"file", 1, file.path, "<p><div class=\"box\">from file & unescaped</div>inner</p>"},
        {"missing file", 1, "/nonexistent/quendra/var", "<p>inner</p>"},
        {"directory", 1, "/tmp", "<p>inner</p>"},
    };
    for (const auto &c : cases) {
        Page page;
        page.run.dconf->vars = make_var(page.run.pool, "mybox", c.value.c_str(), c.is_file);
        std::string got = page.body("<p><mybox>inner</mybox></p>");
        EXPECT_EQ(got, c.expect) << c.what;
    }
}

TEST(SerialiserVar, FirstMatchingVariableWinsAndWhitelistedEndTagStays) {
    Page page;
    apr_pool_t *p = page.run.pool;
    // The nested calls give the order "[new]", "[old]", "E". Both span entries match, and the
    // expected text shows that the search ends at the first; the replaced start tag takes its
    // class attribute with it.
    page.run.dconf->vars =
        make_var(p, "span", "[new]", 0, make_var(p, "span", "[old]", 0, make_var(p, "em", "E", 0)));
    // span has a whitelist entry, so its end tag is still written.
    EXPECT_EQ(page.body("<p><span class=\"x\">s</span></p>"), "<p>[new]s</span></p>");
}

TEST(SerialiserVar, FileContentKeepsItsPlaceInTheStream) {
    VarFixture file;
    Page page;
    page.run.dconf->vars = make_var(page.run.pool, "ins", file.path.c_str(), 1);
    // A long stretch of text ahead of the variable, so that file content overtaking text still
    // held in a buffer would show as a wrong order.
    std::string big(20000, 'x');
    std::string got = page.body("<p>" + big + "</p><p><ins>in</ins>after</p>");
    // Unlike mybox, ins keeps its end tag, as span does in the test before.
    EXPECT_EQ(got, "<p>" + big + "</p><p><div class=\"box\">from file & unescaped</div>in</ins>after</p>");
}

// A file variable used by many elements of one page: every occurrence gets
// the file, and the response holds neither a descriptor per occurrence (the
// process's descriptors are shared by all its requests) nor a buffer per
// occurrence until the end.
TEST(SerialiserVar, ManyOccurrencesShareOneOpenFile) {
    // Counts directory entries, including "." and ".." and the descriptor opendir itself uses.
    // These are in both counts and cancel out in the difference. Where the directory cannot be
    // opened both counts are 0.
    auto open_descriptors = [] {
        int n = 0;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (readdir(d)) ++n;
            closedir(d);
        }
        return n;
    };
    VarFixture file;
    const std::string content = "<div class=\"box\">from file & unescaped</div>";
    // Large enough to make the limits below telling: a descriptor per occurrence would leave about
    // 2000 open where 2 are tolerated, and 2000 / 100 = 20 passes are the least that must go
    // downstream.
    constexpr int N = 2000;
    Page page;
    page.run.dconf->vars = make_var(page.run.pool, "mybox", file.path.c_str(), 1);
    std::string html = "<p>";
    for (int i = 0; i < N; ++i) html += "<mybox>i</mybox>";
    // Taken after the fixture and the Page are set up, so the difference shows only what the run
    // leaves open.
    int before = open_descriptors();
    std::string got = page.body(html + "</p>");
    EXPECT_LE(open_descriptors() - before, 2);
    // Each waiting occurrence holds a write buffer of its own: they must
    // leave as the page is parsed, not all at its end.
    EXPECT_GE(page.run.capture.passes, N / 100);
    std::string expect = "<p>";
    for (int i = 0; i < N; ++i) expect += content + "i";
    EXPECT_EQ(got, expect + "</p>");
}

// Downstream may set a file bucket aside into a pool of its own and drop
// that pool once the bytes are out (the core does so when the socket is
// busy): later occurrences of the variable must not use the handle it took.
TEST(SerialiserVar, OccurrencesAfterTheFileWasSetAsideDownstream) {
    VarFixture file;
    constexpr int N = 200;
    Page page;
    // Must be set before the body runs, since it changes how the capture treats the buckets as
    // they arrive.
    page.run.capture.set_aside = true;
    page.run.dconf->vars = make_var(page.run.pool, "mybox", file.path.c_str(), 1);
    std::string html = "<p>";
    for (int i = 0; i < N; ++i) html += "<mybox>i</mybox>";
    std::string got = page.body(html + "</p>");
    std::string expect = "<p>";
    for (int i = 0; i < N; ++i) expect += "<div class=\"box\">from file & unescaped</div>i";
    EXPECT_EQ(got, expect + "</p>");
    // With more than two passes, some occurrences were written after an earlier file bucket had
    // already been set aside, which is the situation under test.
    EXPECT_GT(page.run.capture.passes, 2);
}

// Every fixture gives the same output however the body is split.
TEST(SerialiserStreaming, SameOutputForAnySplit) {
    std::vector<std::string> bodies;
    for (const auto &c : CASES) bodies.emplace_back(c.in);
    // One page that gathers the places where a cut is awkward: entities, characters of two to four
    // bytes, a script holding "</p>" in a string, implied end tags, and comments after the
    // document's end.
    bodies.push_back(
        "<html><head><title>T &amp; t</title><style>p { a: 'b' }</style>"
        "<script>var s = \"</p>\"; if (a<b) {}</script></head>"
        "<body><!-- c1 --><p title=\"x&quot;y\" class='q'>caf\xC3\xA9 &eacute; &#8230; "
        "\xE2\x80\xA6 \xF0\x9F\x98\x80</p><select><option selected value=\"1\">o</select>"
        "<table><tr><td>a<td>b</table><pre>\n  x\n</pre></body></html>\n<!-- after -->\n<!-- two -->\n");
    for (const auto &body : bodies) {
        // The reference output comes from one undivided run, in a scope of its own so that this
        // Page is gone before the split runs begin.
        std::string whole;
        {
            Page page;
            whole = page.run.run(body);
        }
        // The third argument takes the values 2, 3, 4, 5, 6, 7, 1, 2 for seeds 1 to 8, so seed 8
        // repeats the value of seed 1 with a different random sequence.
        for (unsigned seed = 1; seed <= 8; ++seed) {
            Page page;
            EXPECT_EQ(page.run.run_random(body, seed, 1 + seed % 7), whole)
                << "seed " << seed << " body " << body;
            EXPECT_EQ(page.run.capture.eos_count, 1);
        }
    }
}

TEST(SerialiserSuppress, TextOnlyAndNothingLevels) {
    // Exercised through the callbacks directly: the levels are set by handlers.
    Page page;
    // An empty run is enough to make the engine set up its context; without it there would be
    // nothing to hand to the callbacks.
    page.run.run("");
    quendra_filter_ctx *ctx = page.run.ctx;
    ASSERT_NE(ctx, nullptr);
    page.run.capture.out.clear();
    apr_bucket_brigade *bb = apr_brigade_create(page.run.pool, page.run.alloc);
    // The callbacks write to the context's current brigade, so from here on their output lands in
    // bb, where the test can read it.
    ctx->bb = bb;
    auto x = [](const char *s) { return reinterpret_cast<const xmlChar *>(s); };
    // The parser's attribute layout: names and values alternate, and a null name ends the list.
    const xmlChar *attrs[] = {x("class"), x("c"), nullptr};
    // Level 0 writes everything. Level -1 lets only character data through, still escaped, and
    // drops tags, comment and CDATA alike. Level 1 writes nothing.
    struct {
        signed char level;
        const char *expect;
    } const levels[] = {{0, "<p class=\"c\">t&amp;<!--k-->cd</p>"}, {-1, "t&amp;"}, {1, ""}};
    for (const auto &l : levels) {
        // Empties the brigade so that each level is compared with its own output only.
        apr_brigade_cleanup(bb);
        ctx->suppress = l.level;
        on_start_element(ctx, x("p"), attrs);
        on_characters(ctx, x("t&"), 2);
        on_comment(ctx, x("k"));
        on_cdata(ctx, x("cd"), 2);
        on_end_element(ctx, x("p"));
        char buf[256];
        // Goes in as the buffer's capacity and comes back as the number of bytes copied, so it is
        // set anew for each level. The buffer gets no terminating zero, hence the string built
        // from a length.
        apr_size_t len = sizeof buf;
        apr_brigade_flatten(bb, buf, &len);
        EXPECT_EQ(std::string(buf, len), l.expect) << int(l.level);
    }
    ctx->suppress = 0;
}

TEST(SerialiserSuppress, PendingTagClosedEvenWhenSuppressed) {
    Page page;
    page.run.run("");
    quendra_filter_ctx *ctx = page.run.ctx;
    apr_bucket_brigade *bb = apr_brigade_create(page.run.pool, page.run.alloc);
    ctx->bb = bb;
    auto x = [](const char *s) { return reinterpret_cast<const xmlChar *>(s); };
    on_start_element(ctx, x("p"), nullptr);
    // Raised while the start tag is still waiting for its ">". The text and the end tag are then
    // dropped, but the tag already begun must be completed, or whatever followed would be read as
    // attributes: the result is "<p>".
    ctx->suppress = 1;
    on_characters(ctx, x("hidden"), 6);
    on_end_element(ctx, x("p"));
    ctx->suppress = 0;
    char buf[64];
    apr_size_t len = sizeof buf;
    apr_brigade_flatten(bb, buf, &len);
    EXPECT_EQ(std::string(buf, len), "<p>");
}

TEST(Whitelist, AttrAllowed) {
    // An entry lists names between bars and a name matches with its bars, so "hre" and "ref" are
    // not found in "|href|". Case matters. A missing entry, an empty name and a name above 20
    // characters are refused.
    struct {
        const char *entry;
        const char *name;
        int allowed;
    } const cases[] = {
        {"|href|", "href", 1},
        {"|href|", "hre", 0},
        {"|href|", "ref", 0},
        {"|href|", "HREF", 0},
        {"|id|class|", "class", 1},
        {"|id|class|", "id|class", 1},  // a plain substring test, as specified
        {nullptr, "id", 0},
        {"|abcdefghijklmnopqrst|", "abcdefghijklmnopqrst", 1},     // 20 characters
        {"|abcdefghijklmnopqrstu|", "abcdefghijklmnopqrstu", 0},   // 21
        {"|a|", "", 0},
    };
    // The null check is for the message: a null char pointer must not be streamed.
    for (const auto &c : cases)
        EXPECT_EQ(attr_allowed(c.entry, c.name), c.allowed) << (c.entry ? c.entry : "null") << " "
                                                            << c.name;
}

TEST(Whitelist, EightyOneElementsWithTheirEntries) {
    EngineRun run;
    xmlHashTablePtr h = run.sconf->allowed_attrs;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(xmlHashSize(h), 81);
    // Gives null for an element without an entry, and attr_allowed refuses everything on null. The
    // refused column would thus pass for a missing element too; it is the allowed column that
    // shows the entry exists.
    auto entry = [&](const char *e) {
        return static_cast<const char *>(xmlHashLookup(h, reinterpret_cast<const xmlChar *>(e)));
    };
    struct {
        const char *element;
        const char *allowed;
        const char *refused;
    } const cases[] = {
        {"base", "href", "id"},          {"br", "title", "lang"},
        {"bdo", "dir", "onclick"},       {"body", "onunload", "bgcolor"},
        {"a", "accesskey", "target"},    {"param", "valuetype", "class"},
        {"input", "accept", "onload"},   {"option", "selected", "name"},
        {"td", "colspan", "width"},      {"table", "datapagesize", "align"},
        {"form", "accept-charset", "target"}, {"head", "profile", "id"},
        {"html", "lang", "xmlns"},       {"meta", "http-equiv", "charset"},
        {"script", "defer", "language"}, {"style", "media", "id"},
        {"noscript", "onkeyup", "type"}, {"colgroup", "charoff", "height"},
        // Frames, written in Asis only.
        {"frameset", "cols", "border"},  {"frame", "scrolling", "onclick"},
        {"iframe", "height", "onload"},  {"noframes", "lang", "src"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(attr_allowed(entry(c.element), c.allowed), 1) << c.element << " " << c.allowed;
        EXPECT_EQ(attr_allowed(entry(c.element), c.refused), 0) << c.element << " " << c.refused;
    }
    // These have no entry at all, which is what makes the serialiser drop their tags and keep
    // their content.
    for (const char *none : {"applet", "font", "center", "u", "s", "strike", "basefont"})
        EXPECT_EQ(entry(none), nullptr) << none;
}

TEST(Helpers, AttrFirstLastSkipValueless) {
    auto x = [](const char *s) { return reinterpret_cast<const xmlChar *>(s); };
    // Five pairs and the closing null: href without value, href "1", rel "r", href "2", href
    // without value. A null in a value position does not end the list, and the bare href at either
    // end must not be taken as the first or last.
    const xmlChar *attrs[] = {x("href"), nullptr, x("href"), x("1"), x("rel"), x("r"),
                              x("href"), x("2"), x("href"), nullptr, nullptr};
    EXPECT_STREQ(attr_first(attrs, "href"), "1");
    EXPECT_STREQ(attr_last(attrs, "href"), "2");
    EXPECT_EQ(attr_first(attrs, "src"), nullptr);
    EXPECT_EQ(attr_first(nullptr, "href"), nullptr);
    EXPECT_EQ(attr_last(nullptr, "href"), nullptr);
}

TEST(Helpers, CharsetOf) {
    EngineRun run;
    // The result is lower-cased and stops at a semicolon or blank, while quotes are kept. An empty
    // string means that a charset parameter is there without a value; null means that there is no
    // parameter or no content type.
    struct {
        const char *ct;
        const char *expect;
    } const cases[] = {
        {"text/html; charset=UTF-8", "utf-8"},
        {"text/html;charset=US-ASCII;x=y", "us-ascii"},
        {"text/html; charset=utf-8 ; level=1", "utf-8"},
        {"text/html; charset=\"UTF-8\"", "\"utf-8\""},
        {"text/html; charset=", ""},
        {"TEXT/HTML; CHARSET=Windows-1252", "windows-1252"},
        {"text/html", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const char *got = charset_of(run.pool, c.ct);
        if (!c.expect)
            EXPECT_EQ(got, nullptr) << (c.ct ? c.ct : "null");
        else
            EXPECT_STREQ(got, c.expect) << c.ct;
    }
}

}  // namespace
