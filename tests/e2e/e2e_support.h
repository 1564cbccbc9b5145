// What the end-to-end tests share: a working directory per test, the shell
// steps around a program run, and reading the results back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "terminal.h"

class E2E : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "screen:\n" << term.screen_text();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string file(const std::string& name) const { return read_file(path(name)); }
    int rc() const { return std::stoi(file("rc")); }

    void run(const std::string& command) { term.start(dir, shell_steps(command)); }
    bool finished(int timeout_ms = 10000) { return wait_for_file(term, path("done"), timeout_ms); }

    bool settings_kept() const
    {
        const std::string before = file("before.stty");
        return !before.empty() && before == file("after.stty");
    }

    std::string dir;
    terminal term;
};
