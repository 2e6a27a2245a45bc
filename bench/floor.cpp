// The floor: libxml2's HTML push parser with empty callbacks over the same
// pages, in the chunk sizes the filter sees from httpd. No transformation
// that runs through this parser can be faster, so the views are measured
// against it. Reports MB of input per CPU second of this one thread.
//
// With --jobs N, N processes parse at once and the figure is their total MB
// over their total CPU time: the per-core rate under the same load as a
// server that keeps N cores busy.
//
//   floor [--chunk N] [--seconds S] [--jobs N] [--no-reset] FILE...
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool read_file(const char *path, std::string &out) {
    FILE *fp = std::fopen(path, "rb");
    if (!fp) return false;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    std::fclose(fp);
    return true;
}

// Same creation as the filter: the whole doctype line as initial chunk and a
// UTF-8 parser that ignores the page's own charset declarations (the filter
// hands libxml2 UTF-8 only), HTML diagnostics off.
void parse_page(htmlSAXHandler *sax, const std::string &page, std::size_t chunk, bool reset) {
    static const char initial[] = "<!DOCTYPE html>\n";
    htmlParserCtxtPtr p = htmlCreatePushParserCtxt(sax, nullptr, initial, sizeof initial - 1,
                                                   nullptr, XML_CHAR_ENCODING_UTF8);
    if (!p) return;
    htmlCtxtUseOptions(p, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC);
    for (std::size_t off = 0; off < page.size(); off += chunk) {
        std::size_t n = page.size() - off < chunk ? page.size() - off : chunk;
        // A look-ahead that failed at the previous chunk boundary leaves a
        // stale index behind; without the reset the parser buffers the rest
        // of the page and parses nothing until the end.
        if (reset) p->checkIndex = 0;
        htmlParseChunk(p, page.data() + off, static_cast<int>(n), 0);
    }
    if (reset) p->checkIndex = 0;
    htmlParseChunk(p, nullptr, 0, 1);
    htmlFreeParserCtxt(p);
}

}  // namespace

int main(int argc, char **argv) {
    std::size_t chunk = 8000;
    double min_seconds = 3.0;
    bool reset = true;
    int jobs = 1;
    std::vector<std::string> pages;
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
        } else if (!std::strcmp(argv[i], "--no-reset")) {
            reset = false;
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
    if (pages.empty() || chunk == 0) {
        std::fprintf(stderr, "usage: floor [--chunk N] [--seconds S] [--jobs N] [--no-reset] FILE...\n");
        return 2;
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
    std::printf("floor pages=%zu bytes=%zu jobs=%d passes=%lu chunk=%zu reset=%d cpu_s=%.3f "
                "mb_per_cpu_s=%.2f events=%lu\n",
                pages.size(), total, jobs, passes, chunk, reset ? 1 : 0, used, mb / used, events);
    return 0;
}
