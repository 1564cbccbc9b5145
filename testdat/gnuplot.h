// gnuplot run without a shell in a directory of our own beside the picture,
// and its picture put in place; the directory and all in it go on every way
// out, the ending signals included.
#pragma once

#include <string>

// The names a script gives gnuplot's data and picture, in that directory.
constexpr const char* GNUPLOT_DATA = "data";
constexpr const char* GNUPLOT_PICTURE = "picture";

// Made by draw, and removed when this goes or at an ending signal. One at a
// time: the signal handler knows one.
class gnuplot_dir {
public:
    gnuplot_dir() = default;
    gnuplot_dir(const gnuplot_dir&) = delete;
    gnuplot_dir& operator=(const gnuplot_dir&) = delete;
    ~gnuplot_dir();

    // Runs gnuplot on `script` over `data`; only a whole picture, and only the
    // file made here, takes the name `output`. gnuplot's messages reach
    // standard error only when it fails. False after saying why.
    bool draw(const char* output, const std::string& script, const std::string& data);

private:
    std::string path;
    int fds[3] = {-1, -1, -1};  // data, script and picture
};
