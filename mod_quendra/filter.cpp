// Response filter engine: the output filter, its per-response context, the
// SAX serialiser and the attribute whitelist.
#include "quendra.h"

extern "C" int filter_init(ap_filter_t *) { return 0; }
extern "C" apr_status_t quendra_out_filter(ap_filter_t *f, apr_bucket_brigade *bb) {
    return ap_pass_brigade(f->next, bb);
}
extern "C" void on_start_document(void *) {}
extern "C" void on_end_document(void *) {}
extern "C" void on_start_element(void *, const xmlChar *, const xmlChar **) {}
extern "C" void on_end_element(void *, const xmlChar *) {}
extern "C" void on_characters(void *, const xmlChar *, int) {}
extern "C" void on_cdata(void *, const xmlChar *, int) {}
extern "C" void on_comment(void *, const xmlChar *) {}
quendra_filter_ctx *get_filter_ctx(ap_filter_t *) { return nullptr; }
htmlSAXHandler *make_sax_handler(apr_pool_t *p) {
    return static_cast<htmlSAXHandler *>(apr_pcalloc(p, sizeof(htmlSAXHandler)));
}
char *charset_of(apr_pool_t *, const char *) { return nullptr; }
void fill_whitelist(xmlHashTablePtr) {}
int attr_allowed(const char *, const char *) { return 0; }
void put_escaped(quendra_filter_ctx *, const char *) {}
void put_text(quendra_filter_ctx *, const char *) {}
void put_bytes(quendra_filter_ctx *, const char *, apr_size_t) {}
void put_char(quendra_filter_ctx *, char) {}
int put_allowed_attrs(quendra_filter_ctx *, const char *, const xmlChar **, int) { return 0; }
htmlParserCtxtPtr create_doc_parser(htmlSAXHandler *, void *, const char *, apr_pool_t *) {
    return nullptr;
}
int push_chunk(htmlParserCtxtPtr, const char *, int, int) { return 0; }
const char *attr_first(const xmlChar **, const char *) { return nullptr; }
const char *attr_last(const xmlChar **, const char *) { return nullptr; }
