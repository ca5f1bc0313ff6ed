// convert: every readable format into every writable one, checked by extracting the result
// with a peer tool; junk dropped, nothing replaced, nothing left in the temporary location.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "transform_test_util.hpp"

namespace k = kestravon;
namespace fs = std::filesystem;
using k::test::dir_names;
using k::test::have_tool;
using k::test::no_temp_entries;
using k::test::q;
using k::test::random_bytes;
using k::test::read_file;
using k::test::run;
using k::test::ScratchDir;
using k::test::TempLocation;
using k::test::tree;
using k::test::write_file;

namespace {

bool have_peers() {
    for (auto t : {"zip", "unzip", "7zz", "tar", "gzip", "xz", "bzip2", "zstd"})
        if (!have_tool(t)) return false;
    return true;
}

// The content every source archive holds: folders (one empty), files, an inner archive that
// stays a file, and junk that conversion drops.
void make_content(const fs::path& src) {
    write_file(src / "docs" / "a.txt", "alpha\n");
    write_file(src / "docs" / "deep" / "b.bin", random_bytes(50'000, 11));
    write_file(src / "c.txt", "gamma\n");
    fs::create_directories(src / "void");
    write_file(src / ".DS_Store", "junk");
    write_file(src / "__MACOSX" / "._c.txt", "junk");
    write_file(src / "docs" / "Thumbs.db", "junk");
    ASSERT_EQ(run("cd " + q(src) + " && tar -czf inner.tar.gz c.txt"), 0);
}

const char* kMembers = "docs c.txt void inner.tar.gz .DS_Store __MACOSX";

// Extracts an archive written by the converter with a peer (or the core for lock files,
// whose tail goes to the 7z peer).
bool peer_extract(const fs::path& archive, const std::string& ext, const fs::path& out) {
    fs::create_directories(out);
    std::string a = q(archive), o = q(out);
    if (ext == "zip") return run("unzip -q " + a + " -d " + o) == 0;
    if (ext == "7z") return run("7zz x -bd -y -o" + o + " " + a + " >/dev/null") == 0;
    if (ext == "klock") {
        std::string bytes = read_file(archive);
        if (bytes.substr(0, 16) != "KESTRAVON-LOCK1\n") return false;
        fs::path tail = archive.parent_path() / "tail.7z";
        write_file(tail, bytes.substr(16));
        bool ok = run("7zz x -bd -y -pconv-pw -o" + o + " " + q(tail) + " >/dev/null") == 0;
        fs::remove(tail);
        return ok;
    }
    return run("tar -xf " + a + " -C " + o) == 0;
}

struct Target {
    std::string ext;
    k::Format format;
};

const std::vector<Target> kTargets{{"zip", k::Format::Zip},         {"7z", k::Format::SevenZip},
                                   {"tar", k::Format::Tar},         {"tar.gz", k::Format::TarGz},
                                   {"tar.xz", k::Format::TarXz},    {"tar.bz2", k::Format::TarBz2},
                                   {"tar.zst", k::Format::TarZst},  {"klock", k::Format::Lock}};

class ConvertRoundTrip : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(ConvertRoundTrip, EveryTargetExtractsToTheSameTreeWithoutJunk) {
    if (!have_peers()) GTEST_SKIP() << "the archive peers are needed";
    const std::string source_ext = GetParam();
    ScratchDir dir;
    TempLocation tmp;
    make_content(dir / "src");
    const fs::path source = dir / ("source." + source_ext);
    std::string make;
    if (source_ext == "zip") make = "zip -qr " + q(source) + " " + kMembers;
    else if (source_ext == "7z") make = "7zz a -bd " + q(source) + " " + kMembers + " >/dev/null";
    else if (source_ext == "tar") make = "tar -cf " + q(source) + " " + kMembers;
    else if (source_ext == "tar.gz") make = "tar -czf " + q(source) + " " + kMembers;
    else if (source_ext == "tar.xz") make = "tar -cJf " + q(source) + " " + kMembers;
    else if (source_ext == "tar.bz2") make = "tar -cjf " + q(source) + " " + kMembers;
    else if (source_ext == "tar.zst") make = "tar --zstd -cf " + q(source) + " " + kMembers;
    ASSERT_EQ(run("cd " + q(dir / "src") + " && " + make), 0);
    for (auto junk : {".DS_Store", "__MACOSX", "docs/Thumbs.db"}) fs::remove_all(dir / "src" / junk);
    const auto expected = tree(dir / "src");

    for (const auto& t : kTargets) {
        SCOPED_TRACE(source_ext + " -> " + t.ext);
        k::CreateOptions options;
        options.format = t.format;
        if (t.format == k::Format::Lock) options.password = "conv-pw";
        const fs::path out = dir / ("out." + t.ext);
        auto r = k::convert(source, out, std::nullopt, options);
        if (!r) {
            ADD_FAILURE() << r.error();
            continue;
        }
        EXPECT_TRUE(peer_extract(out, t.ext, dir / ("x-" + t.ext)));
        EXPECT_EQ(tree(dir / ("x-" + t.ext)), expected);
    }
    EXPECT_TRUE(tmp.empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, ConvertRoundTrip,
                         ::testing::Values("zip", "7z", "tar", "tar.gz", "tar.xz", "tar.bz2", "tar.zst"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (auto& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

TEST(Convert, SingleStreamsInAndOut) {
    if (!have_peers()) GTEST_SKIP() << "the archive peers are needed";
    ScratchDir dir;
    TempLocation tmp;
    write_file(dir / "report.txt", "the report\n");
    ASSERT_EQ(run("gzip -k " + q(dir / "report.txt")), 0);

    k::CreateOptions zip;
    zip.format = k::Format::Zip;
    ASSERT_TRUE(k::convert(dir / "report.txt.gz", dir / "report.zip", std::nullopt, zip));
    ASSERT_TRUE(peer_extract(dir / "report.zip", "zip", dir / "x"));
    EXPECT_EQ(tree(dir / "x"), (std::map<std::string, std::string>{{"report.txt", kestravon::test::digest("the report\n")}}));

    // One file at the top level goes into a single stream; anything else is refused.
    k::CreateOptions xz;
    xz.format = k::Format::Xz;
    ASSERT_TRUE(k::convert(dir / "report.zip", dir / "back.xz", std::nullopt, xz));
    EXPECT_EQ(k::test::capture("xz -dc " + q(dir / "back.xz")), "the report\n");

    write_file(dir / "two" / "a", "a");
    write_file(dir / "two" / "b", "b");
    ASSERT_EQ(run("cd " + q(dir / "two") + " && zip -q ../two.zip a b"), 0);
    auto refused = k::convert(dir / "two.zip", dir / "two.xz", std::nullopt, xz);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), k::ErrorKind::Other);
    EXPECT_EQ(refused.error().display(), "this format holds one file only; use TAR.GZ/ZIP/7z for folders");
    EXPECT_FALSE(fs::exists(dir / "two.xz"));
    EXPECT_TRUE(no_temp_entries(dir.path()));
    EXPECT_TRUE(tmp.empty());
}

TEST(Convert, ExistingDestinationIsNeverReplaced) {
    if (!have_peers()) GTEST_SKIP() << "the archive peers are needed";
    ScratchDir dir;
    TempLocation tmp;
    write_file(dir / "src" / "f.txt", "f");
    ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -q ../s.zip f.txt"), 0);
    write_file(dir / "taken.tar.gz", "precious");
    k::CreateOptions options;
    options.format = k::Format::TarGz;
    auto r = k::convert(dir / "s.zip", dir / "taken.tar.gz", std::nullopt, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), k::ErrorKind::Io);
    EXPECT_EQ(read_file(dir / "taken.tar.gz"), "precious");
    // Converting onto the source itself is the same case.
    options.format = k::Format::Zip;
    auto self = k::convert(dir / "s.zip", dir / "s.zip", std::nullopt, options);
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().kind(), k::ErrorKind::Io);
    EXPECT_TRUE(no_temp_entries(dir.path()));
    EXPECT_TRUE(tmp.empty());
}

TEST(Convert, PasswordsReadTheSourceAndOnlyTheOptionsEncrypt) {
    if (!have_peers()) GTEST_SKIP() << "the archive peers are needed";
    ScratchDir dir;
    TempLocation tmp;
    write_file(dir / "src" / "secret.txt", "hidden");
    ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -q -P old ../enc.zip secret.txt"), 0);
    k::CreateOptions zip;
    zip.format = k::Format::Zip;

    auto none = k::convert(dir / "enc.zip", dir / "a.zip", std::nullopt, zip);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), k::ErrorKind::PasswordRequired) << none.error();
    auto wrong = k::convert(dir / "enc.zip", dir / "a.zip", std::string("bad"), zip);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), k::ErrorKind::WrongPassword) << wrong.error();
    EXPECT_FALSE(fs::exists(dir / "a.zip"));

    // Read with the source's password, written without one.
    ASSERT_TRUE(k::convert(dir / "enc.zip", dir / "a.zip", std::string("old"), zip));
    EXPECT_EQ(run("unzip -tq " + q(dir / "a.zip") + " >/dev/null </dev/null"), 0);

    // A lock file converts with its password; a new password comes only from the options.
    auto locked = k::lock(dir / "src", "lockpw", false);
    ASSERT_TRUE(locked) << locked.error();
    ASSERT_TRUE(k::convert(*locked, dir / "fromlock.zip", std::string("lockpw"), zip));
    ASSERT_TRUE(peer_extract(dir / "fromlock.zip", "zip", dir / "x"));
    EXPECT_EQ(read_file(dir / "x" / "src" / "secret.txt"), "hidden");

    k::CreateOptions enc7z;
    enc7z.format = k::Format::SevenZip;
    enc7z.password = "new";
    enc7z.encrypt_names = true;
    ASSERT_TRUE(k::convert(dir / "a.zip", dir / "new.7z", std::nullopt, enc7z));
    EXPECT_NE(run("7zz l -bd -pwrong " + q(dir / "new.7z") + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(run("7zz t -bd -pnew " + q(dir / "new.7z") + " >/dev/null 2>&1"), 0);

    // Targets that cannot hold a password, and RAR, are refused by the creation.
    k::CreateOptions targz;
    targz.format = k::Format::TarGz;
    targz.password = "x";
    auto tp = k::convert(dir / "a.zip", dir / "a.tar.gz", std::nullopt, targz);
    ASSERT_FALSE(tp);
    EXPECT_EQ(tp.error().display(), "TAR.GZ cannot hold a password; use ZIP or 7z");
    k::CreateOptions rar;
    rar.format = k::Format::Rar;
    auto rr = k::convert(dir / "a.zip", dir / "a.rar", std::nullopt, rar);
    ASSERT_FALSE(rr);
    EXPECT_EQ(rr.error().kind(), k::ErrorKind::CannotCreate);
    EXPECT_TRUE(tmp.empty());
}

TEST(Convert, ThirdPartyRarToZip) {
    auto tp = k::test::thirdparty_dir();
    if (tp.empty()) GTEST_SKIP() << "the third-party archive folder is absent";
    if (!have_tool("unzip")) GTEST_SKIP() << "unzip is needed";
    ScratchDir dir;
    TempLocation tmp;
    k::CreateOptions zip;
    zip.format = k::Format::Zip;
    auto r = k::convert(tp / "test_read_format_rar5_multiple_files.rar", dir / "out.zip", std::nullopt, zip);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(k::extract(tp / "test_read_format_rar5_multiple_files.rar", dir / "direct", {}));
    ASSERT_TRUE(peer_extract(dir / "out.zip", "zip", dir / "via-zip"));
    EXPECT_EQ(tree(dir / "via-zip"), tree(dir / "direct"));
    EXPECT_TRUE(tmp.empty());
}

// A full disk during conversion (a file-size limit in a child process): an error, no
// destination, nothing left in the temporary location.
TEST(Convert, FullDiskLeavesNothing) {
    if (!have_tool("zip")) GTEST_SKIP() << "zip is needed";
    ScratchDir dir;
    ScratchDir tmpdir;
    write_file(dir / "src" / "big.bin", random_bytes(400'000, 4));
    ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -q0 ../s.zip big.bin"), 0);
    std::string cli = KESTRAVON_CLI;
    int status = run("cd " + q(dir.path()) + " && TMPDIR=" + q(tmpdir.path()) +
                     " bash -c 'trap \"\" XFSZ; ulimit -f 200; exec " + cli + " convert s.zip out.tar' >/dev/null 2>&1");
    EXPECT_EQ(status, 10);
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"s.zip", "src"}));
    EXPECT_TRUE(fs::is_empty(tmpdir.path()));
}

// Each converted member keeps its modification time and permission bits, and its link when
// links are stored, as the peers list them.
TEST(Convert, KeepsTimesPermissionBitsAndLinks) {
    if (!have_tool("bsdtar") || !have_tool("unzip") || !have_tool("7zz")) GTEST_SKIP() << "bsdtar, unzip, 7zz needed";
    ScratchDir dir;
    write_file(dir / "src" / "tool" / "run.sh", "#!/bin/sh\necho hi\n");
    write_file(dir / "src" / "tool" / "notes.txt", "notes\n");
    fs::permissions(dir / "src" / "tool" / "run.sh", fs::perms(0755));
    fs::permissions(dir / "src" / "tool" / "notes.txt", fs::perms(0600));
    fs::create_symlink("run.sh", dir / "src" / "tool" / "go");
    // 2001-02-03 04:05:06 UTC, the files and the folder
    ASSERT_EQ(run("cd " + q(dir / "src") + " && TZ=UTC touch -h -d '2001-02-03 04:05:06' tool/run.sh tool/notes.txt "
                  "tool/go tool && bsdtar -cf ../source.tar tool"),
              0);
    struct Case {
        k::Format format;
        const char* ext;
        const char* listing;
        std::vector<std::string> shows;
    };
    const Case cases[] = {
        {k::Format::Zip, "zip", "TZ=UTC unzip -Z",
         {"-rwxr-xr-x  6.3 unx       18 bx defN 01-Feb-03 04:05 tool/run.sh", "-rw-------", "lrwxrwxrwx"}},
        {k::Format::SevenZip, "7z", "TZ=UTC 7zz l -slt",
         {"Path = tool/run.sh\nSize = 18\n", "Modified = 2001-02-03 04:05:06",
          "Attributes = A -rwxr-xr-x", "Attributes = A -rw-------", "Attributes = A lrwxrwxrwx"}},
        {k::Format::TarGz, "tar.gz", "TZ=UTC bsdtar -tvf",
         {"-rwxr-xr-x  0 0      0          18 Feb  3  2001 tool/run.sh", "-rw-------", "tool/go -> run.sh",
          "0 Feb  3  2001 tool\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        k::CreateOptions o;
        o.format = c.format;
        o.store_links = true;
        auto dest = dir / (std::string("out.") + c.ext);
        auto r = k::convert(dir / "source.tar", dest, std::nullopt, o);
        ASSERT_TRUE(r) << r.error();
        std::string listing = k::test::capture(std::string(c.listing) + " " + q(dest));
        for (const auto& s : c.shows) EXPECT_NE(listing.find(s), std::string::npos) << s << "\n" << listing;
    }
}
