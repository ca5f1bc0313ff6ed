// The creation walk by descriptor: trees deeper than any path the system accepts, errors that
// name the file they concern, and symbolic links stored as links (read back by the peers).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs/walk.hpp"
#include "kestravon/kestravon.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace sfs = std::filesystem;

namespace {

std::string cli() { return KESTRAVON_CLI; }

CreateOptions with_format(Format f, bool links = false) {
    CreateOptions o;
    o.format = f;
    o.store_links = links;
    return o;
}

// `levels` folders named "d", one inside the other, below `top`, with "f.txt" at the bottom.
void make_deep_tree(const sfs::path& top, int levels) {
    sfs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    int f = ::openat(fd, "f.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "bottom\n", 7), 7);
    ::close(f);
    ::close(fd);
}

// How many "d" folders lie one inside the other below `top`, and what the bottom "f.txt" holds;
// -1 when a folder holds anything else.
std::pair<int, std::string> measure_deep_tree(const sfs::path& top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return {-1, ""};
    int levels = 0;
    for (;;) {
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (next < 0) break;
        ::close(fd);
        fd = next;
        ++levels;
    }
    std::string data;
    int f = ::openat(fd, "f.txt", O_RDONLY | O_NOFOLLOW);
    if (f >= 0) {
        char buf[64];
        ssize_t n = ::read(f, buf, sizeof buf);
        if (n > 0) data.assign(buf, static_cast<std::size_t>(n));
        ::close(f);
    }
    ::close(fd);
    return {levels, data};
}

struct Kind {
    Format format;
    const char* ext;
    const char* peer_count;  // a peer's command that prints one line per member
};
const Kind kKinds[] = {
    {Format::Zip, "zip", "unzip -Z1"},
    {Format::SevenZip, "7z", "7zz l -slt -ba"},
    {Format::Tar, "tar", "bsdtar -tf"},
};

}  // namespace

// ---------------------------------------------------------------- trees of any depth

TEST(CreateDeep, TenThousandLevelsInEveryFormat) {
    ScratchDir dir;
    const int levels = 10000;
    make_deep_tree(dir / "t", levels);
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.ext);
        auto archive = dir / (std::string("deep.") + k.ext);
        auto made = create({dir / "t"}, archive, with_format(k.format));
        ASSERT_TRUE(made) << made.error().display().substr(0, 300);
        // The 7z header of this tree packs 200 MB of names into a few tens of kilobytes.
        {
            auto listed = list(archive);
            ASSERT_TRUE(listed) << listed.error();
            ASSERT_EQ(listed->size(), static_cast<std::size_t>(levels + 2));  // t, every d, f.txt
            std::string bottom = "t";
            for (int i = 0; i < levels; ++i) bottom += "/d";
            EXPECT_EQ(listed->back().name, bottom + "/f.txt");
            EXPECT_EQ(listed->back().size, 7u);
        }
        std::string counted = k.format == Format::SevenZip ? "grep -c '^Path = '" : "wc -l";
        EXPECT_EQ(capture(std::string(k.peer_count) + " " + q(archive) + " 2>/dev/null | " + counted),
                  std::to_string(levels + 2) + "\n");
        sfs::remove(archive);
    }
    ASSERT_TRUE(fs::remove_tree(dir / "t"));  // deeper than the scratch folder's own removal reaches
}

// Extraction of such a tree walks every folder for every member, so the round trip takes a
// tree just past the longest path the system accepts.
TEST(CreateDeep, PastTheLongestPathRoundTrips) {
    ScratchDir dir;
    const int levels = 2100;  // "t/d/d/.../f.txt": more than 4,096 bytes
    make_deep_tree(dir / "t", levels);
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.ext);
        auto archive = dir / (std::string("deep.") + k.ext);
        auto made = create({dir / "t"}, archive, with_format(k.format));
        ASSERT_TRUE(made) << made.error().display().substr(0, 300);
        auto out = dir / (std::string("out-") + k.ext);
        auto r = extract(archive, out, ExtractOptions{});
        ASSERT_TRUE(r) << r.error().display().substr(0, 300);
        EXPECT_EQ(measure_deep_tree(out / "t"), std::make_pair(levels, std::string("bottom\n")));
        ASSERT_TRUE(fs::remove_tree(out));
    }
    // Converting and locking walk the same way.
    auto zip = dir / "deep.zip";
    auto converted = convert(zip, dir / "conv.tar", std::nullopt, with_format(Format::Tar));
    ASSERT_TRUE(converted) << converted.error().display().substr(0, 300);
    EXPECT_EQ(capture("bsdtar -tf " + q(dir / "conv.tar") + " | wc -l"), std::to_string(levels + 2) + "\n");
    auto locked = lock(dir / "t", "pw", false);
    ASSERT_TRUE(locked) << locked.error().display().substr(0, 300);
    auto listed = list(*locked, std::string("pw"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), static_cast<std::size_t>(levels + 2));
    ASSERT_TRUE(fs::remove_tree(dir / "t"));
}

// ---------------------------------------------------------------- errors name their file

TEST(CreateErrors, UnreadableInputIsNamed) {
    ScratchDir dir;
    write_file(dir / "docs" / "a.txt", "a");
    write_file(dir / "docs" / "secret.txt", "s");
    ::chmod((dir / "docs" / "secret.txt").c_str(), 0);
    if (::geteuid() != 0) {
        for (const auto& k : kKinds) {
            SCOPED_TRACE(k.ext);
            auto r = create({dir / "docs"}, dir / (std::string("x.") + k.ext), with_format(k.format));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::Io);
            EXPECT_EQ(r.error().display(), "io: Permission denied (os error 13) at path docs/secret.txt");
        }
        return;
    }
    // Root reads whatever the mode says: the command runs as an unprivileged user instead.
    if (!have_tool("setpriv")) GTEST_SKIP() << "running as root without setpriv";
    sfs::permissions(dir.path(), sfs::perms::all);
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.ext);
        int status = 0;
        std::string err = capture("cd " + q(dir.path()) + " && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                      cli() + " create x." + k.ext + " docs 2>&1",
                                  &status);
        EXPECT_EQ(status, 10);
        EXPECT_EQ(err, "kestravon: io: Permission denied (os error 13) at path docs/secret.txt\n");
    }
}

TEST(CreateErrors, ReadFailureIsNamed) {
    // Reading a process's memory at offset 0 fails whoever reads it (nothing is mapped there).
    if (!sfs::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem";
    ScratchDir dir;
    for (const auto& k : kKinds) {
        // Its size is 0, so TAR reads none of it.
        if (k.format == Format::Tar) continue;
        SCOPED_TRACE(k.ext);
        auto r = create({"/proc/self/mem"}, dir / (std::string("x.") + k.ext), with_format(k.format));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find(k.format == Format::SevenZip ? "cannot read mem: " : " at path mem"),
                  std::string::npos)
            << r.error().display();
    }
}

// ---------------------------------------------------------------- links

namespace {

// A folder with a file, links inside and out, a dated link and a named pipe.
void make_link_tree(const sfs::path& src) {
    write_file(src / "a.txt", "alpha\n");
    write_file(src / "sub" / "b.txt", "beta\n");
    sfs::create_symlink("a.txt", src / "ln");
    sfs::create_symlink("../a.txt", src / "sub" / "up");
    sfs::create_symlink("/etc/hostname", src / "abs");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
    struct timespec times[2] = {{1588748889, 0}, {1588748889, 0}};  // 2020-05-06 07:08:09 UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, (src / "ln").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::string target_of(const sfs::path& p) {
    std::error_code ec;
    if (!sfs::is_symlink(sfs::symlink_status(p, ec))) return "(not a link)";
    return sfs::read_symlink(p, ec).string();
}

}  // namespace

TEST(CreateLinks, StoredAsLinksAndReadBackByThePeers) {
    if (!have_tool("bsdtar") || !have_tool("unzip") || !have_tool("7zz")) GTEST_SKIP() << "bsdtar, unzip, 7zz needed";
    ScratchDir dir;
    make_link_tree(dir / "src");
    struct Case {
        Format format;
        const char* ext;
        const char* listing;                 // the peer's listing, in UTC
        std::vector<std::string> shows;      // what it must show
        const char* extract;                 // the peer's extraction into the current folder
    };
    const Case cases[] = {
        {Format::Tar, "tar", "TZ=UTC bsdtar -tvf",
         {"lrwxrwxrwx", "src/ln -> a.txt", "src/sub/up -> ../a.txt", "src/abs -> /etc/hostname", "May  6  2020"},
         "bsdtar -xf"},
        {Format::Zip, "zip", "TZ=UTC unzip -Z",
         {"lrwxrwxrwx  6.3 unx        5 bx stor 20-May-06 07:08 src/ln", "src/sub/up", "src/abs"}, "unzip -q"},
        {Format::SevenZip, "7z", "TZ=UTC 7zz l -slt",
         {"Path = src/ln\nSize = 5\nPacked Size = ", "Modified = 2020-05-06 07:08:09", "Attributes = A lrwxrwxrwx"},
         "7zz x -snld -bd >/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        auto archive = dir / (std::string("links.") + c.ext);
        auto made = create({dir / "src"}, archive, with_format(c.format, true));
        ASSERT_TRUE(made) << made.error();
        std::string listing = capture(std::string(c.listing) + " " + q(archive));
        for (const auto& s : c.shows) EXPECT_NE(listing.find(s), std::string::npos) << s << "\n" << listing;
        EXPECT_EQ(listing.find("pipe"), std::string::npos) << listing;

        auto out = dir / (std::string("peer-") + c.ext);
        sfs::create_directories(out);
        ASSERT_EQ(run("cd " + q(out) + " && " + c.extract + " " + q(archive)), 0);
        EXPECT_EQ(target_of(out / "src" / "ln"), "a.txt");
        EXPECT_EQ(target_of(out / "src" / "sub" / "up"), "../a.txt");
        EXPECT_EQ(read_file(out / "src" / "ln"), "alpha\n");

        // Without the option the links stay out, as before.
        auto plain = dir / (std::string("plain.") + c.ext);
        ASSERT_TRUE(create({dir / "src"}, plain, with_format(c.format)));
        auto names = list(plain);
        ASSERT_TRUE(names);
        EXPECT_EQ(names->size(), 4u);  // src, src/a.txt, src/sub, src/sub/b.txt
    }
}

TEST(CreateLinks, AnInputGivenAsALinkKeepsItsRule) {
    ScratchDir dir;
    write_file(dir / "real.txt", "real\n");
    sfs::create_symlink("real.txt", dir / "alias.txt");
    for (bool links : {false, true}) {
        // TAR stores the input itself as the link; ZIP and 7z follow it to the file.
        auto tar = dir / ("in" + std::to_string(links) + ".tar");
        ASSERT_TRUE(create({dir / "alias.txt"}, tar, with_format(Format::Tar, links)));
        EXPECT_NE(capture("bsdtar -tvf " + q(tar)).find("alias.txt -> real.txt"), std::string::npos);
        auto zip = dir / ("in" + std::to_string(links) + ".zip");
        ASSERT_TRUE(create({dir / "alias.txt"}, zip, with_format(Format::Zip, links)));
        EXPECT_EQ(capture("unzip -p " + q(zip) + " alias.txt"), "real\n");
    }
}

TEST(CreateLinks, TheCommandStoresLinksUnlessAsked) {
    ScratchDir dir;
    make_link_tree(dir / "src");
    const std::pair<const char*, bool> cases[] = {{"", true}, {" --no-links", false}, {" --flat", false}};
    int i = 0;
    for (const auto& [flag, stored] : cases) {
        SCOPED_TRACE(flag);
        auto archive = dir / ("c" + std::to_string(i++) + ".tar");
        ASSERT_EQ(run(cli() + " create " + q(archive) + " " + q(dir / "src") + flag), 0);
        std::string listing = capture("bsdtar -tvf " + q(archive));
        EXPECT_EQ(listing.find("src/ln -> a.txt") != std::string::npos, stored) << listing;
        EXPECT_EQ(listing.find("pipe"), std::string::npos) << listing;
    }
}
