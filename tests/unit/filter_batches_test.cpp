// Output leaves in batches of 64 KB: each pass is a write to the socket, so
// passing every filled 8000-byte buffer costs CPU, and holding all of it
// costs memory.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"

namespace {

constexpr size_t BATCH = 64 * 1024;

std::string big_page(size_t paragraphs) {
    std::string body = "<html><head><title>Big</title></head><body>\n";
    for (size_t i = 0; i < paragraphs; ++i)
        body += "<p>paragraph " + std::to_string(i) + " with <em>some</em> words to carry it along</p>\n";
    return body + "</body></html>\n";
}

TEST(OutputBatches, PassedOnInBatchesWhateverTheInputSplit) {
    const std::string body = big_page(12000);
    for (const char *view : {"Asis", "Medium", "Betsie"}) {
        for (size_t chunk : {size_t{0}, size_t{8000}, size_t{100}}) {
            EngineRun run((std::string("/view=") + view + "/page.html").c_str());
            std::vector<size_t> chunks;
            if (chunk) chunks.push_back(chunk);
            const std::string &out = run.run(body, chunks);
            ASSERT_GT(out.size(), 8 * BATCH) << view;
            EXPECT_EQ(run.capture.eos_count, 1) << view;
            // At most one pass per batch and the last one ...
            EXPECT_LE(static_cast<size_t>(run.capture.passes), out.size() / BATCH + 2)
                << view << " in chunks of " << chunk << ": " << out.size() << " bytes";
            // ... and not all at the end: a batch is one buffer above 64 KB at most.
            EXPECT_GE(static_cast<size_t>(run.capture.passes), out.size() / (2 * BATCH))
                << view << " in chunks of " << chunk;
        }
    }
}

}  // namespace
