// Start-tag attributes reach the handlers without libxml2 reading them:
// every view's output is the same as when libxml2 reads them itself (in
// one piece, in random chunks and cut anywhere in a tag), and a value is
// decoded exactly as libxml2 2.9.14 decodes it.
#include <gtest/gtest.h>

#include <libxml/HTMLparser.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "filter_html5.h"
#include "input_routes.h"

namespace {

using Case = RouteCase;

std::string wrap(const std::string &body) { return route_page(body); }

// Each tag carries four attributes, so the 600 tags bring 2400 to the parser. The number i goes
// into the link, title and text, which makes a value handed to the wrong tag visible in the
// output.
std::string many_tags() {
    // More attributes than the arena's first size, waiting in the decode
    // buffer for libxml2 at once.
    std::string s;
    // The class repeats every 7 tags and the length of data-x every 50. For i = 57 the tag has
    // /p57?a=1&amp;b=2, title 't 57', class c1 and seven letters v, so value lengths keep changing
    // from tag to tag.
    for (int i = 0; i < 600; ++i)
        s += "<a href=\"/p" + std::to_string(i) + "?a=1&amp;b=2\" title='t " + std::to_string(i) +
             "' class=c" + std::to_string(i % 7) + " data-x=\"" + std::string(i % 50, 'v') + "\">" +
             std::to_string(i) + "</a> ";
    return wrap(s);
}

// The 70000-byte link ends in a reference, so a value that is cut short or left undecoded at its
// end shows up. The small tags after the long ones check that ordinary attributes are still read
// correctly afterwards.
std::string large_values() {
    // A value larger than the arena goes through libxml2; one just below
    // its size and one that grows it stay aside.
    return wrap("<a href=\"/big?" + std::string(70000, 'q') + "&amp;end\" title=t>big</a>" +
                "<a title=\"" + std::string(60000, 'm') + "\" href=/x>almost</a>" +
                "<img alt='" + std::string(5000, 'g') + "' src=i.png>" + "<a href=/after>after</a>");
}

std::vector<Case> cases() {
    // Pages that need implied elements, their own head or an unfinished end are given without
    // wrap(). The two NUL pages pass their length (41 and 49 bytes) because a string built from a
    // plain literal would stop at the NUL; their last byte, 0xFF, is what makes them invalid
    // UTF-8.
    return {
        {"references in values",
         wrap("<a href=\"/q?a=1&amp;b=2&ampc=3&lt&gt;&unknown;&;&#38;&#x26;&#X3C&#65x&AMP;\" "
              "title=\"&Eacute;&eacute;&thetasym;&amp.x;&a-b;&\xC3\xA9;&nbsp;&copy&#8364;&#x20AC\">l</a>")},
        {"numeric references out of range end the value",
         wrap("<a title=\"a&#x110000;b\" href=\"/1\">1</a><a title=\"a&#0;b\">2</a>"
              "<a title=\"a&#xD800;b\">3</a><a title=\"a&#65535;b\">4</a><a title=\"a&#;b\">5</a>"
              "<a title=\"a&#x;b\">6</a><a title=\"a&#abc;b\">7</a><a title=\"&#9;&#10;&#13;&#1;x\">8</a>"
              "<a title=\"&#99999999999999999999;\">9</a><a title=\"&#x10FFFF;&#x10000;&#xFFFD;\">10</a>")},
        {"names, duplicates, valueless and unquoted attributes",
         wrap("<P ID=a id=b Id=c CLASS=\"x\">p</P><input type=checkbox disabled checked=checked "
              "disabled=no><img src=a.png alt=x&amp;y width=10 height= 20 ><img src = 'b.png' alt>"
              "<a href=/x xml:lang=fr _u=1 data-a.b=2>z</a>")},
        {"quotes and white space in values",
         wrap("<a title='say \"hi\" &quot;there&quot;' href=\"/a\">q</a>"
              "<a title=\"line\none\r\ntwo\tthree  \" href=\"\">w</a><a title= href=/z>e</a>"
              "<img alt=\"\" src=\"\"><img alt=>")},
        {"tags libxml2 discards keep no attributes",
         wrap("<body class=second onload=x()><p>in</p><html lang=fr><head profile=p><p>b</p>")},
        {"implied elements get no attributes",
         "<p class=first id=f>text first</p><div class=d>d</div>"},
        {"implied head and body",
         "<meta name=description content=\"d &amp; e\"><link rel=stylesheet href=s.css>"
         "<title>T</title><div id=main class=\"a b\">x</div>"},
        {"meta charset and http-equiv",
         "<html><head><meta charset=iso-8859-1><meta http-equiv=Content-Type "
         "content=\"text/html; charset=koi8-r\"><title>T</title></head><body><p title=\"\xC3\xA9\">"
         "\xC3\xA9t\xC3\xA9</p></body></html>"},
        {"fallback content",
         wrap("<noscript><a href=\"javascript:x()\" onclick=y title=t>n</a><a href=\" data:x\" "
              "title=u>m</a><a href=\"/ok\" title='v'>o</a></noscript>"
              "<iframe src=\"f.html\" title=f><p class=i>i</p></iframe>")},
        {"svg and math",
         wrap("<svg viewBox=\"0 0 10 10\" xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0L1 1\" "
              "fill=red /><title lang=en>t</title></svg><math display=block><mi mathvariant=bold>x</mi></math>")},
        {"self-closing tags and scripts",
         wrap("<br class=a/><img src=x /><hr noshade/><script src=a.js type=module async></script>"
              "<style media=print>p{}</style><script type=\"text/javascript\">var a='<p x=1>';</script>")},
        {"table, form and select",
         wrap("<table border=1 summary=\"s &amp; t\"><tr class=r><td colspan=2 align=center>c</td></tr>"
              "</table><form action=\"/f?x=1&amp;y=2\" method=post><select name=s><option value=1 "
              "selected>o</option></select><textarea name=t rows=3>x</textarea></form>")},
        {"many tags with attributes", many_tags()},
        {"large values", large_values()},
        {"document ends inside a value", "<html><body><p>x</p><a title=t href=\"/x?a=1&amp;b"},
        {"document ends after an attribute name", "<html><body><p>x</p><a href=/x title"},
        {"document ends after a value", "<html><body><p>x</p><img src=\"a.png\" alt='b'"},
        {"document ends inside an unquoted value", "<html><body><p>x</p><img src=a.png alt=b&amp"},
        // Not UTF-8, so read as windows-1252, whose decoder keeps NUL: libxml2
        // ends a value and the tag there, and reads on differently.
        {"a NUL in a value", wrap(std::string("<p title=\"a\0<b title=\">x<i title=y>z</i>\xff", 41))},
        {"a NUL in text", wrap(std::string("<p title=t>text with a \0 in it<i title=\"y\">z</i>\xff", 49))},
    };
}

// Runs one page through one view with this test's switch. With through_parser true libxml2 reads
// the attributes itself, which gives the expected output; with false they take the route under
// test. Both calls must agree in view, doctype and page, or the comparison means nothing.
std::string transform(const std::string &view, unsigned char doctype, const std::string &page,
                      bool through_parser, unsigned seed, std::size_t max_chunk,
                      const std::vector<size_t> &chunks = {}) {
    return read_routed(&input_attrs_through_parser, view, doctype, page, through_parser, seed, max_chunk, chunks);
}

TEST(AttrsToHandlers, EveryViewAsWhenLibxmlReadsThem) {
    expect_routed_as_libxml_reads(&input_attrs_through_parser, cases(),
                                  {"Asis", "Noframes", "Medium", "Full", "Betsie", "Medium-Outline",
                                   "Medium-Links", "Medium-Article"},
                                  3, 7, 3000);
}

// Tags cut into two chunks at every byte.
TEST(AttrsToHandlers, EveryCutOfATag) {
    // The page puts a cut into every kind of place: upper-case names, quoted and bare values,
    // decimal, hexadecimal and named references, a name without a value, a self-closing slash and
    // a second body tag.
    const std::string page =
        wrap("<A HREF=\"/x?a=1&amp;b=2\" title='&#x41;&lt;' class=c id=i data-e=\"\">a</A>"
             "<img src=i.png alt=x&amp;y width=1 ismap/><body class=b><p class=p title=\"&#0;\">p</p>");
    for (const char *view : {"Asis", "Medium", "Betsie"}) {
        // The expected output is made once per view from the uncut page, as it does not depend on
        // the cut.
        const std::string want = transform(view, DOC_HTML4 + 1, page, true, 0, 0);
        // The cut runs from 1 to size - 1, so neither of the two pieces is ever empty.
        for (size_t cut = 1; cut < page.size(); ++cut)
            EXPECT_EQ(transform(view, DOC_HTML4 + 1, page, false, 0, 0, {cut, page.size()}), want)
                << view << ", cut at " << cut;
    }
}

// libxml2's own reading of one value: <p a="value"> with its quotes
// escaped, as the scanner writes it.
std::string libxml_value(const std::string &raw, bool *null_value) {
    // What the callback saw. A missing tag, a null value and an empty value would all leave the
    // same empty string, so the first two have flags of their own.
    struct Seen {
        std::string value;
        bool found = false, null = false;
    } seen;
    // All other callbacks stay null, so libxml2 reports start tags only and no tree is built.
    htmlSAXHandler sax{};
    // A lambda without captures converts to the C function pointer libxml2 wants, so the result
    // has to travel through the user pointer, which is &seen.
    sax.startElement = [](void *user, const xmlChar *name, const xmlChar **atts) {
        auto *s = static_cast<Seen *>(user);
        // The html and body tags raise this event too and are passed over. The attribute list is
        // null for a tag that has none.
        if (std::string(reinterpret_cast<const char *>(name)) != "p" || !atts) return;
        s->found = true;
        // The list alternates names and values, so atts[0] is "a" and atts[1] its value, which is
        // null for an attribute written without one.
        s->null = atts[1] == nullptr;
        if (atts[1]) s->value = reinterpret_cast<const char *>(atts[1]);
    };
    std::string doc = "<html><body><p a=\"";
    // A bare quote would end the value early, so a"b is sent as a&quot;b. Ampersands go through
    // untouched, since reading references is exactly what is being compared.
    for (char c : raw) doc += c == '"' ? std::string("&quot;") : std::string(1, c);
    doc += "\">x</p></body></html>";
    // The encoding is fixed as UTF-8 here, and HTML_PARSE_IGNORE_ENC below keeps it so; the
    // expected bytes are then never the result of a guessed charset.
    htmlParserCtxtPtr p = htmlCreatePushParserCtxt(&sax, &seen, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
    htmlCtxtUseOptions(p, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER |
                              HTML_PARSE_IGNORE_ENC);
    // The whole document goes in as one final chunk, so the tag has been reported by the time the
    // call returns.
    htmlParseChunk(p, doc.data(), static_cast<int>(doc.size()), 1);
    htmlFreeParserCtxt(p);
    // Without this check a callback that never fired would pass for an empty value.
    EXPECT_TRUE(seen.found) << raw;
    *null_value = seen.null;
    return seen.value;
}

// The decoder works in place and returns the new length, so the copy is cut to it and the caller's
// text stays as it was. "&#65;" shrinks from five bytes to the single letter A.
std::string decoded(const std::string &raw) {
    std::string v = raw;
    v.resize(decode_attr_value(v.data(), v.size()));
    return v;
}

TEST(AttrsToHandlers, ValuesDecodedAsLibxmlDoes) {
    // Hand-picked forms: references that are unfinished, unknown, in the wrong case, padded with
    // zeros or too large, names with punctuation or non-ASCII bytes in them, and quotes right
    // after a reference, where the escaping in libxml_value() adds another one.
    std::vector<std::string> values = {
        "", "plain", "a&b", "&", "&&", "&;", "&#", "&#;", "&#x", "&#x;", "&#X41;", "&#x41",
        "&#65", "&#65;", "&#65a", "&#x4g", "&#xAbC;", "&#0065;", "&#00000000000000065;",
        "a\"b", "&quot;\"", "&#34\"", "&amp\"", "&#\"", "&lt", "&lt;", "&LT;", "&Lt;", "&l;",
        "&amp.x;", "&amp-;", "&a:b;", "&_x;", "&:x;", "&1;", "&\xC3\xA9;", "&amp\xC3\xA9;",
        "&eacute\xC3\xA9;", "x&nbsp;y", "\xF0\x9F\x98\x80&#x1F600;", "tab\tnl\ncr\r", "&#99999999999;",
    };
    // Code points at every boundary, decimal and hexadecimal, with and
    // without ";", and text after them.
    for (unsigned c : {0u, 1u, 8u, 9u, 10u, 11u, 13u, 31u, 32u, 127u, 128u, 0x7FFu, 0x800u, 0xD7FFu,
                       0xD800u, 0xDFFFu, 0xE000u, 0xFFFDu, 0xFFFEu, 0xFFFFu, 0x10000u, 0x10FFFFu,
                       0x110000u, 0x7FFFFFFFu}) {
        // The longest text, a&#2147483647;b, takes 15 characters, well inside the buffer.
        char buf[64];
        snprintf(buf, sizeof buf, "a&#%u;b", c);
        values.push_back(buf);
        // The letter b can follow a decimal number directly, because it is no decimal digit and so
        // ends the number.
        snprintf(buf, sizeof buf, "a&#%ub", c);
        values.push_back(buf);
        snprintf(buf, sizeof buf, "a&#x%X;b", c);
        values.push_back(buf);
        // Here a space has to end the number: b is a hexadecimal digit, and a&#x41b would mean
        // code point 0x41B instead of 0x41 followed by b. The lower-case digits complement the
        // upper-case ones above.
        snprintf(buf, sizeof buf, "a&#x%x b", c);
        values.push_back(buf);
    }
    // Every entity libxml2 knows, with and without ";", in upper case, and
    // cut short.
    for (unsigned c = 0; c < 0x10000; ++c) {
        const htmlEntityDesc *e = htmlEntityValueLookup(c);
        // Code points without an entity are skipped, and a name is only taken under its own code
        // point.
        if (!e || e->value != c) continue;
        const std::string n = e->name;
        // Entity names are case-sensitive, so upper case gives either an unknown name, as EACUTE
        // from eacute, or a different entity, as ETH from eth.
        std::string upper = n;
        for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        // For amp this gives &amp; x&ampy &amp (no semicolon) &AMP; &am; and &ampx; in turn. The
        // forms with a letter added or missing show where a name is taken to end and whether part
        // of it may match.
        for (const std::string &v : {"&" + n + ";", "x&" + n + "y", "&" + n, "&" + upper + ";",
                                     "&" + n.substr(0, n.size() - 1) + ";", "&" + n + "x;"})
            values.push_back(v);
    }
    for (const std::string &v : values) {
        bool null_value = true;
        const std::string want = libxml_value(v, &null_value);
        // The value was written in quotes, so libxml2 must hand over a string, even an empty one,
        // and not a null pointer.
        EXPECT_FALSE(null_value) << v;
        EXPECT_EQ(decoded(v), want) << "value \"" << v << "\"";
    }
}

}  // namespace
