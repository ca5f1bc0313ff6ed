// Member patterns: the matcher's own rules, and extraction with --only and --exclude against
// bsdtar's choice on the same archive where the two tools' rules agree.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_util.hpp"
#include "pattern.hpp"
#include "test_util.hpp"
#include "transform_test_util.hpp"

namespace fs = std::filesystem;
using namespace kestravon;
using namespace kestravon::test;

TEST(Patterns, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool selects;
    };
    const Case cases[] = {
        {"docs/*.txt", "docs/a.txt", true},
        {"docs/*.txt", "docs/sub/b.txt", false},  // "*" stays within a folder
        {"docs/*.txt", "docs/.hidden.txt", true},
        {"*.txt", "a.txt", true},
        {"*.txt", "d/a.txt", false},
        {"**.txt", "d/e/a.txt", true},
        {"**/*.txt", "a.txt", true},              // "**/" is also no folder at all
        {"**/*.txt", "d/e/a.txt", true},
        {"d/**/x", "d/x", true},
        {"d/**/x", "d/a/b/x", true},
        {"d/**/x", "dx", false},
        {"d/**", "d/a/b", true},
        {"?.c", "a.c", true},
        {"?.c", "ab.c", false},
        {"?.c", "\xc3\xa9.c", true},              // "?" is one character, not one byte
        {"?", "/", false},
        {"[ab].c", "b.c", true},
        {"[ab].c", "c.c", false},
        {"[!ab].c", "c.c", true},
        {"[^ab].c", "a.c", false},
        {"[a-c]x", "bx", true},
        {"[]]x", "]x", true},
        {"[a", "[a", true},                       // no closing bracket: a plain "["
        {"\\*.c", "*.c", true},
        {"\\*.c", "a.c", false},
        {"docs", "docs/a/b.txt", true},           // a pattern that matches a folder selects its content
        {"d*", "docs/a/b.txt", true},
        {"d*/", "docs/a", true},
        {"*/a", "docs/a/b.txt", true},
        {"*/b.txt", "docs/a/b.txt", false},
        {"", "a", false},
        {"*", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(pattern_selects(c.pattern, c.name), c.selects) << c.pattern << " ~ " << c.name;

    // An entry of --only without pattern characters selects by name as it always did; one
    // with them selects by name or as a pattern, so "file[1].txt" still finds itself.
    std::vector<std::uint64_t> hits;
    EXPECT_TRUE(select_by({"file[1].txt", "nothing*", "docs"}, "file[1].txt", &hits));
    EXPECT_TRUE(select_by({"file[1].txt", "nothing*", "docs"}, "docs/x", &hits));
    EXPECT_FALSE(select_by({"file[1].txt", "nothing*", "docs"}, "docsx", &hits));
    EXPECT_EQ(hits, (std::vector<std::uint64_t>{1, 0, 1}));
}

namespace {

std::map<std::string, std::string> files_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& [k, v] : tree(root))
        if (v != "/") out[k] = v;
    return out;
}

}  // namespace

// The same archive extracted with the same --only patterns by bsdtar and by the command:
// the same files, and both fail for a pattern that selects nothing.
TEST(Patterns, OnlyAgreesWithBsdtar) {
    if (!have_tool("bsdtar")) GTEST_SKIP() << "bsdtar is needed";
    ScratchDir dir;
    for (std::string n : {"docs/a.txt", "docs/b.txt", "docs/c.md", "docs/sub/d.md", "docs/sub/e.rst", "img/x.png",
                          "img/y.jpg", "src/lib/m.c", "src/lib/deep/n.c", "src/app/o.h", "top.txt", "file[1].txt"})
        write_file(dir / "in" / n, "content of " + n);
    ASSERT_EQ(run("cd " + q(dir / "in") + " && bsdtar -cf ../a.tar docs img src top.txt 'file[1].txt'"), 0);

    const std::vector<std::vector<std::string>> cases = {
        {"docs/*.txt"}, {"docs/?.md"}, {"docs/[ab].txt"}, {"img"}, {"docs/sub"}, {"src/**/*.c"},
        {"img/*", "top.txt"}, {"docs/[!a].txt"}, {"docs/nothing*"}, {"img/*.png", "none.txt"},
    };
    int i = 0;
    for (const auto& patterns : cases) {
        std::string args;
        for (const auto& p : patterns) args += " " + q(p);
        SCOPED_TRACE(args);
        fs::path peer = dir / ("peer" + std::to_string(i)), ours = dir / ("ours" + std::to_string(i));
        ++i;
        fs::create_directories(peer);
        int peer_status = run("cd " + q(peer) + " && bsdtar -xf ../a.tar" + args + " 2>/dev/null");
        std::string only;
        for (const auto& p : patterns) only += " --only " + q(p);
        auto o = run_cli(dir.path(), "extract a.tar " + q(ours) + only);
        EXPECT_EQ(files_of(ours), files_of(peer));
        EXPECT_EQ(o.status == 0, peer_status == 0) << o.err;
        if (peer_status != 0) {
            EXPECT_EQ(o.status, 1) << o.err;
        }
    }
}

// A pattern that selects nothing is named on stderr (and in JSON) after what did match was
// extracted; --exclude leaves out what it selects on extract, create and convert.
TEST(Patterns, UnmatchedOnlyAndExclude) {
    ScratchDir dir;
    for (std::string n : {"d/a.txt", "d/b.log", "d/cache/c.txt", "e.txt"}) write_file(dir / "in" / n, n);
    ASSERT_EQ(run_cli(dir.path(), "create a.zip in").status, 0);

    auto o = run_cli(dir.path(), "--json extract a.zip out --only 'in/d/*.txt' --only 'in/missing*' --only in/gone");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err, "kestravon: in/missing*: not found in the archive\nkestravon: in/gone: not found in the archive\n");
    EXPECT_NE(o.out.find(",\"unmatched\":[\"in/missing*\",\"in/gone\"]}"), std::string::npos) << o.out;
    EXPECT_EQ(read_file(dir / "out" / "in" / "d" / "a.txt"), "d/a.txt");

    auto x = run_cli(dir.path(), "extract a.zip out2 --exclude '**.log' --exclude in/d/cache");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(files_of(dir / "out2"), (std::map<std::string, std::string>{{"in/d/a.txt", digest("d/a.txt")},
                                                                          {"in/e.txt", digest("e.txt")}}));

    auto c = run_cli(dir.path(), "create b.tar in --exclude 'in/d/*.log' --exclude 'in/d/cache'");
    EXPECT_EQ(c.status, 0) << c.err;
    auto cv = run_cli(dir.path(), "convert a.zip c.tar --exclude 'in/*.txt' --exclude '**/c.txt'");
    EXPECT_EQ(cv.status, 0) << cv.err;
    EXPECT_EQ(capture("tar -tf " + q(dir / "b.tar") + " | sort"), "in\nin/d\nin/d/a.txt\nin/e.txt\n");
    // The folder whose only file was left out stays, empty.
    EXPECT_EQ(capture("tar -tf " + q(dir / "c.tar") + " | sort"), "in\nin/d\nin/d/a.txt\nin/d/b.log\nin/d/cache\n");
}
