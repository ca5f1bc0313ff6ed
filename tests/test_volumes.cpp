// Archives stored as sets of parts, made by the peers: Info-ZIP's split archives (name.z01,
// ..., name.zip), 7-Zip volumes (name.7z.001, name.zip.001, ...) and archives cut by split(1).
// Given any one part, every operation reads the whole set, as the single-file archive reads.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "test_util.hpp"

namespace k = kestravon;
namespace fsys = std::filesystem;
using namespace kestravon::test;

namespace {

std::map<std::string, std::string> tree_of(const fsys::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fsys::recursive_directory_iterator(root)) {
        std::string rel = fsys::relative(e.path(), root).string();
        if (e.is_directory()) out[rel + "/"] = "";
        else out[rel] = digest(read_file(e.path()));
    }
    return out;
}

std::map<std::string, std::uint64_t> listing(const std::vector<k::Entry>& entries) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& e : entries) out[e.name + (e.is_dir ? "/" : "")] = e.size;
    return out;
}

std::string random_text(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct Set {
    const char* id;
    const char* tool;
    std::string make;                // run in src/, writing into the folder above
    const char* whole;               // the same content as a single file, the oracle
    std::string prefix;              // the parts' names begin with it
};

// The parts that `s.make` wrote, in order (".z01" sorts before ".zip").
std::vector<std::string> parts_of(const fsys::path& dir, const Set& s) {
    std::vector<std::string> out;
    for (auto& e : fsys::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.compare(0, s.prefix.size(), s.prefix) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class Volumes : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"zip", "7zz", "split"})
            if (!have_tool(t)) GTEST_SKIP() << t << " is not installed";
        fsys::path src = d_ / "src";
        write_file(src / "random.bin", random_text(200'000, 3));
        std::string text;
        for (int i = 0; i < 12'000; ++i) text += "line " + std::to_string(i) + "\n";
        write_file(src / "sub/lines.txt", text);
        write_file(src / "small.txt", "small");
        ASSERT_EQ(run("cd " + q(src) + " && zip -qr ../whole.zip . && 7zz a -bd ../whole.7z . >/dev/null"), 0);
        want_ = tree_of(src);
    }
    ScratchDir d_;
    std::map<std::string, std::string> want_;
};

const std::vector<Set>& sets() {
    static const std::vector<Set> all = {
        {"Info-ZIP split", "zip", "zip -qr -s 64k ../s.zip .", "whole.zip", "s.z"},
        {"7-Zip volumes", "7zz", "7zz a -bd -v64k ../v.7z . >/dev/null", "whole.7z", "v.7z."},
        {"7-Zip ZIP volumes", "7zz", "7zz a -bd -tzip -v64k ../v.zip . >/dev/null", "whole.zip", "v.zip."},
        {"7z cut by split", "split", "split -b 60k -d -a 3 --numeric-suffixes=1 ../whole.7z ../c.7z.", "whole.7z", "c.7z."},
    };
    return all;
}

}  // namespace

TEST_F(Volumes, AnyPartOpensTheWholeSet) {
    for (const auto& s : sets()) {
        SCOPED_TRACE(s.id);
        ASSERT_EQ(run("cd " + q(d_ / "src") + " && " + s.make), 0);
        const auto parts = parts_of(d_.path(), s);
        ASSERT_GE(parts.size(), 3u);
        auto whole = k::list(d_ / s.whole);
        ASSERT_TRUE(whole) << whole.error();
        for (const auto& p : parts) {
            SCOPED_TRACE(p);
            auto l = k::list(d_ / p);
            ASSERT_TRUE(l) << l.error();
            EXPECT_EQ(listing(*l), listing(*whole));
            fsys::path out = d_ / ("out-" + p);
            auto x = k::extract(d_ / p, out, k::ExtractOptions{});
            ASSERT_TRUE(x) << x.error();
            EXPECT_EQ(tree_of(out), want_);
            auto t = k::test_archive(d_ / p, std::nullopt);
            ASSERT_TRUE(t) << t.error();
            EXPECT_EQ(*t, 3u);
        }
        // A member read in place and a conversion, from the middle part.
        const std::string middle = parts[1];
        auto m = k::read_member(d_ / middle, "sub/lines.txt", 1 << 20);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(digest(std::string(m->begin(), m->end())), want_["sub/lines.txt"]);
        k::CreateOptions co;
        co.format = k::Format::TarGz;
        fsys::path converted = d_ / (std::string("conv-") + middle + ".tar.gz");
        auto c = k::convert(d_ / middle, converted, std::nullopt, co);
        ASSERT_TRUE(c) << c.error();
        ASSERT_EQ(run("mkdir " + q(d_ / "peer") + " && tar xzf " + q(converted) + " -C " + q(d_ / "peer")), 0);
        EXPECT_EQ(tree_of(d_ / "peer"), want_);
        fsys::remove_all(d_ / "peer");
    }
}

TEST_F(Volumes, AMissingPartIsNamed) {
    for (const auto& s : sets()) {
        SCOPED_TRACE(s.id);
        ASSERT_EQ(run("cd " + q(d_ / "src") + " && " + s.make), 0);
        const auto parts = parts_of(d_.path(), s);
        ASSERT_GE(parts.size(), 3u);
        const std::string gone = parts[1];
        fsys::rename(d_ / gone, d_ / (gone + ".away"));
        for (const auto& p : parts) {
            if (p == gone) continue;
            SCOPED_TRACE(p);
            auto l = k::list(d_ / p);
            ASSERT_FALSE(l);
            EXPECT_EQ(l.error().kind(), k::ErrorKind::Io);
            EXPECT_NE(l.error().display().find(gone), std::string::npos) << l.error().display();
            auto x = k::extract(d_ / p, d_ / "never", k::ExtractOptions{});
            ASSERT_FALSE(x);
            EXPECT_NE(x.error().display().find(gone), std::string::npos) << x.error().display();
            EXPECT_FALSE(fsys::exists(d_ / "never"));
        }
        fsys::rename(d_ / (gone + ".away"), d_ / gone);
    }
    // The last part of a split ZIP archive alone: the first part is missing.
    ASSERT_EQ(run("cd " + q(d_ / "src") + " && zip -qr -s 64k ../t.zip ."), 0);
    fsys::remove(d_ / "t.z01");
    auto l = k::list(d_ / "t.zip");
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().display().find("t.z01"), std::string::npos) << l.error().display();
}
