// The element handler table: from an element's name to its handler, found
// by a constant-time index built at compile time.
#include <cstring>

#include "engine_internal.h"


constexpr element_handler_row element_handlers[] = {
    {"a", anchor_handler},
    {"input", url_attr_handler},
    {"img", img_handler},
    {"td", cell_handler},
    {"tr", row_handler},
    {"h1", heading_handler},
    {"h2", heading_handler},
    {"h3", heading_handler},
    {"h4", heading_handler},
    {"h5", heading_handler},
    {"h6", heading_handler},
    {"html", html_handler},
    {"head", head_handler},
    {"body", body_handler},
    {"meta", meta_handler},
    {"title", title_handler},
    {"script", script_handler},
    {"form", url_attr_handler},
    {"style", style_handler},
    {"frame", frame_handler},
    {"iframe", frame_handler},
    {"frameset", frameset_handler},
    {"noframes", noframes_handler},
    {"applet", style_handler},
    {"table", table_handler},
    {"thead", row_handler},
    {"tfoot", row_handler},
    {"tbody", row_handler},
    {"colgroup", row_handler},
    {"col", row_handler},
    {"th", cell_handler},
    {"link", link_handler},
    {"area", anchor_handler},
    {"base", base_handler},
    {"object", url_attr_handler},
    {"button", button_handler},
    {nullptr, nullptr},
};

namespace {

constexpr std::size_t ROW_COUNT = sizeof element_handlers / sizeof element_handlers[0] - 1;

// The rows by a hash of name length, first and last letter, chained in
// table order so that the first row of a name is found first: an element
// without a row costs a hash and at most a few short compares.
constexpr std::size_t BUCKETS = 64;

constexpr std::size_t name_hash(std::string_view n) {
    return (n.size() * 31 + static_cast<unsigned char>(n[0]) * 7 +
            static_cast<unsigned char>(n[n.size() - 1])) % BUCKETS;
}

struct row_index {
    signed char first[BUCKETS];
    signed char next[ROW_COUNT];
};

constexpr row_index make_row_index() {
    row_index ix{};
    for (auto &f : ix.first) f = -1;
    for (std::size_t r = ROW_COUNT; r-- > 0;) {
        const std::size_t h = name_hash(element_handlers[r].name);
        ix.next[r] = ix.first[h];
        ix.first[h] = static_cast<signed char>(r);
    }
    return ix;
}

constexpr row_index ROW_INDEX = make_row_index();
static_assert(ROW_COUNT < 128);

constexpr int row_of(std::string_view n) {
    if (n.empty()) return -1;
    for (int r = ROW_INDEX.first[name_hash(n)]; r >= 0; r = ROW_INDEX.next[r])
        if (n == element_handlers[r].name) return r;
    return -1;
}

// Every row is found by its name, the first of a repeated name wins.
constexpr bool index_finds_every_row() {
    for (std::size_t r = 0; r < ROW_COUNT; ++r) {
        int first = -1;
        for (std::size_t q = 0; q < ROW_COUNT && first < 0; ++q)
            if (std::string_view(element_handlers[q].name) == element_handlers[r].name)
                first = static_cast<int>(q);
        if (row_of(element_handlers[r].name) != first) return false;
    }
    return true;
}
static_assert(index_finds_every_row());

}  // namespace

element_handler_fn find_element_handler(const char *name) {
    if (!name) return nullptr;
    int row = row_of(name);
    return row < 0 ? nullptr : element_handlers[row].handler;
}
