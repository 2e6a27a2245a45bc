// The attribute policy of every tag writer: which of a tag's attributes each
// output writes, in what form (on/off attributes in full, ARIA as the
// doctype declares it, URLs through the caller's rewrite), and what the
// views without scripts leave out.
#include <cstring>

#include "engine_internal.h"
#include "filter_html5.h"
#include "name_index.h"

// ARIA states and properties that only widgets and structures carry (not
// global ones): a link that is a link no more, a generic element, may not.
namespace {
constexpr std::string_view WIDGET_STATES[] = {
    "aria-activedescendant", "aria-autocomplete", "aria-checked", "aria-expanded", "aria-level",
    "aria-modal", "aria-multiline", "aria-multiselectable", "aria-orientation",
    "aria-placeholder", "aria-posinset", "aria-pressed", "aria-readonly", "aria-required",
    "aria-selected", "aria-setsize", "aria-sort", "aria-valuemax", "aria-valuemin",
    "aria-valuenow", "aria-valuetext"};
constexpr auto same_name = [](std::string_view n) { return n; };
constexpr auto WIDGET_STATE_INDEX = make_name_index<64>(WIDGET_STATES, same_name);
static_assert(longest_chain(WIDGET_STATE_INDEX) <= 3);
}  // namespace

bool is_widget_state(std::string_view n) {
    return n.size() > 5 && n[0] == 'a' && find_name_row(WIDGET_STATES, WIDGET_STATE_INDEX, same_name, n) >= 0;
}

int entry_allows(const char *entry, std::string_view name) {
    // The bound and the odd names as attr_allowed has them.
    if (!entry || name.empty() || name.size() > 20) return attr_allowed(entry, name.data());
    // "|name|" found from the name's first letter, not by a probe built
    // for strstr (strncmp: the entry may end before the name would).
    for (const char *p = std::strchr(entry, name[0]); p; p = std::strchr(p + 1, name[0]))
        if (p > entry && p[-1] == '|' && std::strncmp(p, name.data(), name.size()) == 0 && p[name.size()] == '|')
            return 1;
    return 0;
}

namespace {

bool is_url_attr(std::string_view n) {
    return n == "href" || n == "src" || n == "action" || n == "formaction" || n == "data" ||
           n == "classid" || n == "codebase" || n == "longdesc" || n == "usemap" || n == "cite";
}

// A whole number as the page may write one ("-1", "0"); what a browser
// would not read as one sets no tab order.
bool is_integer(const char *v) {
    if (!v) return false;
    if (*v == '-' || *v == '+') ++v;
    if (!*v) return false;
    for (; *v; ++v)
        if (*v < '0' || *v > '9') return false;
    return true;
}


// What one tag says about itself, for attributes that depend on others.
struct tag_facts {
    const char *style = nullptr;
    const char *href = nullptr;
    const char *role = nullptr;
    bool hidden = false, titled = false, labelled = false, aria_required = false, has_id = false;
    bool has_role = false, has_type = false, has_src = false, has_defer = false;
};

tag_facts facts_of(const xmlChar **attrs) {
    tag_facts f;
    for (int i = 0; attrs[i]; i += 2) {
        std::string_view n(xc(attrs[i]));
        const char *v = xc(attrs[i + 1]);
        if (n == "style") f.style = v ? v : "";
        else if (n == "hidden") f.hidden = true;
        else if (n == "title") f.titled = f.titled || !is_blank(v);
        else if (n == "aria-label" || n == "aria-labelledby") f.labelled = f.labelled || !is_blank(v);
        else if (n == "aria-required") f.aria_required = true;
        else if (n == "id") f.has_id = true;
        else if (n == "href") f.href = v;
        else if (n == "role") f.has_role = !is_blank(v), f.role = v;
        else if (n == "type") f.has_type = true;
        else if (n == "src") f.has_src = !is_blank(v);
        else if (n == "defer") f.has_defer = true;
    }
    return f;
}

// The names an XHTML tag has written so far: XML allows each once.
struct written_names {
    const char *name[48];
    unsigned n = 0;
};

void put_attr_out(quendra_filter_ctx *ctx, const char *name, const char *value,
                  written_names *seen = nullptr) {
    if (seen) {
        if (!xml_name_ok(name)) return;
        for (unsigned i = 0; i < seen->n; ++i)
            if (str_eq(seen->name[i], name)) return;
        if (seen->n < sizeof seen->name / sizeof seen->name[0]) seen->name[seen->n++] = name;
    }
    put_char(ctx, ' ');
    put_escaped(ctx, name);
    put_sv(ctx, "=\"");
    put_escaped(ctx, value);
    put_char(ctx, '"');
}

// The doctypes want a script's or style sheet's type: the one a browser
// takes when there is none.
void put_default_type(quendra_filter_ctx *ctx, std::string_view el) {
    if (el == "script") put_sv(ctx, " type=\"text/javascript\"");
    else if (el == "style") put_sv(ctx, " type=\"text/css\"");
}

}  // namespace

int put_allowed_attrs(quendra_filter_ctx *ctx, const char *entry, const xmlChar **attrs,
                      int drop_style, attr_rewrite_fn rewrite, void *baton) {
    int wrote_id = 0;
    if (!entry) return 0;
    const std::string_view el(ctx->tag_name ? ctx->tag_name : "");
    if (!attrs) {
        if (ctx->doc != DOC_HTML5) put_default_type(ctx, el);
        return 0;
    }
    const auto kind = static_cast<doc_kind>(ctx->doc);
    const bool html5 = kind == DOC_HTML5;
    const bool no_scripts = view_without_scripts(ctx);
    const tag_facts f = facts_of(attrs);
    const char *extra = html5 ? html5_extra_attrs(el) : "";
    const bool field = el == "input" || el == "select" || el == "textarea";
    const char *security = security_attrs(el);
    // Hidden content where the doctype has no hidden: out of sight by style.
    const bool hide_by_style = f.hidden && !html5 && !drop_style;
    // A link whose script URL is left out is a link no more: a name of its
    // own would be a name on nothing (and is not allowed there).
    const bool dead_link = no_scripts && el == "a" && !f.has_role && f.href && is_active_url(f.href, false);
    // A widget role on what is no link, button or field promises what only
    // the removed scripts did: it goes, with its tab stop and its states.
    // A link keeps its own role (and its name); its widget role would want
    // a parent widget that may be gone with it.
    const bool live_link = el == "a" && f.href && !is_active_url(f.href, false);
    const bool dead_widget = no_scripts && f.role && is_widget_role(f.role) && el != "button" &&
                             el != "input" && el != "select" && el != "textarea";
    bool wrote_style = false;
    written_names xml_seen;
    written_names *seen = kind == DOC_XHTML ? &xml_seen : nullptr;
    // An anchor's name and id of one value stay one value.
    struct {
        const char *from = nullptr;
        const char *to = nullptr;
    } same_target;
    for (int i = 0; attrs[i]; i += 2) {
        const char *name = xc(attrs[i]);
        const std::string_view n(name);
        const char *value = xc(attrs[i + 1]);
        const char *out = name;
        if (drop_style && n == "style") continue;
        if (n == "role") {
            if (!role_value_ok(value, kind)) continue;
        } else if (const aria_attr *a = find_aria(n)) {
            if (!aria_declared_on(el, kind)) {
                // A frame is named by its title there (aria-hidden on an
                // inline frame is kept by a span around it).
                if (n != "aria-label" || f.titled || is_blank(value)) continue;
                out = "title";
            }
            value = aria_output_value(a, value, kind);
            if (!value) continue;
        } else if (n == "autocomplete" && (field || el == "form")) {
            if (!value) continue;
        } else if (n == "required" && field) {
            if (!html5) {
                if (f.aria_required) continue;
                out = "aria-required";
                value = "true";
            }
        } else if (n == "placeholder" && (el == "input" || el == "textarea")) {
            // A name for the field where the doctype has no placeholder.
            if (!html5) {
                if (f.titled || f.labelled || is_blank(value)) continue;
                out = "title";
            }
        } else if (n == "async" && el == "script" && !html5) {
            // Where the doctype has no async, a script that would not hold
            // the page up is deferred: it still does not block, and an
            // async script cannot count on an order anyway. Inline, async
            // does nothing.
            if (!f.has_src || f.has_defer) continue;
            out = "defer";
            value = "defer";
        } else if (security && in_security_attrs(security, name)) {
            // A bare sandbox or crossorigin is the empty value (a full form
            // would name a token that does not exist).
            if (!value) value = "";
        } else if (n == "hidden") {
            if (!html5) continue;
        } else if (n == "tabindex" && !entry_allows(entry, n)) {
            // Where the page puts an element in the keyboard's way or keeps
            // it out (an advertisement's frame), as the ARIA document types
            // allow on every element of the body. A value below 0 is kept
            // under HTML 4.01 too, whose NUMBER has no sign, as on links and
            // fields: without it the frame is a tab stop again.
            if (!html5 && !(entry_allows(entry, "class") && is_integer(value))) continue;
        } else if (!entry_allows(entry, n) &&
                   !(html5 && (entry_allows(extra, n) || entry_allows(HTML5_GLOBAL_ATTRS, n)))) {
            continue;
        }
        // A listed value, as the doctype spells it, or none where a browser
        // would ignore the page's own.
        if (!html5 && out == name && !(value = listed_value(el, n, value)) && xc(attrs[i + 1])) continue;
        if (no_scripts && is_event_attr(n)) continue;
        if (no_scripts && value && is_url_attr(n) && is_active_url(value, n == "src")) continue;
        if (dead_link && (n == "aria-label" || n == "aria-labelledby" || is_widget_state(n))) continue;
        if (dead_widget && (n == "role" || n == "aria-haspopup" || is_widget_state(n) ||
                            (!live_link && (n == "tabindex" || n == "aria-label" || n == "aria-labelledby"))))
            continue;
        // What a script would change: without scripts nothing is controlled
        // (and what is, hidden or replaced, may not be written at all).
        if (no_scripts && n == "aria-controls") continue;
        // A browser reading the XHTML output as HTML knows only lang; the
        // XHTML+ARIA document type knows only xml:lang. Readers come first.
        if (kind == DOC_XHTML && n == "lang" && value) {
            if (rewrite && !rewrite(ctx, baton, name, &value)) continue;
            put_attr_out(ctx, "lang", value, seen);
            put_attr_out(ctx, "xml:lang", value, seen);
            continue;
        }
        if (kind == DOC_XHTML && n == "name" && (el == "a" || el == "map")) {
            // XHTML+ARIA names anchors by id alone.
            if (f.has_id || !value) continue;
            out = "id";
        }
        if (n == "style" && hide_by_style) {
            value = apr_pstrcat(scratch_pool(ctx), value ? value : "", ";display:none", nullptr);
            wrote_style = true;
        }
        if (rewrite && !rewrite(ctx, baton, name, &value)) continue;
        // Ids and anchor names are targets in one page, inlined frames included.
        if (value && (str_eq(out, "id") || (str_eq(out, "name") && (el == "a" || el == "map")))) {
            if (str_eq(value, same_target.from)) {
                value = same_target.to;
            } else {
                same_target.from = value;
                value = same_target.to = unique_target(ctx, value);
            }
        }
        // A bare on/off attribute in its full form; any other has the empty value.
        // The HTML 4.01 and XHTML doctypes know only the full form, whatever
        // the page wrote (a browser reads checked="" as checked).
        if (!value || (!html5 && out == name && is_boolean_attr(n))) value = is_boolean_attr(n) ? name : "";
        put_attr_out(ctx, out, value, seen);
        if (str_eq(out, "id")) wrote_id = 1;
    }
    if (hide_by_style && !wrote_style) put_sv(ctx, " style=\"display:none\"");
    if (!html5 && !f.has_type) put_default_type(ctx, el);
    return wrote_id;
}
