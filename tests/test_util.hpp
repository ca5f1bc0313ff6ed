// Helpers shared by the tests: scratch folders, files, running commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace kestravon::test {

// A fresh folder removed at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kestravon-test-XXXXXX").string();
        char* p = mkdtemp(tmpl.data());
        path_ = p ? std::filesystem::path(p) : std::filesystem::path();
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; returns its exit status.
inline int run(const std::string& cmd) {
    int r = std::system(cmd.c_str());
    if (r == -1) return -1;
    return WIFEXITED(r) ? WEXITSTATUS(r) : 128 + WTERMSIG(r);
}

// Runs a shell command and returns its standard output.
inline std::string capture(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int r = pclose(f);
    if (status) *status = WIFEXITED(r) ? WEXITSTATUS(r) : 128 + WTERMSIG(r);
    return out;
}

// A short stand-in for file contents in comparisons: the size and a 64-bit FNV-1a hash, so
// that a failed comparison prints a readable diff instead of megabytes.
inline std::string digest(const std::string& data) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%zu bytes #%016llx", data.size(), static_cast<unsigned long long>(h));
    return buf;
}

inline bool have_tool(const std::string& name) { return run("command -v " + name + " >/dev/null 2>&1") == 0; }

// Quotes a path for the shell.
inline std::string q(const std::filesystem::path& p) {
    std::string s = p.string(), out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The folder of real archives written by other tools, or empty when it is absent.
inline std::filesystem::path thirdparty_dir() {
    std::filesystem::path p = KESTRAVON_THIRDPARTY_DIR;
    return std::filesystem::is_directory(p) ? p : std::filesystem::path();
}

}  // namespace kestravon::test
