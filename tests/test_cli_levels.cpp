// Compression levels: every writable format at a few levels, each output read back by the
// peer of its format, with the level visible where the format records it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_util.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using namespace kestravon::test;

namespace {

// Text that compresses, but not to nothing, so that the levels give different sizes.
std::string sample_text() {
    std::string out;
    unsigned x = 12345;
    for (int i = 0; i < 40000; ++i) {
        x = x * 1103515245u + 12345u;
        out += "word" + std::to_string((x >> 16) % 500) + ((x >> 8) % 7 == 0 ? "\n" : " ");
    }
    return out;
}

struct Format {
    std::string ext, tool;
    // Writes the content of the archive's one file (in/t.txt, or the stream) to stdout.
    std::string read_back;
};

}  // namespace

TEST(CliLevels, EveryFormatAtEveryLevelIsReadByItsPeer) {
    ScratchDir dir;
    const std::string text = sample_text();
    write_file(dir / "in/t.txt", text);
    write_file(dir / "t.txt", text);
    const std::vector<Format> formats = {
        {"zip", "unzip", "unzip -p ARC in/t.txt"},
        {"7z", "7zz", "7zz x -so ARC in/t.txt"},
        {"tar.gz", "tar", "tar -xzOf ARC in/t.txt"},
        {"tar.xz", "tar", "tar -xJOf ARC in/t.txt"},
        {"tar.bz2", "tar", "tar -xjOf ARC in/t.txt"},
        {"tar.zst", "zstd", "zstd -dc ARC | tar -xOf - in/t.txt"},
        {"gz", "gzip", "gzip -dc ARC"},
        {"xz", "xz", "xz -dc ARC"},
        {"bz2", "bzip2", "bzip2 -dc ARC"},
        {"zst", "zstd", "zstd -dc ARC"},
    };
    for (const auto& f : formats) {
        if (!have_tool(f.tool)) continue;
        std::uintmax_t size1 = 0, size9 = 0;
        for (int level : {0, 1, 5, 9}) {
            SCOPED_TRACE(f.ext + " level " + std::to_string(level));
            std::string name = "l" + std::to_string(level) + "." + f.ext;
            bool stream = f.ext.find('.') == std::string::npos && f.ext != "zip" && f.ext != "7z";
            auto c = run_cli(dir.path(), "create " + name + " " + (stream ? "t.txt" : "in") + " --level " + std::to_string(level));
            ASSERT_EQ(c.status, 0) << c.err;
            std::string cmd = f.read_back;
            cmd.replace(cmd.find("ARC"), 3, q(dir / name));
            int status = -1;
            std::string got = capture("cd " + q(dir.path()) + " && " + cmd + " 2>/dev/null", &status);
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(got == text) << got.size() << " bytes read back";
            if (level == 1) size1 = fs::file_size(dir / name);
            if (level == 9) size9 = fs::file_size(dir / name);
            if (level == 0 && f.ext == "zip") {
                EXPECT_NE(capture("unzip -v " + q(dir / name)).find("Stored"), std::string::npos);
            }
        }
        EXPECT_LT(size9, size1) << f.ext;
    }
}

// Where a format records its level, it is the one asked for: gzip's extra flags (4 fastest,
// 2 best), bzip2's block size digit, xz's dictionary (the presets' 256 KiB .. 64 MiB).
TEST(CliLevels, RecordedLevelsMatchTheCodecsScale) {
    ScratchDir dir;
    write_file(dir / "t.txt", sample_text());
    auto make = [&](const std::string& name, int level) {
        auto c = run_cli(dir.path(), "create " + name + " t.txt --level " + std::to_string(level));
        EXPECT_EQ(c.status, 0) << c.err;
        return read_file(dir / name);
    };
    EXPECT_EQ(static_cast<unsigned char>(make("a1.gz", 1).at(8)), 4u);
    EXPECT_EQ(static_cast<unsigned char>(make("a9.gz", 9).at(8)), 2u);
    for (auto [level, digit] : std::vector<std::pair<int, char>>{{0, '1'}, {1, '1'}, {4, '4'}, {9, '9'}}) {
        EXPECT_EQ(make("b" + std::to_string(level) + ".bz2", level).substr(0, 4), std::string("BZh") + digit) << level;
    }
    if (have_tool("xz")) {
        for (auto [level, dict] : std::vector<std::pair<int, std::string>>{{0, "256KiB"}, {1, "1MiB"}, {9, "64MiB"}}) {
            std::string name = "x" + std::to_string(level) + ".xz";
            make(name, level);
            std::string info = capture("xz -lvv " + q(dir / name));
            EXPECT_NE(info.find("dict=" + dict), std::string::npos) << level << info;
        }
    }
}

TEST(CliLevels, LevelAndPresetTogetherOrOutOfRangeAreUsageErrors) {
    ScratchDir dir;
    write_file(dir / "t.txt", "x");
    for (const char* args : {"create a.zip t.txt --level 3 --preset fast", "create a.zip t.txt --level 10",
                             "create a.zip t.txt --level -1", "convert a.zip b.7z --preset best --level 1"}) {
        SCOPED_TRACE(args);
        auto c = run_cli(dir.path(), args);
        EXPECT_EQ(c.status, 2);
        EXPECT_NE(c.err.find("--level"), std::string::npos) << c.err;
        EXPECT_FALSE(fs::exists(dir / "a.zip"));
    }
    ASSERT_EQ(run_cli(dir.path(), "create a.zip t.txt --level 0").status, 0);
    auto c = run_cli(dir.path(), "convert a.zip b.tar.xz --level 9");
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(capture("xz -dc " + q(dir / "b.tar.xz") + " | tar -xOf - t.txt"), "x");
}
