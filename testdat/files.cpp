// testdat's input and its messages about it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../shared/message.h"
#include "../programs/program.h"
#include "reader.h"

int testdat_open(const char* file)
{
    if (std::strcmp(file, "-") == 0)
        return STDIN_FILENO;
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        char name[512];
        printable(name, sizeof name, file);
        say_failure(TESTDAT_PROGRAM, errno, "cannot read %s", name);
    }
    return fd;
}

int testdat_bad_input(const char* file, const testdat_error& e, bool partial_allowed)
{
    char name[512];
    printable(name, sizeof name, file);
    if (e.line > 0)
        std::fprintf(stderr, "%s: %s:%lld: %s", TESTDAT_PROGRAM, name, static_cast<long long>(e.line), e.text);
    else
        std::fprintf(stderr, "%s: %s: %s", TESTDAT_PROGRAM, name, e.text);
    if (e.cut_short && partial_allowed)
        std::fprintf(stderr, "; --partial takes the %lld whole records before it",
                     static_cast<long long>(e.line - 1));
    std::fprintf(stderr, "\n");
    return 1;
}

std::string testdat_temp_dir()
{
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}
