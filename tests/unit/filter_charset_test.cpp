// Input charsets: declared by the content type, by a byte-order mark or a
// meta element, mislabelled, unknown, or not text at all. Output is UTF-8,
// the same however the body is split, and every response ends.
#include <gtest/gtest.h>

#include "filter_fixture.h"

namespace {

struct CharsetCase {
    const char *name;
    const char *content_type;
    std::string body;
    std::string expect;  // must appear in the output
};

std::string pad(size_t n) {
    std::string s = "<!-- ";
    s.append(n, 'p');
    return s + " -->";
}

const std::string CAFE = "caf\xC3\xA9";                   // café
const std::string QUOTES = "\xE2\x80\x9Cq\xE2\x80\x9D";  // “q”

std::vector<CharsetCase> cases() {
    return {
        {"windows-1252 in header", "text/html; charset=windows-1252",
         "<p>caf\xE9 \x93q\x94</p>", "<p>" + CAFE + " " + QUOTES + "</p>"},
        {"quoted utf-8 in header", "text/html; charset=\"utf-8\"", "<p>" + CAFE + "</p>",
         "<p>" + CAFE + "</p>"},
        {"gbk", "text/html; charset=GBK", "<p>\xC4\xE3\xBA\xC3</p>",
         "<p>\xE4\xBD\xA0\xE5\xA5\xBD</p>"},
        {"koi8-r", "text/html;charset=koi8-r", "<p>\xF0\xD2\xC9\xD7\xC5\xD4</p>",
         "<p>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82</p>"},
        {"iso-8859-1", "text/html; charset=ISO-8859-1", "<p>caf\xE9</p>", "<p>" + CAFE + "</p>"},
        // As browsers read them: a Latin-1 or ASCII label means windows-1252.
        {"iso-8859-1 label, windows-1252 quotes", "text/html; charset=iso-8859-1",
         "<p>caf\xE9 \x93q\x94</p>", "<p>" + CAFE + " " + QUOTES + "</p>"},
        {"us-ascii meta, windows-1252 quotes", nullptr,
         "<meta charset=\"us-ascii\"><p>\x93q\x94</p>", "<p>" + QUOTES + "</p>"},
        {"utf-8 BOM beats header", "text/html; charset=iso-8859-2",
         "\xEF\xBB\xBF<p>" + CAFE + "</p>", "<p>" + CAFE + "</p>"},
        {"utf-16le BOM", "text/html",
         std::string("\xFF\xFE<\0p\0>\0\xE9\0<\0/\0p\0>\0", 18), "<p>\xC3\xA9</p>"},
        {"meta charset", nullptr,
         "<html><head><meta charset=\"windows-1252\"><title>t</title></head><body><p>caf\xE9</p>",
         "<p>" + CAFE + "</p>"},
        {"meta http-equiv", nullptr,
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">"
         "</head><body><p>\xF0\xD2\xC9\xD7\xC5\xD4</p>",
         "<p>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82</p>"},
        {"meta after 5 KB", nullptr,
         "<html><head>" + pad(5000) + "<meta charset=windows-1252></head><body><p>caf\xE9</p>",
         "<p>" + CAFE + "</p>"},
        {"header beats meta", "text/html; charset=windows-1252",
         "<head><meta charset=\"koi8-r\"></head><p>caf\xE9</p>", "<p>" + CAFE + "</p>"},
        {"utf-8 under a gb2312 meta", nullptr,
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\" />"
         "</head><body><p>\xE4\xB8\xAD\xE6\x96\x87 \xE2\x80\xA6</p><p>end</p></body></html>",
         "<p>\xE4\xB8\xAD\xE6\x96\x87 \xE2\x80\xA6</p><p>end</p>"},
        {"utf-8 under latin-1 header", "text/html; charset=iso-8859-1", "<p>" + CAFE + "</p>",
         "<p>" + CAFE + "</p>"},
        {"late utf-8 rejected by gb2312 stays utf-8", "text/html; charset=gb2312",
         "<p>" + pad(9000) + "</p><p>a\xE2\x80\xA6z \xC4\xE3</p>",
         "<p>a\xE2\x80\xA6z \xE4\xBD\xA0</p>"},
        {"unknown charset, utf-8 bytes", "text/html; charset=x-no-such", "<p>" + CAFE + "</p>",
         "<p>" + CAFE + "</p>"},
        {"unknown charset, latin-1 bytes", "text/html; charset=x-no-such", "<p>caf\xE9</p>",
         "<p>" + CAFE + "</p>"},
        {"nothing declared, latin-1 bytes", nullptr, "<p>caf\xE9 \x93q\x94</p>",
         "<p>" + CAFE + " " + QUOTES + "</p>"},
        {"invalid utf-8 byte under utf-8", "text/html; charset=utf-8",
         "<p>" + CAFE + " \xFF x</p>", "<p>" + CAFE + " \xC3\xBF x</p>"},
    };
}

// Each case in one piece (its expected text there, one end of stream; with
// whole_page also a closed document labelled UTF-8), then split into pieces
// of each size in chunks, which must give the same output; nothing logged.
void expect_decoded(const std::vector<CharsetCase> &cases, std::initializer_list<size_t> chunks,
                    bool whole_page) {
    for (const auto &c : cases) {
        std::string whole;
        {
            FilterRun run;
            run.set_request_header(VIEW_HEADER, "Asis");
            if (c.content_type) run.set_content_type(c.content_type);
            whole = run.run(c.body);
            EXPECT_NE(whole.find(c.expect), std::string::npos) << c.name << "\n" << whole;
            EXPECT_EQ(run.capture.eos_count, 1) << c.name;
            if (whole_page) {
                EXPECT_NE(whole.find("</html>\n"), std::string::npos) << c.name;
                EXPECT_STREQ(run.req.content_type, "text/html;charset=utf-8");
            }
        }
        for (size_t chunk : chunks) {
            FilterRun run;
            run.set_request_header(VIEW_HEADER, "Asis");
            if (c.content_type) run.set_content_type(c.content_type);
            EXPECT_EQ(run.run(c.body, {chunk}), whole) << c.name << " in chunks of " << chunk;
        }
        EXPECT_TRUE(shim_take_log().empty()) << c.name;
    }
}

TEST(FilterCharset, DecodedToUtf8WhateverTheSplit) {
    expect_decoded(cases(), {1, 2, 3, 7, 1000}, true);
}

// What the charset decision must not be fooled by: a meta element inside a
// comment is no declaration, and bytes with NUL among them are not UTF-8
// (a UTF-16 body without a byte-order mark has them), however valid the
// rest would read.
const std::string CAFE_1252 = "caf\xC3\x83\xC2\xA9";      // UTF-8 bytes of café read as windows-1252
const std::string PRIVET = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет in UTF-8

std::string nul(const std::string &a, const std::string &b) { return a + std::string(1, '\0') + b; }

std::vector<CharsetCase> prescan_cases() {
    return {
        {"meta inside a comment", nullptr,
         "<html><head><!-- <meta charset=\"koi8-r\"> --><title>t</title></head><body><p>caf\xE9</p>",
         "<p>" + CAFE + "</p>"},
        {"http-equiv inside a comment", nullptr,
         "<html><head><!--\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">\n-->"
         "</head><body><p>caf\xE9</p>",
         "<p>" + CAFE + "</p>"},
        {"a comment ends at --> only", nullptr,
         "<html><head><!-- -> --!> <meta charset=koi8-r> --></head><body><p>caf\xE9</p>",
         "<p>" + CAFE + "</p>"},
        {"meta after a comment", nullptr,
         "<html><head><!-- <meta charset=\"iso-8859-2\"> --><meta charset=\"koi8-r\"></head>"
         "<body><p>\xF0\xD2\xC9\xD7\xC5\xD4</p>",
         "<p>" + PRIVET + "</p>"},
        {"NUL among UTF-8 bytes, nothing declared", nullptr,
         nul("<html><body><p>" + CAFE + "</p><p>a", "b</p>"), "<p>" + CAFE_1252 + "</p>"},
        {"NUL among UTF-8 bytes under a windows-1252 header", "text/html; charset=windows-1252",
         nul("<html><body><p>" + CAFE + "</p><p>a", "b</p>"), "<p>" + CAFE_1252 + "</p>"},
        {"NUL among UTF-8 bytes under a windows-1252 meta", nullptr,
         nul("<html><head><meta charset=windows-1252></head><body><p>" + CAFE + "</p><p>a", "b</p>"),
         "<p>" + CAFE_1252 + "</p>"},
    };
}

TEST(CharsetPrescan, CommentsAndNulBytesDoNotDecide) {
    expect_decoded(prescan_cases(), {1, 7, 1000}, false);
}

// Whatever arrives behind text/html, the response is answered and ends.
TEST(FilterCharset, JunkAndCutBodiesAreAnswered) {
    std::string binary;
    for (int i = 0; i < 20000; ++i) binary.push_back(static_cast<char>((i * 7919 + i / 13) & 0xFF));
    const CharsetCase bodies[] = {
        {"binary", "text/html", binary, ""},
        {"binary under utf-16", "text/html; charset=utf-16", binary, ""},
        {"NUL bytes", "text/html", std::string("<p>a\0b</p>", 10), "<p>a"},
        {"cut mid-tag", "text/html", "<p>kept text</p><p class=\"x", "<p>kept text</p>"},
        {"cut mid-comment", "text/html", "<p>kept</p><!-- never closed", "<p>kept</p>"},
        {"cut mid-sequence", "text/html; charset=utf-8", "<p>kept</p>caf\xC3", "<p>kept</p>caf"},
    };
    for (const auto &b : bodies) {
        FilterRun run;
        run.set_content_type(b.content_type);
        std::string out = run.run(b.body, {777});
        EXPECT_EQ(run.capture.eos_count, 1) << b.name;
        EXPECT_FALSE(run.capture.data_after_eos) << b.name;
        EXPECT_EQ(out.rfind("<!DOCTYPE", 0), 0u) << b.name;
        EXPECT_NE(out.find(b.expect), std::string::npos) << b.name << "\n" << out;
        EXPECT_TRUE(shim_take_log().empty()) << b.name;
    }
}

}  // namespace
