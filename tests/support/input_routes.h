// The input side's routes past libxml2 (script content, attributes, text)
// against libxml2 reading the same itself: each route has a test-only
// switch that sends its input back through libxml2, and every output must
// be the one libxml2 gives.
#ifndef INPUT_ROUTES_H
#define INPUT_ROUTES_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "filter_html5.h"

struct RouteCase {
    const char *name;
    std::string page;  // a whole page; see route_page()
};

// A page around body, with text before and after it.
inline std::string route_page(const std::string &body) {
    return "<html><head><title>T</title></head><body><p>before</p>" + body +
           "<p>after</p></body></html>";
}

// One response of view in doctype (0: the default), with *through_parser
// set to through for its length; seed: random chunks up to max_chunk,
// else chunks (empty: one piece). Fetches (an iframe's document) are
// refused at once.
inline std::string read_routed(bool *through_parser, const std::string &view, unsigned char doctype,
                               const std::string &page, bool through, unsigned seed,
                               std::size_t max_chunk, const std::vector<size_t> &chunks = {}) {
    *through_parser = through;
    EngineRun run(("/view=" + view + "/p.html").c_str(), "127.0.0.1", 9);
    run.dconf->doctype = doctype;
    if (doctype == DOC_XHTML + 1) run.dconf->tag_close = XHTML_TAG_CLOSE;
    std::string out = seed ? run.run_random(page, seed, max_chunk) : run.run(page, chunks);
    *through_parser = false;
    return out;
}

// Every case in every view and doctype: the route's output in one piece
// and in random chunks (odd seeds up to small_chunk bytes, even ones up to
// large_chunk) is what libxml2 reading the page in one piece gives.
inline void expect_routed_as_libxml_reads(bool *through_parser, const std::vector<RouteCase> &cases,
                                          std::initializer_list<const char *> views, unsigned seeds,
                                          std::size_t small_chunk, std::size_t large_chunk) {
    const unsigned char doctypes[] = {DOC_HTML4 + 1, DOC_XHTML + 1, DOC_HTML5 + 1};
    for (const RouteCase &c : cases) {
        for (const char *view : views) {
            for (unsigned char d : doctypes) {
                const std::string want = read_routed(through_parser, view, d, c.page, true, 0, 0);
                EXPECT_EQ(read_routed(through_parser, view, d, c.page, false, 0, 0), want)
                    << c.name << ", " << view << ", doctype " << int(d) << ", in one piece";
                for (unsigned seed = 1; seed <= seeds; ++seed) {
                    const std::size_t max_chunk = seed % 2 ? small_chunk : large_chunk;
                    EXPECT_EQ(read_routed(through_parser, view, d, c.page, false, seed, max_chunk), want)
                        << c.name << ", " << view << ", doctype " << int(d) << ", seed " << seed;
                }
            }
        }
    }
}

#endif
