// The markup scanner: every parser of the engine reads the page through it.
// It tokenises the decoded page as a browser does and hands libxml2 a form
// of it that libxml2 cannot read differently: where the two tokenisers
// part (raw text elements, bogus comments, quotes in attribute names, a
// script's end tag split across chunks), what a browser treats as text or
// as inert reaches libxml2 as text or not at all. Plain C++: no httpd or
// libxml2 types; one scanner per parser, fed in chunks of any size.
#ifndef MARKUP_SCAN_H
#define MARKUP_SCAN_H

#include <cstddef>
#include <cstdint>

// Receives the scanner's output, in pieces.
typedef void (*scan_sink_fn)(void *baton, const char *data, std::size_t len);

// Receives the attributes of start tags instead of the sink
// (scanner_route_attrs): the tag reaches the sink as "<name>" or
// "<name/>", and its attributes, as the scanner would have written them,
// come here in order.
struct scan_attr_sink {
    // An attribute of the start tag (name lower case); has_value: its value
    // follows, by value. False: the receiver wrote back the tag's
    // attributes so far as text (scanner_write), and this one and the rest
    // of the tag are written as text too.
    bool (*attr)(void *baton, const char *name, std::size_t len, bool has_value);
    // Bytes of that value as in the page (the scanner would have escaped
    // only its double quotes); false as above, this piece not taken.
    bool (*value)(void *baton, const char *data, std::size_t len);
    // The start tag's name has been written; its ">" comes next.
    void (*tag_end)(void *baton);
    // The document ends inside the tag: the attributes go back as text,
    // the last value without its closing quote when value_open.
    void (*spill)(void *baton, bool value_open);
};

struct markup_scanner {
    scan_sink_fn sink;
    scan_sink_fn script_sink;   // the content of scripts and style sheets (default: sink)
    scan_sink_fn text_sink;     // text between tags (null: sink)
    void *baton;
    unsigned char state;
    unsigned char raw;          // the raw-text kind in force (RAW_*)
    unsigned char script_esc;   // script data escape state (0 none, 1 escaped, 2 double)
    unsigned char flags;        // SCAN_* below
    unsigned char quote;        // quote of the attribute value being read
    unsigned char foreign;      // depth of svg and math elements open
    unsigned char foreign_root; // the outermost of them: 1 svg, 2 math
    unsigned char points;       // svg title, desc, ... open in them (HTML inside)
    unsigned char inert;        // inside fallback content a browser never runs (RAW_INERT_*)
    unsigned char match;        // bytes of a literal matched so far
    unsigned char held_len;
    unsigned char name_len;
    unsigned char attr_len;
    unsigned char value_len;    // bytes of the value held back to judge its URL
    char held[24];              // bytes read ahead for a decision not yet made
    char name[48];              // tag name, lower case
    char attr[48];              // attribute name, lower case
    char value[40];             // the value's first bytes, in an inert region
    unsigned char aside;        // 1: this start tag's attributes go to attr_sink, 2: spilled
    const scan_attr_sink *attr_sink;  // null: attributes stay in the tags
    unsigned short out_len;
    char out[256];              // small pieces of output gathered for one sink call
};

// Starts a scanner that writes to sink.
void scanner_init(markup_scanner *s, scan_sink_fn sink, void *baton);
// Sends the content of scripts and style sheets (what lies between their
// start and end tags, as libxml2 would read it) to sink instead; the tags
// themselves still go to the scanner's sink.
void scanner_route_scripts(markup_scanner *s, scan_sink_fn sink);
// Sends text between tags (as it is in the page, with "&lt;" for a "<"
// that starts no markup) to sink instead; the text of title, textarea, xmp,
// plaintext and svg CDATA sections still goes to the scanner's sink.
void scanner_route_text(markup_scanner *s, scan_sink_fn sink);
// Sends the attributes of start tags to fns instead of the sink (see
// scan_attr_sink).
void scanner_route_attrs(markup_scanner *s, const scan_attr_sink *fns);
// Writes len bytes to the scanner's output at this point of it (for a
// scan_attr_sink that gives attributes back as text).
void scanner_write(markup_scanner *s, const char *data, std::size_t len);
// Scans len bytes of UTF-8 markup; final: the end of the document (what is
// still held back goes out).
void scanner_feed(markup_scanner *s, const char *data, std::size_t len, bool final);

#endif  // MARKUP_SCAN_H
