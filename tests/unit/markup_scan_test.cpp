// The markup scanner: what libxml2 is given for what a browser reads as
// markup, as text, or not at all; the same whatever the chunks.
#include <gtest/gtest.h>

#include <string>

#include "markup_scan.h"

namespace {

// The scanner's output callback. The baton is the std::string that scan() hands to scanner_init,
// and len bounds each piece, so output that comes in many calls is joined in order and needs no
// terminating NUL.
void append(void *baton, const char *data, std::size_t len) {
    static_cast<std::string *>(baton)->append(data, len);
}

// Returns all that the scanner writes for one input. With chunk 0 the input goes in as a single
// call that is also marked as the last; otherwise it goes in pieces of chunk bytes. The five bytes
// of "a</>b" with chunk 2 are fed as 2, 2 and 1, then an empty last call.
std::string scan(const std::string &in, std::size_t chunk = 0) {
    std::string out;
    markup_scanner s;
    // Must come before the first feed, as it ties the scanner to its callback and to out. Both are
    // local, so no state passes from one scan to the next.
    scanner_init(&s, append, &out);
    if (chunk == 0) {
        scanner_feed(&s, in.data(), in.size(), true);
        return out;
    }
    for (std::size_t i = 0; i < in.size(); i += chunk)
        scanner_feed(&s, in.data() + i, std::min(chunk, in.size() - i), false);
    // No piece in the loop is marked as the last, so the end is told here, without data. What the
    // scanner still holds back, such as a final "<" that might have begun a tag, has to be settled
    // in this call.
    scanner_feed(&s, nullptr, 0, true);
    return out;
}

// One input and the exact output expected for it. Both are C strings, so a row cannot hold a NUL
// byte: the conversion to std::string would stop there.
struct Case {
    const char *name;
    const char *in;
    const char *out;
};

// Each row compares the whole output, so text after a construct also shows where the scanner took
// it to end. In "</ x<script>alert(1)</script>" the bogus comment runs to the first ">", that of
// "<script>", and the rest comes out as text and an end tag. How "&" is written depends on the
// element: xmp takes no character references, so "&amp;" becomes "&amp;amp;", while in title it
// stays as it is.
const Case CASES[] = {
    // Tags come out in one spelling libxml2 cannot read otherwise.
    {"tags lower case, values quoted", "<DIV CLASS=a ID='b' data-x=\"q\">x</DIV >",
     "<div class=\"a\" id=\"b\" data-x=\"q\">x</div>"},
    {"quote in a value", "<p title='a\"b'>t</p>", "<p title=\"a&quot;b\">t</p>"},
    {"bare and empty attributes", "<input disabled value= >", "<input disabled value=\"\">"},
    {"unquoted value ends at the tag end", "<a href=x/>y</a>", "<a href=\"x/\">y</a>"},
    {"self-closing kept", "<br/><img src=a />", "<br/><img src=\"a\"/>"},
    {"slash between attributes is a blank", "<p/class=c>t", "<p class=\"c\">t"},
    {"end tag attributes dropped", "<b>x</b class=y>", "<b>x</b>"},
    {"attribute names libxml2 cannot read are left out",
     "<p a\"b=1 @click=x :c=y _u=1 x<y=2>z", "<p :c=\"y\" _u=\"1\">z"},
    {"a quote in an attribute name does not hide the tag's end",
     "<p \"x\"=\"a>b<! <script>alert(1)</script>>\" class=c>t</p>", "<p class=\"c\">t</p>"},
    {"tag with a name libxml2 cannot read left out", "<a\"b c=d>t</a\"b>", "t"},
    {"stray less-than is text", "1 < 2 <3 a<", "1 &lt; 2 &lt;3 a&lt;"},
    {"end tag without name dropped", "a</>b", "ab"},
    // Nothing of what a browser reads as a bogus comment.
    {"doctype dropped", "<!DOCTYPE html PUBLIC \"x\"><!doctype y>a", "a"},
    {"bogus comment", "<! x <script>alert(1)</script>>", "alert(1)</script>>"},
    {"bogus end tag", "</ x<script>alert(1)</script>", "alert(1)</script>"},
    {"processing instruction", "<?xml version=\"1.0\"?><? <script>x</script> ?>",
     "x</script> ?>"},
    {"CDATA outside svg", "<![CDATA[<script>alert(1)</script>]]>", "alert(1)</script>]]>"},
    // Comments end where a browser ends them.
    {"comment", "<!-- a -- b -->x", "<!-- a -- b -->x"},
    {"abrupt empty comments", "<!-->a<!--->b<!---->c", "<!---->a<!---->b<!---->c"},
    {"comment ended by --!>", "<!-- a --!>b", "<!-- a -->b"},
    {"dashes before the end", "<!-- c --->d", "<!-- c --->d"},
    {"unterminated comment closed", "<!-- a", "<!-- a-->"},
    // Raw text.
    {"script unchanged", "<script>if (a<b && c>d) x = \"<b>\";</script>",
     "<script>if (a<b && c>d) x = \"<b>\";</script>"},
    {"markup in a script string", "<script>var a=\"</p><b onmouseover=alert(1)>\";</script>",
     "<script>var a=\"</p><b onmouseover=alert(1)>\";</script>"},
    {"markup in a CSS string", "<style>a{content:\"</p><script>x</script>\"}</style>",
     "<style>a{content:\"</p><script>x</script>\"}</style>"},
    {"end tag look-alike in a script", "<script>a</scripts>b</SCRIPT >",
     "<script>a<\\/scripts>b</script>"},
    {"script inside a comment inside a script",
     "<script><!-- document.write(\"<script>x</script>\") --></script><p>after</p>",
     "<script><!-- document.write(\"<script>x<\\/script>\") --></script><p>after</p>"},
    {"comment opened and closed in a script", "<script><!-- a --> </script>x",
     "<script><!-- a --> </script>x"},
    {"self-closing script reads on as script",
     "<script/><img src=x onerror=alert(1)></script>",
     "<script><img src=x onerror=alert(1)></script>"},
    {"xmp is text", "<xmp><script>alert(1)</script>&amp;</xmp><p>x</p>",
     "<xmp>&lt;script>alert(1)&lt;/script>&amp;amp;</xmp><p>x</p>"},
    {"plaintext to the end", "<plaintext><script>x</script></plaintext>&",
     "<plaintext>&lt;script>x&lt;/script>&lt;/plaintext>&amp;"},
    {"title is text", "<title><script>alert(1)</script> &amp; </title x>q",
     "<title>&lt;script>alert(1)&lt;/script> &amp; </title>q"},
    {"textarea ends at its first end tag", "<textarea></textarea ><b>x</b></textarea>",
     "<textarea></textarea><b>x</b></textarea>"},
    // Fallback content: markup, but nothing that runs.
    {"script in fallback content", "<noembed><script>alert(1)</script>fb</noembed><script>live()</script>",
     "<noembed>fb</noembed><script>live()</script>"},
    {"handlers and script URLs in fallback content",
     "<noframes><p onclick=\"x()\" title=t>fb</p><a href=\" java\tscript:alert(1)\">j</a>"
     "<a href=\"http://x\">ok</a><img src=\"data:image/png;base64,AA\"></noframes>",
     "<noframes><p title=\"t\">fb</p><a>j</a><a href=\"http://x\">ok</a><img></noframes>"},
    {"fallback region ends at its end tag, even in a script",
     "<noframes><script>a</noframes><script>live()</script>",
     "<noframes></noframes><script>live()</script>"},
    {"iframe fallback", "<iframe src=a><script>alert(1)</script><b>t</b></iframe>",
     "<iframe src=\"a\"><b>t</b></iframe>"},
    {"noscript content", "<noscript><img src=a onload=x()></noscript><img src=b onload=y()>",
     "<noscript><img src=\"a\"></noscript><img src=\"b\" onload=\"y()\">"},
    // svg and math.
    {"svg content: CDATA is text, no script or style",
     "<svg viewBox=\"0 0 1 1\"><title>Search</title><![CDATA[a<b]]><script>evil()</script>"
     "<style>s</style><path/></svg><p>x",
     "<svg viewbox=\"0 0 1 1\"><title>Search</title>a&lt;bevil()s<path/></svg><p>x"},
    {"svg title is not raw text", "<svg><title><b>t</b></title></svg>",
     "<svg><title><b>t</b></title></svg>"},
    {"html element ends svg", "<svg><g><p>out</p></svg>", "<svg><g></svg><p>out</p></svg>"},
    {"math", "<math><mi>x</mi><mo>&lt;</mo></math>", "<math><mi>x</mi><mo>&lt;</mo></math>"},
    {"svg CDATA: runs, brackets, escapes", "<svg><![CDATA[ab]c]]d&e<f]]]>g</svg>",
     "<svg>ab]c]]d&amp;e&lt;f]g</svg>"},
    // Runs between the bytes that matter.
    {"bogus comments between text", "a<!x y z>b<?p q?>c</ d>e", "abce"},
    {"comment with single dashes and a long run", "<!-- a-b - c -- d ---->e",
     "<!-- a-b - c -- d ---->e"},
};

class ScanCases : public testing::TestWithParam<Case> {};

// Six scans a row: one whole and one for each chunk size, all against the same expected output.
TEST_P(ScanCases, WholeAndInChunks) {
    const Case &c = GetParam();
    EXPECT_EQ(scan(c.in), c.out) << c.name;
    // Size 1 puts a break between every two bytes; the others move the breaks about, so that
    // "<!--" arrives as "<!" and "--" with 2, but as "<!-" and "-" with 3. A failure names its
    // size and the remaining ones still run.
    for (std::size_t chunk : {1u, 2u, 3u, 5u, 7u})
        EXPECT_EQ(scan(c.in, chunk), c.out) << c.name << ", chunks of " << chunk;
}

// A new row in CASES becomes a test by itself. Tests are numbered by their place in the table, so
// the row's name shows only in a failure's message.
INSTANTIATE_TEST_SUITE_P(Table, ScanCases, testing::ValuesIn(CASES));

// The value and the text are each far longer than a chunk: the 170016 bytes go in as 41 pieces of
// 4096 and one of 2080, and the value alone spans more than 17 of them.
TEST(MarkupScan, LongTextAndValuesPassInPieces) {
    std::string text(100000, 'a');
    std::string value(70000, 'v');
    std::string in = "<p title=\"" + value + "\">" + text + "</p>";
    std::string out = scan(in, 4096);
    // The input is already in the scanner's own spelling, lower case with double quotes and
    // nothing to escape, so any difference is a byte lost, repeated or moved.
    EXPECT_EQ(out, in);
}

// Each input stops where the scanner is still waiting for more. These are fed whole, so the end
// arrives in the same call as the data.
TEST(MarkupScan, EndOfDocumentInsideConstructs) {
    EXPECT_EQ(scan("a<"), "a&lt;");
    EXPECT_EQ(scan("a</"), "a&lt;/");
    // A cut-off end tag is content of the script and is written unescaped; no end tag is added. In
    // xmp, below, the same kind of remainder is text and its "<" is escaped.
    EXPECT_EQ(scan("<script>x</scr"), "<script>x</scr");
    EXPECT_EQ(scan("<xmp>x</xm"), "<xmp>x&lt;/xm");
    EXPECT_EQ(scan("<!DOCTYP"), "");
    // The "]" could have begun "]]>", so it is held back until the end shows that it was text.
    EXPECT_EQ(scan("<svg><![CDATA[x]"), "<svg>x]");
}

}  // namespace
