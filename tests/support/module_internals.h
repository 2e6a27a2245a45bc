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
const char *set_fetch_client_kind(cmd_parms *cmd, void *cfg, const char *arg);

#endif
