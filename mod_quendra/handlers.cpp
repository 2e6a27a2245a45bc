// Element handlers: the element handler table, document structure, links and
// resources, and the Outline and Betsie structure handlers.
#include "quendra.h"

int html_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int head_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int body_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int meta_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int noframes_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int frameset_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int anchor_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int base_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int url_attr_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int style_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int script_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int img_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int link_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int heading_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int table_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int row_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }
int cell_handler(quendra_filter_ctx *, const char *, const xmlChar **, int) { return ELT_DEFAULT; }

const element_handler_row element_handlers[] = {{nullptr, nullptr}};
element_handler_fn find_element_handler(const char *) { return nullptr; }
