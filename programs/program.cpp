/*
 * Reads a program's command line and prepares text for the terminal. take_arguments settles a lone
 * help or version request first, then walks the options, storing each accepted one in the caller's
 * run_options. One pointer, wrong, carries the outcome: it is null once everything is accepted,
 * otherwise it names the text for the error message. Text taken from the command line passes
 * through printable before it is printed.
 */
#include "program.h"

#include <cstdio>
#include <cstring>

#ifndef CHANNEL_BOARD_VERSION
#define CHANNEL_BOARD_VERSION "unknown"
#endif

const char* program_version()
{
    return CHANNEL_BOARD_VERSION;
}

int say_version(const char* program)
{
    std::printf("%s (channel-board) %s\n", program, CHANNEL_BOARD_VERSION);
    // The flush makes a failed write, such as to a full disk, show up in the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void printable(char* out, std::size_t size, const char* text)
{
    if (size == 0)
        return;
    std::size_t n = 0;
    // The + 1 keeps a place for the NUL: with size 64, at most 63 characters are copied and the
    // rest is dropped.
    for (; text[n] != '\0' && n + 1 < size; ++n) {
        const auto c = static_cast<unsigned char>(text[n]);
        out[n] = c < 0x20 || c > 0x7E ? '?' : static_cast<char>(c);
    }
    out[n] = '\0';
}

namespace {

// N of --keep-runs: a whole number, 0 or more.
bool runs_to_keep(const char* text, int* n)
{
    // Refuses empty text, a sign or a leading space, so the loop below starts on a digit.
    if (*text < '0' || *text > '9')
        return false;
    long v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + (*text - '0');
        // Checked after every digit, so v stays far below overflow however long the text: 1000000
        // passes, 1000001 does not.
        if (v > 1000000)
            return false;
    }
    *n = static_cast<int>(v);
    // Text after the digits fails the whole: "12x" returns false, although *n is already 12.
    return *text == '\0';
}

}  // namespace

int take_arguments(int argc, char** argv, const program_about& about, run_options* options)
{
    // Also keeps argv[0] from being read when argc is 0.
    if (argc < 2)
        return -1;
    // The name it was started by (octalog-sim, say), for the usage line.
    const char* slash = std::strrchr(argv[0], '/');
    char name[64];
    printable(name, sizeof name, slash != nullptr ? slash + 1 : argv[0]);
    const char* a = argv[1];
    const bool help = std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0;
    // -V as the GNU programs take it, beside -h.
    const bool version = std::strcmp(a, "-V") == 0 || std::strcmp(a, "--version") == 0;
    const bool logs = options != nullptr && about.writes_log;
    if (argc == 2 && help) {
        // A logger's options on a line of their own: with the longest name,
        // octalog-sim-silent, the usage fits a terminal's 80 columns.
        if (logs)
            std::printf("Usage: %s [-C DIR] [--keep-runs N] [--describe FILE]\n"
                        "         [--busy-poll]\n       %s --help | --version\n%s", name, name, about.help);
        else
            std::printf("Usage: %s %s\n%s", name,
                        options != nullptr ? "[--busy-poll] | --help | --version" : "[--help | --version]",
                        about.help);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && version)
        return say_version(about.program);
    // The options; the first argument that does not belong is said.
    const char* wrong = help || version ? argv[2] : a;
    const char* needs = nullptr;  // what an option lacks
    // Each turn sets wrong to its argument and clears it at the bottom, so a break leaves it set.
    // Options accepted before the break stay stored, and a repeated option overwrites the earlier
    // value.
    for (int i = 1; options != nullptr && !help && !version && i < argc; ++i) {
        const char* arg = argv[i];
        wrong = arg;
        if (std::strcmp(arg, "--busy-poll") == 0) {
            options->busy_poll = true;
        } else if (!logs) {
            break;
        } else if (std::strcmp(arg, "-C") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            // Points into argv without a copy, so argv must outlive the options.
            options->dir = argv[++i];
        } else if (std::strcmp(arg, "-C") == 0) {
            needs = "-C needs the directory to log in";
            break;
        } else if (std::strcmp(arg, "--describe") == 0 || std::strncmp(arg, "--describe=", 11) == 0) {
            // The name has 10 characters, so arg[10] is '=' or the NUL. "--describe=rig" gives
            // "rig"; with no argument left, the empty string leads to the error below.
            const char* file = arg[10] == '=' ? arg + 11 : i + 1 < argc ? argv[++i] : "";
            if (file[0] == '\0') {
                needs = "--describe needs the file that describes the run";
                break;
            }
            options->describe = file;
        } else if (std::strcmp(arg, "--keep-runs") == 0 || std::strncmp(arg, "--keep-runs=", 12) == 0) {
            const char* n = arg[11] == '=' ? arg + 12 : i + 1 < argc ? argv[++i] : "";
            // The message quotes the value, not the option.
            wrong = n;
            if (!runs_to_keep(n, &options->keep_runs)) {
                needs = "--keep-runs needs the number of kept runs to leave, 0 or more, not";
                break;
            }
        } else {
            break;
        }
        wrong = nullptr;
    }
    if (wrong == nullptr)
        return -1;
    char shown[64];
    printable(shown, sizeof shown, wrong);
    if (needs != nullptr && (std::strcmp(wrong, "-C") == 0 || std::strncmp(wrong, "--describe", 10) == 0))
        std::fprintf(stderr, "%s: %s (see %s --help); nothing was started%s\n", about.program, needs,
                     name, about.writes_log ? ", test.dat is as it was" : "");
    else if (needs != nullptr)
        std::fprintf(stderr, "%s: %s '%s' (see %s --help); nothing was started%s\n", about.program,
                     needs, shown, name, about.writes_log ? ", test.dat is as it was" : "");
    else
        std::fprintf(stderr, "%s: unexpected argument '%s' (see %s --help); nothing was started%s\n",
                     about.program, shown, name, about.writes_log ? ", test.dat is as it was" : "");
    return 2;
}
