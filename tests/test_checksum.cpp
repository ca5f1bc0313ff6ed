// sha256 against the system's checksum tool, and test_archive on good, damaged and
// password-protected archives, leaving nothing behind.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "transform_test_util.hpp"

namespace k = kestravon;
namespace fs = std::filesystem;
using k::test::capture;
using k::test::have_tool;
using k::test::q;
using k::test::read_file;
using k::test::run;
using k::test::ScratchDir;
using k::test::write_file;
using k::test::random_bytes;
using k::test::TempLocation;

namespace {
// The tool prints the digest, then the file name, and a SHA-256 digest is 32 bytes, so 64 hex
// digits: cutting there drops the name. If the tool gives no output, the result is empty and the
// comparison with it fails.
std::string sha256sum(const fs::path& p) { return capture("sha256sum " + q(p)).substr(0, 64); }
}  // namespace

TEST(Sha256, AgreesWithSha256sum) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::string data;
    };
    const std::size_t mib = 1024 * 1024;
    // The sizes sit at the edges of block-wise reading: no data at all, 3 bytes, exactly 1 MiB,
    // and 3 * 1,048,576 + 12,345 = 3,158,073 bytes, which ends in a partial block.
    Case cases[] = {{"empty", ""},
                    {"abc", "abc"},
                    {"one-mib", random_bytes(mib, 1)},
                    {"above-mib", random_bytes(3 * mib + 12'345, 2)}};
    for (auto& c : cases) {
        write_file(dir / c.name, c.data);
        auto h = k::sha256(dir / c.name);
        // An ASSERT leaves the test at once, so the result is not dereferenced below when it holds
        // an error.
        ASSERT_TRUE(h) << c.name << ": " << h.error();
        EXPECT_EQ(h->size(), 64u);
        EXPECT_EQ(*h, sha256sum(dir / c.name)) << c.name;
    }
    // Fixed digests pin the result without the external tool; the files are still there from the
    // loop above.
    EXPECT_EQ(*k::sha256(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*k::sha256(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, MissingFileAndFolderAreIo) {
    ScratchDir dir;
    // The scratch folder itself exists but has no byte content to hash, so it must fail with the
    // same kind as a path that does not exist.
    for (const fs::path& p : {dir / "missing", dir.path()}) {
        auto h = k::sha256(p);
        ASSERT_FALSE(h) << p;
        EXPECT_EQ(h.error().kind(), k::ErrorKind::Io) << p;
    }
}

TEST(TestArchive, CountsFilesNotFoldersAndLeavesNothing) {
    if (!have_tool("zip") || !have_tool("tar")) GTEST_SKIP() << "zip and tar are needed";
    ScratchDir dir;  // before TempLocation, so that it lies outside it
    TempLocation tmp;
    write_file(dir / "src" / "docs" / "a.txt", "alpha");
    write_file(dir / "src" / "docs" / "deep" / "b.txt", "beta");
    write_file(dir / "src" / "c.txt", "gamma");
    // Changing into src first keeps the stored names relative, and both archives land beside src.
    // Recursing into docs also stores entries for docs and docs/deep, so each archive has five
    // members but only three files, hence the 3 expected below.
    ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -qr ../t.zip docs c.txt && tar -czf ../t.tar.gz docs c.txt"), 0);
    for (auto name : {"t.zip", "t.tar.gz"}) {
        auto n = k::test_archive(dir / name, std::nullopt);
        ASSERT_TRUE(n) << name << ": " << n.error();
        EXPECT_EQ(*n, 3u) << name;
    }
    // An empty name list from /dev/null makes tar write a valid archive without members; testing
    // it must succeed with a count of 0, not report an error.
    ASSERT_EQ(run("tar -cf " + q(dir / "empty.tar") + " -T /dev/null"), 0);
    auto empty = k::test_archive(dir / "empty.tar", std::nullopt);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, 0u);
    EXPECT_TRUE(tmp.empty());
}

TEST(TestArchive, DamagedMemberFailsAsExtractionDoes) {
    if (!have_tool("zip")) GTEST_SKIP() << "zip is needed";
    ScratchDir dir;  // before TempLocation, so that it lies outside it
    TempLocation tmp;
    std::string payload(4000, 'x');
    write_file(dir / "src" / "a.txt", payload);
    // With -0 the member is stored uncompressed, so the payload appears verbatim in the archive
    // and can be found by a plain search.
    ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -q0 ../bad.zip a.txt"), 0);
    // Corrupt one byte of the stored data, so that only the member's CRC check can notice.
    std::string bytes = read_file(dir / "bad.zip");
    // A run of 100 x cannot match the headers, where the name a.txt has just one, so offset 50
    // from the match falls inside the 4000 data bytes.
    auto at = bytes.find(payload.substr(0, 100));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 50] = 'y';
    write_file(dir / "bad.zip", bytes);

    auto tested = k::test_archive(dir / "bad.zip", std::nullopt);
    ASSERT_FALSE(tested);
    auto extracted = k::extract(dir / "bad.zip", dir / "out", {});
    ASSERT_FALSE(extracted);
    // Kind and text must both match, so a caller sees the same failure whether it tests or
    // extracts.
    EXPECT_EQ(tested.error().kind(), extracted.error().kind());
    EXPECT_EQ(tested.error().display(), extracted.error().display());
    EXPECT_TRUE(tmp.empty());

    // Here no format is recognised at all, which has its own error kind, unlike a known format
    // with bad data.
    write_file(dir / "junk.bin", "this is not an archive");
    auto unknown = k::test_archive(dir / "junk.bin", std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), k::ErrorKind::UnknownFormat);
    EXPECT_TRUE(tmp.empty());
}

TEST(TestArchive, PasswordsAreCheckedAsExtractionChecksThem) {
    if (!have_tool("7zz") || !have_tool("zip")) GTEST_SKIP() << "7zz and zip are needed";
    ScratchDir dir;  // before TempLocation, so that it lies outside it
    TempLocation tmp;
    write_file(dir / "src" / "secret.txt", "the contents");
    // In e.7z only the contents are encrypted, while -mhe=on in h.7z encrypts the header too, so
    // there even the names need the password.
    ASSERT_EQ(run("cd " + q(dir / "src") + " && 7zz a -bd -ppw123 ../e.7z secret.txt >/dev/null && "
                  "7zz a -bd -ppw123 -mhe=on ../h.7z secret.txt >/dev/null && "
                  "zip -q -P pw123 ../e.zip secret.txt"),
              0);
    // Each archive goes through three outcomes: no password, a wrong one, and the right one, which
    // counts its single file.
    for (auto name : {"e.7z", "h.7z", "e.zip"}) {
        auto none = k::test_archive(dir / name, std::nullopt);
        ASSERT_FALSE(none) << name;
        EXPECT_EQ(none.error().kind(), k::ErrorKind::PasswordRequired) << name << ": " << none.error();
        auto wrong = k::test_archive(dir / name, std::string("nope"));
        ASSERT_FALSE(wrong) << name;
        EXPECT_EQ(wrong.error().kind(), k::ErrorKind::WrongPassword) << name << ": " << wrong.error();
        auto right = k::test_archive(dir / name, std::string("pw123"));
        ASSERT_TRUE(right) << name << ": " << right.error();
        EXPECT_EQ(*right, 1u) << name;
    }
    EXPECT_TRUE(tmp.empty());
}

TEST(TestArchive, ThirdPartyArchives) {
    auto tp = k::test::thirdparty_dir();
    if (tp.empty()) GTEST_SKIP() << "the third-party archive folder is absent";
    TempLocation tmp;
    auto empty = k::test_archive(tp / "test_read_format_7zip_empty_archive.7z", std::nullopt);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, 0u);
    // Only success is required here, not a number of files.
    auto enc = k::test_archive(tp / "test_read_format_7zip_encryption_header.7z", std::string("12345678"));
    EXPECT_TRUE(enc) << enc.error();
    auto rar = k::test_archive(tp / "test_read_format_rar5_encrypted_filenames.rar", std::nullopt);
    ASSERT_FALSE(rar);
    EXPECT_EQ(rar.error().kind(), k::ErrorKind::PasswordRequired) << rar.error();
    // Any error kind is accepted for the truncated data; what matters is that the test does not
    // report success.
    auto damaged = k::test_archive(tp / "test_read_format_rar5_truncated_huff.rar", std::nullopt);
    EXPECT_FALSE(damaged);
    // Checked last, so it covers the failed runs as well as the successful ones.
    EXPECT_TRUE(tmp.empty());
}
