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
#include "text.h"

// Returns a descriptor to read from, or -1 once the failure has been reported here; "-" gives
// standard input's own descriptor, not a new one.
int testdat_open(const char* file)
{
    if (std::strcmp(file, "-") == 0)
        return STDIN_FILENO;
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;  // before the name is made
        say_failure(TESTDAT_PROGRAM, error, "cannot read %s", shown(file, NAME_SHOWN).c_str());
    }
    return fd;
}

int testdat_bad_input(const char* file, const testdat_error& e, bool partial_allowed)
{
    char where[48] = "";
    // A fault with no line of its own (0) is told with the name alone.
    if (e.line > 0)
        std::snprintf(where, sizeof where, ":%lld", static_cast<long long>(e.line));
    char partial[96] = "";
    if (e.cut_short && partial_allowed)
        std::snprintf(partial, sizeof partial, "; --partial takes the %lld whole records before it",
                      static_cast<long long>(e.line - 1));
    say_failure(TESTDAT_PROGRAM, "%s%s: %s%s", shown(file, NAME_SHOWN).c_str(), where, e.text, partial);
    return 1;
}

std::string testdat_temp_dir()
{
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

std::string testdat_directory_of(const char* file)
{
    const char* slash = std::strrchr(file, '/');
    // "a/b/test.dat" gives "a/b" and "test.dat" gives "."; "/test.dat" needs its own case, as the
    // text before its slash is empty.
    return slash == nullptr ? "." : slash == file ? "/" : std::string(file, slash);
}
