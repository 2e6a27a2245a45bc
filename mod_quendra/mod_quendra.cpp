// Module frame and configuration: module record, directives, configuration
// records and the request hooks that take the view out of the URL.
#include "quendra.h"

apr_thread_mutex_t *title_cache_lock = nullptr;
ap_filter_rec_t *quendra_filter_rec = nullptr;
ap_filter_rec_t *quendra20_filter_rec = nullptr;

void *create_dir_conf(apr_pool_t *p, char *) {
    auto *c = static_cast<quendra_dir_conf *>(apr_pcalloc(p, sizeof(quendra_dir_conf)));
    c->tag_close = HTML_TAG_CLOSE;
    c->handlers = "text/html";
    c->default_view = VIEW_UNSET;
    c->toolbar_pos = TOOLBAR_END;
    return c;
}
void *merge_dir_conf(apr_pool_t *, void *, void *child) { return child; }
void *create_server_conf(apr_pool_t *p, server_rec *) {
    auto *s = static_cast<quendra_server_conf *>(apr_pcalloc(p, sizeof(quendra_server_conf)));
    s->title_cache = xmlHashCreate(80);
    s->allowed_attrs = xmlHashCreate(80);
    s->pool = p;
    s->view_pattern = ap_pregcomp(p, VIEW_PATTERN, 0);
    fill_whitelist(s->allowed_attrs);
    return s;
}
apr_status_t server_conf_cleanup(void *) { return APR_SUCCESS; }
void register_hooks(apr_pool_t *) {}
int parse_view_from_uri(request_rec *) { return DECLINED; }
int mark_proxy_filename(request_rec *) { return DECLINED; }

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA quendra_module = {
    STANDARD20_MODULE_STUFF, create_dir_conf, merge_dir_conf, create_server_conf, nullptr,
    nullptr, register_hooks, 0};
}
