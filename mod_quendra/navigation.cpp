// Navigation aids: URL rewriting that keeps the reader in the view, and the
// view toolbar.
#include "quendra.h"

const char *map_url(quendra_filter_ctx *, const char *url) { return url; }
const char *add_view_prefix(quendra_filter_ctx *, const char *url) { return url; }
const char *view_link(quendra_filter_ctx *, const char *url) { return url; }
const char *resolve_url(quendra_filter_ctx *, const char *url, const char *, int) { return url; }
void write_toolbar(quendra_filter_ctx *) {}
void toolbar_entry(quendra_filter_ctx *, const char *, const char *, unsigned char) {}
void toolbar_href(quendra_filter_ctx *, const char *, const char *) {}
void toolbar_proxy_href(quendra_filter_ctx *, const char *, const char *) {}
