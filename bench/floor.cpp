// The floor: libxml2's HTML push parser with empty callbacks over the same
// pages, in the chunk sizes the filter sees from httpd. No transformation
// that runs through this parser can be faster, so the views are measured
// against it. Reports MB of input per CPU second of this one thread.
//
// With --stream FILE, one pass over one file read from disk chunk by chunk,
// to show the parser's own memory (maxrss) for a page of any size.
//
// With --jobs N, N processes parse at once and the figure is their total MB
// over their total CPU time: the per-core rate under the same load as a
// server that keeps N cores busy.
//
//   floor [--chunk N] [--seconds S] [--jobs N] [--no-reset|--reset-always] FILE...
//   floor --stream FILE [--chunk N] [--no-reset|--reset-always]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_files.h"

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

namespace {

// Counted so the compiler cannot drop the calls, and so a stalled parse
// (events only at the end) still shows the same total.
unsigned long events;

extern "C" void sax_doc(void *) { ++events; }
extern "C" void sax_start(void *, const xmlChar *, const xmlChar **) { ++events; }
extern "C" void sax_end(void *, const xmlChar *) { ++events; }
extern "C" void sax_text(void *, const xmlChar *, int) { ++events; }
extern "C" void sax_comment(void *, const xmlChar *) { ++events; }
extern "C" void quiet(void *, const char *, ...) {}


// The filter's form of the stall fix: a look-ahead for the end of a tag that
// stopped inside an attribute value keeps a stale index and a flag (libxml2
// keeps it in hasPErefs) but forgets which quote opened the value; from then
// on the parser buffers everything and parses nothing until the end. Only
// then is the index dropped, so long text is not rescanned for every chunk.
// reset: 0 never, 1 that form, 2 before every chunk.
void step(htmlParserCtxtPtr p, const char *data, int len, int terminate, int reset) {
    if (reset == 2 || (reset == 1 && (p->hasPErefs & 1))) {
        p->checkIndex = 0;
        p->hasPErefs &= ~1;
    }
    htmlParseChunk(p, data, len, terminate);
}

long position(htmlParserCtxtPtr p) {
    xmlParserInputPtr in = p->input;
    return in ? static_cast<long>(in->consumed) + static_cast<long>(in->cur - in->base) : 0;
}

// As the filter pushes: the chunk, then empty steps while the parser still
// moves (after the root element libxml2 parses one item per call).
void push(htmlParserCtxtPtr p, const char *data, int len, int terminate, int reset) {
    if (len > 0) step(p, data, len, 0, reset);
    while (p->instate != XML_PARSER_EOF && p->input && p->input->cur < p->input->end) {
        long before = position(p);
        step(p, nullptr, 0, 0, reset);
        if (position(p) == before) break;
    }
    if (terminate) step(p, nullptr, 0, 1, reset);
}

// Same creation as the filter: the whole doctype line as initial chunk and a
// UTF-8 parser that ignores the page's own charset declarations (the filter
// hands libxml2 UTF-8 only), HTML diagnostics off.
void parse_page(htmlSAXHandler *sax, const std::string &page, std::size_t chunk, int reset) {
    static const char initial[] = "<!DOCTYPE html>\n";
    htmlParserCtxtPtr p = htmlCreatePushParserCtxt(sax, nullptr, initial, sizeof initial - 1,
                                                   nullptr, XML_CHAR_ENCODING_UTF8);
    if (!p) return;
    htmlCtxtUseOptions(p, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC);
    for (std::size_t off = 0; off < page.size(); off += chunk) {
        std::size_t n = page.size() - off < chunk ? page.size() - off : chunk;
        push(p, page.data() + off, static_cast<int>(n), 0, reset);
    }
    push(p, nullptr, 0, 1, reset);
    htmlFreeParserCtxt(p);
}

long maxrss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

int stream_file(htmlSAXHandler *sax, const char *path, std::size_t chunk, int reset) {
    FILE *fp = std::fopen(path, "rb");
    if (!fp) {
        std::fprintf(stderr, "floor: cannot read %s\n", path);
        return 2;
    }
    std::vector<char> buf(chunk);
    static const char initial[] = "<!DOCTYPE html>\n";
    htmlParserCtxtPtr p = htmlCreatePushParserCtxt(sax, nullptr, initial, sizeof initial - 1,
                                                   nullptr, XML_CHAR_ENCODING_UTF8);
    if (!p) return 1;
    htmlCtxtUseOptions(p, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC);
    const long before = maxrss_kb();
    const double t0 = cpu_seconds();
    std::size_t total = 0, n;
    while ((n = std::fread(buf.data(), 1, chunk, fp)) > 0) {
        push(p, buf.data(), static_cast<int>(n), 0, reset);
        total += n;
    }
    push(p, nullptr, 0, 1, reset);
    const double used = cpu_seconds() - t0;
    htmlFreeParserCtxt(p);
    std::fclose(fp);
    std::printf("floor stream bytes=%zu chunk=%zu reset=%d cpu_s=%.3f mb_per_cpu_s=%.2f "
                "events=%lu maxrss_before_kb=%ld maxrss_kb=%ld growth_kb=%ld\n",
                total, chunk, reset, used, total / 1e6 / used, events, before, maxrss_kb(),
                maxrss_kb() - before);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::size_t chunk = 8000;
    double min_seconds = 3.0;
    int reset = 1;
    int jobs = 1;
    std::vector<std::string> pages;
    const char *stream = nullptr;
    std::size_t total = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--chunk") && i + 1 < argc) {
            chunk = std::strtoul(argv[++i], nullptr, 10);
        } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            min_seconds = std::strtod(argv[++i], nullptr);
        } else if (!std::strcmp(argv[i], "--jobs") && i + 1 < argc) {
            jobs = std::atoi(argv[++i]);
            if (jobs < 1) jobs = 1;
            if (jobs > 256) jobs = 256;
        } else if (!std::strcmp(argv[i], "--stream") && i + 1 < argc) {
            stream = argv[++i];
        } else if (!std::strcmp(argv[i], "--no-reset")) {
            reset = 0;
        } else if (!std::strcmp(argv[i], "--reset-always")) {
            reset = 2;
        } else {
            std::string s;
            if (!read_file(argv[i], s)) {
                std::fprintf(stderr, "floor: cannot read %s\n", argv[i]);
                return 2;
            }
            total += s.size();
            pages.push_back(std::move(s));
        }
    }
    xmlSetGenericErrorFunc(nullptr, quiet);

    htmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.startDocument = sax_doc;
    sax.endDocument = sax_doc;
    sax.startElement = sax_start;
    sax.endElement = sax_end;
    sax.characters = sax_text;
    sax.ignorableWhitespace = sax_text;
    sax.cdataBlock = sax_text;
    sax.comment = sax_comment;
    if (stream && chunk > 0) return stream_file(&sax, stream, chunk, reset);
    if (pages.empty() || chunk == 0) {
        std::fprintf(stderr, "usage: floor [--chunk N] [--seconds S] [--jobs N] "
                             "[--no-reset|--reset-always] FILE...\n");
        return 2;
    }

    // Each job: one untimed pass to warm caches and libxml2's lazy set-up,
    // then whole passes until the time is reached (at most 100000).
    auto run = [&](double &used, unsigned &passes) {
        for (const auto &pg : pages) parse_page(&sax, pg, chunk, reset);
        const double t0 = cpu_seconds();
        passes = 0;
        do {
            for (const auto &pg : pages) parse_page(&sax, pg, chunk, reset);
            ++passes;
            used = cpu_seconds() - t0;
        } while (used < min_seconds && passes < 100000);
    };

    double used = 0;
    unsigned long passes = 0;
    if (jobs == 1) {
        unsigned n = 0;
        run(used, n);
        passes = n;
    } else {
        int fds[2];
        if (pipe(fds) != 0) return 2;
        for (int j = 0; j < jobs; ++j) {
            if (fork() == 0) {
                close(fds[0]);
                double u = 0;
                unsigned n = 0;
                run(u, n);
                char line[64];
                int len = std::snprintf(line, sizeof line, "%u %.6f %lu\n", n, u, events);
                if (write(fds[1], line, static_cast<std::size_t>(len)) != len) _exit(1);
                _exit(0);
            }
        }
        close(fds[1]);
        FILE *in = fdopen(fds[0], "r");
        unsigned n;
        double u;
        unsigned long ev;
        int got = 0;
        while (in && std::fscanf(in, "%u %lf %lu", &n, &u, &ev) == 3) {
            passes += n;
            used += u;
            events += ev;
            ++got;
        }
        while (wait(nullptr) > 0) {
        }
        if (got != jobs) {
            std::fprintf(stderr, "floor: %d of %d jobs reported\n", got, jobs);
            return 1;
        }
    }

    const double mb = static_cast<double>(total) * passes / 1e6;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("floor pages=%zu bytes=%zu jobs=%d passes=%lu chunk=%zu reset=%d cpu_s=%.3f "
                "mb_per_cpu_s=%.2f events=%lu maxrss_kb=%ld\n",
                pages.size(), total, jobs, passes, chunk, reset, used, mb / used, events,
                ru.ru_maxrss);
    return 0;
}
