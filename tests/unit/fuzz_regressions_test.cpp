// Inputs the filter fuzz target (fuzz/) found, cut down to what shows each
// fault; the fuzz target replays the raw inputs from fuzz/regressions/.
// Several of the faults were undefined behaviour that only a sanitizer build
// (make check-asan) reports; here each must at least end its response whole.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace {

struct FuzzCase {
    const char *name;
    const char *target;
    const char *content_type;
    std::string body;
    std::vector<size_t> chunks;
    std::string expect;  // must appear in the output
};

std::string utf16le(const std::string &ascii) {
    std::string s;
    for (char c : ascii) {
        s += c;
        s += '\0';
    }
    return s;
}

std::vector<FuzzCase> cases() {
    // Past the bytes held while the charset is decided, ending in half a
    // code unit: at the end of stream that byte was completed from the
    // null body the end brings (memcpy from null).
    const std::string half_unit_at_end = "\xFF\xFE" + utf16le("<p>" + std::string(4200, 'a')) + "x";
    return {
        {"utf-16 body ending in half a code unit", "/page.html", "text/html; charset=utf-16",
         half_unit_at_end, {}, "<p>aaaa"},
        {"same in pieces", "/view=Medium/page.html", "text/html; charset=utf-16",
         half_unit_at_end, {100, 3}, "<p>aaaa"},
    };
}

TEST(FuzzRegressions, EveryResponseEndsOnce) {
    for (const FuzzCase &c : cases()) {
        SCOPED_TRACE(c.name);
        EngineRun run(c.target);
        run.set_content_type(c.content_type);
        const std::string &out = run.run(c.body, c.chunks);
        EXPECT_EQ(run.capture.eos_count, 1);
        EXPECT_FALSE(run.capture.data_after_eos);
        EXPECT_EQ(out.rfind("<!DOCTYPE", 0), 0u) << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        EXPECT_NE(out.find("</html>"), std::string::npos) << out;
    }
}

}  // namespace
