// The shared string helpers: the view-segment matcher against the view
// pattern read by libc's regex engine, percent-escaping, and the URL as the
// origin knows it.
#include <gtest/gtest.h>
#include <regex.h>

#include <random>
#include <string>

#include "engine_fixture.h"

namespace {

// Ties the compiled pattern to a scope, so each test compiles it once and frees it at its end.
// Pass it by reference: a copy would free the same regex_t twice.
struct Regex {
    regex_t re;
    Regex() { EXPECT_EQ(regcomp(&re, VIEW_PATTERN, REG_EXTENDED), 0); }
    ~Regex() { regfree(&re); }
};

// Both readings of one text: whether there is a segment, where it and its
// two parts lie.
void expect_same(const Regex &r, const std::string &s) {
    // Slot 0 takes the whole match, 1 and 2 the pattern's two groups. Both groups must take part
    // in every match, since the offset -1 of an unused one would turn into a huge size_t below.
    regmatch_t m[3];
    // regexec reads up to the first NUL, so the texts given to this helper must hold none.
    const bool rx = regexec(&r.re, s.c_str(), 3, m, 0) == 0;
    view_segment_match v{};
    const bool ours = find_view_segment(s, &v);
    // A fatal assertion leaves only this helper; the caller's loop goes on with its next text.
    ASSERT_EQ(ours, rx) << s;
    if (!rx) return;
    EXPECT_EQ(v.begin, static_cast<size_t>(m[0].rm_so)) << s;
    EXPECT_EQ(v.end, static_cast<size_t>(m[0].rm_eo)) << s;
    // "/view=" is six characters long: in "/x/view=Full/y" the segment begins at 2 and its first
    // part at 8.
    EXPECT_EQ(v.begin + 6, static_cast<size_t>(m[1].rm_so)) << s;
    EXPECT_EQ(v.view_end, static_cast<size_t>(m[1].rm_eo)) << s;
    EXPECT_EQ(v.sub_begin, static_cast<size_t>(m[2].rm_so)) << s;
    // The second part has no end of its own in the struct: it has to run to the end of the
    // segment, so v.end is held against both offsets.
    EXPECT_EQ(v.end, static_cast<size_t>(m[2].rm_eo)) << s;
}

TEST(ViewSegment, ReadsTheViewPattern) {
    Regex r;
    // The edges are a one-letter name, a missing name, a dangling hyphen, odd letter case and two
    // segments in one text. Only agreement with the regex is asked, not which texts match.
    for (const char *s :
         {"/x/view=Full-Links/y", "/VIEW=Full/y", "/view=Medium/a.html", "/view=Medium-/a",
          "/view=MediumOutline/a", "/view=M/a", "/view=/view=Asis", "/view=A/view=Asis-Links",
          "/view=Betsie-outline/a", "/view=Full-Links-Outline/", "/view=Abc-De-", "/view=Ab",
          "/view=", "", "http://h:81/view=Full/p?q=/view=Asis", "/a/view=a/view=Noframes"})
        expect_same(r, s);
}

TEST(ViewSegment, AgreesWithTheRegexOnRandomText) {
    Regex r;
    // The seed is fixed and the generator's output is set by the standard, so a failing text comes
    // up again on the next run.
    std::mt19937 rng(7);
    const std::string alphabet = "/view=ABZabz-Mm?#";
    for (int i = 0; i < 20000; ++i) {
        // Every third text gets the prefix for free: 17 letters would spell its six characters by
        // chance about once in 24 million tries.
        std::string s = (i % 3 == 0) ? "/view=" : "";
        // Lengths run from 0 to 23, so the empty text and the bare prefix can come up too.
        const size_t n = rng() % 24;
        for (size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
        expect_same(r, s);
    }
}

TEST(UrlWithoutView, DropsFragmentAndFirstSegment) {
    EngineCtx e;
    // In the last case the only segment lies in the fragment: it goes with everything from the "#"
    // on, and the path is left alone.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"http://h:1/view=Full/a.html#x", "http://h:1/a.html"},
        {"http://h:1/view=Full-Links/a.html", "http://h:1/a.html"},
        {"http://h:1/a.html", "http://h:1/a.html"},
        // A query's "/view=" is the page's own data: kept.
        {"http://h:1/a.html?v=/view=Asis", "http://h:1/a.html?v=/view=Asis"},
        {"http://h:1/view=Full/a.html?v=/view=Asis", "http://h:1/a.html?v=/view=Asis"},
        {"http://h:1/a#/view=Asis", "http://h:1/a"},
    };
    for (const auto &c : cases) EXPECT_STREQ(url_without_view(e.pool, c.in), c.out) << c.in;
}

TEST(LinkPath, PathOfEveryFormOfLink) {
    // The path ends at the first "?" or "#", and only what lies before that can put a link in a
    // view. In "//h?x=/view=Full" the host itself ends at the "?", which leaves an empty path.
    const struct {
        const char *url;
        const char *path;
        bool in_view;
    } cases[] = {
        {"http://h:1/view=Full/a?q=/view=Asis#f", "/view=Full/a", true},
        {"https://h/a.html?q=/view=Full", "/a.html", false},
        {"HTTP://h/view=Medium/", "/view=Medium/", true},
        {"//h/view=Medium/x", "/view=Medium/x", true},
        {"//h?x=/view=Full", "", false},
        {"/p.html?q=/view=Full", "/p.html", false},
        {"/view=Betsie/p.html", "/view=Betsie/p.html", true},
        {"a/view=Full/b.html", "a/view=Full/b.html", true},
        {"?next=/view=Full/x", "", false},
        {"#/view=Full", "", false},
        {"mailto:a@b/view=Full", "a@b/view=Full", true},
        {"http://h", "", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(link_path(c.url), c.path) << c.url;
        EXPECT_EQ(path_in_view(c.url), c.in_view) << c.url;
    }
}

TEST(PctEscape, EscapesWhatCannotStandInAUrl) {
    EngineCtx e;
    const char *plain = "/a/b.html?x=1";
    // EXPECT_EQ on two char pointers compares addresses, where EXPECT_STREQ compares the
    // characters.
    EXPECT_EQ(pct_escape(e.pool, plain, false), plain);  // nothing to do: the text itself
    // Escaping goes byte by byte, so the two UTF-8 bytes of one accented letter become two
    // escapes.
    EXPECT_STREQ(pct_escape(e.pool, "/a b\r\n\x7f\xc3\xa9", false), "/a%20b%0D%0A%7F%C3%A9");
    // With the flag off, "%", "?" and "#" pass, which keeps existing escapes and the query as they
    // are; with it on they are escaped too, as part of the name.
    EXPECT_STREQ(pct_escape(e.pool, "/100%?#", false), "/100%?#");
    EXPECT_STREQ(pct_escape(e.pool, "/100%?#", true), "/100%25%3F%23");
}

TEST(TrimUrl, DropsWhatABrowserDrops) {
    EngineCtx e;
    const char *plain = "http://h/a b.html";
    EXPECT_EQ(trim_url(e.pool, plain), plain);  // nothing to drop: the text itself
    const struct {
        const char *in, *out;
    } cases[] = {
        {"  http://h/a.html\n", "http://h/a.html"},
        {"\x01\x1f a.html \x7f", "a.html \x7f"},  // DEL is no C0 control
        {"ht\ttp://h/a\n\rb.html", "http://h/ab.html"},
        {" \t\n ", ""},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_STREQ(trim_url(e.pool, c.in), c.out) << c.in;
}

TEST(RequestUrl, TheRequestABrowserMakes) {
    EngineCtx e;
    const char *plain = "http://h:1/a/b.html?x=1";
    EXPECT_EQ(request_url(e.pool, plain), plain);
    // Path and query follow different rules: a backquote or brace is escaped only in the path, and
    // a backslash becomes a slash only there. A stray "%" passes in the query, but in the path it
    // must start a two-digit escape or there is no request at all.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"http://h/a b.html", "http://h/a%20b.html"},
        {"\n http://h/a\tb.html#top ", "http://h/ab.html"},
        {"http://h/view=Full/x y.html#f", "http://h/x%20y.html"},
        {"http://h/q?x=1 2&y=\x01z", "http://h/q?x=1%202&y=%01z"},
        {"http://h/caf\xc3\xa9?\xc3\xa9", "http://h/caf%C3%A9?%C3%A9"},
        {"http://h/x\"<>`{}?\"'<>`{}", "http://h/x%22%3C%3E%60%7B%7D?%22%27%3C%3E`{}"},
        {"http://h/a\\b.html?c\\d", "http://h/a/b.html?c\\d"},
        {"http://h/100%25.html?p=5%", "http://h/100%25.html?p=5%"},
        {"http://h/a%20b?%zz", "http://h/a%20b?%zz"},
        {"http://u:p@h:8/%7e", "http://u:p@h:8/%7e"},
    };
    for (const auto &c : cases) EXPECT_STREQ(request_url(e.pool, c.in), c.out) << c.in;
    // No request a browser would make: nothing to fetch.
    for (const char *none : {"http://exa mple/x", "http://ex\xc3\xa4mple/x", "http://h\x01/x",
                             "http://h/100%.html", "http://h/%zz", "http://h/%4"})
        EXPECT_EQ(request_url(e.pool, none), nullptr) << none;
}

TEST(CaseFolding, AsciiOnly) {
    EXPECT_TRUE(eq_nocase("Content-TYPE", "content-type"));
    EXPECT_FALSE(eq_nocase("content-typ", "content-type"));
    // The two letters differ only in their last byte, 0xA9 against 0x89. That is 0x20 apart, just
    // like "a" and "A", so folding by bit without a check for A to Z would call them equal.
    EXPECT_FALSE(eq_nocase("\xc3\xa9", "\xc3\x89"));
    EXPECT_TRUE(starts_with_nocase("TEXT/html; charset=x", "text/HTML"));
    EXPECT_FALSE(starts_with_nocase("tex", "text"));
    // An empty prefix begins every real text, so this shows that null is refused before any
    // comparing.
    EXPECT_FALSE(starts_with_nocase(nullptr, ""));
    EXPECT_FALSE(str_eq_nocase(nullptr, "a"));
}

}  // namespace
