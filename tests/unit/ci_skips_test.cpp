// In CI (CI=true) every test must run: a GTEST_SKIP there fails the test.
// Elsewhere a skip stays a skip, which CTest lists as "did not run".
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci && (strcasecmp(ci, "true") == 0 || strcmp(ci, "1") == 0 ||
                  strcasecmp(ci, "yes") == 0);
}

// Turns a skip into a failure before the result is printed: end events
// reach the listeners last appended first, so this one comes before the
// printer, and the test reports FAILED rather than SKIPPED. (A failure
// cannot be added from OnTestPartResult, which runs under gtest's lock.)
class SkipFailsInCi : public testing::EmptyTestEventListener {
    std::string skip_;
    bool skipped_ = false;

    void OnTestStart(const testing::TestInfo &) override { skipped_ = false; }
    void OnTestPartResult(const testing::TestPartResult &result) override {
        if (!result.skipped()) return;
        skipped_ = true;
        skip_ = std::string(result.file_name() ? result.file_name() : "?") + ":" +
                std::to_string(result.line_number()) + ": " + result.message();
    }
    void OnTestEnd(const testing::TestInfo &) override {
        if (skipped_ && in_ci()) ADD_FAILURE() << "skipped in CI, where every test must run: " << skip_;
    }
};

[[maybe_unused]] const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipFailsInCi);
    return true;
}();

}  // namespace
