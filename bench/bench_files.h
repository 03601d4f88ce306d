// Whole files in and out for the bench's helpers, which stop at the first
// file they cannot read or write (status 2).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string read_file(const char *path)
{
    std::string s;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        std::exit(2);
    }
    char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
        s.append(buffer, n);
    }
    std::fclose(f);
    return s;
}

inline void write_file(const char *path, const std::string &s)
{
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr || std::fwrite(s.data(), 1, s.size(), f) != s.size() || std::fclose(f) != 0) {
        std::perror(path);
        std::exit(2);
    }
}
