// What the bench's one-process programs share: a thread's CPU time and a
// whole file read into memory.
#ifndef BENCH_FILES_H
#define BENCH_FILES_H

#include <sys/resource.h>

#include <cstdio>
#include <string>

// CPU seconds of the calling thread, user and system.
inline double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Appends the file at path to out; false when it cannot be opened.
inline bool read_file(const char *path, std::string &out) {
    FILE *fp = std::fopen(path, "rb");
    if (!fp) return false;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    std::fclose(fp);
    return true;
}

#endif
