// What the charset decision must not be fooled by: a meta element inside a
// comment is no declaration, and bytes with NUL among them are not UTF-8
// (a UTF-16 body without a byte-order mark has them), however valid the
// rest would read.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"

namespace {

struct PrescanCase {
    const char *name;
    const char *content_type;
    std::string body;
    std::string expect;  // must appear in the output
};

const std::string CAFE = "caf\xC3\xA9";                   // café
const std::string CAFE_1252 = "caf\xC3\x83\xC2\xA9";      // UTF-8 bytes of café read as windows-1252
const std::string PRIVET = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет in UTF-8

std::string nul(const std::string &a, const std::string &b) { return a + std::string(1, '\0') + b; }

const PrescanCase CASES[] = {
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

TEST(CharsetPrescan, CommentsAndNulBytesDoNotDecide) {
    for (const auto &c : CASES) {
        std::string whole;
        {
            EngineRun run;
            run.set_request_header(VIEW_HEADER, "Asis");
            if (c.content_type) run.set_content_type(c.content_type);
            whole = run.run(c.body);
            EXPECT_NE(whole.find(c.expect), std::string::npos) << c.name << "\n" << whole;
            EXPECT_EQ(run.capture.eos_count, 1) << c.name;
        }
        for (size_t chunk : {1, 7, 1000}) {
            EngineRun run;
            run.set_request_header(VIEW_HEADER, "Asis");
            if (c.content_type) run.set_content_type(c.content_type);
            EXPECT_EQ(run.run(c.body, {chunk}), whole) << c.name << " in chunks of " << chunk;
        }
        EXPECT_TRUE(shim_take_log().empty()) << c.name;
    }
}

}  // namespace
