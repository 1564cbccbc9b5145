// gnuplot run without a shell in a directory of our own beside the
// picture, its messages read, and its picture put in place; the directory
// and all in it go on every way out, the ending signals included.
#pragma once

#include <string>

// The names that a script gives gnuplot's data and picture: in the
// directory it runs in.
constexpr const char* GNUPLOT_DATA = "data";
constexpr const char* GNUPLOT_PICTURE = "picture";

// gnuplot's directory: made by draw, and removed, with all in it, when this
// goes or at an ending signal. One at a time: the signal handler knows one.
class gnuplot_dir {
public:
    gnuplot_dir() = default;
    gnuplot_dir(const gnuplot_dir&) = delete;
    gnuplot_dir& operator=(const gnuplot_dir&) = delete;
    ~gnuplot_dir();

    // Runs gnuplot on `script` over `data` and gives its picture the name
    // `output`: only a whole picture, and only the file made here. gnuplot's
    // messages reach standard error only when it fails. False after saying
    // why there.
    bool draw(const char* output, const std::string& script, const std::string& data);

private:
    bool make(const std::string& where);

    std::string path;
    int fds[3] = {-1, -1, -1};  // data, script and picture
};
