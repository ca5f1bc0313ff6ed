// --threads in the command: every subcommand that compresses or decodes takes it, the default
// (one per core) gives the bytes of any other count of two or more, and a value that is not a
// count is a usage error.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli_test_util.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

using namespace kestravon::test;

TEST(CliThreads, EverySubcommandTakesThreadsAndTheDefaultIsParallel) {
    ScratchDir dir;
    std::string text;
    for (int i = 0; i < 60000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + (i % 9 ? " " : "\n");
    write_file(dir / "in" / "a.txt", text);
    write_file(dir / "in" / "b.bin", noise(200000, 4));

    for (const char* ext : {"tar.gz", "tar.bz2", "zip", "7z"}) {
        const std::string e = ext;
        for (const char* t : {"", " --threads 2", " --threads 5", " --threads 1"}) {
            std::string name = std::string("out") + (t[0] ? std::string(t).substr(11) : "default") + "." + e;
            auto c = run_cli(dir.path(), "create " + name + " in" + t);
            ASSERT_EQ(c.status, 0) << e << t << ": " << c.err;
        }
        if (std::thread::hardware_concurrency() >= 2) {
            EXPECT_EQ(digest(read_file(dir / ("outdefault." + e))), digest(read_file(dir / ("out2." + e)))) << e;
        }
        EXPECT_EQ(digest(read_file(dir / ("out2." + e))), digest(read_file(dir / ("out5." + e)))) << e;
        auto tested = run_cli(dir.path(), "test out5." + e + " --threads 3");
        EXPECT_EQ(tested.status, 0) << e << ": " << tested.err;
        EXPECT_EQ(tested.out, "OK: 2 files\n") << e;
        auto x = run_cli(dir.path(), "extract out5." + e + " back-" + e + " --threads 2");
        ASSERT_EQ(x.status, 0) << e << ": " << x.err;
        EXPECT_EQ(read_file(dir / ("back-" + e) / "in" / "a.txt"), text) << e;
    }
    auto conv = run_cli(dir.path(), "convert out2.zip conv.tar.xz --threads 2");
    EXPECT_EQ(conv.status, 0) << conv.err;
    EXPECT_EQ(run("xz -t " + q(dir / "conv.tar.xz")), 0);

    auto locked = run_cli(dir.path(), "lock in --threads 2", "KESTRAVON_PASSWORD=pw");
    ASSERT_EQ(locked.status, 0) << locked.err;
    std::filesystem::rename(dir / "in", dir / "in-original");
    auto unlocked = run_cli(dir.path(), "unlock in.klock --threads 2", "KESTRAVON_PASSWORD=pw");
    ASSERT_EQ(unlocked.status, 0) << unlocked.err;
    EXPECT_EQ(read_file(dir / "in" / "a.txt"), text);

    for (const char* bad : {"create o.zip in --threads x", "test out2.zip --threads -1", "extract out2.zip d --threads"}) {
        auto o = run_cli(dir.path(), bad);
        EXPECT_EQ(o.status, 2) << bad << ": " << o.err;
    }
}
