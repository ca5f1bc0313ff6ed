// split, join and find_parts: part sizes and names, round trips, series discovery, and the
// guards that keep existing data safe.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "transform_test_util.hpp"

namespace k = kestravon;
namespace fs = std::filesystem;
using k::test::read_file;
using k::test::ScratchDir;
using k::test::write_file;
using k::test::random_bytes;
using k::test::dir_names;

namespace {

// Runs split, join and find_parts on real files in a scratch folder made afresh for each test. The
// table of sizes drives one round trip: split, compare every part, then join back starting from
// the last part. The other tests each pin one rule about names, series or refused destinations.
// Many compare the folder listing as well as the returned error, because a stray part or temporary
// file would not show in the result. The last two leave plain calls behind, using the command-line
// tool under a file-size limit and a named pipe as source.
struct SplitCase {
    std::uint64_t file_size;
    std::uint64_t part_size;
    std::vector<std::uint64_t> expected;
};

class SplitSizes : public ::testing::TestWithParam<SplitCase> {};

}  // namespace

TEST_P(SplitSizes, PartsHaveTheSizeAndNamesAndJoinBack) {
    const auto& c = GetParam();
    ScratchDir dir;
    std::string data = random_bytes(c.file_size);
    write_file(dir / "movie.mkv", data);

    auto parts = k::split(dir / "movie.mkv", c.part_size);
    ASSERT_TRUE(parts) << parts.error();
    // Has to stop the test on a mismatch, since the loop below indexes the expected sizes by part
    // number.
    ASSERT_EQ(parts->size(), c.expected.size());
    std::string joined;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        char suffix[32];
        // Three digits is a minimum width, not a limit: 1 gives .001 and 1000 gives .1000.
        std::snprintf(suffix, sizeof suffix, ".%03zu", i + 1);
        EXPECT_EQ((*parts)[i], dir / ("movie.mkv" + std::string(suffix)));
        EXPECT_EQ(fs::file_size((*parts)[i]), c.expected[i]);
        // Putting the parts together by hand checks split without relying on join, so a failure
        // below points at join.
        joined += read_file((*parts)[i]);
    }
    EXPECT_EQ(joined, data);
    // Nothing beyond the parts returned: no empty trailing part.
    EXPECT_EQ(dir_names(dir.path()).size(), 1 + c.expected.size());

    // An empty source yields no parts, and back() on an empty vector is undefined.
    if (!parts->empty()) {
        auto done = k::join(parts->back(), dir / "copy.mkv");
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(read_file(dir / "copy.mkv"), data);
    }
}

// The last part takes the remainder: 20,000 less two parts of 8,192 leaves 3,616. An exact
// multiple leaves none, so no further part is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitSizes,
    ::testing::Values(SplitCase{2'500'000, 1'000'000, {1'000'000, 1'000'000, 500'000}},
                      SplitCase{2'000'000, 1'000'000, {1'000'000, 1'000'000}},  // exact multiple
                      SplitCase{0, 1'000, {}},                                   // empty file
                      SplitCase{3'000'001, 1'500'000, {1'500'000, 1'500'000, 1}},  // parts above 1 MiB
                      SplitCase{5, 1, {1, 1, 1, 1, 1}},
                      SplitCase{10, 100, {10}},
                      SplitCase{20'000, 8'192, {8'192, 8'192, 3'616}}));

TEST(Split, ZeroSizeAndPathsWithoutANameCreateNothing) {
    ScratchDir dir;
    write_file(dir / "a.bin", "abc");
    // With a part size of zero no part could take any data, so the split would never get to the
    // end of the source.
    auto zero = k::split(dir / "a.bin", 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), k::ErrorKind::Other);
    EXPECT_EQ(zero.error().display(), "part size must be > 0");

    fs::create_directories(dir / "sub");
    // Part names are the source's file name plus a number, and none of these paths ends in a real
    // file name.
    for (const fs::path& p : {dir / "sub" / "..", fs::path("/"), fs::path(".")}) {
        auto r = k::split(p, 10);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().kind(), k::ErrorKind::Other) << p;
        EXPECT_EQ(r.error().display(), "bad path") << p;
    }
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"a.bin", "sub"}));
}

TEST(Split, MissingSourceOrFolderIsIoAndCreatesNoPart) {
    ScratchDir dir;
    auto missing = k::split(dir / "nope.bin", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), k::ErrorKind::Io);

    fs::create_directories(dir / "folder");
    // On Linux a folder can be opened for reading and fails only at the first read. The listing
    // below shows that no folder.001 was created before that was noticed.
    auto folder = k::split(dir / "folder", 10);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), k::ErrorKind::Io);
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"folder"}));
}

TEST(Split, ExistingPartIsReplacedButALinkToTheSourceIsRefused) {
    ScratchDir dir;
    write_file(dir / "x.bin", "0123456789");
    // Longer than the 6 bytes that replace it, so a part written over the old file without
    // truncating it would keep a stale tail.
    write_file(dir / "x.bin.001", "stale content that is longer");
    auto parts = k::split(dir / "x.bin", 6);
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(read_file(dir / "x.bin.001"), "012345");
    EXPECT_EQ(read_file(dir / "x.bin.002"), "6789");

    fs::remove(dir / "x.bin.002");
    // The second part's name now leads back to the source. Writing through the link would destroy
    // the data still being split, so the call has to fail with the source intact.
    fs::create_symlink("x.bin", dir / "x.bin.002");
    auto refused = k::split(dir / "x.bin", 6);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), k::ErrorKind::Other);
    EXPECT_EQ(read_file(dir / "x.bin"), "0123456789");
}

TEST(Split, NumbersGoPast999WithoutWrapping) {
    ScratchDir dir;
    std::string data = random_bytes(1002);
    write_file(dir / "d", data);
    auto parts = k::split(dir / "d", 1);
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 1002u);
    // Indexes start at 0 and part numbers at 1, so index 998 is part 999 and the next is the first
    // with four digits.
    EXPECT_EQ((*parts)[998].filename(), "d.999");
    EXPECT_EQ((*parts)[999].filename(), "d.1000");
    EXPECT_EQ((*parts)[1001].filename(), "d.1002");

    auto found = k::find_parts(dir / "d.500");
    // The order must be numeric. Sorted as text, d.1000 would come before d.101 and the joined
    // data would be scrambled.
    EXPECT_EQ(found, *parts);
    ASSERT_TRUE(k::join(dir / "d.007", dir / "joined"));
    EXPECT_EQ(read_file(dir / "joined"), data);
}

TEST(FindParts, SeriesFromAnyMemberAndOnlyThreeDigitEndings) {
    ScratchDir dir;
    // The y files miss the pattern in one way each: two digits, four digits, and a letter among
    // the digits.
    for (auto n : {"x.zip.001", "x.zip.002", "x.zip.003", "y.01", "y.0001", "y.0a1", "plain"}) write_file(dir / n, n);
    std::vector<fs::path> series{dir / "x.zip.001", dir / "x.zip.002", dir / "x.zip.003"};
    EXPECT_EQ(k::find_parts(dir / "x.zip.002"), series);
    EXPECT_EQ(k::find_parts(dir / "x.zip.003"), series);
    // A number that is not in the series still names it.
    EXPECT_EQ(k::find_parts(dir / "x.zip.777"), series);
    // A name outside the pattern comes back alone, without a check that it exists: x.zip is never
    // created here.
    for (auto n : {"y.01", "y.0001", "y.0a1", "plain", "x.zip"})
        EXPECT_EQ(k::find_parts(dir / n), std::vector<fs::path>{dir / n}) << n;

    // A series has to begin at 001. Parts 002 and 003 are still there, yet the result is empty,
    // and join stops before creating its output.
    fs::remove(dir / "x.zip.001");
    EXPECT_TRUE(k::find_parts(dir / "x.zip.002").empty());
    auto r = k::join(dir / "x.zip.002", dir / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), k::ErrorKind::Other);
    EXPECT_EQ(r.error().display(), "no parts found");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Join, PlainFileIsCopied) {
    ScratchDir dir;
    write_file(dir / "movie.mkv", "content");
    // A name without a part number counts as a series of one, so join ends up copying the file.
    ASSERT_TRUE(k::join(dir / "movie.mkv", dir / "copy"));
    EXPECT_EQ(read_file(dir / "copy"), "content");
}

TEST(Join, DestinationThatIsOneOfThePartsIsRefused) {
    ScratchDir dir;
    write_file(dir / "s.001", "aaa");
    write_file(dir / "s.002", "bbb");
    write_file(dir / "plain", "ppp");
    fs::create_directories(dir / "sub");
    fs::create_hard_link(dir / "s.002", dir / "hard");
    fs::create_symlink(dir / "s.001", dir / "soft");
    // Each pair is the part handed to join and the destination. The destination may be a part
    // other than the one named, and the detour through "..", the hard link and the symbolic link
    // reach a part under another path, so comparing path texts would miss them.
    std::vector<std::pair<fs::path, fs::path>> cases{
        {dir / "s.001", dir / "s.001"},
        {dir / "s.001", dir / "s.002"},
        {dir / "s.001", dir / "sub" / ".." / "s.002"},
        {dir / "s.002", dir / "hard"},
        {dir / "s.002", dir / "soft"},
        {dir / "plain", dir / "plain"},
    };
    for (auto& [member, dest] : cases) {
        auto r = k::join(member, dest);
        ASSERT_FALSE(r) << dest;
        EXPECT_EQ(r.error().kind(), k::ErrorKind::Other) << dest;
        EXPECT_EQ(r.error().display(), "destination is one of the parts") << dest;
    }
    // Merely opening a part for writing could have emptied it, so the contents are checked after
    // all the refusals.
    EXPECT_EQ(read_file(dir / "s.001"), "aaa");
    EXPECT_EQ(read_file(dir / "s.002"), "bbb");
    EXPECT_EQ(read_file(dir / "plain"), "ppp");
}

TEST(Join, HoleInTheSeriesIsAnErrorNotAShortResult) {
    ScratchDir dir;
    write_file(dir / "h.001", "1");
    write_file(dir / "h.002", "2");
    write_file(dir / "h.004", "4");
    // Part 004 lies beyond the gap, so stopping quietly at 002 would lose data. The error has to
    // name the absent h.003.
    auto r = k::join(dir / "h.001", dir / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), k::ErrorKind::Io);
    EXPECT_NE(r.error().display().find("h.003"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Join, ExistingDestinationIsReplacedOnlyWhenTheJoinSucceeds) {
    ScratchDir dir;
    write_file(dir / "p.001", "first-");
    write_file(dir / "p.002", "second");
    write_file(dir / "dest", "old content");
    ASSERT_TRUE(k::join(dir / "p.001", dir / "dest"));
    EXPECT_EQ(read_file(dir / "dest"), "first-second");

    // A part that cannot be read (a folder opens but does not read) stops the join.
    write_file(dir / "dest", "old content");
    fs::create_directories(dir / "p.003");
    auto r = k::join(dir / "p.001", dir / "dest");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), k::ErrorKind::Io);
    EXPECT_EQ(read_file(dir / "dest"), "old content");
    // The listing also proves that the failed join left no temporary file next to the destination.
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"dest", "p.001", "p.002", "p.003"}));

    // A new destination keeps what was written before the failure.
    auto fresh = k::join(dir / "p.001", dir / "fresh");
    ASSERT_FALSE(fresh);
    EXPECT_EQ(read_file(dir / "fresh"), "first-second");

    // A destination folder is refused.
    fs::remove(dir / "p.003");
    fs::create_directories(dir / "folder");
    auto folder = k::join(dir / "p.001", dir / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), k::ErrorKind::Io);
}

TEST(Join, ThroughASymbolicLinkWritesTheTarget) {
    ScratchDir dir;
    write_file(dir / "q.001", "data");
    write_file(dir / "real", "old");
    fs::create_symlink(dir / "real", dir / "link");
    ASSERT_TRUE(k::join(dir / "q.001", dir / "link"));
    // Replacing the destination by renaming a new file over it would turn the link into a plain
    // file and leave the target old.
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "real"), "data");
}

// A full disk, simulated with a file-size limit in a child process (SIGXFSZ ignored, so the
// write fails with EFBIG instead of killing the process).
TEST(SplitJoinFullDisk, FailWithIoAndLoseNothing) {
    ScratchDir dir;
    std::string data = random_bytes(400'000, 3);
    write_file(dir / "big", data);
    std::string cli = KESTRAVON_CLI;
    auto limited = [&](const std::string& args) {
        // Bash counts this limit in units of 1,024 bytes, so no file may grow past 102,400. The
        // limit holds for the child alone, and exec makes the tool's own exit status the one
        // returned.
        return k::test::run("cd " + k::test::q(dir.path()) + " && bash -c 'trap \"\" XFSZ; ulimit -f 100; exec " + cli +
                            " " + args + "' >/dev/null 2>&1");
    };
    EXPECT_EQ(limited("split big 300000"), 10);
    EXPECT_EQ(read_file(dir / "big"), data);

    // Runs in the test process, free of the limit, and gives parts of 150,000, 150,000 and 100,000
    // bytes. Joined they need 400,000, well over what the child may write.
    ASSERT_TRUE(k::split(dir / "big", 150'000));
    write_file(dir / "dest", "precious");
    EXPECT_EQ(limited("join big.001 dest"), 10);
    EXPECT_EQ(read_file(dir / "dest"), "precious");
    // Three parts and the old destination, with no temporary file left by the failed join.
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"big", "big.001", "big.002", "big.003", "dest"}));
}

// A source that the kernel cannot copy from directly (a pipe) goes through plain reads:
// the parts still get their full sizes although the pipe hands over short reads.
TEST(SplitJoin, PipeSourceFillsEveryPart) {
    ScratchDir dir;
    std::string data = random_bytes(300'000);
    write_file(dir / "data", data);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // Opening a pipe blocks until the other end is opened too, so the writer must run in the
    // background; in the foreground it would wait forever for a split that has not started.
    std::string feed = "(sleep 0.1; cat '" + (dir / "data").string() + "' > '" + (dir / "pipe").string() + "') &";
    ASSERT_EQ(std::system(feed.c_str()), 0);
    auto parts = k::split(dir / "pipe", 100'000);
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 3u);
    // A Linux pipe normally holds 64 KiB, less than one part, so a single read cannot fill it.
    // Split has to keep reading until the part is full or the source ends.
    for (const auto& p : *parts) EXPECT_EQ(fs::file_size(p), 100'000u);
    ASSERT_TRUE(k::join(parts->front(), dir / "joined"));
    EXPECT_EQ(read_file(dir / "joined"), data);
}
