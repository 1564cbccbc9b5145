// The running processes, as the end-to-end tests look at them in /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

// Calls `f` with each running process's id, program and working directory
// (empty where they cannot be read) until it returns true; says whether it did.
inline bool for_each_process(const std::function<bool(pid_t, const std::string&, const std::string&)>& f)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec2;
        const std::string exe = std::filesystem::read_symlink(e.path() / "exe", ec2);
        const std::string cwd = std::filesystem::read_symlink(e.path() / "cwd", ec2);
        if (f(static_cast<pid_t>(std::stol(name)), exe, cwd))
            return true;
    }
    return false;
}

// The process running `binary` in directory `dir`, 0 when there is none.
inline pid_t process_running(const std::string& binary, const std::string& dir)
{
    pid_t found = 0;
    const std::string where = std::filesystem::canonical(dir).string();
    for_each_process([&](pid_t pid, const std::string& exe, const std::string& cwd) {
        found = exe == binary && cwd == where ? pid : 0;
        return found != 0;
    });
    return found;
}

// Each thread of process `pid` as its seccomp mode says: one line
// "Seccomp: M, filters: N" per thread ("Seccomp: 2": under a filter).
// The tests' own filters, a container's say, count too: see confined_by_one.
inline std::string thread_seccomp(pid_t pid)
{
    std::string out;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(t.path() / "status");
        std::string line, mode, filters;
        while (std::getline(status, line)) {
            if (line.rfind("Seccomp:\t", 0) == 0)
                mode = line.substr(9);
            else if (line.rfind("Seccomp_filters:\t", 0) == 0)
                filters = line.substr(17);
        }
        out += "Seccomp: " + mode + ", filters: " + filters + "\n";
    }
    return out;
}

// What thread_seccomp says of a process with `threads` threads that put
// itself under one filter of its own, beside those this test runs under.
inline std::string confined_by_one(int threads)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    int inherited = 0;
    while (std::getline(status, line))
        if (line.rfind("Seccomp_filters:\t", 0) == 0)
            inherited = std::stoi(line.substr(17));
    std::string out;
    for (int t = 0; t < threads; ++t)
        out += "Seccomp: 2, filters: " + std::to_string(inherited + 1) + "\n";
    return out;
}
