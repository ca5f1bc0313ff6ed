// What listing reports besides names and sizes: modification times, permission bits, packed
// sizes, methods and links, from archives written by other tools.
#include <gtest/gtest.h>

#include <map>

#include "kestravon/kestravon.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

namespace kestravon::test {
namespace {

std::map<std::string, Entry> by_name(const std::vector<Entry>& entries) {
    std::map<std::string, Entry> out;
    for (const auto& e : entries) {
        std::string n = e.name;
        if (!n.empty() && n.back() == '/') n.pop_back();
        out[n] = e;
    }
    return out;
}

struct PeerCase {
    const char* name;
    const char* tool;
    const char* archive;
    const char* command;      // run in the tree; %s is the archive
    int time_precision_ns;    // what the format keeps of a modification time (0: seconds, the
                              // fraction where the reading engine takes it)
    bool hard_links;          // the writer stores hard links as links
    bool link_targets;        // listing states a symbolic link's target
    bool packed_and_method;   // listing states the packed size and the method
};

class ListedFacts : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ListedFacts, AreWhatThePeerStored) {
    const PeerCase& c = GetParam();
    if (!have_tool(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
    ScratchDir dir;
    make_metadata_tree(dir / "tree");
    Path archive = dir / c.archive;
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, c.command, archive.c_str());
    ASSERT_EQ(run("cd " + q(dir / "tree") + " && TZ=UTC " + cmd + " >/dev/null 2>&1"), 0) << cmd;

    auto listed = list(archive);
    ASSERT_TRUE(listed) << listed.error();
    auto m = by_name(*listed);
    ASSERT_TRUE(m.count("bin/run.sh") && m.count("ro.txt") && m.count("dated/old.txt") && m.count("bin/current"));

    EXPECT_EQ(m["bin/run.sh"].mode, 0755u);
    EXPECT_EQ(m["ro.txt"].mode, 0444u);
    EXPECT_EQ(m["dated/old.txt"].mode, 0640u);
    ASSERT_TRUE(m["dated/old.txt"].mtime);
    const FileTime t = *m["dated/old.txt"].mtime;
    EXPECT_EQ(t.seconds, kDatedFile) << c.name;
    if (c.time_precision_ns > 0)
        EXPECT_EQ(t.nanoseconds, 500000000u / c.time_precision_ns * c.time_precision_ns) << c.name;
    else
        EXPECT_TRUE(t.nanoseconds == 0 || t.nanoseconds == 500000000u) << t.nanoseconds;
    ASSERT_TRUE(m["dated"].mtime);
    EXPECT_EQ(m["dated"].mtime->seconds, kDatedFolder);
    EXPECT_EQ(m["dated/old.txt"].link, LinkKind::None);

    for (const char* link : {"bin/current", "docs/latest", "up", "abs"}) {
        EXPECT_EQ(m[link].link, LinkKind::Symbolic) << link;
        EXPECT_FALSE(m[link].is_dir) << link;
    }
    if (c.link_targets) {
        EXPECT_EQ(m["bin/current"].link_target, std::optional<std::string>("run.sh"));
        EXPECT_EQ(m["docs/latest"].link_target, std::optional<std::string>("../dated/old.txt"));
        EXPECT_EQ(m["abs"].link_target, std::optional<std::string>("/etc/hostname"));
    }
    if (c.hard_links) {
        EXPECT_EQ(m["hard.txt"].link, LinkKind::Hard);
        EXPECT_EQ(m["hard.txt"].link_target, std::optional<std::string>("dated/old.txt"));
    }
    if (c.packed_and_method) {
        EXPECT_TRUE(m["bin/run.sh"].method && !m["bin/run.sh"].method->empty());
        EXPECT_TRUE(m["ro.txt"].packed_size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ListedFacts,
    ::testing::Values(
        PeerCase{"InfoZip", "zip", "a.zip", "zip -qry %s bin ro.txt dated docs up abs hard.txt", 1000000000, false, true,
                 true},
        PeerCase{"SevenZip", "7zz", "a.7z", "7zz a -snl %s bin ro.txt dated docs up abs", 100, false, false, false},
        PeerCase{"SevenZipZip", "7zz", "a.zip", "7zz a -tzip -snl %s bin ro.txt dated docs up abs", 100, false, true,
                 true},
        PeerCase{"GnuTarPax", "tar", "a.tar", "tar --format=pax -cf %s bin ro.txt dated docs up abs hard.txt", 1, true,
                 true, false},
        PeerCase{"GnuTarGnu", "tar", "a.tar.gz", "tar --format=gnu -czf %s bin ro.txt dated docs up abs hard.txt",
                 1000000000, true, true, false},
        PeerCase{"BsdtarPax", "bsdtar", "a.tar.xz", "bsdtar --format=pax -cJf %s bin ro.txt dated docs up abs hard.txt",
                 1, true, true, false},
        PeerCase{"Rar", "rar", "a.rar", "rar a -idq -ol -oh %s bin ro.txt dated docs up abs hard.txt", 0, true,
                 true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListedFacts, SevenZipBlocksNameTheirCoders) {
    if (!have_tool("7zz")) GTEST_SKIP();
    ScratchDir dir;
    write_file(dir / "a.txt", std::string(1000, 'a'));
    write_file(dir / "b.txt", std::string(1000, 'b'));
    ASSERT_EQ(run("cd " + q(dir.path()) + " && 7zz a -ms=off -m0=lzma2 x.7z a.txt >/dev/null && "
                  "7zz a -ms=on -m0=bcj -m1=lzma2 y.7z a.txt b.txt >/dev/null"), 0);
    auto x = list(dir / "x.7z");
    ASSERT_TRUE(x);
    ASSERT_EQ(x->size(), 1u);
    EXPECT_EQ((*x)[0].method, std::optional<std::string>("LZMA2"));
    ASSERT_TRUE((*x)[0].packed_size);
    EXPECT_LT(*(*x)[0].packed_size, 1000u);
    auto y = list(dir / "y.7z");
    ASSERT_TRUE(y);
    ASSERT_EQ(y->size(), 2u);
    // The coders in the order the header lists them.
    EXPECT_EQ((*y)[0].method, std::optional<std::string>("LZMA2 BCJ"));
    // Two files share one block: neither has a packed size of its own.
    EXPECT_FALSE((*y)[0].packed_size);
}

TEST(ListedFacts, ZipDosTimeWithoutExtraFieldIsLocalTime) {
    if (!have_tool("zip")) GTEST_SKIP();
    ScratchDir dir;
    write_file(dir / "a.txt", "a");
    set_mtime(dir / "a.txt", kDatedFile);
    // -X leaves out the extra fields: only the DOS time, written in the writer's local time.
    ASSERT_EQ(run("cd " + q(dir.path()) + " && TZ=Asia/Tokyo zip -qX a.zip a.txt"), 0);
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    auto listed = list(dir / "a.zip");
    ::unsetenv("TZ");
    ::tzset();
    ASSERT_TRUE(listed);
    ASSERT_TRUE((*listed)[0].mtime);
    EXPECT_EQ((*listed)[0].mtime->seconds, kDatedFile);
}

TEST(ListedFacts, PaxTimesWithFractionsAndSigns) {
    ScratchDir dir;
    // Negative times: -1.25 is 1.25 s before 1970.
    write_file(dir / "t/a", "a");
    write_file(dir / "t/b", "b");
    ASSERT_EQ(run("cd " + q(dir / "t") + " && tar --format=pax --pax-option=mtime:=-1.25 -cf ../n.tar a && "
                  "tar --format=pax --pax-option=mtime:=1234567890.000000001 -cf ../p.tar b"), 0);
    auto n = list(dir / "n.tar");
    auto p = list(dir / "p.tar");
    ASSERT_TRUE(n && p);
    ASSERT_TRUE((*n)[0].mtime && (*p)[0].mtime);
    EXPECT_EQ(*(*n)[0].mtime, (FileTime{-2, 750000000}));
    EXPECT_EQ(*(*p)[0].mtime, (FileTime{1234567890, 1}));
}

TEST(ListedFacts, SingleStreamsStateNothingMore) {
    ScratchDir dir;
    write_file(dir / "a.txt", "a");
    ASSERT_EQ(run("gzip -k " + q(dir / "a.txt")), 0);
    auto listed = list(dir / "a.txt.gz");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const Entry& e = (*listed)[0];
    EXPECT_FALSE(e.mtime || e.mode || e.packed_size || e.method || e.link_target);
    EXPECT_EQ(e.link, LinkKind::None);
}

// The ZIP writer stores each file's own permission bits and modification time, which the
// peers give back.
TEST(WrittenFacts, ZipKeepsEachFilesBitsAndTimeForThePeers) {
    ScratchDir dir;
    make_metadata_tree(dir / "tree", false);
    CreateOptions o;
    o.format = Format::Zip;
    ASSERT_TRUE(create({dir / "tree"}, dir / "a.zip", o));

    auto listed = list(dir / "a.zip");
    ASSERT_TRUE(listed);
    auto m = by_name(*listed);
    EXPECT_EQ(m["tree/bin/run.sh"].mode, 0755u);
    EXPECT_EQ(m["tree/ro.txt"].mode, 0444u);
    EXPECT_EQ(m["tree/dated/old.txt"].mode, 0640u);
    ASSERT_TRUE(m["tree/dated/old.txt"].mtime && m["tree/dated"].mtime);
    EXPECT_EQ(m["tree/dated/old.txt"].mtime->seconds, kDatedFile);
    EXPECT_EQ(m["tree/dated"].mtime->seconds, kDatedFolder);

    if (have_tool("zipinfo")) {
        std::string info = capture("zipinfo " + q(dir / "a.zip"));
        EXPECT_NE(info.find("-rwxr-xr-x"), std::string::npos) << info;
        EXPECT_NE(info.find("-r--r--r--"), std::string::npos) << info;
        EXPECT_NE(info.find("-rw-r-----"), std::string::npos) << info;
    }
    struct Peer {
        const char* tool;
        const char* command;  // run in an empty folder; %s is the archive
    };
    for (const Peer& p : {Peer{"unzip", "unzip -q %s"}, Peer{"7zz", "7zz x -y %s"}}) {
        if (!have_tool(p.tool)) continue;
        Path out = dir / (std::string("by-") + p.tool);
        std::filesystem::create_directories(out);
        char cmd[512];
        std::snprintf(cmd, sizeof cmd, p.command, (dir / "a.zip").c_str());
        ASSERT_EQ(run("cd " + q(out) + " && " + cmd + " >/dev/null"), 0) << p.tool;
        EXPECT_EQ(stamp(out / "tree/bin/run.sh").mode, 0755u) << p.tool;
        EXPECT_EQ(stamp(out / "tree/ro.txt").mode, 0444u) << p.tool;
        EXPECT_EQ(stamp(out / "tree/dated/old.txt").seconds, kDatedFile) << p.tool;
        EXPECT_EQ(stamp(out / "tree/dated").seconds, kDatedFolder) << p.tool;
    }
}

}  // namespace
}  // namespace kestravon::test
