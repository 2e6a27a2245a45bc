// The input side's own record, shared by its two files: filter_input.cpp
// (the charset, decoding, feeding libxml2) and filter_input_routes.cpp
// (what goes to the handlers past libxml2's readers).
#ifndef QUENDRA_FILTER_INPUT_H
#define QUENDRA_FILTER_INPUT_H

#include "engine_internal.h"
#include "markup_scan.h"

#include <cstdint>

#include <libxml/encoding.h>

namespace input_side {

constexpr apr_size_t DECODE_BUF = 8192;
constexpr int TAIL_MAX = 16;

// ---------------------------------------------------------------------------
// Input decoding. Every parser of ours is fed UTF-8 only: the body is
// decoded here with the charset settled before the first byte reaches the
// parser, so the result does not depend on where the body is split, and a
// byte the charset rejects never halts the parser (libxml2 stops for good on
// a conversion error). Such a byte is kept as UTF-8 when it starts a valid
// UTF-8 sequence, and read as Latin-1 otherwise.

struct doc_input {
    htmlParserCtxtPtr parser;
    apr_pool_t *pool;
    const quendra_request_info *r;   // for diagnostics; may be null
    const char *declared;            // charset named by the content type, unquoted
    xmlCharEncodingHandlerPtr handler; // null: the input is UTF-8
    bool decided;
    bool dead;                       // the parser stopped; nothing more is pushed
    char *hold;
    apr_size_t hold_len;
    unsigned char tail[TAIL_MAX];    // incomplete sequence carried to the next chunk
    int tail_len;
    char *out;
    apr_size_t out_len;
    markup_scanner scan;             // between the decoded text and the parser
    unsigned char script_route;      // where the open script's content goes (ROUTE_*)
    uint64_t fed;                    // bytes given to the parser (pushed or in out)
    // Start-tag attributes kept aside (attr_arena below): records
    // [attr_head, attr_len) wait for their tags' startElement; the tag
    // being read is built in [attr_len, attr_build).
    char *attr_arena;
    apr_size_t attr_cap, attr_head, attr_len, attr_build;
    apr_size_t attr_value;           // offset of the open value's length, or 0
    bool attr_open;                  // a record is being built
    bool attr_skip;                  // the attribute being read repeats a name: dropped
    const xmlChar **atts;            // the array handed to startElement
    apr_size_t atts_cap;
    // Text between tags, held up to its end (TEXT_HOLD at most; a longer
    // run goes to the parser as it comes, text_long).
    char *text;
    apr_size_t text_len;
    bool text_long;
    bool text_pieces;                // script_piece hands text (characters)
    // A NUL came from the decoder (only a charset other than UTF-8 gives
    // one): libxml2 ends names, values and tags at a NUL where the scanner
    // reads on, so from here on it reads attributes and text itself.
    bool nul_seen;
};

// Script and style content: libxml2 reads it one character at a time, so
// it goes to the parser's handlers directly once libxml2 has read the start
// tag (ROUTE_HANDLERS), or, where libxml2 did not open the element as the
// scanner did, through the parser as any text (ROUTE_PARSER).
enum : unsigned char { ROUTE_UNDECIDED, ROUTE_HANDLERS, ROUTE_PARSER };

enum class decode_kind { utf8, input_func, iconv_func };


// Between the two files.
void flush_out(doc_input *in, bool all = false);
void parser_bytes(doc_input *in, const char *data, std::size_t len);
void end_text(doc_input *in, bool markup_next);
int push_utf8(htmlParserCtxtPtr parser, const char *data, int len, int terminate);
long parse_position(htmlParserCtxtPtr parser);
// The scanner's sinks for script content, text and attributes.
void script_text(void *baton, const char *data, std::size_t len);
void text_run(void *baton, const char *data, std::size_t len);
extern const scan_attr_sink ATTR_SINK;
// The input whose parser runs: its startElement takes the attributes.
extern thread_local doc_input *parsing;

}  // namespace input_side

#endif
