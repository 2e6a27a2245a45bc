// Counting a needle in test output. Two meanings, named apart:
// count_occurrences: non-overlapping, the next search starts after the match
//   ("aaaa" holds "aa" twice): for markup, tags and texts that cannot overlap.
// count_overlapping: every start position ("aaaa" holds "aa" three times).
#ifndef TEST_TEXT_H
#define TEST_TEXT_H

#include <cstddef>
#include <string_view>

inline size_t count_occurrences(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return 0;
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

inline size_t count_overlapping(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return 0;
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

#endif
