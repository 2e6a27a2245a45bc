// Element handlers, Betsie's tables (the handlers of table, tr, th and td
// call in here in the Betsie view).
#include "engine_internal.h"

// Betsie tables: a data table (header cells, a caption or a summary) stays a
// table with its rows, header cells and their scope; a layout table becomes
// a division per table and per cell. The page streams through, so the kind
// is settled by what comes before the first content: a summary or a caption,
// or a header cell before any cell holds content. Until then the table is
// pending: nothing of it is written, empty cells are only counted.

struct betsie_tables {
    uint64_t data;      // bit d: the open table at depth d holds data
    unsigned depth;     // open tables
    // The pending table (always the innermost one):
    int32_t n;          // its number, for its generated id
    const char *own_id; // its own id, or nullptr
    apr_pool_t *pool;   // holds own_id; cleared at each table start
    bool numbered;
    unsigned char section;  // 0, or 1 thead, 2 tbody, 3 tfoot open
    bool row_open;
    bool cell_open;
    unsigned char empty_cells;   // empty cells of the open row, in order
    uint16_t spans[8][2];        // their colspan and rowspan (0: not given)
};

namespace {

constexpr unsigned MAX_DATA_DEPTH = 64;
constexpr const char *SECTIONS[] = {nullptr, "thead", "tbody", "tfoot"};
// What a data table's cells keep: their structure, not their presentation.
constexpr const char CELL_ATTRS[] = "|id|class|lang|dir|title|scope|headers|abbr|axis|colspan|rowspan|";

betsie_tables *tables_of(quendra_filter_ctx *ctx) {
    if (!ctx->tables)
        ctx->tables = static_cast<betsie_tables *>(apr_pcalloc(ctx->req->pool, sizeof(betsie_tables)));
    return ctx->tables;
}

inline bool innermost_is_data(const betsie_tables *t) {
    return t->depth > 0 && t->depth <= MAX_DATA_DEPTH && ((t->data >> (t->depth - 1)) & 1u);
}

unsigned section_of(const char *name) {
    for (unsigned i = 1; i < 4; ++i)
        if (str_eq(name, SECTIONS[i])) return i;
    return 0;
}

// A cell's colspan or rowspan as a number (0: none); values past any real
// table are held at 1000.
uint16_t span_value(const char *v) {
    if (!v) return 0;
    unsigned n = 0;
    while (*v == ' ') ++v;
    for (; *v >= '0' && *v <= '9'; ++v) {
        n = n * 10 + static_cast<unsigned>(*v - '0');
        if (n > 1000) n = 1000;
    }
    return static_cast<uint16_t>(n);
}

void put_table_start(quendra_filter_ctx *ctx, bool data, const char *summary) {
    betsie_tables *t = ctx->tables;
    if (ctx->suppress != 0) return;
    put_text(ctx, data ? "<table" : "<div class=\"table\"");
    if (data && summary) {
        put_text(ctx, " summary=\"");
        put_escaped(ctx, summary);
        put_char(ctx, '"');
    }
    if (t->own_id || t->numbered) {
        put_text(ctx, " id=\"");
        if (t->own_id)
            put_escaped(ctx, t->own_id);
        else
            put_elt_id(ctx, t->n);
        put_char(ctx, '"');
    }
    put_text(ctx, data ? ">" : ">\n");
}

void decide(quendra_filter_ctx *ctx, bool data) {
    betsie_tables *t = ctx->tables;
    ctx->state &= ~static_cast<unsigned>(ST_TABLE_PENDING);
    if (data && t->depth <= MAX_DATA_DEPTH) t->data |= uint64_t{1} << (t->depth - 1);
    put_table_start(ctx, data, nullptr);
    if (ctx->suppress != 0) return;
    if (data) {
        if (t->section) {
            put_char(ctx, '<');
            put_text(ctx, SECTIONS[t->section]);
            put_char(ctx, '>');
        }
        if (t->row_open) put_text(ctx, "<tr>");
    }
    for (unsigned i = 0; i < t->empty_cells; ++i) {
        if (!data) {
            put_text(ctx, "<div class=\"tcell\"></div>");
            continue;
        }
        put_text(ctx, "<td");
        if (i < 8) {
            for (unsigned k = 0; k < 2; ++k) {
                if (!t->spans[i][k]) continue;
                put_text(ctx, k ? " rowspan=\"" : " colspan=\"");
                put_number(ctx, t->spans[i][k]);
                put_char(ctx, '"');
            }
        }
        put_text(ctx, "></td>");
    }
    if (!data && t->cell_open) put_text(ctx, "<div class=\"tcell\">");
}

bool blank_text(const char *s, apr_size_t len) {
    for (apr_size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
        // No-break space, the usual filling of an empty cell.
        if (c == 0xC2 && i + 1 < len && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
            ++i;
            continue;
        }
        return false;
    }
    return true;
}

bool is_table_part(const char *name) {
    static constexpr std::string_view parts[] = {"tr", "td", "th", "thead", "tbody", "tfoot", "colgroup", "col"};
    std::string_view n(name);
    for (auto p : parts)
        if (n == p) return true;
    return false;
}

}  // namespace

int betsie_table(quendra_filter_ctx *ctx, const xmlChar **attrs, int is_end) {
    betsie_tables *t = tables_of(ctx);
    if (is_end) {
        if (t->depth == 0) return ELT_DONE;
        if (ctx->state & ST_TABLE_PENDING) decide(ctx, false);
        if (ctx->suppress == 0) put_text(ctx, innermost_is_data(t) ? "</table>" : "</div>\n");
        if (t->depth <= MAX_DATA_DEPTH) t->data &= ~(uint64_t{1} << (t->depth - 1));
        --t->depth;
        return ELT_DONE;
    }
    structure_attrs s = scan_structure_attrs(attrs);
    const char *role = attr_last(attrs, "role");
    ++t->depth;
    t->n = ctx->elt_count;
    t->numbered = numbered(ctx);
    // The table's own id, when it has one, so that Outline entries find it.
    t->own_id = nullptr;
    if (s.id) {
        if (!t->pool && apr_pool_create(&t->pool, ctx->req->pool) != APR_SUCCESS) t->pool = nullptr;
        if (t->pool) {
            apr_pool_clear(t->pool);
            t->own_id = apr_pstrdup(t->pool, s.id);
        }
    }
    t->section = 0;
    t->row_open = t->cell_open = false;
    t->empty_cells = 0;
    // A table that says it is for layout is one, whatever its cells: by its
    // role, or by an empty summary.
    const char *summary = attr_last(attrs, "summary");
    if (str_eq_nocase(role, "presentation") || str_eq_nocase(role, "none") ||
        (summary && is_blank(summary))) {
        put_table_start(ctx, false, nullptr);
        return ELT_DONE;
    }
    if (s.summary) {
        if (t->depth <= MAX_DATA_DEPTH) t->data |= uint64_t{1} << (t->depth - 1);
        put_table_start(ctx, true, s.summary);
        return ELT_DONE;
    }
    if (t->depth > MAX_DATA_DEPTH) {
        put_table_start(ctx, false, nullptr);
        return ELT_DONE;
    }
    ctx->state |= ST_TABLE_PENDING;
    return ELT_DONE;
}

int betsie_row(quendra_filter_ctx *ctx, const char *name, int is_end) {
    betsie_tables *t = tables_of(ctx);
    if (ctx->state & ST_TABLE_PENDING) {
        if (str_eq(name, "tr")) {
            t->row_open = !is_end;
            t->empty_cells = 0;
        } else if (unsigned sec = section_of(name)) {
            t->section = is_end ? 0 : static_cast<unsigned char>(sec);
        }
        return ELT_DONE;
    }
    if (!innermost_is_data(t) || ctx->suppress != 0) return ELT_DONE;
    if (!str_eq(name, "tr") && !section_of(name)) return ELT_DONE;  // colgroup, col
    put_text(ctx, is_end ? "</" : "<");
    put_text(ctx, name);
    put_char(ctx, '>');
    return ELT_DONE;
}

int betsie_cell(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs, int is_end) {
    betsie_tables *t = tables_of(ctx);
    if (ctx->state & ST_TABLE_PENDING) {
        if (!str_eq(name, "th")) {
            // An empty cell so far: counted, written once the kind is known.
            if (!is_end) {
                t->cell_open = true;
                if (t->empty_cells < 8) {
                    t->spans[t->empty_cells][0] = span_value(attr_last(attrs, "colspan"));
                    t->spans[t->empty_cells][1] = span_value(attr_last(attrs, "rowspan"));
                }
            } else if (t->cell_open) {
                t->cell_open = false;
                if (t->empty_cells < 255) ++t->empty_cells;
            }
            return ELT_DONE;
        }
        decide(ctx, true);
    }
    ctx->state &= ~static_cast<unsigned>(ST_WORD_END | ST_ALT_WRITTEN);
    if (ctx->suppress != 0) return ELT_DONE;
    if (!innermost_is_data(t)) {
        put_text(ctx, is_end ? "</div>" : "<div class=\"tcell\">");
        return ELT_DONE;
    }
    if (is_end) {
        put_text(ctx, "</");
        put_text(ctx, name);
        put_char(ctx, '>');
        return ELT_DONE;
    }
    put_char(ctx, '<');
    put_text(ctx, name);
    put_allowed_attrs(ctx, CELL_ATTRS, attrs, 1);
    put_char(ctx, '>');
    return ELT_DONE;
}

void betsie_table_element(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs) {
    if (is_table_part(name)) return;
    if (str_eq(name, "caption")) {
        decide(ctx, true);
        return;
    }
    // An image whose text alternative is empty writes nothing in Betsie.
    if (str_eq(name, "img") && is_blank(attr_first(attrs, "alt"))) return;
    decide(ctx, false);
}

bool betsie_table_text(quendra_filter_ctx *ctx, const char *text, apr_size_t len) {
    if (blank_text(text, len)) return false;
    decide(ctx, false);
    return true;
}
