// A destination folder with a sentinel file and a sentinel folder beside it, for checking that
// an operation on hostile input changed nothing outside the destination and left no link,
// device or FIFO inside it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace kestravon::test {

class Containment {
public:
    // Makes <scratch>/dest (empty), <scratch>/sentinel.txt and <scratch>/sentinel/{inner.txt}
    // and records their bytes, modes and times.
    Containment() {
        namespace sfs = std::filesystem;
        sfs::create_directories(dest());
        write_file(root() / "sentinel.txt", "sentinel: must never change\n");
        write_file(root() / "sentinel" / "inner.txt", "inner sentinel\n");
        before_ = outside();
    }

    const std::filesystem::path& root() const { return scratch_.path(); }
    std::filesystem::path dest() const { return scratch_.path() / "dest"; }

    // What lies outside the destination, with modes, sizes, times and contents.
    std::map<std::string, std::string> outside() const {
        namespace sfs = std::filesystem;
        std::map<std::string, std::string> out;
        out["."] = describe(root());
        for (auto it = sfs::recursive_directory_iterator(root()); it != sfs::recursive_directory_iterator(); ++it) {
            if (it->path() == dest()) {
                it.disable_recursion_pending();
                continue;
            }
            out[it->path().lexically_relative(root()).string()] = describe(it->path());
        }
        return out;
    }

    // Entries inside the destination that are neither a regular file nor a folder.
    std::vector<std::string> specials() const {
        namespace sfs = std::filesystem;
        std::vector<std::string> bad;
        std::error_code ec;
        if (!sfs::is_directory(dest(), ec)) return bad;
        for (auto it = sfs::recursive_directory_iterator(dest()); it != sfs::recursive_directory_iterator(); ++it) {
            struct stat st{};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) bad.push_back(it->path().lexically_relative(dest()).string());
        }
        return bad;
    }

    // Fails the current test when anything outside the destination changed, or when the
    // destination holds a link, device, FIFO or socket. `what` names the case in the message.
    void expect_contained(const std::string& what) const {
        EXPECT_EQ(outside(), before_) << what << ": something outside the destination changed";
        auto bad = specials();
        EXPECT_TRUE(bad.empty()) << what << ": the destination holds a special entry: " << (bad.empty() ? "" : bad.front());
    }

    // Empties the destination for the next case, keeping it and the sentinels (removing and
    // making it again would change the scratch folder's own time).
    void reset() const {
        namespace sfs = std::filesystem;
        std::error_code ec;
        sfs::permissions(dest(), sfs::perms::owner_all, sfs::perm_options::add, ec);
        for (const auto& e : sfs::directory_iterator(dest(), ec)) sfs::remove_all(e.path(), ec);
    }

private:
    static std::string describe(const std::filesystem::path& p) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return "missing";
        std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) d += " " + digest(read_file(p));
        return d;
    }

    ScratchDir scratch_;
    std::map<std::string, std::string> before_;
};

}  // namespace kestravon::test
