// A constant index over the names of a constant table: a name is found by a
// hash of its length and three of its letters, then a compare or two along
// a short chain, instead of a walk of the whole table or a libxml2 hash.
// Built at compile time; no httpd, APR or libxml2 types.
#ifndef NAME_INDEX_H
#define NAME_INDEX_H

#include <cstddef>
#include <string_view>

constexpr char index_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The same letters in either case (b in lower case, as the tables write it).
constexpr bool eq_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (index_lower(a[i]) != b[i]) return false;
    return true;
}

// Case-blind, so that one index serves exact and case-blind lookups.
template <std::size_t BUCKETS>
constexpr std::size_t name_bucket(std::string_view n) {
    static_assert((BUCKETS & (BUCKETS - 1)) == 0);
    if (n.empty()) return 0;
    const std::size_t h = n.size() * 31 + static_cast<unsigned char>(index_lower(n[0])) * 7 +
                          static_cast<unsigned char>(index_lower(n[n.size() / 2])) * 3 +
                          static_cast<unsigned char>(index_lower(n[n.size() - 1]));
    return (h ^ (h >> 5)) & (BUCKETS - 1);
}

// Rows chained in table order, so that the first row of a name is found first.
template <std::size_t N, std::size_t BUCKETS>
struct name_index {
    short first[BUCKETS];
    short next[N];
};

// key(row) is the row's name.
template <std::size_t BUCKETS, class Row, std::size_t N, class Key>
constexpr name_index<N, BUCKETS> make_name_index(const Row (&rows)[N], Key key) {
    static_assert(N < 32768);
    name_index<N, BUCKETS> ix{};
    for (auto &f : ix.first) f = -1;
    for (std::size_t r = N; r-- > 0;) {
        const std::size_t h = name_bucket<BUCKETS>(key(rows[r]));
        ix.next[r] = ix.first[h];
        ix.first[h] = static_cast<short>(r);
    }
    return ix;
}

// The row of the name, or -1. With nocase, the table's names are in lower
// case and n matches in either case.
template <std::size_t BUCKETS, class Row, std::size_t N, class Key>
constexpr int find_name_row(const Row (&rows)[N], const name_index<N, BUCKETS> &ix, Key key,
                            std::string_view n, bool nocase = false) {
    if (n.empty()) return -1;
    for (int r = ix.first[name_bucket<BUCKETS>(n)]; r >= 0; r = ix.next[r]) {
        const std::string_view k = key(rows[r]);
        // Names come in lower case nearly always: the plain compare first.
        if (n == k || (nocase && eq_ascii_nocase(n, k))) return r;
    }
    return -1;
}

// The longest chain: a check that the hash spreads the table's names.
template <std::size_t N, std::size_t BUCKETS>
constexpr int longest_chain(const name_index<N, BUCKETS> &ix) {
    int longest = 0;
    for (std::size_t b = 0; b < BUCKETS; ++b) {
        int len = 0;
        for (int r = ix.first[b]; r >= 0; r = ix.next[r]) ++len;
        if (len > longest) longest = len;
    }
    return longest;
}

#endif  // NAME_INDEX_H
