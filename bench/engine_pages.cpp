// The engine alone over a folder of pages: every page through one view, in
// chunks as httpd's core hands them out, with no server, no sockets and no
// wrk. Its figures count only the module and its libraries, so a change to
// the hot path shows up without the noise of a loaded machine, and under
// valgrind --tool=callgrind (instructions, not time) it gives the same count
// every run. With --out, each page's output is written to DIR/NAME, for a
// byte-for-byte comparison of two builds.
//
//   engine_pages VIEW PAGES_DIR [--repeat N] [--chunk BYTES] [--out DIR]
//                [--doctype HTML|XHTML|HTML5]
//
// VIEW is a view segment's value (Medium, Betsie-Outline, ...). Fetches
// (frames, titles) are allowed to loopback only; point the pages at an
// origin that refuses (tools/loopback_corpus.py with http://127.0.0.1:9) so
// they fail at once.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "filter_html5.h"

namespace {

std::vector<std::string> pages_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && (n.ends_with(".html") || n.ends_with(".htm"))) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: engine_pages VIEW PAGES_DIR [--repeat N] [--chunk BYTES] [--out DIR] "
                        "[--doctype HTML|XHTML|HTML5]\n");
        return 2;
    }
    std::string view = argv[1], dir = argv[2], out_dir;
    int repeat = 1;
    unsigned char doctype = 0;
    size_t chunk = 8000;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--repeat")) repeat = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--chunk")) chunk = strtoul(argv[i + 1], nullptr, 10);
        else if (!strcmp(argv[i], "--out")) out_dir = argv[i + 1];
        else if (!strcmp(argv[i], "--doctype"))
            doctype = !strcmp(argv[i + 1], "XHTML") ? DOC_XHTML + 1
                      : !strcmp(argv[i + 1], "HTML5") ? DOC_HTML5 + 1
                                                      : DOC_HTML4 + 1;
    }
    if (chunk == 0) chunk = 8000;
    apr_initialize();
    std::vector<std::string> names = pages_in(dir);
    std::vector<std::string> bodies;
    for (const std::string &n : names) bodies.push_back(read_file(dir + "/" + n));
    if (!out_dir.empty()) mkdir(out_dir.c_str(), 0755);
    size_t in_bytes = 0, out_bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < repeat; ++r) {
        for (size_t i = 0; i < names.size(); ++i) {
            std::string uri = "/view=" + view + "/pages/" + names[i];
            EngineRun run(uri.c_str(), "127.0.0.1", 80);
            run.keep_skip = true;
            run.dconf->doctype = doctype;
            run.set_content_type("text/html");
            const std::string &out = run.run(bodies[i], {chunk});
            in_bytes += bodies[i].size();
            out_bytes += out.size();
            if (r == 0 && !out_dir.empty()) {
                if (FILE *f = fopen((out_dir + "/" + names[i]).c_str(), "wb")) {
                    fwrite(out.data(), 1, out.size(), f);
                    fclose(f);
                }
            }
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%s: %zu pages x %d, %.1f MB in, %.1f MB out, %.3f s, %.1f MB/s\n", view.c_str(),
           names.size(), repeat, in_bytes / 1e6, out_bytes / 1e6, s, in_bytes / 1e6 / s);
    apr_terminate();
    return 0;
}
