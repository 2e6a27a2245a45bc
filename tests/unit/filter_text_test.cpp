// Text stays text: what a browser reads as text, or as inert, never comes
// out of a view as an element or an attribute that runs. Each page goes
// through the whole filter, in one piece and in random chunks, and the
// scripts of the output are compared with those a browser runs for the
// original.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

// out without the content of its style elements, which is raw text.
std::string without_styles(const std::string &out) {
    std::string rest;
    std::size_t pos = 0;
    for (std::size_t at = out.find("<style", pos); at != std::string::npos;
         at = out.find("<style", pos)) {
        std::size_t close = out.find("</style>", at);
        if (close == std::string::npos) break;
        rest += out.substr(pos, at - pos);
        pos = close + 8;
    }
    return rest + out.substr(pos);
}

// The bodies of the script elements of an output.
std::vector<std::string> scripts_of(const std::string &whole) {
    std::vector<std::string> found;
    const std::string out = without_styles(whole);
    std::string lower = out;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = lower.find("<script"); at != std::string::npos;
         at = lower.find("<script", at + 1)) {
        std::size_t open = lower.find('>', at);
        std::size_t close = lower.find("</script>", open);
        if (open == std::string::npos || close == std::string::npos) break;
        found.push_back(out.substr(open + 1, close - open - 1));
        at = close;
    }
    return found;
}

// Event handler attributes written as attributes of some tag.
bool has_handler_attribute(const std::string &out) {
    static const std::regex re(R"(<[a-zA-Z][^<>]*\son[a-z]+\s*=)");
    // Script bodies may hold anything: look only outside them.
    std::string rest;
    std::size_t pos = 0;
    std::string lower = out;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    while (true) {
        std::size_t at = lower.find("<script", pos);
        std::size_t open = at == std::string::npos ? at : lower.find('>', at);
        rest += out.substr(pos, open == std::string::npos ? std::string::npos : open + 1 - pos);
        if (open == std::string::npos) break;
        std::size_t close = lower.find("</script>", open);
        if (close == std::string::npos) break;
        pos = close;
    }
    return std::regex_search(rest, re);
}

struct Case {
    const char *name;
    const char *body;
    std::vector<std::string> scripts;  // what a browser runs
    const char *also;                  // text the output must hold, or null
};

const std::vector<Case> &cases() {
    static const std::vector<Case> c = {
        {"script in xmp", "<xmp><script>alert(1)</script></xmp><p>after</p>", {},
         "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"script in noembed", "<noembed><script>alert(1)</script>fallback</noembed>", {},
         "fallback"},
        {"script in noframes", "<noframes><script>alert(1)</script><p>No frames</p></noframes>", {},
         "No frames"},
        {"script in plaintext", "<plaintext><script>alert(1)</script>", {},
         "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"script in an iframe's fallback", "<iframe><script>alert(1)</script></iframe>", {},
         nullptr},
        {"script in a title in the body", "<p>x</p><title><script>alert(1)</script></title>", {},
         nullptr},
        {"script in noscript", "<noscript><script>alert(1)</script>Turn on scripts</noscript>", {},
         "Turn on scripts"},
        {"bogus comment", "<! x <script>alert(1)</script>>", {}, nullptr},
        {"bogus end tag", "</ x<script>alert(1)</script>", {}, nullptr},
        {"CDATA in HTML", "<![CDATA[<script>alert(1)</script>]]>", {}, nullptr},
        {"processing instruction", "<? <script>alert(1)</script> ?>", {}, nullptr},
        {"quote in an attribute name",
         "<p \"x\"=\"a>b<! <script>alert(1)</script>>\" class=c>t</p>", {}, "<p class=\"c\">t</p>"},
        {"tag markup in a script string",
         "<script>var s=\"</p><b onmouseover=alert(1)>\";</script><p>t</p>",
         {"var s=\"</p><b onmouseover=alert(1)>\";"}, nullptr},
        {"end tags in a script string", "<script>var s = \"<b>x</b>\";</script>",
         {"var s = \"<b>x</b>\";"}, nullptr},
        {"script in a CSS string",
         "<style>a{content:\"</p><script>alert(1)</script>\"}</style><p>t</p>", {},
         "content:\"</p><script>alert(1)</script>\""},
        {"self-closing script tag", "<script/><img src=x onerror=alert(1)></script><p>t</p>",
         {"<img src=x onerror=alert(1)>"}, nullptr},
        {"a comment a browser ends at once", "<!--> <script>live()</script> -->",
         {"live()"}, nullptr},
        {"script of a comment inside a script",
         "<script><!-- document.write(\"<script>x()</script>\") --></script><p>after</p>",
         {"<!-- document.write(\"<script>x()<\\/script>\") -->"}, "after"},
        {"svg title and script", "<a href=\"/\"><svg><title>Home</title><script>alert(1)</script></svg></a>",
         {}, nullptr},
    };
    return c;
}

class TextStaysText : public testing::TestWithParam<std::tuple<std::size_t, const char *>> {};

TEST_P(TextStaysText, OutputRunsNoMoreThanTheBrowserRuns) {
    const Case &c = cases()[std::get<0>(GetParam())];
    const char *view = std::get<1>(GetParam());
    std::string page = std::string("<html><head><title>T</title></head><body>") + c.body +
                       "</body></html>";
    std::vector<std::string> want = c.scripts;
    // The views without scripts run none at all.
    if (std::string(view) == "Betsie") want.clear();
    // HTML 4.01 output has "<\/" for every "</" in a script or style sheet,
    // which means the same there.
    auto sgml_safe = [](std::string t) {
        for (std::size_t at = t.find("</"); at != std::string::npos; at = t.find("</", at + 3))
            t.replace(at, 2, "<\\/");
        return t;
    };
    for (std::string &w : want) w = sgml_safe(w);
    // Text the output must hold: as it stands, or so in a style sheet.
    const std::string also = c.also ? c.also : "", also_raw = sgml_safe(also);
    for (unsigned seed = 0; seed < 6; ++seed) {
        EngineRun run;
        run.set_request_header("X-quendra-view", view);
        const std::string &out = seed == 0 ? run.run(page) : run.run_random(page, seed, 9);
        EXPECT_EQ(scripts_of(out), want) << c.name << " in " << view << ", seed " << seed << "\n"
                                         << out;
        EXPECT_FALSE(has_handler_attribute(out)) << c.name << " in " << view << "\n" << out;
        if (c.also && std::string(view) != "Betsie") {
            EXPECT_TRUE(out.find(also) != std::string::npos || out.find(also_raw) != std::string::npos)
                << c.name << " in " << view << "\n" << out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TextStaysText,
                         testing::Combine(testing::Range<std::size_t>(0, 19),
                                          testing::Values("Asis", "Noframes")));

// A script's end tag split across two chunks still ends the script.
TEST(TextStaysText, ScriptEndTagAcrossChunks) {
    std::string page = "<html><body><script>a()</script><p>after</p></body></html>";
    const std::size_t at = page.find("</script>");
    for (std::size_t cut = at; cut <= at + 9; ++cut) {
        EngineRun run;
        run.set_request_header("X-quendra-view", "Asis");
        const std::string &out = run.run(page, {cut, page.size()});
        EXPECT_NE(out.find("<script type=\"text/javascript\">a()</script><p>after</p>"), std::string::npos)
            << "cut at " << cut << "\n" << out;
    }
}

}  // namespace
