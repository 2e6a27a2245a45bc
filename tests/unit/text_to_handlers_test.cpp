// Text between tags reaches the handlers without libxml2 reading it: every
// view's output is the same as when libxml2 reads it itself, in one piece,
// in random chunks and cut anywhere, with references, characters libxml2
// drops, long runs and text where libxml2 does more than hand it on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "filter_html5.h"
#include "input_routes.h"

namespace {

using Case = RouteCase;

std::string wrap(const std::string &body) { return route_page(body); }

std::string long_text(std::size_t n) {
    // Multi-byte characters on and around every 1000-byte piece boundary,
    // references and dropped characters among them.
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i)
        s += (i % 7 == 0) ? "\xC3\xA9" : (i % 11 == 0) ? "\xE2\x82\xAC" : (i % 97 == 0) ? "&amp;"
             : (i % 131 == 0) ? "\x01" : (i % 173 == 0) ? "\xF0\x9F\x98\x80" : "x";
    return s;
}

std::vector<Case> cases() {
    return {
        {"references",
         wrap("<p>Tom &amp; Jerry &lt &gt; &unknown; &; & &#38; &#x26; &#X3C &#65x &AMP; &amp.x; "
              "&a-b; &nbsp;&copy &eacute;&thetasym; AT&<b>T</b> end&amp</p>")},
        {"numeric references that give nothing",
         wrap("<p>a&#0;b &#x110000;c &#xD800;d &#;e &#x;f &#abc;g &#65535;h &#99999999999;i "
              "&#9;&#10;&#13;&#1;j</p>")},
        {"references with names libxml2 reads by other rules",
         wrap("<p>caf&\xC3\xA9; and &amp\xC3\xA9; and &eacute\xC3\xA9 text</p>")},
        {"characters libxml2 drops",
         wrap("<p>a\x01" "b\x0b" "c\x0c" "d\x1f" "e\x7f" "f\t\n\r text</p><p>\"\xEF\xBF\xBE|\xEF\xBF\xBF|"
              "\xEF\xBC\x81|\xEF\xBB\xBF|\xEF\xBF\xBD\" text</p>")},
        {"NUL and bytes that are not UTF-8", wrap(std::string("<p>a\0b\xff" "c and more</p>", 23))},
        {"runs in pieces", wrap("<p>" + long_text(999) + "</p><p>" + long_text(1000) + "</p><pre>" +
                                long_text(4100) + "</pre>")},
        {"a run longer than is held", wrap("<p>" + long_text(8191) + "</p><div>" + long_text(20000) +
                                           "<b>b</b>" + long_text(9000) + "</div>")},
        {"stray less-than signs", wrap("<p>a < b and c <= d, x<3, y <\n z, <> </ p></p>")},
        {"text outside the body",
         "text before everything<html>in html<head>in head<title>T</title>after title</head>"
         "between<body>in body<p>x</p></body>after body</html>after html"},
        {"text with no element open", "plain text first, then <b>bold</b> and more text"},
        {"text in tables, lists and forms",
         wrap("<table> text in table <tr> in row <td>cell text here</td> after cell </tr></table>"
              "<ul> in list <li>item text</li> </ul><select> in select <option>option text"
              "</option></select>")},
        {"blank text between elements",
         wrap("<div>\n  <p>one</p>\n  \n\t<p>two</p>   <span> </span>  </div>\n\n")},
        {"raw text elements",
         wrap("<textarea>a < b &amp; c</textarea><xmp>x < y & z</xmp>") +
             "<title>t &amp; &lt;b&gt; t</title>"},
        {"svg CDATA after text",
         wrap("<svg><text>some text<![CDATA[cdata & <x>]]>more text</text></svg>")},
        {"fallback content",
         wrap("<noscript>no script text here<p>n</p></noscript><iframe src=\"f.html\">frame "
              "fallback text</iframe><noembed>no embed text</noembed>")},
        {"comments between text", wrap("<p>before comment<!-- c -->after comment<!---->x</p>")},
        {"scripts between text", wrap("<p>text before script<script>s()</script>text after script</p>")},
        {"document ends in text", "<html><body><p>x</p>trailing text without markup"},
        {"document ends in a reference", "<html><body><p>x</p>trailing text &am"},
        {"document ends with one character", "<html><body><p>x</p>y"},
        {"document ends with a control character", "<html><body><p>x</p><b>y</b>\x01"},
    };
}

std::string transform(const std::string &view, unsigned char doctype, const std::string &page,
                      bool through_parser, unsigned seed, std::size_t max_chunk,
                      const std::vector<size_t> &chunks = {}) {
    return read_routed(&input_text_through_parser, view, doctype, page, through_parser, seed, max_chunk, chunks);
}

TEST(TextToHandlers, EveryViewAsWhenLibxmlReadsIt) {
    expect_routed_as_libxml_reads(&input_text_through_parser, cases(),
                                  {"Asis", "Noframes", "Medium", "Full", "Betsie", "Medium-Outline",
                                   "Medium-Links", "Medium-Article", "Betsie-Article"},
                                  3, 7, 3000);
}

// Text cut into two chunks at every byte.
TEST(TextToHandlers, EveryCutOfText) {
    const std::string page = wrap("<p>Tom &amp; Jerry &#x41;&#66 &unknown; and\x01 caf\xC3\xA9 "
                                  "a < b</p> between <b>bold text</b>&lt; tail");
    for (const char *view : {"Asis", "Medium", "Betsie"}) {
        const std::string want = transform(view, DOC_HTML4 + 1, page, true, 0, 0);
        for (size_t cut = 1; cut < page.size(); ++cut)
            EXPECT_EQ(transform(view, DOC_HTML4 + 1, page, false, 0, 0, {cut, page.size()}), want)
                << view << ", cut at " << cut;
    }
}

// The fuzzer's seeds and regressions (and the pages of QUENDRA_DIFF_PAGES,
// a folder, where set: a fuzzer's corpus, say): scripts, attributes and
// text to the handlers give what libxml2 reading all of it gives.
TEST(TextToHandlers, OddInputsAsWhenLibxmlReadsAll) {
    std::vector<std::string> dirs = {QUENDRA_SOURCE_DIR "/fuzz/seeds", QUENDRA_SOURCE_DIR "/fuzz/regressions"};
    if (const char *extra = getenv("QUENDRA_DIFF_PAGES")) dirs.push_back(extra);
    auto through = [](bool on) {
        input_scripts_through_parser = input_attrs_through_parser = input_text_through_parser = on;
    };
    int pages = 0;
    for (const std::string &dir : dirs) {
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto &f : std::filesystem::directory_iterator(dir)) {
            if (!f.is_regular_file()) continue;
            const std::string page = read_file(f.path().string());
            ++pages;
            for (const char *view : {"Asis", "Medium", "Betsie"}) {
                const std::string uri = std::string("/view=") + view + "/p.html";
                // Nothing fetched: the pages name hosts anywhere.
                auto output = [&](unsigned seed) {
                    EngineRun run(uri.c_str(), "127.0.0.1", 9);
                    run.dconf->max_frame_fetches = 0;
                    run.dconf->max_title_fetches = 0;
                    return seed ? run.run_random(page, seed, 7) : run.run(page);
                };
                // Like for like: some pages read differently in other
                // chunks whoever reads them (a formula's text at its bound).
                through(true);
                const std::string want = output(0), want_chunks = output(1);
                through(false);
                EXPECT_EQ(output(0), want) << f.path() << ", " << view;
                EXPECT_EQ(output(1), want_chunks) << f.path() << ", " << view << ", in chunks";
            }
        }
    }
    through(false);
    EXPECT_GT(pages, 0);
}

}  // namespace
