// A link title longer than the bound is cut at a character boundary: the
// kept text is a prefix of the title and whole UTF-8, wherever the bound
// falls among multi-byte characters.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "loopback_origin.h"

using namespace loopback;

namespace {

bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST(TitleFetch, LongTitleIsCutBetweenCharacters) {
    Origin origin;
    struct Text {
        const char *name;
        const char *ch;
    } const texts[] = {{"2-byte", "\xC3\xA9"}, {"3-byte", "\xE2\x82\xAC"}, {"4-byte", "\xF0\x9F\x98\x80"}};
    int n = 0;
    for (const auto &t : texts) {
        // Shifted by zero to three ASCII bytes, the bound falls inside a
        // character in some of them, whatever it is.
        for (size_t shift = 0; shift < 4; ++shift) {
            std::string title(shift, 'x');
            for (int i = 0; i < 5000; ++i) title += t.ch;
            const std::string path = "/long" + std::to_string(n++) + ".html";
            origin.page(path, "<html><head><title>" + title + "</title></head></html>");
            EngineCtx run;
            const char *got = fetch_title(&run.ctx, run.pool, origin.url(path).c_str());
            ASSERT_NE(got, nullptr);
            const std::string kept = got;
            EXPECT_GT(kept.size(), 1000u) << t.name << " shift " << shift;
            EXPECT_LT(kept.size(), title.size()) << t.name << " shift " << shift;
            EXPECT_TRUE(valid_utf8(kept)) << t.name << " shift " << shift << ": ends in "
                                          << testing::PrintToString(kept.substr(kept.size() - 4));
            EXPECT_EQ(title.compare(0, kept.size(), kept), 0) << t.name << " shift " << shift;
        }
    }
}

}  // namespace
