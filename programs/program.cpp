#include "program.h"

#include <cstdio>
#include <cstring>

#ifndef CHANNEL_BOARD_VERSION
#define CHANNEL_BOARD_VERSION "unknown"
#endif

void printable(char* out, std::size_t size, const char* text)
{
    if (size == 0)
        return;
    std::size_t n = 0;
    for (; text[n] != '\0' && n + 1 < size; ++n) {
        const auto c = static_cast<unsigned char>(text[n]);
        out[n] = c < 0x20 || c > 0x7E ? '?' : static_cast<char>(c);
    }
    out[n] = '\0';
}

int take_arguments(int argc, char** argv, const program_about& about)
{
    if (argc < 2)
        return -1;
    // The name it was started by (octalog-sim, say), for the usage line.
    const char* slash = std::strrchr(argv[0], '/');
    char name[64];
    printable(name, sizeof name, slash != nullptr ? slash + 1 : argv[0]);
    const char* a = argv[1];
    const bool help = std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0;
    const bool version = std::strcmp(a, "--version") == 0;
    if (argc == 2 && help) {
        std::printf("Usage: %s [--help | --version]\n%s", name, about.help);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && version) {
        std::printf("%s (channel-board) %s\n", about.program, CHANNEL_BOARD_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The first argument that does not belong; an option must stand alone.
    char shown[64];
    printable(shown, sizeof shown, help || version ? argv[2] : a);
    std::fprintf(stderr, "%s: unexpected argument '%s' (see %s --help); nothing was started%s\n",
                 about.program, shown, name,
                 about.writes_log ? ", test.dat is as it was" : "");
    return 2;
}
