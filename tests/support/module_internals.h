// Functions of the module that its own tables and files call and that tests
// reach into directly; no other part of the module uses them.
#ifndef MODULE_INTERNALS_H
#define MODULE_INTERNALS_H

#include "quendra.h"

// Directive handlers (mod_quendra.cpp's directive table).
const char *set_http_timeout(cmd_parms *cmd, void *cfg, const char *arg);
const char *add_handler(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_tabindex(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_toolbar_pos(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_doctype(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_head_banner(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_top_banner(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_foot_banner(cmd_parms *cmd, void *cfg, const char *arg);
const char *add_var(cmd_parms *cmd, void *cfg, const char *name, const char *type,
                    const char *value);
const char *set_default_view(cmd_parms *cmd, void *cfg, const char *arg);
const char *add_url_map(cmd_parms *cmd, void *cfg, const char *from, const char *to);
const char *set_view(cmd_parms *cmd, void *cfg, const char *view, const char *setting);
const char *add_fetch_allow(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_fetch_ca_file(cmd_parms *cmd, void *cfg, const char *arg);
const char *set_fetch_client(cmd_parms *cmd, void *cfg, const char *arg);
// The server-wide state's pool clean-up.
apr_status_t server_conf_cleanup(void *data);

// The toolbar's pieces (navigation.cpp).
// current: the entry of the view in force, marked as such.
void toolbar_entry(quendra_filter_ctx *ctx, const char *view, const char *subview,
                   unsigned char key, bool current = false);
void toolbar_href(quendra_filter_ctx *ctx, const char *view, const char *subview);
void toolbar_proxy_href(quendra_filter_ctx *ctx, const char *view, const char *subview);

// The title parser's SAX callbacks (remote_titles.cpp).
extern "C" {
void title_start(void *state, const xmlChar *name, const xmlChar **attrs);
void title_end(void *state, const xmlChar *name);
void title_chars(void *state, const xmlChar *text, int len);
}

#endif
