// Folder trees for archive tests: a varied sample tree and a comparable snapshot of any tree.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util.hpp"

namespace kestravon::test {

// A file's contents as the snapshots show them: large contents are summarised so that a
// failed comparison stays readable.
inline std::string file_entry(const std::string& data) { return "F:" + (data.size() > 256 ? digest(data) : data); }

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
            out[rel] = file_entry(read_file(it->path()));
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

// Sets a file's or folder's modification (and access) time without following a link.
inline void set_mtime(const std::filesystem::path& p, std::int64_t seconds, long nanoseconds = 0) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(seconds);
    ts[0].tv_nsec = ts[1].tv_nsec = nanoseconds;
    ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// What a file keeps besides its contents: the permission bits and the modification time.
struct Stamp {
    unsigned mode = 0;
    std::int64_t seconds = 0;
    long nanoseconds = 0;
};
inline Stamp stamp(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    return Stamp{static_cast<unsigned>(st.st_mode & 07777), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                 st.st_mtim.tv_nsec};
}

// Times of the metadata tree.
inline constexpr std::int64_t kDatedFile = 981173106;    // 2001-02-03 04:05:06 UTC
inline constexpr std::int64_t kDatedFolder = 1014948245; // 2002-03-01 02:04:05 UTC

// A tree that shows what an archive keeps besides contents: an executable script, a
// read-only file, a dated file and folder, relative links that stay inside, a link that
// escapes, an absolute link and a hard link.
//   bin/run.sh        0755            bin/current -> run.sh    docs/latest -> ../dated/old.txt
//   ro.txt            0444            up -> ../outside.txt     abs -> /etc/hostname
//   dated/old.txt     0640, kDatedFile + 0.5 s                 hard.txt: hard link of dated/old.txt
//   dated/            kDatedFolder
inline void make_metadata_tree(const std::filesystem::path& tree, bool hard_link = true) {
    namespace sfs = std::filesystem;
    write_file(tree / "bin/run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((tree / "bin/run.sh").c_str(), 0755);
    write_file(tree / "ro.txt", "read only\n");
    ::chmod((tree / "ro.txt").c_str(), 0444);
    write_file(tree / "dated/old.txt", "old\n");
    ::chmod((tree / "dated/old.txt").c_str(), 0640);
    sfs::create_directories(tree / "docs");
    write_file(tree / "docs/readme", "docs\n");
    sfs::create_symlink("run.sh", tree / "bin/current");
    sfs::create_symlink("../dated/old.txt", tree / "docs/latest");
    sfs::create_symlink("../outside.txt", tree / "up");
    sfs::create_symlink("/etc/hostname", tree / "abs");
    if (hard_link) sfs::create_hard_link(tree / "dated/old.txt", tree / "hard.txt");
    set_mtime(tree / "dated/old.txt", kDatedFile, 500000000);
    set_mtime(tree / "dated", kDatedFolder);
}

}  // namespace kestravon::test
