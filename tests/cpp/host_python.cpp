/*
 * Finds a python3.13 interpreter once per process and runs test snippets with it. Candidates are
 * probed in order, first the override from TV_HOST_PYTHON, then PATH, pyenv installs and two fixed
 * paths, by asking each to print whether its version is 3.13. host_python caches the first one
 * that answers. run_host_python writes the code to a fresh temporary file, runs it through a shell
 * pipe and returns everything it printed on standard output.
 */
#include "host_python.hpp"

#include <glob.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tv::testing {
namespace {

std::string quoted(const std::string &s) {
    std::string out = "'";
    // Wraps the text in single quotes for the shell and writes each embedded quote as '\'' (close,
    // escaped quote, reopen), so no character inside is interpreted.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run_command(const std::string &command, int &status) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    status = pclose(pipe);
    return out;
}

bool is_python313(const std::string &path) {
    int status = 0;
    std::string out = run_command(
        quoted(path) + " -c 'import sys; print(sys.version_info[:2] == (3, 13))' 2>/dev/null", status);
    // Needs exit status 0 and exactly the line True, so a missing program, an error or another
    // version (which prints False) is passed over.
    return status == 0 && out == "True\n";
}

std::string find_python() {
    std::vector<std::string> candidates;
    if (const char *env = std::getenv("TV_HOST_PYTHON")) candidates.emplace_back(env);
    candidates.emplace_back("python3.13");
    if (const char *home = std::getenv("HOME")) {
        glob_t g{};
        std::string pattern = std::string(home) + "/.pyenv/versions/3.13*/bin/python3.13";
        if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) candidates.emplace_back(g.gl_pathv[i]);
        globfree(&g);
    }
    candidates.emplace_back("/usr/local/bin/python3.13");
    candidates.emplace_back("/usr/bin/python3.13");
    for (const std::string &c : candidates)
        if (is_python313(c)) return c;
    return "";
}

}  // namespace

const std::string &host_python() {
    static const std::string path = find_python();
    return path;
}

std::string run_host_python(const std::string &code) {
    if (host_python().empty()) throw std::runtime_error("no python3.13 found");
    char script[] = "/tmp/tv_host_XXXXXX";
    int fd = mkstemp(script);
    if (fd < 0) throw std::runtime_error("cannot create a temporary script");
    close(fd);
    std::ofstream(script) << code;
    int status = 0;
    std::string out = run_command(quoted(host_python()) + " " + script, status);
    std::remove(script);
    if (status != 0) throw std::runtime_error("host python failed on:\n" + code);
    return out;
}

}  // namespace tv::testing
