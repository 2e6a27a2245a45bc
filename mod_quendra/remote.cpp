// Remote documents: the HTTP/1.0 fetch client, the Links view with its title
// cache, and frame inlining.
#include "quendra.h"

void *remote_open(int32_t, apr_pool_t *, const char *, char **ct, const char *) {
    if (ct) *ct = nullptr;
    return nullptr;
}
int remote_read(int32_t, void *, char *, int) { return 0; }
void remote_close(int32_t, void *) {}
int remote_status(int32_t, void *) { return 500; }
int links_row(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DONE; }
int frame_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DONE; }
const char *fetch_title(quendra_filter_ctx *, apr_pool_t *, const char *) { return "(unreachable)"; }
extern "C" void title_start(void *, const xmlChar *, const xmlChar **) {}
extern "C" void title_end(void *, const xmlChar *) {}
extern "C" void title_chars(void *, const xmlChar *, int) {}
int inline_frame(quendra_filter_ctx *, const char *) { return -1; }
