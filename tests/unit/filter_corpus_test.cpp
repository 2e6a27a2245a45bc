// Streaming over real pages: the output must not depend on how the body is
// split, every response ends exactly once, and output leaves while the body
// is still arriving (libxml2's push parser can stall and buffer everything).
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "filter_fixture.h"

namespace {

// $QUENDRA_CORPUS, else ../shared/corpus beside the checkout, as the
// end-to-end tests and the bench find it.
const char *corpus_dir() {
    static std::string dir = [] {
        const char *env = std::getenv("QUENDRA_CORPUS");
        return std::string(env && *env ? env : QUENDRA_SOURCE_DIR "/../shared/corpus") + "/pages";
    }();
    return dir.c_str();
}

std::vector<std::string> corpus_pages() {
    std::vector<std::string> names;
    if (DIR *d = opendir(corpus_dir())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Result {
    std::string out;
    int eos = 0;
    bool clean_log = true;
};

Result transform(const std::string &body, bool xhtml, const std::vector<size_t> &chunks,
                 unsigned seed = 0) {
    FilterRun run;
    run.set_content_type("text/html");
    if (xhtml) run.dconf->tag_close = XHTML_TAG_CLOSE;
    Result r;
    r.out = seed ? run.run_random(body, seed, 512) : run.run(body, chunks);
    r.eos = run.capture.eos_count;
    r.clean_log = shim_take_log().empty();
    return r;
}

// The document is closed: "</html>\n", followed at most by the page's own
// comments and blanks after its root element.
bool ends_document(const std::string &out) {
    size_t end = out.find("</html>\n");
    if (end == std::string::npos) return false;
    for (size_t i = end + 8; i < out.size();) {
        if (isspace(static_cast<unsigned char>(out[i]))) {
            ++i;
        } else if (out.compare(i, 4, "<!--") == 0) {
            size_t close = out.find("-->", i + 4);
            if (close == std::string::npos) return false;
            i = close + 3;
        } else {
            return false;
        }
    }
    return true;
}

TEST(FilterCorpus, SameOutputWholeAndSplitOneEndOfStream) {
    auto pages = corpus_pages();
    if (pages.empty()) GTEST_SKIP() << "corpus not found at " << corpus_dir();
    for (const auto &name : pages) {
        std::string body = read_file(std::string(corpus_dir()) + "/" + name);
        for (bool xhtml : {false, true}) {
            Result whole = transform(body, xhtml, {});
            EXPECT_EQ(whole.eos, 1) << name;
            EXPECT_TRUE(whole.clean_log) << name;
            EXPECT_TRUE(ends_document(whole.out)) << name << " xhtml " << xhtml << ": ..."
                                                  << whole.out.substr(whole.out.size() - 200);
            Result c8000 = transform(body, xhtml, {8000});
            EXPECT_TRUE(c8000.out == whole.out) << name << " in 8000-byte chunks, xhtml " << xhtml;
            EXPECT_EQ(c8000.eos, 1) << name;
            if (!xhtml) {
                Result small = transform(body, xhtml, {}, 11);
                EXPECT_TRUE(small.out == whole.out) << name << " in small random chunks";
                EXPECT_EQ(small.eos, 1) << name;
            }
        }
    }
}

// How much output has left the filter before the end of stream is sent.
size_t output_before_end(const std::string &body, size_t chunk) {
    FilterRun run;
    run.set_content_type("text/html");
    filter_init(&run.filter);
    for (size_t pos = 0; pos < body.size(); pos += chunk) {
        size_t n = std::min(chunk, body.size() - pos);
        apr_bucket_brigade *bb = apr_brigade_create(run.pool, run.conn.bucket_alloc);
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(body.data() + pos, n, nullptr,
                                                           run.conn.bucket_alloc));
        quendra_out_filter(&run.filter, bb);
    }
    return run.capture.out.size();
}

// Tags with long quoted attribute values: chunk boundaries fall inside them.
std::string attribute_heavy_page() {
    std::string s = "<html><head><title>t</title></head><body>\n";
    for (int i = 0; s.size() < 400000; ++i) {
        s += "<p class=\"c" + std::to_string(i) + "\" title='a \"quoted\" title, number " +
             std::to_string(i) + " of many' onclick=\"go('x', " + std::to_string(i) +
             ")\">text " + std::to_string(i) + "</p>\n";
    }
    return s + "</body></html>\n";
}

TEST(FilterStreaming, OutputLeavesBeforeTheEndOfStream) {
    std::string page = attribute_heavy_page();
    for (size_t chunk : {8000, 1000, 97}) {
        size_t early = output_before_end(page, chunk);
        // Everything but the last buffer and the held start must be out.
        EXPECT_GT(early, page.size() * 8 / 10) << "chunks of " << chunk;
    }
    std::string wiki = read_file(std::string(corpus_dir()) + "/wikipedia-2.html");
    if (wiki.empty()) GTEST_SKIP() << "corpus not found at " << corpus_dir();
    EXPECT_GT(output_before_end(wiki, 8000), wiki.size() / 2);
}

}  // namespace
