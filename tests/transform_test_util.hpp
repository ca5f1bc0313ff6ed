// Helpers shared by the tests of conversion, split and join, lock and unlock, and checksums.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace kestravon::test {

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// The names in a folder, sorted.
inline std::vector<std::string> dir_names(const std::filesystem::path& d) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder tree as relative path -> content ("/" for folders), for comparisons.
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> t;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        std::string rel = std::filesystem::relative(e.path(), root).string();
        t[rel] = e.is_directory() ? std::string("/") : digest(read_file(e.path()));
    }
    return t;
}

// Points the system's temporary location at a fresh folder for one test, so that what an
// operation leaves there can be seen. Create ScratchDirs before it, or they land inside it.
class TempLocation {
public:
    TempLocation() {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~TempLocation() {
        if (old_) setenv("TMPDIR", old_->c_str(), 1);
        else unsetenv("TMPDIR");
    }
    TempLocation(const TempLocation&) = delete;
    TempLocation& operator=(const TempLocation&) = delete;
    bool empty() const { return std::filesystem::is_empty(dir_.path()); }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    ScratchDir dir_;
    std::optional<std::string> old_;
};

// No hidden ".tmp" entry directly inside `d`.
inline bool no_temp_entries(const std::filesystem::path& d) {
    for (auto& e : std::filesystem::directory_iterator(d))
        if (e.path().filename().string().rfind(".tmp", 0) == 0) return false;
    return true;
}

}  // namespace kestravon::test
