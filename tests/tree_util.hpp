// Folder trees for archive tests: a varied sample tree and a comparable snapshot of any tree.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "test_util.hpp"

namespace kestravon::test {

// Every entry below `root`: "D" for a folder, "F:" and the contents for a file, "L:" and the
// target for a symbolic link, "?" for anything else.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    namespace sfs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        auto st = it->symlink_status();
        if (sfs::is_symlink(st)) out[rel] = "L:" + sfs::read_symlink(it->path()).string();
        else if (sfs::is_directory(st)) out[rel] = "D";
        else if (sfs::is_regular_file(st)) {
            // Large contents are summarised so that a failed comparison stays readable.
            std::string data = read_file(it->path());
            out[rel] = "F:" + (data.size() > 256 ? digest(data) : data);
        }
        else out[rel] = "?";
    }
    return out;
}

// Bytes that do not compress away and are not a multiple of the block size.
inline std::string noise(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// A tree that exercises names and sizes: empty and block-sized files, a path that needs the
// ustar prefix, a non-ASCII name, an empty folder.
inline void make_sample_tree(const std::filesystem::path& tree, bool over_255 = true) {
    write_file(tree / "a.txt", "hello\n");
    write_file(tree / "empty", "");
    write_file(tree / "block", std::string(512, 'x'));
    write_file(tree / "noise.bin", noise(70001));
    write_file(tree / std::string(60, 'd') / std::string(60, 'e') / (std::string(90, 'f') + ".bin"), noise(1000, 2));
    write_file(tree / "\u00fcn\u00efc\u00f8d\u00e9 \u30d5\u30a1\u30a4\u30eb.txt", "unicode\n");
    std::filesystem::create_directories(tree / "emptydir");
    if (over_255)
        write_file(tree / std::string(100, 'p') / std::string(100, 'q') / (std::string(100, 'r') + ".txt"), "deep\n");
}

}  // namespace kestravon::test
