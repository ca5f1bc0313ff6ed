// Members read in place: open_member and read_member give a member's bytes exactly as the
// peers stored them, in every format, without writing anything, and fail as extraction would.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "transform_test_util.hpp"

namespace k = kestravon;
namespace fs = std::filesystem;
using k::test::q;
using k::test::random_bytes;
using k::test::read_file;
using k::test::run;
using k::test::ScratchDir;
using k::test::write_file;

namespace {

// src/ with a small text, a larger random file in a folder, and a last member: the middle one
// sits in the middle of a solid block.
std::map<std::string, std::string> make_tree(const fs::path& src) {
    std::map<std::string, std::string> files{
        {"docs/a.txt", std::string(5000, 'a') + "end of a"},
        {"docs/deep/big.bin", random_bytes(300'000, 11)},
        {"z.txt", "last member"},
    };
    for (const auto& [name, content] : files) write_file(src / name, content);
    return files;
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Reads the member through a Reader in uneven pieces.
k::Result<std::string> read_by_pieces(const fs::path& archive, const std::string& name, const k::ReadOptions& o = {}) {
    auto r = k::open_member(archive, name, o);
    if (!r) return k::fail(r.error());
    std::string out;
    std::vector<std::uint8_t> buf(777);
    for (;;) {
        auto n = r->read(buf);
        if (!n) return k::fail(n.error());
        if (*n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // Past the end it stays at the end.
    auto again = r->read(buf);
    if (!again || *again != 0) return k::fail(k::Error::other("read after the end gave data"));
    return out;
}

struct PeerArchive {
    const char* name;
    const char* tool;
    const char* command;  // run in src/; {out} is the archive
};

}  // namespace

TEST(Member, EveryMemberOfPeerArchivesReadsByteForByte) {
    const PeerArchive cases[] = {
        {"zip.zip", "zip", "zip -qr {out} docs z.txt"},
        {"solid.7z", "7zz", "7zz a -bd -ms=on {out} docs z.txt >/dev/null"},
        {"plain.7z", "7zz", "7zz a -bd -ms=off -m0=lzma2 {out} docs z.txt >/dev/null"},
        {"tar.tar", "tar", "tar cf {out} docs z.txt"},
        {"tgz.tar.gz", "tar", "tar czf {out} docs z.txt"},
        {"txz.tar.xz", "xz", "tar cJf {out} docs z.txt"},
        {"tbz.tar.bz2", "bzip2", "tar cjf {out} docs z.txt"},
        {"tzst.tar.zst", "zstd", "tar --zstd -cf {out} docs z.txt"},
    };
    ScratchDir dir;
    auto files = make_tree(dir / "src");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!k::test::have_tool(c.tool)) {
            ADD_FAILURE() << c.tool << " is missing";
            continue;
        }
        fs::path out = dir / c.name;
        std::string cmd = c.command;
        cmd.replace(cmd.find("{out}"), 5, q(out));
        ASSERT_EQ(run("cd " + q(dir / "src") + " && " + cmd), 0);
        for (const auto& [name, content] : files) {
            SCOPED_TRACE(name);
            auto whole = k::read_member(out, name, content.size());
            ASSERT_TRUE(whole) << whole.error();
            EXPECT_EQ(k::test::digest(as_text(*whole)), k::test::digest(content));
            auto pieces = read_by_pieces(out, name);
            ASSERT_TRUE(pieces) << pieces.error();
            EXPECT_EQ(k::test::digest(*pieces), k::test::digest(content));
            auto r = k::open_member(out, name);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->entry().name, name);
            EXPECT_EQ(r->entry().size, content.size());
        }
        // Nothing was written beside the archive.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
                  static_cast<long>(&c - cases) + 2);
    }
}

TEST(Member, EncryptedSingleStreamAndLockedArchivesRead) {
    ScratchDir dir;
    auto files = make_tree(dir / "src");
    const std::string& big = files["docs/deep/big.bin"];
    k::ReadOptions pw;
    pw.password = "s3cret";
    for (const char* name : {"enc.zip", "enc.7z"}) {
        SCOPED_TRACE(name);
        k::CreateOptions o;
        o.format = *k::from_name(name);
        o.password = "s3cret";
        o.encrypt_names = o.format == k::Format::SevenZip;
        ASSERT_TRUE(k::create({dir / "src" / "docs"}, dir / name, o));
        auto got = k::read_member(dir / name, "docs/deep/big.bin", big.size(), pw);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(k::test::digest(as_text(*got)), k::test::digest(big));
        k::ReadOptions wrong;
        wrong.password = "nope";
        auto bad = k::read_member(dir / name, "docs/deep/big.bin", big.size(), wrong);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), k::ErrorKind::WrongPassword) << bad.error();
        auto none = k::open_member(dir / name, "docs/deep/big.bin");
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind(), k::ErrorKind::PasswordRequired) << none.error();
    }

    auto locked = k::lock(dir / "src" / "docs", "s3cret", false);
    ASSERT_TRUE(locked) << locked.error();
    auto got = k::read_member(*locked, "docs/a.txt", 1 << 20, pw);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(as_text(*got), files["docs/a.txt"]);
    auto none = k::read_member(*locked, "docs/a.txt", 1 << 20);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), k::ErrorKind::PasswordRequired);

    // A single stream holds one member, named as the listing names it; its size is not stated.
    ASSERT_EQ(run("gzip -c " + q(dir / "src" / "docs" / "deep" / "big.bin") + " > " + q(dir / "big.bin.gz")), 0);
    auto listed = k::list(dir / "big.bin.gz");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    auto stream = k::read_member(dir / "big.bin.gz", (*listed)[0].name, big.size());
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(k::test::digest(as_text(*stream)), k::test::digest(big));
    auto small = k::read_member(dir / "big.bin.gz", (*listed)[0].name, big.size() - 1);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().display(), "archive is damaged: decompressed size " + std::to_string(big.size()) +
                                           " exceeds limit " + std::to_string(big.size() - 1));
}

TEST(Member, MissingNamesFoldersAndTheSizeCapFailWithoutReading) {
    ScratchDir dir;
    auto files = make_tree(dir / "src");
    ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -qr " + q(dir / "a.zip") + " docs z.txt && tar czf " +
                  q(dir / "a.tar.gz") + " docs z.txt && 7zz a -bd " + q(dir / "a.7z") + " docs z.txt >/dev/null"),
              0);
    for (const char* archive : {"a.zip", "a.tar.gz", "a.7z"}) {
        SCOPED_TRACE(archive);
        fs::path a = dir / archive;
        for (const char* name : {"nothing.txt", "docs", "docs/", "Z.TXT", "/z.txt"}) {
            SCOPED_TRACE(name);
            auto r = k::open_member(a, name);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "archive is damaged: specified file not found in archive");
        }
        const std::string& big = files["docs/deep/big.bin"];
        auto exact = k::read_member(a, "docs/deep/big.bin", big.size());
        ASSERT_TRUE(exact) << exact.error();
        auto over = k::read_member(a, "docs/deep/big.bin", big.size() - 1);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind(), k::ErrorKind::Damaged);
        EXPECT_EQ(over.error().payload(), "decompressed size " + std::to_string(big.size()) + " exceeds limit " +
                                              std::to_string(big.size() - 1));
        auto empty_cap = k::read_member(a, "z.txt", 0);
        ASSERT_FALSE(empty_cap);
        EXPECT_EQ(empty_cap.error().kind(), k::ErrorKind::Damaged);
    }
    auto unknown = k::open_member(dir / "src" / "z.txt", "z.txt");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), k::ErrorKind::UnknownFormat);
    auto absent = k::open_member(dir / "absent.zip", "z.txt");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind(), k::ErrorKind::Io);
}

TEST(Member, DamagedDataIsNeverPassedAsWhole) {
    ScratchDir dir;
    std::string content = random_bytes(200'000, 5);
    write_file(dir / "src" / "m.bin", content);
    write_file(dir / "src" / "n.txt", "after");
    // A stored ZIP member and a 7z with its data flipped: the member's CRC catches it.
    ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -q0 " + q(dir / "a.zip") + " m.bin n.txt && 7zz a -bd -m0=copy " +
                  q(dir / "a.7z") + " m.bin n.txt >/dev/null && tar czf " + q(dir / "a.tar.gz") + " m.bin n.txt"),
              0);
    auto flip = [](const fs::path& p, std::size_t at) {
        std::string bytes = read_file(p);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
        write_file(p, bytes);
    };
    flip(dir / "a.zip", 100'000);
    flip(dir / "a.7z", 100'000);
    auto zip = k::read_member(dir / "a.zip", "m.bin", 1 << 20);
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().kind(), k::ErrorKind::Io) << zip.error();
    auto sz = k::read_member(dir / "a.7z", "m.bin", 1 << 20);
    ASSERT_FALSE(sz);
    EXPECT_EQ(sz.error().kind(), k::ErrorKind::Damaged) << sz.error();

    // A tar.gz whose gzip trailer is wrong: the member's bytes are right, the stream is not.
    std::string gz = read_file(dir / "a.tar.gz");
    gz[gz.size() - 6] = static_cast<char>(gz[gz.size() - 6] ^ 1);  // the CRC-32
    write_file(dir / "a.tar.gz", gz);
    auto checked = k::read_member(dir / "a.tar.gz", "m.bin", 1 << 20);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), k::ErrorKind::Io) << checked.error();
    k::ReadOptions fast;
    fast.check_stream_end = false;
    auto unchecked = k::read_member(dir / "a.tar.gz", "m.bin", 1 << 20, fast);
    ASSERT_TRUE(unchecked) << unchecked.error();
    EXPECT_EQ(k::test::digest(as_text(*unchecked)), k::test::digest(content));
}

TEST(Member, DataAfterACompressedTarIsNotPartOfIt) {
    // GNU tar's archives, compressed by the peers, with bytes after the compressed data: the
    // member reads whole and checked; a member of a damaged stream still fails.
    ScratchDir dir;
    std::string content = random_bytes(100'000, 9);
    write_file(dir / "src" / "m.bin", content);
    write_file(dir / "src" / "n.txt", "after");
    ASSERT_EQ(run("cd " + q(dir / "src") + " && tar cf " + q(dir / "a.tar") + " m.bin n.txt"), 0);
    const std::pair<const char*, const char*> codecs[] = {
        {"gzip -c", "gz"}, {"xz -c", "xz"}, {"bzip2 -c", "bz2"}, {"zstd -q -c", "zst"}};
    for (const auto& [command, ext] : codecs) {
        SCOPED_TRACE(ext);
        fs::path tarball = dir / (std::string("t.tar.") + ext);
        ASSERT_EQ(run(std::string(command) + " " + q(dir / "a.tar") + " > " + q(tarball)), 0);
        std::string packed = read_file(tarball);
        write_file(tarball, packed + std::string(3000, '\0') + "junk after the stream");
        auto got = k::read_member(tarball, "m.bin", 1 << 20);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(k::test::digest(as_text(*got)), k::test::digest(content));
        auto tested = k::test_archive(tarball, std::nullopt, {}, 1);
        ASSERT_TRUE(tested) << tested.error();
        EXPECT_EQ(*tested, 2u);
        // Damage inside the stream itself is still found.
        packed[packed.size() / 2] = static_cast<char>(packed[packed.size() / 2] ^ 0x55);
        write_file(tarball, packed + "junk");
        EXPECT_FALSE(k::test_archive(tarball, std::nullopt, {}, 1));
    }
}

TEST(Member, ProgressReportsTheReadAndCancelStopsIt) {
    ScratchDir dir;
    auto files = make_tree(dir / "src");
    k::CreateOptions o;
    o.format = k::Format::SevenZip;
    ASSERT_TRUE(k::create({dir / "src" / "docs"}, dir / "a.7z", o));
    const std::string& big = files["docs/deep/big.bin"];

    std::vector<k::Progress> seen;
    k::ReadOptions watch;
    watch.progress = [&](const k::Progress& p) {
        seen.push_back(p);
        seen.back().member = {};
        return true;
    };
    auto got = k::read_member(dir / "a.7z", "docs/deep/big.bin", big.size(), watch);
    ASSERT_TRUE(got) << got.error();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().bytes_done, big.size());
    EXPECT_EQ(seen.back().members_done, 1u);

    k::ReadOptions stop;
    stop.progress = [](const k::Progress&) { return false; };
    for (const char* name : {"docs/deep/big.bin", "docs/a.txt"}) {
        auto cancelled = k::read_member(dir / "a.7z", name, big.size(), stop);
        ASSERT_FALSE(cancelled);
        EXPECT_TRUE(cancelled.error().is_cancelled()) << cancelled.error();
        EXPECT_EQ(cancelled.error().display(), "cancelled");
    }
}

TEST(Member, RarMembersReadAsExtractionWritesThem) {
    if (k::test::thirdparty_dir().empty()) GTEST_SKIP() << "third-party archives are absent";
    for (const char* fixture : {"test_read_format_rar5_multiple_files_solid.rar", "test_read_format_rar.rar",
                                "test_read_format_rar5_multiarchive.part01.rar"}) {
        SCOPED_TRACE(fixture);
        fs::path archive = k::test::thirdparty_dir() / fixture;
        ScratchDir out;
        auto report = k::extract(archive, out.path(), k::ExtractOptions{});
        ASSERT_TRUE(report) << report.error();
        auto entries = k::list(archive);
        ASSERT_TRUE(entries);
        int read = 0;
        for (const auto& e : *entries) {
            if (e.is_dir || !fs::is_regular_file(out / e.name)) continue;
            SCOPED_TRACE(e.name);
            std::string expected = read_file(out / e.name);
            auto whole = k::read_member(archive, e.name, expected.size());
            ASSERT_TRUE(whole) << whole.error();
            EXPECT_EQ(k::test::digest(as_text(*whole)), k::test::digest(expected));
            auto pieces = read_by_pieces(archive, e.name);
            ASSERT_TRUE(pieces) << pieces.error();
            EXPECT_EQ(k::test::digest(*pieces), k::test::digest(expected));
            if (!expected.empty()) {
                auto over = k::read_member(archive, e.name, expected.size() - 1);
                ASSERT_FALSE(over);
                EXPECT_EQ(over.error().kind(), k::ErrorKind::Damaged);
            }
            ++read;
        }
        EXPECT_GT(read, 0);
        auto missing = k::read_member(archive, "no such member", 100);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().display(), "archive is damaged: specified file not found in archive");
    }
    // b.txt and d.txt are encrypted, a.txt and c.txt are not: a plain member reads without a
    // password even behind an encrypted one, an encrypted member does not.
    fs::path encrypted = k::test::thirdparty_dir() / "test_read_format_rar5_encrypted.rar";
    auto plain = k::read_member(encrypted, "c.txt", 100);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(as_text(*plain), "This is from c.txt");
    auto none = k::open_member(encrypted, "b.txt");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), k::ErrorKind::PasswordRequired) << none.error();
}

TEST(Member, ListReportsMembersAndCancels) {
    ScratchDir dir;
    make_tree(dir / "src");
    for (const char* name : {"a.zip", "a.7z", "a.tar.gz"}) {
        SCOPED_TRACE(name);
        k::CreateOptions o;
        o.format = *k::from_name(name);
        ASSERT_TRUE(k::create({dir / "src" / "docs", dir / "src" / "z.txt"}, dir / name, o));
        auto plain = k::list(dir / name);
        ASSERT_TRUE(plain);
        std::vector<std::string> members;
        k::Progress last;
        auto watched = k::list(dir / name, std::nullopt, [&](const k::Progress& p) {
            if (members.empty() || members.back() != p.member) members.emplace_back(p.member);
            last = p;
            last.member = {};
            return true;
        });
        ASSERT_TRUE(watched) << watched.error();
        ASSERT_EQ(watched->size(), plain->size());
        for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_EQ((*watched)[i].name, (*plain)[i].name);
        EXPECT_EQ(last.members_done, plain->size());
        EXPECT_EQ(last.members_total, plain->size());
        EXPECT_FALSE(members.empty());

        int calls = 0;
        auto stopped = k::list(dir / name, std::nullopt, [&](const k::Progress&) { return ++calls < 1; });
        ASSERT_FALSE(stopped);
        EXPECT_TRUE(stopped.error().is_cancelled()) << stopped.error();
        EXPECT_EQ(calls, 1);
    }
    // Only the cancellation itself counts as one, not an Other error with the same text.
    EXPECT_FALSE(k::Error::other("cancelled").is_cancelled());
    EXPECT_TRUE(k::Error::cancelled().is_cancelled());
    EXPECT_EQ(k::Error::cancelled().kind(), k::ErrorKind::Other);
}
