// What extraction gives back besides the data, when asked: permission bits, modification
// times and links, from archives the peers wrote; and, for hostile archives, never a thing
// written or linked outside the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "containment.hpp"
#include "kestravon/kestravon.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

namespace kestravon::test {
namespace {

namespace sfs = std::filesystem;

unsigned current_umask() {
    mode_t u = ::umask(0);
    ::umask(u);
    return static_cast<unsigned>(u);
}

ExtractOptions restoring(ConflictPolicy policy = ConflictPolicy::Rename) {
    ExtractOptions o;
    o.on_conflict = policy;
    o.restore_times = true;
    o.restore_permissions = true;
    o.restore_links = true;
    return o;
}

bool is_link(const sfs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_text(const sfs::path& p) {
    std::error_code ec;
    return sfs::read_symlink(p, ec).string();
}

struct stat lstat_of(const sfs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st;
}

// ---------------------------------------------------------------- archives of the peers

struct PeerCase {
    const char* name;
    const char* tool;
    const char* archive;
    const char* command;    // run in the tree; %s is the archive
    int time_precision_ns;  // what the format keeps of a time (0: whole seconds, or the fraction)
    bool hard_links;        // the writer stores hard links as links
};

class PeerTree : public ::testing::TestWithParam<PeerCase> {};

// The tree of make_metadata_tree, archived by a peer and extracted with everything restored.
TEST_P(PeerTree, ComesBackWithItsBitsTimesAndLinks) {
    const PeerCase& c = GetParam();
    if (!have_tool(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
    ScratchDir dir;
    make_metadata_tree(dir / "tree");
    Path archive = dir / c.archive;
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, c.command, archive.c_str());
    ASSERT_EQ(run("cd " + q(dir / "tree") + " && TZ=UTC " + cmd + " >/dev/null 2>&1"), 0) << cmd;

    Path out = dir / "out";
    auto r = extract(archive, out, restoring());
    ASSERT_TRUE(r) << r.error();
    const unsigned mask = ~current_umask() & 0777;
    EXPECT_EQ(stamp(out / "bin/run.sh").mode, 0755u & mask);
    EXPECT_EQ(stamp(out / "ro.txt").mode, 0444u & mask);
    EXPECT_EQ(stamp(out / "dated/old.txt").mode, 0640u & mask);
    EXPECT_EQ(read_file(out / "bin/run.sh"), read_file(dir / "tree/bin/run.sh"));

    Stamp old = stamp(out / "dated/old.txt");
    EXPECT_EQ(old.seconds, kDatedFile);
    if (c.time_precision_ns > 0)
        EXPECT_EQ(old.nanoseconds, 500000000 / c.time_precision_ns * c.time_precision_ns);
    else
        EXPECT_TRUE(old.nanoseconds == 0 || old.nanoseconds == 500000000) << old.nanoseconds;
    EXPECT_EQ(stamp(out / "dated").seconds, kDatedFolder);

    // The links that stay inside, as they were; the escaping and the absolute one not at all.
    EXPECT_TRUE(is_link(out / "bin/current"));
    EXPECT_EQ(link_text(out / "bin/current"), "run.sh");
    EXPECT_EQ(link_text(out / "docs/latest"), "../dated/old.txt");
    EXPECT_EQ(read_file(out / "docs/latest"), "old\n");
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(out / "up")));
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(out / "abs")));
    EXPECT_EQ(r->skipped_links, 2u);

    EXPECT_EQ(read_file(out / "hard.txt"), "old\n");
    if (c.hard_links) {
        EXPECT_EQ(lstat_of(out / "hard.txt").st_ino, lstat_of(out / "dated/old.txt").st_ino);
    }
}

// The library's defaults give back none of it: what the command gives with --flat.
TEST_P(PeerTree, GivesBackNothingByDefault) {
    const PeerCase& c = GetParam();
    if (!have_tool(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
    ScratchDir dir;
    make_metadata_tree(dir / "tree");
    Path archive = dir / c.archive;
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, c.command, archive.c_str());
    ASSERT_EQ(run("cd " + q(dir / "tree") + " && TZ=UTC " + cmd + " >/dev/null 2>&1"), 0) << cmd;

    auto r = extract(archive, dir / "out", ExtractOptions());
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(stamp(dir / "out/dated/old.txt").seconds, kDatedFile);
    EXPECT_EQ(stamp(dir / "out/bin/run.sh").mode, 0666u & ~current_umask());
    EXPECT_EQ(r->skipped_links, 0u);
    for (const auto& e : sfs::recursive_directory_iterator(dir / "out"))
        EXPECT_FALSE(is_link(e.path())) << e.path();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerTree,
    ::testing::Values(
        PeerCase{"GnuTarPax", "tar", "a.tar", "tar --format=pax -cf %s bin ro.txt dated docs up abs hard.txt", 1, true},
        PeerCase{"GnuTarGnu", "tar", "a.tar.gz", "tar --format=gnu -czf %s bin ro.txt dated docs up abs hard.txt",
                 1000000000, true},
        PeerCase{"BsdtarPax", "bsdtar", "a.tar.xz", "bsdtar --format=pax -cJf %s bin ro.txt dated docs up abs hard.txt",
                 1, true},
        PeerCase{"InfoZip", "zip", "a.zip", "zip -qry %s bin ro.txt dated docs up abs hard.txt", 1000000000, false},
        PeerCase{"SevenZip", "7zz", "a.7z", "7zz a -snl %s bin ro.txt dated docs up abs hard.txt", 100, false},
        PeerCase{"SevenZipZip", "7zz", "a.zip", "7zz a -tzip -snl %s bin ro.txt dated docs up abs hard.txt", 100, false},
        PeerCase{"Rar", "rar", "a.rar", "rar a -idq -ol -oh %s bin ro.txt dated docs up abs hard.txt", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What the peers extract of an archive Kestravon wrote comes back the same through Kestravon.
TEST(OwnArchives, KeepBitsAndTimesThroughExtraction) {
    for (Format f : {Format::Zip, Format::SevenZip, Format::Tar}) {
        ScratchDir dir;
        make_metadata_tree(dir / "tree", false);
        for (const char* link : {"bin/current", "docs/latest", "up", "abs"}) sfs::remove(dir / "tree" / link);
        CreateOptions co;
        co.format = f;
        Path archive = dir / (std::string("a.") + extension(f));
        ASSERT_TRUE(create({dir / "tree"}, archive, co));
        auto r = extract(archive, dir / "out", restoring());
        ASSERT_TRUE(r) << r.error();
        const unsigned mask = ~current_umask() & 0777;
        EXPECT_EQ(stamp(dir / "out/tree/bin/run.sh").mode, 0755u & mask) << extension(f);
        EXPECT_EQ(stamp(dir / "out/tree/ro.txt").mode, 0444u & mask) << extension(f);
        EXPECT_EQ(stamp(dir / "out/tree/dated/old.txt").seconds, kDatedFile) << extension(f);
        EXPECT_EQ(stamp(dir / "out/tree/dated").seconds, kDatedFolder) << extension(f);
    }
}

// ---------------------------------------------------------------- hostile archives

// A TAR member written byte by byte: any name, type, mode, link name and data.
struct RawMember {
    std::string name;
    char type = '0';  // '0' file, '1' hard link, '2' symbolic link, '5' folder
    unsigned mode = 0644;
    std::string link;
    std::string data;
};

void put_octal(std::string& h, std::size_t at, std::size_t width, std::uint64_t v) {
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && v; v >>= 3) digits[i] = static_cast<char>('0' + (v & 7));
    std::memcpy(h.data() + at, digits.data(), width - 1);
    h[at + width - 1] = '\0';
}

std::string raw_tar(const std::vector<RawMember>& members) {
    std::string out;
    for (const auto& m : members) {
        std::string h(512, '\0');
        std::memcpy(h.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
        put_octal(h, 100, 8, m.mode);
        put_octal(h, 108, 8, 0);
        put_octal(h, 116, 8, 0);
        put_octal(h, 124, 12, m.data.size());
        put_octal(h, 136, 12, static_cast<std::uint64_t>(kDatedFile));
        h[156] = m.type;
        std::memcpy(h.data() + 157, m.link.data(), std::min<std::size_t>(m.link.size(), 100));
        std::memcpy(h.data() + 257, "ustar\0" "00", 8);
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        put_octal(h, 148, 7, sum);
        h[155] = ' ';
        out += h;
        out += m.data;
        if (out.size() % 512) out.append(512 - out.size() % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

// Every link in `dest` leads to a place inside it (or to nothing), followed on disk.
std::vector<std::string> links_leading_out(const sfs::path& dest) {
    std::vector<std::string> bad;
    const sfs::path root = sfs::canonical(dest);
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(dest, ec); it != sfs::recursive_directory_iterator(); ++it) {
        if (!is_link(it->path())) continue;
        sfs::path to = sfs::weakly_canonical(it->path(), ec);
        auto rel = to.lexically_relative(root);
        if (ec || rel.empty() || *rel.begin() == "..") bad.push_back(it->path().lexically_relative(dest).string());
    }
    return bad;
}

struct HostileCase {
    const char* name;
    std::vector<RawMember> members;
};

TEST(HostileLinks, NothingIsWrittenOrLinkedOutsideUnderAnyPolicy) {
    const std::vector<HostileCase> cases = {
        {"link to .. then a member below it", {{"l", '2', 0777, "..", ""}, {"l/sentinel.txt", '0', 0644, "", "pwned"}}},
        {"deeper link to .. then members below it",
         {{"d/up", '2', 0777, "..", ""}, {"d/up/x", '0', 0644, "", "x"}, {"d/up/up/sentinel.txt", '0', 0644, "", "pwned"}}},
        {"escaping link replaced by a file", {{"x", '2', 0777, "../sentinel.txt", ""}, {"x", '0', 0644, "", "pwned"}}},
        {"inside link replaced by a file", {{"t", '0', 0644, "", "t"}, {"x", '2', 0777, "t", ""}, {"x", '0', 0644, "", "new"}}},
        {"hard link to a path outside",
         {{"h", '1', 0644, "../sentinel.txt", ""}, {"h2", '1', 0644, "/etc/hostname", ""}, {"h", '0', 0644, "", "pwned"}}},
        {"hard link to a member not written", {{"h", '1', 0644, "nowhere", ""}}},
        {"chain ending outside",
         {{"r", '2', 0777, ".", ""}, {"e", '2', 0777, "r/..", ""}, {"f", '2', 0777, "r/r/../..", ""},
          {"g", '2', 0777, "e/sentinel.txt", ""}}},
        {"chain through a folder link",
         {{"a/b/c", '0', 0644, "", "c"}, {"a/b/up", '2', 0777, "../..", ""}, {"z", '2', 0777, "a/b/up/..", ""},
          {"w", '2', 0777, "a/b/up/../sentinel", ""}}},
        {"absolute links", {{"abs", '2', 0777, "/etc", ""}, {"abs/pwn", '0', 0644, "", "pwned"}}},
        {"setuid, setgid and sticky bits",
         {{"s", '5', 01777, "", ""}, {"s/run", '0', 04755, "", "run"}, {"s/grp", '0', 02755, "", "grp"}}},
    };
    const unsigned mask = ~current_umask() & 0777;
    for (const HostileCase& c : cases) {
        for (ConflictPolicy policy : {ConflictPolicy::Rename, ConflictPolicy::Overwrite, ConflictPolicy::Skip}) {
            Containment box;
            Path archive = box.root() / "hostile.tar";
            write_file(archive, raw_tar(c.members));
            auto before = box.outside();
            // Twice into the same folder: the second time every name is taken.
            for (int pass = 0; pass < 2; ++pass) {
                auto r = extract(archive, box.dest(), restoring(policy));
                std::string what = std::string(c.name) + " / policy " + std::to_string(int(policy)) + " / pass " +
                                   std::to_string(pass);
                // A hostile archive may fail, but never reach outside.
                EXPECT_EQ(box.outside(), before) << what;
                auto bad = links_leading_out(box.dest());
                EXPECT_TRUE(bad.empty()) << what << ": " << (bad.empty() ? "" : bad.front());
                for (const auto& e : sfs::recursive_directory_iterator(box.dest())) {
                    struct stat st = lstat_of(e.path());
                    if (!S_ISLNK(st.st_mode)) {
                        EXPECT_EQ(st.st_mode & 07000, 0u) << what << ": " << e.path();
                        EXPECT_EQ(st.st_mode & 0777 & ~mask, 0u) << what << ": " << e.path();
                    }
                }
            }
        }
    }
}

// What becomes of each member of the hostile archives, with nothing in the way.
TEST(HostileLinks, EachCaseGivesWhatIsSafe) {
    Containment box;
    Path archive = box.root() / "a.tar";
    write_file(archive, raw_tar({{"t", '0', 0644, "", "t"},
                                 {"x", '2', 0777, "t", ""},
                                 {"x", '0', 0644, "", "new"},
                                 {"r", '2', 0777, ".", ""},
                                 {"e", '2', 0777, "r/..", ""},
                                 {"in", '2', 0777, "./sub/../t", ""},
                                 {"up", '2', 0777, "..", ""},
                                 {"h", '1', 0644, "t", ""},
                                 {"out", '1', 0644, "../sentinel.txt", ""},
                                 {"s", '0', 04755, "", "s"}}));
    auto r = extract(archive, box.dest(), restoring(ConflictPolicy::Overwrite));
    ASSERT_TRUE(r) << r.error();
    const Path d = box.dest();
    // A later member of a link's name replaces the link.
    EXPECT_FALSE(is_link(d / "x"));
    EXPECT_EQ(read_file(d / "x"), "new");
    // Targets are made as they resolve, so that ".." never follows a link.
    EXPECT_EQ(link_text(d / "r"), ".");
    EXPECT_EQ(link_text(d / "e"), ".");
    EXPECT_EQ(link_text(d / "in"), "t");
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(d / "up")));
    EXPECT_EQ(lstat_of(d / "h").st_ino, lstat_of(d / "t").st_ino);
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(d / "out")));
    EXPECT_EQ(r->skipped_links, 2u);
    EXPECT_EQ(stamp(d / "s").mode, 0755u & ~current_umask());
    EXPECT_EQ(stamp(d / "s").seconds, kDatedFile);
}

// The conflict policy treats a link like a file; without restore_links, TAR links stay out.
TEST(Links, FollowTheConflictPolicyLikeFiles) {
    ScratchDir dir;
    Path archive = dir / "a.tar";
    write_file(archive, raw_tar({{"t", '0', 0644, "", "t"}, {"l", '2', 0777, "t", ""}, {"h", '1', 0644, "t", ""}}));
    struct Case {
        ConflictPolicy policy;
        std::vector<std::string> names;  // in the destination after two extractions
    };
    for (const Case& c : {Case{ConflictPolicy::Rename, {"h", "h (2)", "l", "l (2)", "t", "t (2)"}},
                          Case{ConflictPolicy::Overwrite, {"h", "l", "t"}}, Case{ConflictPolicy::Skip, {"h", "l", "t"}}}) {
        Path out = dir / ("out" + std::to_string(int(c.policy)));
        ASSERT_TRUE(extract(archive, out, restoring(c.policy)));
        ASSERT_TRUE(extract(archive, out, restoring(c.policy)));
        std::vector<std::string> names;
        for (const auto& e : sfs::directory_iterator(out)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << int(c.policy);
        EXPECT_EQ(link_text(out / "l"), "t");
        if (c.policy == ConflictPolicy::Rename) {
            EXPECT_EQ(link_text(out / "l (2)"), "t");
            // The second hard link is to the file the second extraction wrote.
            EXPECT_EQ(lstat_of(out / "h (2)").st_ino, lstat_of(out / "t (2)").st_ino);
        }
    }
    auto r = extract(archive, dir / "plain", ExtractOptions());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->files.size(), 1u);
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(dir / "plain/l")));
}

// A folder's time is set once its contents are written, and its bits last of all: a
// read-only folder still takes its members, and read-only folders side by side in one
// read-only folder all take theirs.
TEST(Folders, TakeTheirTimesAndBitsAfterTheirContents) {
    ScratchDir dir;
    Path archive = dir / "a.tar";
    write_file(archive, raw_tar({{"ro/", '5', 0555, "", ""},
                                 {"ro/inner/", '5', 0700, "", ""},
                                 {"ro/inner/f", '0', 0600, "", "f"},
                                 {"ro/inner/l", '2', 0777, "f", ""},
                                 {"ro/a/", '5', 0500, "", ""},
                                 {"ro/a/deep/", '5', 0500, "", ""},
                                 {"ro/a/deep/x", '0', 0600, "", "x"},
                                 {"ro/b/", '5', 0555, "", ""},
                                 {"ro/b/y", '0', 0600, "", "y"}}));
    auto r = extract(archive, dir / "out", restoring());
    ASSERT_TRUE(r) << r.error();
    const struct {
        const char* path;
        unsigned mode;
    } folders[] = {{"ro", 0555}, {"ro/inner", 0700}, {"ro/a", 0500}, {"ro/a/deep", 0500}, {"ro/b", 0555}};
    for (const auto& f : folders) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(stamp(dir / "out" / f.path).mode, f.mode & ~current_umask());
        EXPECT_EQ(stamp(dir / "out" / f.path).seconds, kDatedFile);
    }
    EXPECT_EQ(link_text(dir / "out/ro/inner/l"), "f");
    for (const char* p : {"ro", "ro/a", "ro/a/deep", "ro/b"}) ::chmod((dir / "out" / p).c_str(), 0755);
    EXPECT_EQ(read_file(dir / "out/ro/a/deep/x"), "x");
    EXPECT_EQ(read_file(dir / "out/ro/b/y"), "y");
}

// The command restores everything by default; --flat and each --no-... turn it off.
TEST(Command, RestoresByDefaultAndFlatRestoresNothing) {
    if (!have_tool("tar")) GTEST_SKIP();
    ScratchDir dir;
    make_metadata_tree(dir / "tree");
    ASSERT_EQ(run("cd " + q(dir / "tree") + " && tar --format=pax -cf ../a.tar bin ro.txt dated docs up abs hard.txt"), 0);
    const std::string cli = KESTRAVON_CLI;
    auto ex = [&](const std::string& flags, const std::string& out) {
        return run(q(cli) + " extract " + q(dir / "a.tar") + " " + q(dir / out) + " " + flags + " >/dev/null");
    };
    ASSERT_EQ(ex("", "all"), 0);
    EXPECT_EQ(stamp(dir / "all/dated/old.txt").seconds, kDatedFile);
    EXPECT_EQ(stamp(dir / "all/bin/run.sh").mode, 0755u & ~current_umask());
    EXPECT_EQ(link_text(dir / "all/bin/current"), "run.sh");
    ASSERT_EQ(ex("--flat", "flat"), 0);
    EXPECT_NE(stamp(dir / "flat/dated/old.txt").seconds, kDatedFile);
    EXPECT_FALSE(is_link(dir / "flat/bin/current"));
    ASSERT_EQ(ex("--no-links", "nolinks"), 0);
    EXPECT_FALSE(is_link(dir / "nolinks/bin/current"));
    EXPECT_EQ(stamp(dir / "nolinks/dated/old.txt").seconds, kDatedFile);
    ASSERT_EQ(ex("--no-times", "notimes"), 0);
    EXPECT_NE(stamp(dir / "notimes/dated/old.txt").seconds, kDatedFile);
    EXPECT_EQ(stamp(dir / "notimes/bin/run.sh").mode, 0755u & ~current_umask());
    ASSERT_EQ(ex("--no-permissions", "nobits"), 0);
    EXPECT_EQ(stamp(dir / "nobits/bin/run.sh").mode, 0666u & ~current_umask());
    EXPECT_EQ(stamp(dir / "nobits/dated/old.txt").seconds, kDatedFile);
    std::string json = capture(q(cli) + " --json extract " + q(dir / "a.tar") + " " + q(dir / "j"));
    EXPECT_NE(json.find("\"skipped_links\":2"), std::string::npos) << json;
}

// A lock file gives its folder back with its times and bits, through the command by default.
TEST(Command, UnlockRestoresTimesAndBits) {
    ScratchDir dir;
    make_metadata_tree(dir / "tree", false);
    for (const char* link : {"bin/current", "docs/latest", "up", "abs"}) sfs::remove(dir / "tree" / link);
    auto locked = lock(dir / "tree", "pw", true);
    ASSERT_TRUE(locked) << locked.error();
    const std::string cli = KESTRAVON_CLI;
    ASSERT_EQ(run("KESTRAVON_PASSWORD=pw " + q(cli) + " unlock " + q(*locked) + " >/dev/null"), 0);
    EXPECT_EQ(stamp(dir / "tree/dated/old.txt").seconds, kDatedFile);
    EXPECT_EQ(stamp(dir / "tree/dated").seconds, kDatedFolder);
    EXPECT_EQ(stamp(dir / "tree/bin/run.sh").mode, 0755u & ~current_umask());
    EXPECT_EQ(stamp(dir / "tree/ro.txt").mode, 0444u & ~current_umask());
}

}  // namespace
}  // namespace kestravon::test

namespace kestravon::test {
namespace {

// An application bundle as one is zipped on macOS: executables, and frameworks held together
// by relative links (Versions/Current and the links through it). Every file and folder dated.
void make_bundle(const sfs::path& root) {
    const sfs::path c = root / "App.app/Contents";
    const sfs::path fw = c / "Frameworks/Foo.framework";
    write_file(c / "MacOS/App", "#!/bin/sh\nexec true\n");
    ::chmod((c / "MacOS/App").c_str(), 0755);
    write_file(c / "Info.plist", "<plist/>\n");
    write_file(fw / "Versions/A/Foo", "binary\n");
    ::chmod((fw / "Versions/A/Foo").c_str(), 0755);
    write_file(fw / "Versions/A/Resources/r.txt", "resource\n");
    sfs::create_symlink("A", fw / "Versions/Current");
    sfs::create_symlink("Versions/Current/Foo", fw / "Foo");
    sfs::create_symlink("Versions/Current/Resources", fw / "Resources");
    std::int64_t t = kDatedFile;
    std::vector<sfs::path> all;
    for (const auto& e : sfs::recursive_directory_iterator(root / "App.app")) all.push_back(e.path());
    all.push_back(root / "App.app");
    for (const auto& p : all) set_mtime(p, t += 3600);
}

// Every entry below `root`: a link's target, or the kind, the permission bits (as the umask
// leaves them), the time to the second and a file's bytes.
std::map<std::string, std::string> describe_tree(const sfs::path& root) {
    std::map<std::string, std::string> out;
    const unsigned mask = ~current_umask() & 0777;
    for (const auto& e : sfs::recursive_directory_iterator(root)) {
        struct stat st = lstat_of(e.path());
        std::string d;
        if (S_ISLNK(st.st_mode)) d = "L " + link_text(e.path());
        else
            d = std::string(S_ISDIR(st.st_mode) ? "D " : "F ") + std::to_string(st.st_mode & mask) + " " +
                std::to_string(st.st_mtim.tv_sec) + (S_ISREG(st.st_mode) ? " " + read_file(e.path()) : "");
        out[e.path().lexically_relative(root).string()] = d;
    }
    return out;
}

struct BundlePeer {
    const char* name;
    const char* tool;
    const char* archive;
    const char* pack;    // run in a folder holding App.app; %s is the archive
    const char* unpack;  // run in an empty folder; %s is the archive (empty: not tried)
};

class Bundle : public ::testing::TestWithParam<BundlePeer> {};

// peer -> Kestravon, and peer -> Kestravon -> peer: the bundle comes back unchanged.
TEST_P(Bundle, SurvivesThePeersAndKestravon) {
    const BundlePeer& p = GetParam();
    if (!have_tool(p.tool)) GTEST_SKIP() << p.tool << " is not installed";
    ScratchDir dir;
    make_bundle(dir / "src");
    const auto original = describe_tree(dir / "src");
    auto pack = [&](const sfs::path& from, const sfs::path& archive) {
        char cmd[512];
        std::snprintf(cmd, sizeof cmd, p.pack, archive.c_str());
        return run("cd " + q(from) + " && " + cmd + " >/dev/null 2>&1");
    };
    ASSERT_EQ(pack(dir / "src", dir / p.archive), 0);
    auto r = extract(dir / p.archive, dir / "ours", restoring());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->skipped_links, 0u);
    EXPECT_EQ(describe_tree(dir / "ours"), original);
    EXPECT_EQ(read_file(dir / "ours/App.app/Contents/Frameworks/Foo.framework/Resources/r.txt"), "resource\n");

    if (!*p.unpack) return;
    sfs::create_directories(dir / "again");
    ASSERT_EQ(pack(dir / "ours", dir / (std::string("again-") + p.archive)), 0);
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, p.unpack, (dir / (std::string("again-") + p.archive)).c_str());
    ASSERT_EQ(run("cd " + q(dir / "again") + " && " + cmd + " >/dev/null 2>&1"), 0) << cmd;
    EXPECT_EQ(describe_tree(dir / "again"), original);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, Bundle,
    ::testing::Values(BundlePeer{"InfoZip", "zip", "b.zip", "zip -qry %s App.app", "unzip -q %s"},
                      BundlePeer{"GnuTar", "tar", "b.tar.gz", "tar -czf %s App.app", "tar -xzf %s"},
                      BundlePeer{"Bsdtar", "bsdtar", "b.tar", "bsdtar -cf %s App.app", "bsdtar -xpf %s"},
                      BundlePeer{"SevenZip", "7zz", "b.7z", "7zz a -snl %s App.app", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestravon::test
