// The viewport rule: the reader may always zoom, so whatever of the page's
// viewport forbids it is left out.
#include <cstdlib>
#include <cstring>

#include "engine_internal.h"

namespace {

// A viewport's content without what forbids zooming: user-scalable unless
// it allows it, and a maximum-scale below 5. Returns content itself when it
// keeps everything, null when nothing is left, else the items kept joined
// by ", ".
const char *zoomable_viewport(apr_pool_t *p, const char *content) {
    auto trim = [](std::string_view v) {
        while (!v.empty() && is_html_space(v.front())) v.remove_prefix(1);
        while (!v.empty() && is_html_space(v.back())) v.remove_suffix(1);
        return v;
    };
    // A number as browsers read one, its leading part only; 0 for none.
    auto number = [p](std::string_view v) {
        if (v.empty() || !((v[0] >= '0' && v[0] <= '9') || v[0] == '.' || v[0] == '-' || v[0] == '+'))
            return 0.0;
        return strtod(apr_pstrndup(p, v.data(), v.size()), nullptr);
    };
    auto either_device_size = [](std::string_view v) {
        return eq_nocase(v, "device-width") || eq_nocase(v, "device-height");
    };
    std::string_view rest(content);
    // Each item comes out no longer than it came in, plus ", ".
    char *out = static_cast<char *>(apr_palloc(p, 2 * rest.size() + 1));
    std::size_t used = 0;
    auto append = [&](std::string_view piece) {
        memcpy(out + used, piece.data(), piece.size());
        used += piece.size();
    };
    bool dropped = false;
    while (!rest.empty()) {
        const std::size_t cut = rest.find_first_of(",;");
        std::string_view item = trim(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        std::string_view key = trim(item.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(item.substr(eq + 1));
        bool keep = true;
        if (eq_nocase(key, "user-scalable")) {
            // What browsers take as allowing it; anything else forbids.
            const double n = number(value);
            keep = eq_nocase(value, "yes") || either_device_size(value) || n >= 1 || n <= -1;
        } else if (eq_nocase(key, "maximum-scale")) {
            keep = number(value) >= 5 || either_device_size(value);
        }
        if (!keep) {
            dropped = true;
            continue;
        }
        if (used) append(", ");
        append(key);
        if (eq != std::string_view::npos) {
            append("=");
            append(value);
        }
    }
    if (!dropped) return content;
    out[used] = '\0';
    return used ? out : nullptr;
}

struct viewport_rewrite {
    const char *content;  // what the content attribute becomes
    bool written;
};

bool rewrite_viewport_attr(quendra_filter_ctx *, void *baton, const char *name, const char **value) {
    auto *vr = static_cast<viewport_rewrite *>(baton);
    if (!str_eq(name, "content")) return true;
    if (vr->written || !*value) return false;
    vr->written = true;
    *value = vr->content;
    return true;
}

}  // namespace

int viewport_meta(quendra_filter_ctx *ctx, const char *name, const xmlChar **attrs) {
    // The reader may always zoom: whatever of the page's viewport forbids it goes.
    viewport_rewrite vr{nullptr, false};
    const char *content = attr_first(attrs, "content");
    if (!content) return ELT_DEFAULT;
    vr.content = zoomable_viewport(scratch_pool(ctx), content);
    if (vr.content == content) return ELT_DEFAULT;
    if (!vr.content || ctx->suppress != 0) return ELT_DONE;
    put_rewritten_tag(ctx, name, attrs, rewrite_viewport_attr, &vr);
    return ELT_DONE;
}
