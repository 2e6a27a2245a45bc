// What tokenising the page once would gain: the page's tokenisers side by
// side over the same pages in one process, each with sinks that do nothing.
//
//   libxml2       libxml2's HTML push parser, empty SAX callbacks, the
//                 chunks of the filter (the floor of bench/floor.cpp)
//   scanner       the module's markup scanner alone (a sink that drops all)
//   module-input  what the module runs before its handlers today: charset
//                 decision and decoding, the scanner, then libxml2 (the
//                 engine's own input stage, empty SAX callbacks)
//   gumbo-tree    libgumbo (HTML5 tree construction) to its tree, freed
//   gumbo-tokens  libgumbo's tokeniser alone, switched to the raw-text
//                 states after script, style, title, ... as its tree
//                 builder would (only where built against gumbo 0.10)
//
// Reports MB of input per CPU second of this thread for each. Under
// valgrind --tool=callgrind --toggle-collect=measured_pass, with --passes 1
// and one --mode, the collected instructions are that tokeniser's over one
// pass (bench/tokeniser_floor.sh does that for every mode).
//
//   tokeniser_floor [--mode NAME]... [--chunk N] [--seconds S | --passes N] FILE...
//   tokeniser_floor --modes          the modes of this build, one a line
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gumbo.h>
#include "bench_files.h"

#include <libxml/HTMLparser.h>
#include <libxml/xmlerror.h>

#include "engine_internal.h"
#include "markup_scan.h"

#if QB_GUMBO_INTERNALS
// libgumbo 0.10 exports its tokeniser but installs no header for it: these
// are its internal declarations (src/parser.h, token_type.h, tokenizer.h,
// tokenizer_states.h), which CMake only uses with that version.
extern "C" {
struct GumboInternalParser {
    const GumboOptions *options;
    GumboOutput *output;
    void *tokenizer_state;
    void *parser_state;
};
enum gumbo_token_type { TOK_DOCTYPE, TOK_START_TAG, TOK_END_TAG, TOK_COMMENT, TOK_WHITESPACE,
                        TOK_CHARACTER, TOK_CDATA, TOK_NULL, TOK_EOF };
enum gumbo_lex_state { LEX_DATA, LEX_CHAR_REF_IN_DATA, LEX_RCDATA, LEX_CHAR_REF_IN_RCDATA,
                       LEX_RAWTEXT, LEX_SCRIPT, LEX_PLAINTEXT };
struct gumbo_token {
    gumbo_token_type type;
    GumboSourcePosition position;
    GumboStringPiece original_text;
    union {
        struct {
            const char *name, *public_identifier, *system_identifier;
            bool force_quirks, has_public_identifier, has_system_identifier;
        } doc_type;
        struct {
            GumboTag tag;
            GumboVector attributes;
            bool is_self_closing;
        } start_tag;
        GumboTag end_tag;
        const char *text;
        int character;
    } v;
};
void gumbo_init_errors(GumboInternalParser *parser);
void gumbo_destroy_errors(GumboInternalParser *parser);
void gumbo_tokenizer_state_init(GumboInternalParser *parser, const char *text, size_t len);
void gumbo_tokenizer_state_destroy(GumboInternalParser *parser);
void gumbo_tokenizer_set_state(GumboInternalParser *parser, int state);
bool gumbo_lex(GumboInternalParser *parser, gumbo_token *out);
void gumbo_token_destroy(GumboInternalParser *parser, gumbo_token *token);
}
#endif

namespace {

struct page {
    std::string name, body;
};

std::size_t chunk = 8000;
apr_pool_t *pool;
GumboOptions gumbo_options;
unsigned long events;  // so that no call can be dropped

extern "C" void sax_any(void *) { ++events; }
extern "C" void sax_start(void *, const xmlChar *, const xmlChar **) { ++events; }
extern "C" void sax_end(void *, const xmlChar *) { ++events; }
extern "C" void sax_text(void *, const xmlChar *, int) { ++events; }
extern "C" void sax_comment(void *, const xmlChar *) { ++events; }
extern "C" void quiet(void *, const char *, ...) {}
extern "C" void drop(void *, const char *, std::size_t len) { events += len != 0; }

htmlSAXHandler empty_sax() {
    htmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.startDocument = sax_any;
    sax.endDocument = sax_any;
    sax.startElement = sax_start;
    sax.endElement = sax_end;
    sax.characters = sax_text;
    sax.ignorableWhitespace = sax_text;
    sax.cdataBlock = sax_text;
    sax.comment = sax_comment;
    return sax;
}
htmlSAXHandler sax = empty_sax();

// --- libxml2 alone: bench/floor.cpp's push, with its form of the stall fix.
long position(htmlParserCtxtPtr p) {
    xmlParserInputPtr in = p->input;
    return in ? static_cast<long>(in->consumed) + static_cast<long>(in->cur - in->base) : 0;
}
void step(htmlParserCtxtPtr p, const char *data, int len, int terminate) {
    if (p->hasPErefs & 1) {
        p->checkIndex = 0;
        p->hasPErefs &= ~1;
    }
    htmlParseChunk(p, data, len, terminate);
}
void push(htmlParserCtxtPtr p, const char *data, int len, int terminate) {
    if (len > 0) step(p, data, len, 0);
    while (p->instate != XML_PARSER_EOF && p->input && p->input->cur < p->input->end) {
        long before = position(p);
        step(p, nullptr, 0, 0);
        if (position(p) == before) break;
    }
    if (terminate) step(p, nullptr, 0, 1);
}
constexpr char INITIAL[] = "<!DOCTYPE html>\n";

void run_libxml2(const std::string &b) {
    htmlParserCtxtPtr p = htmlCreatePushParserCtxt(&sax, nullptr, INITIAL, sizeof INITIAL - 1,
                                                   nullptr, XML_CHAR_ENCODING_UTF8);
    if (!p) return;
    htmlCtxtUseOptions(p, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC);
    for (std::size_t off = 0; off < b.size(); off += chunk) {
        std::size_t n = b.size() - off < chunk ? b.size() - off : chunk;
        push(p, b.data() + off, static_cast<int>(n), 0);
    }
    push(p, nullptr, 0, 1);
    htmlFreeParserCtxt(p);
}

// --- The markup scanner alone. It reads UTF-8; the module decodes first,
// which module-input counts and this does not.
void run_scanner(const std::string &b) {
    markup_scanner s;
    scanner_init(&s, drop, nullptr);
    for (std::size_t off = 0; off < b.size(); off += chunk) {
        std::size_t n = b.size() - off < chunk ? b.size() - off : chunk;
        scanner_feed(&s, b.data() + off, n, false);
    }
    scanner_feed(&s, nullptr, 0, true);
}

// --- The engine's input stage, as engine.cpp creates and feeds it.
void run_module_input(const std::string &b) {
    htmlParserCtxtPtr p =
        create_response_parser(&sax, nullptr, INITIAL, sizeof INITIAL - 1, pool, nullptr);
    if (p) {
        for (std::size_t off = 0; off < b.size(); off += chunk) {
            std::size_t n = b.size() - off < chunk ? b.size() - off : chunk;
            if (input_feed(p, b.data() + off, n, false, "text/html") < 0) break;
        }
        input_feed(p, nullptr, 0, true, "text/html");
        htmlFreeParserCtxt(p);
    }
    apr_pool_clear(pool);
}

// --- libgumbo: the whole page at once (it has no push interface).
void run_gumbo_tree(const std::string &b) {
    GumboOutput *out = gumbo_parse_with_options(&gumbo_options, b.data(), b.size());
    events += out->root != nullptr;
    gumbo_destroy_output(&gumbo_options, out);
}

#if QB_GUMBO_INTERNALS
void run_gumbo_tokens(const std::string &b) {
    GumboOutput out;
    std::memset(&out, 0, sizeof out);
    GumboInternalParser p{&gumbo_options, &out, nullptr, nullptr};
    gumbo_init_errors(&p);
    gumbo_tokenizer_state_init(&p, b.data(), b.size());
    gumbo_token t;
    do {
        gumbo_lex(&p, &t);
        ++events;
        if (t.type == TOK_START_TAG) {
            // The tokeniser's state changes that the tree builder makes.
            switch (t.v.start_tag.tag) {
            case GUMBO_TAG_TITLE: case GUMBO_TAG_TEXTAREA:
                gumbo_tokenizer_set_state(&p, LEX_RCDATA);
                break;
            case GUMBO_TAG_STYLE: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
            case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES:
                gumbo_tokenizer_set_state(&p, LEX_RAWTEXT);
                break;
            case GUMBO_TAG_SCRIPT:
                gumbo_tokenizer_set_state(&p, LEX_SCRIPT);
                break;
            case GUMBO_TAG_PLAINTEXT:
                gumbo_tokenizer_set_state(&p, LEX_PLAINTEXT);
                break;
            default:
                break;
            }
        }
        gumbo_token_destroy(&p, &t);
    } while (t.type != TOK_EOF);
    gumbo_tokenizer_state_destroy(&p);
    gumbo_destroy_errors(&p);
}
#endif

struct mode {
    const char *name;
    void (*run)(const std::string &);
};
constexpr mode MODES[] = {
    {"libxml2", run_libxml2},
    {"scanner", run_scanner},
    {"module-input", run_module_input},
    {"gumbo-tree", run_gumbo_tree},
#if QB_GUMBO_INTERNALS
    {"gumbo-tokens", run_gumbo_tokens},
#endif
};


}  // namespace

// One measured pass over every page: the only function callgrind collects
// in with --toggle-collect=measured_pass.
extern "C" __attribute__((noinline)) void measured_pass(const mode *m, const std::vector<page> *pages) {
    for (const page &pg : *pages) m->run(pg.body);
}

int main(int argc, char **argv) {
    std::vector<const mode *> chosen;
    std::vector<page> pages;
    double min_seconds = 2.0;
    unsigned fixed_passes = 0;
    std::size_t total = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--modes")) {
            for (const mode &m : MODES) std::printf("%s\n", m.name);
            return 0;
        } else if (!std::strcmp(argv[i], "--mode") && i + 1 < argc) {
            const char *want = argv[++i];
            const mode *found = nullptr;
            for (const mode &m : MODES)
                if (!std::strcmp(m.name, want)) found = &m;
            if (!found) {
                std::fprintf(stderr, "tokeniser_floor: no mode %s here\n", want);
                return 2;
            }
            chosen.push_back(found);
        } else if (!std::strcmp(argv[i], "--chunk") && i + 1 < argc) {
            chunk = std::strtoul(argv[++i], nullptr, 10);
        } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            min_seconds = std::strtod(argv[++i], nullptr);
        } else if (!std::strcmp(argv[i], "--passes") && i + 1 < argc) {
            fixed_passes = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            page pg{argv[i], {}};
            if (!read_file(argv[i], pg.body)) {
                std::fprintf(stderr, "tokeniser_floor: cannot read %s\n", argv[i]);
                return 2;
            }
            total += pg.body.size();
            pages.push_back(std::move(pg));
        }
    }
    if (pages.empty() || chunk == 0) {
        std::fprintf(stderr, "usage: tokeniser_floor [--mode NAME]... [--chunk N] "
                             "[--seconds S | --passes N] FILE...\n");
        return 2;
    }
    if (chosen.empty())
        for (const mode &m : MODES) chosen.push_back(&m);
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    xmlSetGenericErrorFunc(nullptr, quiet);
    gumbo_options = kGumboDefaultOptions;
    gumbo_options.max_errors = 0;  // a filter has no use for the parse errors

    std::printf("pages=%zu bytes=%zu chunk=%zu\n", pages.size(), total, chunk);
    for (const mode *m : chosen) {
        for (const page &pg : pages) m->run(pg.body);  // warm, untimed
        unsigned passes = 0;
        double used = 0;
        const double t0 = cpu_seconds();
        do {
            measured_pass(m, &pages);
            ++passes;
            used = cpu_seconds() - t0;
        } while (fixed_passes ? passes < fixed_passes : used < min_seconds && passes < 100000);
        const double mb = static_cast<double>(total) * passes / 1e6;
        std::printf("%-13s passes=%u cpu_s=%.3f mb_per_cpu_s=%.2f\n", m->name, passes, used,
                    used > 0 ? mb / used : 0.0);
        std::fflush(stdout);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("events=%lu maxrss_kb=%ld\n", events, ru.ru_maxrss);
    apr_pool_destroy(pool);
    apr_terminate();
    return 0;
}
