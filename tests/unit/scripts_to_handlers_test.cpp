// Script and style content reaches the handlers without libxml2 reading
// it: every view's output is the same as when libxml2 reads it itself, in
// one piece and in chunks of any size (start tags, end tags and characters
// split anywhere).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "filter_html5.h"
#include "input_routes.h"

namespace {

using Case = RouteCase;

// Puts the fragment into the shared test page. EveryCutOfAScript relies on that page having a
// paragraph that starts with "after" behind the fragment.
std::string wrap(const std::string &body) { return route_page(body); }

std::string long_script() {
    // Multi-byte characters on and around every 1000-byte piece boundary.
    std::string s = "<script>var t = \"";
    // 7 is tested before 11, so the 4000 characters are 572 of two bytes, 312 of three and 3116 of
    // one: 5196 bytes, enough for several pieces. Neither 7 nor 11 divides 1000, so the boundaries
    // meet the characters at shifting places.
    for (int i = 0; i < 4000; ++i) s += (i % 7 == 0) ? "\xC3\xA9" : (i % 11 == 0) ? "\xE2\x82\xAC" : "x";
    s += "\xF0\x9F\x98\x80\";\n</script>";
    return s;
}

std::vector<Case> cases() {
    // Literals are split after some escapes, as in "\x01" "b", because a hex escape would take the
    // following b as another digit. The row with a NUL gives its length, since the string would
    // otherwise end there: 8 bytes of start tag, 5 of content and 9 of end tag make 22.
    return {
        {"script with markup and entities",
         wrap("<script>if (a<b && c>d) x = \"</p><b>&amp;&lt;\";</script>")},
        {"style sheet", wrap("<style>a > b { content: \"</p>\" } /* <!-- */</style><p>x</p>")},
        {"style sheet in the head",
         "<html><head><style type=\"text/css\">body{color:red}</style>"
         "<script>var h=1;</script></head><body><p>x</p></body></html>"},
        {"carriage returns", wrap("<script>a();\r\nb();\rc();\r</script><style>a{}\r\n</style>")},
        {"control characters dropped",
         wrap("<script>a\x01" "b\x0b" "c\x0c" "d\x1f" "e\x7f" "f\t\n</script>"
              "<style>p\x08{}</style>")},
        {"non-characters dropped, other 0xEF characters kept",
         wrap("<script>\"\xEF\xBF\xBE|\xEF\xBF\xBF|\xEF\xBC\x81|\xEF\xBB\xBF|\xEF\xBF\xBD\"</script>")},
        {"NUL and bytes that are not UTF-8",
         wrap(std::string("<script>a\0b\xff" "c</script>", 22))},
        {"a long script in pieces", wrap(long_script())},
        {"empty script and style", wrap("<script></script><style></style><script src=\"a.js\"></script>")},
        {"attributes and a start tag written in many ways",
         wrap("<SCRIPT TYPE=text/javascript src='x.js' data-a=\"1\" async>go()</SCRIPT >"
              "<script\ntype=\"module\"\n>m()</script\n>")},
        {"self-closing script reads on", wrap("<script/>var a = '<p>';</script><style/>p{}</style>")},
        {"end tag look-alikes",
         wrap("<script>a</scripts>b</SCRIPT><script>x = '</style>' + '</div>'</script>"
              "<style>p{}</styles>q</style>")},
        {"script inside a comment inside a script",
         wrap("<script><!-- document.write(\"<script>x()</script>\"); --></script>"
              "<script><!-- a --> b</script>")},
        {"scripts in fallback content",
         wrap("<noscript><p>n</p><script>x()</script><style>y</style></noscript>"
              "<iframe src=\"f.html\"><script>i()</script></iframe>"
              "<noembed><style>e{}</style>e</noembed><noframes><script>f()</script>nf</noframes>")},
        {"svg and math script and style",
         wrap("<svg><script>if (a<b) x()</script><style>c{}</style><title>t</title></svg>"
              "<math><mi>x</mi><style>m</style></math>")},
        {"scripts in a table and a select",
         wrap("<table><script>t()</script><tr><td>c<style>s{}</style></td></tr></table>"
              "<select><script>o()</script><option>x</option></select>")},
        {"scripts outside the body",
         "<script>first()</script><html><head><title>T</title></head><body><p>x</p></body>"
         "<script>late()</script></html><script>last()</script>"},
        {"scripts in title and textarea",
         wrap("<textarea><script>t()</script></textarea>") + "<title><script>s</script></title>"},
        {"structured data for the article",
         "<html><head><title>T</title><script type=\"application/ld+json\">"
         "{\"@type\":\"NewsArticle\",\"headline\":\"H\",\"articleBody\":\"Body </p> text\"}"
         "</script></head><body><article><h1>H</h1><p>Body text of some length.</p></article>"
         "</body></html>"},
        {"CDATA look-alikes for XHTML", wrap("<script>if (a[b[0]]>c) x = \"]]>\";</script>"
                                             "<style>a[x]>b{}</style>")},
        {"document ends inside a script", "<html><body><p>x</p><script>var a = 1; </scr"},
        {"document ends inside a style", "<html><body><p>x</p><style>p { color: red }"},
        {"document ends after a script's start tag", "<html><body><p>x</p><script type=a>"},
    };
}

// Binds the shared reader to the script switch. With through_parser true libxml2 reads the scripts
// itself, which gives the output the other route is measured against.
std::string transform(const std::string &view, unsigned char doctype, const std::string &page,
                      bool through_parser, unsigned seed, std::size_t max_chunk) {
    return read_routed(&input_scripts_through_parser, view, doctype, page, through_parser, seed,
                       max_chunk);
}

TEST(ScriptsToHandlers, EveryViewAsWhenLibxmlReadsIt) {
    // No expected output is written down: the reference is what libxml2's own reading gives for
    // the same page. A new case therefore needs only a name and a page.
    expect_routed_as_libxml_reads(&input_scripts_through_parser, cases(),
                                  {"Asis", "Noframes", "Medium", "Betsie", "Medium-Outline", "Medium-Article"},
                                  4, 9, 1500);
}

// Each chunk boundary on its own: before, inside and after the start tag,
// the content and the end tag.
TEST(ScriptsToHandlers, EveryCutOfAScript) {
    const std::string page =
        wrap("<script type=\"text/javascript\">a(\"\xC3\xA9</b>\");\r\n</script>"
             "<style>p{}</style>");
    // The reference is made once, from the uncut page; where the input is cut must not show in the
    // output.
    const std::string want = transform("Medium", 0, page, true, 0, 0);
    // The cuts run from just before the script's start tag to just behind the style's end tag.
    // Both strings must be in the page, or the bounds become npos.
    const std::size_t from = page.find("<script"), to = page.find("<p>after");
    for (std::size_t cut = from; cut <= to; ++cut) {
        // A new engine for each cut, so no state carries over. The switch is not set here, so this
        // run depends on it having been left false by whatever ran before.
        EngineRun run("/view=Medium/p.html", "127.0.0.1", 9);
        EXPECT_EQ(run.run(page, {cut, page.size()}), want) << "cut at " << cut;
    }
}

}  // namespace

namespace {

// The input side's word-at-a-time paths (decoding, the scanner's runs, the
// script reader's checks) against the same page fed one byte at a time,
// which takes only their byte paths, with libxml2 reading the scripts: a
// byte of each kind at every offset of a run, after the first 8 KB that
// are held while the charset is settled.
TEST(InputFastPaths, SameAsByteAtATime) {
    // The NUL is built by count because the literal "\0" would make an empty string.
    const std::string specials[] = {std::string(1, '\0'), "\x01", "\x0c", "\xff", "\xC3\xA9",
                                    "\xE2\x82\xAC", "\xEF\xBF\xBE", "\xEF\xBC\x81",
                                    "\xF0\x9F\x98\x80", "\r\n", "<", "&", "\""};
    const char *types[] = {nullptr, "text/html; charset=utf-8", "text/html; charset=windows-1252"};
    // The padding is longer than 8192 bytes and plain ASCII, so the first chunk holds none of the
    // special bytes and ends inside the comment.
    const std::string pad = "<html><head><title>T</title></head><body><!--" + std::string(9000, '-') +
                            "-->";
    for (const std::string &sp : specials) {
        std::string page = pad;
        // The special moves one byte further in each round while the letters around it stay 40 in
        // all, so it is met at each offset from 0 to 39.
        for (std::size_t k = 0; k < 40; ++k) {
            const std::string run = std::string(k, 'a') + sp + std::string(40 - k, 'b');
            // The same run goes into an attribute value, text, a script and a style sheet, since
            // each is read by different code.
            page += "<p title=\"" + run + "\">" + run + "</p><script>x(\"" + run + "\")</script>";
            page += "<style>/*" + run + "*/</style>";
        }
        page += "</body></html>";
        for (const char *type : types) {
            // The switch is global: it is set for this run and put back to false, because other
            // tests count on that default.
            auto out = [&](bool through_parser, std::vector<size_t> chunks) {
                input_scripts_through_parser = through_parser;
                EngineRun run("/view=Asis/p.html", "127.0.0.1", 9);
                if (type) run.set_content_type(type);
                std::string o = run.run(page, chunks);
                input_scripts_through_parser = false;
                return o;
            };
            // The charset is settled on the first chunk, the padding alone.
            const std::size_t rest = page.size() - 8192;
            // One chunk of 8192 and then rest chunks of a single byte add up to exactly the page's
            // size.
            std::vector<size_t> bytes(rest + 1, 1);
            bytes[0] = 8192;
            // Made anew for each type, as the declared charset changes how the same bytes decode.
            const std::string want = out(true, bytes);
            const std::string what = "special " + sp + ", type " + (type ? type : "none");
            EXPECT_EQ(out(false, {8192, rest}), want) << what;
            // The handlers' route, also byte by byte. If this holds and the check above fails, the
            // difference lies in the word-at-a-time paths.
            EXPECT_EQ(out(false, bytes), want) << what;
            // Odd sizes move the chunk boundaries off word alignment, and the short chunks of 13
            // leave little room for whole words. The sizes add up to 24632, more than the page's
            // length of about 18 KB, so the list reaches its end.
            EXPECT_EQ(out(false, {8192, 4097, 13, 4097, 13, 4097, 13, 4097, 13}), want) << what;
        }
    }
}

}  // namespace
