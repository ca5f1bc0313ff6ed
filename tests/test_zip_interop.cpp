// ZIP through the library's operations: what we write the peers read, what the peers
// write we extract byte for byte, listing edge cases, the extraction errors and hostile
// member names.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "error.hpp"
#include "fs/fs.hpp"
#include "test_util.hpp"
#include "text/text.hpp"
#include "zip/reader.hpp"
#include "zip/writer.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace fsys = std::filesystem;

namespace {

// A small tree with the cases that matter: text, incompressible bytes, an empty file,
// an empty folder, nesting, a non-ASCII name, and data larger than the write buffers.
void make_corpus(const fsys::path& root) {
    // The contents stay under 20 bytes here, which puts this file on the short side of the AES
    // version check in the password test.
    write_file(root / "readme.txt", "plain text\n");
    // The fixed seed gives the same 70000 bytes on every run, so a failure can be reproduced. One
    // byte is kept from each 32-bit output.
    std::string rnd(70000, '\0');
    std::mt19937 gen(7);
    for (auto& c : rnd) c = static_cast<char>(gen());
    write_file(root / "bin/random.bin", rnd);
    write_file(root / "empty.txt", "");
    fsys::create_directories(root / "hollow");
    std::string big;
    // A line takes 29 characters plus its digits, so 40000 lines come to 1,348,890 bytes. The
    // repeated words let Deflate shrink them well.
    for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + " of a compressible file\n";
    write_file(root / "deep/er/big.log", big);
    write_file(root / "Ünïcödé – name.txt", "non-ASCII name\n");
    // 19 bytes is the largest size that the password test still expects as AE-2, since its limit
    // is `size < 20`. Changing this length loses the boundary case.
    write_file(root / "small19.txt", std::string(19, 's'));
}

// Every regular file and directory below `root`, with file contents.
std::map<std::string, std::string> tree(const fsys::path& root) {
    // The map sorts by path, so two trees compare equal whatever order the file system lists them
    // in. Modes and times are not part of the comparison.
    std::map<std::string, std::string> out;
    for (auto& e : fsys::recursive_directory_iterator(root)) {
        // Paths are taken relative to `root`, so trees under different parents can match:
        // `u/Corpus/bin` and `Corpus/bin` both give `bin/`.
        std::string rel = fsys::relative(e.path(), root).string();
        // The trailing slash keeps a folder distinct from a file of the same name, and makes an
        // empty folder such as `hollow/` count in the comparison. Files are recorded by the digest
        // of their contents.
        if (e.is_directory()) out[rel + "/"] = "";
        else if (e.is_regular_file()) out[rel] = digest(read_file(e.path()));
        else out[rel] = "<other>";
    }
    return out;
}

bool have_fixtures() { return !thirdparty_dir().empty(); }
// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test body.
// Inside a helper it would leave the helper and the test would run on.
#define NEED_FIXTURES() \
    if (!have_fixtures()) GTEST_SKIP() << "the third-party fixture folder is absent"

// Archive order is kept, so comparing the result with a vector checks the order and the number of
// entries as well as the names.
std::vector<std::string> names_of(const std::vector<Entry>& es) {
    std::vector<std::string> out;
    for (auto& e : es) out.push_back(e.name);
    return out;
}

using Bytes = std::vector<std::uint8_t>;

struct Raw {
    // The default lets a member be written as `{"plain", "p"}` and stay unencrypted. A third
    // string makes it encrypted.
    Raw(std::string n, std::string d, std::optional<std::string> pw = std::nullopt)
        : name(std::move(n)), data(std::move(d)), password(std::move(pw)) {}
    std::string name;
    std::string data;
    std::optional<std::string> password;
};

// A stored archive with exactly the names given (the engine writes what it is told).
void write_raw(const fsys::path& p, const std::vector<Raw>& members) {
    // The archive is built in memory and copied to disk at the end. The failed expectations here
    // are recorded without stopping, so the calling test goes on.
    io::VectorWriter out;
    zip::Writer w(out);
    for (auto& m : members) {
        zip::EntrySettings s;
        // Stored data goes in unchanged when there is no password. The corruption test depends on
        // this: it finds a member's text in the archive file and alters it there.
        s.method = zip::kStored;
        // The settings get a view into the member's own string, which outlives them because
        // `members` belongs to the caller.
        if (m.password) s.password = std::string_view(*m.password);
        EXPECT_TRUE(w.start_file(m.name, s));
        EXPECT_TRUE(w.write({reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size()}));
    }
    // The central directory follows the members, so the buffer is a complete archive only after
    // this call and must not be copied out earlier.
    EXPECT_TRUE(w.finish());
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data.data()), static_cast<std::streamsize>(out.data.size()));
}

}  // namespace

// ---------------------------------------------------------------- we write, peers read

TEST(ZipInterop, WrittenArchivesPassThePeers) {
    ScratchDir d;
    make_corpus(d / "Corpus");
    CreateOptions o;
    o.format = Format::Zip;
    const std::time_t before = std::time(nullptr);
    auto made = create({d / "Corpus"}, d / "out.zip", o);
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(made) << made.error();

    // The peers are optional. A missing tool drops its own checks, while the checks through the
    // library's reader below still run.
    if (have_tool("unzip")) {
        EXPECT_EQ(run("unzip -tq " + q(d / "out.zip") + " >/dev/null"), 0);
        // This has to succeed before the trees can be compared, hence ASSERT. The `mkdir` keeps
        // the extracted copy apart from the source, which is also named `Corpus`.
        ASSERT_EQ(run("cd " + q(d.path()) + " && mkdir u && cd u && unzip -q ../out.zip"), 0);
        EXPECT_EQ(tree(d / "u/Corpus"), tree(d / "Corpus"));
    }
    if (have_tool("7zz")) {
        EXPECT_EQ(run("7zz t " + q(d / "out.zip") + " >/dev/null"), 0);
    }
    if (have_tool("bsdtar")) {
        std::string listed = capture("bsdtar -tf " + q(d / "out.zip"));
        // The slash at the end shows that the empty folder has an entry of its own. No file path
        // could imply it.
        EXPECT_NE(listed.find("Corpus/hollow/"), std::string::npos) << listed;
        EXPECT_NE(listed.find("Corpus/Ünïcödé – name.txt"), std::string::npos) << listed;
    }

    // Item order, stored directories, modes, host, language flag only where needed.
    auto f = io::File::open_read(d / "out.zip");
    auto a = zip::Archive::open(*f);
    ASSERT_TRUE(a);
    // A folder comes before its contents, and siblings go by byte value. The non-ASCII name is
    // last because its first UTF-8 byte, 0xC3, is above the ASCII letters.
    std::vector<std::string> want = {"Corpus/", "Corpus/bin/", "Corpus/bin/random.bin", "Corpus/deep/", "Corpus/deep/er/",
                                     "Corpus/deep/er/big.log", "Corpus/empty.txt", "Corpus/hollow/", "Corpus/readme.txt",
                                     "Corpus/small19.txt", "Corpus/Ünïcödé – name.txt"};
    // The loop indexes the archive by positions in `want`, so a different count must stop the test
    // here.
    ASSERT_EQ(a->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(a->name(i), want[i]);
        const auto& e = a->entry(i);
        bool dir = want[i].back() == '/';
        // The method depends on the kind of entry and not on the content: `empty.txt` and the
        // incompressible `random.bin` are expected as Deflate too.
        EXPECT_EQ(e.method, dir ? zip::kStored : zip::kDeflate) << want[i];
        // The upper 16 bits hold the Unix mode with its file type: 040755 is a folder with
        // rwxr-xr-x, 0100644 a regular file with rw-r--r--.
        EXPECT_EQ(e.external_attr >> 16, dir ? 040755u : 0100644u) << want[i];
        // The high byte names the host system and the low byte the version, hence the shift.
        EXPECT_EQ(e.version_made_by >> 8, zip::kHostUnix);
        EXPECT_EQ((e.flags & zip::kFlagUtf8) != 0, want[i].find("Ü") != std::string::npos) << want[i];
        EXPECT_FALSE(e.encrypted());
        // Each entry's own modification time, as the DOS time in local time and as the
        // extended timestamp.
        const Path source = d / want[i].substr(0, dir ? want[i].size() - 1 : want[i].size());
        auto st = fs::stat(source, false);
        ASSERT_TRUE(st);
        // DOS time moves in steps of two seconds, so this field alone cannot show an odd second.
        // The extended timestamp below is compared to the exact second.
        EXPECT_EQ(e.dos_time, zip::dos_local_time(st->mtime)) << want[i];
        EXPECT_TRUE(e.has_ext_time) << want[i];
        EXPECT_EQ(e.ext_time, st->mtime) << want[i];
    }
    (void)before;
    (void)after;
}

TEST(ZipInterop, PasswordArchivesAreAes256ForFilesOnly) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir d;
    make_corpus(d / "Corpus");
    CreateOptions o;
    o.format = Format::Zip;
    // The é makes the password four bytes in UTF-8. The peer can open the archive only if both
    // sides derive the key from the same bytes.
    o.password = "kéy";
    ASSERT_TRUE(create({d / "Corpus"}, d / "aes.zip", o));
    EXPECT_EQ(run("7zz t -pkéy " + q(d / "aes.zip") + " >/dev/null"), 0);
    ASSERT_EQ(run("7zz x -pkéy -o" + q(d / "x") + " " + q(d / "aes.zip") + " >/dev/null"), 0);
    EXPECT_EQ(tree(d / "x/Corpus"), tree(d / "Corpus"));
    std::string slt = capture("7zz l -slt -pkéy " + q(d / "aes.zip"));
    // One matching entry is enough for this search. The loop below checks the entries one by one.
    EXPECT_NE(slt.find("Method = AES-256 Deflate"), std::string::npos);
    auto f = io::File::open_read(d / "aes.zip");
    auto a = zip::Archive::open(*f);
    ASSERT_TRUE(a);
    for (std::size_t i = 0; i < a->size(); ++i) {
        const auto& e = a->entry(i);
        std::string n = a->name(i);
        if (n.back() == '/') {
            // A folder has no data to encrypt, so the AES fields are checked for files only.
            EXPECT_FALSE(e.encrypted()) << n;
            continue;
        }
        EXPECT_TRUE(e.encrypted()) << n;
        // In the WinZip AES scheme, strength 3 means a 256-bit key; 1 and 2 stand for 128 and 192
        // bits.
        EXPECT_EQ(e.aes_strength, 3);
        // AE-2 leaves out the CRC, which for very short contents could give the contents away;
        // AE-1 keeps it. So `small19.txt` with 19 bytes expects 2, and `random.bin` with 70000
        // expects 1.
        EXPECT_EQ(e.aes_version, e.size < 20 ? 2 : 1) << n;
    }
    // An empty password is still a password.
    o.password = "";
    // The source is a single file, so its entry is plain `readme.txt` without a folder, and that
    // is where it appears under `y` below.
    ASSERT_TRUE(create({d / "Corpus/readme.txt"}, d / "empty-pw.zip", o));
    auto l = list(d / "empty-pw.zip");
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->at(0).encrypted);
    ExtractOptions xo;
    xo.password = "";
    auto x = extract(d / "empty-pw.zip", d / "y", xo);
    ASSERT_TRUE(x) << x.error();
    EXPECT_EQ(read_file(d / "y/readme.txt"), "plain text\n");
}

TEST(ZipInterop, DuplicateNamesFailTheCreation) {
    ScratchDir d;
    write_file(d / "one/same.txt", "1");
    write_file(d / "two/same.txt", "2");
    CreateOptions o;
    o.format = Format::Zip;
    // A source is stored under its last path component, so these two files from different folders
    // both become `same.txt`.
    auto r = create({d / "one/same.txt", d / "two/same.txt"}, d / "dup.zip", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "archive is damaged: invalid Zip archive: Duplicate filename: same.txt");
    // A failed creation must not leave a partial archive at the target path.
    EXPECT_FALSE(fsys::exists(d / "dup.zip"));
}

// ---------------------------------------------------------------- peers write, we read

TEST(ZipInterop, PeerArchivesExtractByteForByte) {
    ScratchDir d;
    make_corpus(d / "src/Corpus");
    struct Maker {
        const char* tool;
        std::string cmd;  // run inside src/, writes ../a.zip
        std::optional<std::string> password;
    };
    // The table covers stored, Deflate, BZip2 and LZMA data, traditional encryption and the three
    // AES key sizes. A new row must write `../a.zip`, because the loop reads that path.
    std::vector<Maker> makers = {
        {"zip", "zip -qr ../a.zip Corpus", std::nullopt},
        {"zip", "zip -qr0 ../a.zip Corpus", std::nullopt},
        {"zip", "zip -qr -P s3cret ../a.zip Corpus", "s3cret"},
        {"7zz", "7zz a -tzip -mm=Deflate ../a.zip Corpus", std::nullopt},
        {"7zz", "7zz a -tzip -mm=Copy ../a.zip Corpus", std::nullopt},
        {"7zz", "7zz a -tzip -mm=BZip2 ../a.zip Corpus", std::nullopt},
        {"7zz", "7zz a -tzip -mm=LZMA ../a.zip Corpus", std::nullopt},
        {"7zz", "7zz a -tzip -mem=AES128 -ppw128 ../a.zip Corpus", "pw128"},
        {"7zz", "7zz a -tzip -mem=AES192 -ppw192 ../a.zip Corpus", "pw192"},
        {"7zz", "7zz a -tzip -mem=AES256 -ppw256 ../a.zip Corpus", "pw256"},
        {"7zz", "7zz a -tzip -mem=ZipCrypto -ppwzc ../a.zip Corpus", "pwzc"},
        {"bsdtar", "bsdtar -a -cf ../a.zip Corpus", std::nullopt},
        {"bsdtar", "bsdtar --format zip --options zip:compression=store -cf ../a.zip Corpus", std::nullopt},
    };
    auto want = tree(d / "src/Corpus");
    for (auto& m : makers) {
        if (!have_tool(m.tool)) continue;
        // `zip` and `7zz a` add to an archive that already exists, so a leftover file would mix
        // the previous maker's members into this one.
        fsys::remove(d / "a.zip");
        // Files left from the previous round would hide entries that this extraction failed to
        // write.
        fsys::remove_all(d / "out");
        ASSERT_EQ(run("cd " + q(d / "src") + " && " + m.cmd + " >/dev/null"), 0) << m.cmd;
        // Listing is given no password, even for the encrypted archives: names and sizes can be
        // read without one.
        auto entries = list(d / "a.zip");
        ASSERT_TRUE(entries) << m.cmd << ": " << entries.error();
        ExtractOptions xo;
        xo.password = m.password;
        auto x = extract(d / "a.zip", d / "out", xo);
        ASSERT_TRUE(x) << m.cmd << ": " << x.error();
        // Info-ZIP's zip stores names as they are on disk (UTF-8 here) without the UTF-8 flag:
        // valid UTF-8 reads as UTF-8 all the same.
        auto expected = want;
        EXPECT_EQ(tree(d / "out/Corpus"), expected) << m.cmd;
        if (m.password) {
            ExtractOptions none;
            // The same archive without a password must report that one is required, which is a
            // different error from a wrong password.
            auto r = extract(d / "a.zip", d / "out2", none);
            ASSERT_FALSE(r) << m.cmd;
            EXPECT_EQ(r.error().kind(), ErrorKind::PasswordRequired) << m.cmd;
            // Entries ahead of the first encrypted one, such as folders, may already have been
            // written, so the folder is cleared for the next maker.
            fsys::remove_all(d / "out2");
        }
    }
}

TEST(ZipInterop, ThirdPartyMethodsAndEncryption) {
    NEED_FIXTURES();
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    fsys::path t = thirdparty_dir();
    struct Case {
        const char* file;
        std::optional<std::string> password;
    };
    std::vector<Case> cases = {
        {"test_read_format_zip_zstd.zipx", std::nullopt},
        {"test_read_format_zip_xz_multi.zipx", std::nullopt},
        {"test_read_format_zip_lzma.zipx", std::nullopt},
        {"test_read_format_zip_bzip2.zipx", std::nullopt},
        {"test_read_format_zip_ppmd8.zipx", std::nullopt},
        {"test_read_format_zip_winzip_aes128.zip", "password"},
        {"test_read_format_zip_winzip_aes256.zip", "password"},
        {"test_read_format_zip_traditional_encryption_data.zip", "12345678"},
        {"test_read_format_zip_zip64a.zip", std::nullopt},
        {"test_read_format_zip_zip64b.zip", std::nullopt},
        {"SHRUNK.ZIP", std::nullopt},  // Shrink (method 1)
        {"imploding-4Kdict-2trees.zip", std::nullopt},  // Implode (method 6), 4 KiB, two trees
        {"imploding-8Kdict-3trees.zip", std::nullopt},  // Implode, 8 KiB, three trees
    };
    for (auto& c : cases) {
        ScratchDir d;
        std::string pw = c.password ? " -p" + *c.password : "";
        ASSERT_EQ(run("7zz x -y" + pw + " -o" + q(d / "want") + " " + q(t / c.file) + " >/dev/null"), 0) << c.file;
        ExtractOptions xo;
        xo.password = c.password;
        auto x = extract(t / c.file, d / "got", xo);
        ASSERT_TRUE(x) << c.file << ": " << x.error();
        EXPECT_EQ(tree(d / "got"), tree(d / "want")) << c.file;
        auto l = list(t / c.file);
        ASSERT_TRUE(l) << c.file;
        for (auto& e : *l) EXPECT_EQ(e.encrypted, c.password.has_value()) << c.file << " " << e.name;
    }
    {
        // A wrong password on the AES fixtures is refused by the verifier.
        ScratchDir d;
        ExtractOptions xo;
        xo.password = "not it";
        auto r = extract(t / "test_read_format_zip_winzip_aes256.zip", d / "x", xo);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::WrongPassword);
    }
    {
        auto l = list(t / "test_read_format_zip_ppmd8.zipx");
        ASSERT_TRUE(l);
        EXPECT_EQ(names_of(*l), std::vector<std::string>{"vimrc"});
    }
}

TEST(ZipInterop, LegacyCodePageNamesAreDetectedOverTheArchive) {
    NEED_FIXTURES();
    // Names stored in code pages 866 and 932 without the UTF-8 flag and without a Unicode
    // Path field: read in the code page detected over all of them, and counted as legacy.
    // (The second byte of a code page 932 character may be 0x5C, a backslash in ASCII.)
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"test_read_format_zip_filename_cp866.zip", {"ПРИВЕТ", "привет"}},
        {"test_read_format_zip_filename_cp932.zip", {"表だよ/一覧表.txt", "表だよ/漢字.txt"}},
    };
    for (const auto& [f, names] : cases) {
        // Adds the archive name to the failures reported inside this round, since the checks below
        // mention only entry names.
        SCOPED_TRACE(f);
        auto l = list(thirdparty_dir() / f);
        ASSERT_TRUE(l) << l.error();
        std::vector<std::string> got;
        for (const auto& e : *l) {
            got.push_back(e.name);
            EXPECT_TRUE(e.legacy_name) << e.name;
        }
        // The character 表 is 0x95 0x5C in code page 932. Splitting on backslashes before decoding
        // would cut it in half and give other paths than the ones expected here.
        EXPECT_EQ(got, names);
        ScratchDir d;
        auto x = extract(thirdparty_dir() / f, d / "x", ExtractOptions{});
        ASSERT_TRUE(x) << x.error();
        // The extraction result counts the names that were decoded this way, here two for either
        // archive.
        EXPECT_EQ(x->legacy_names, names.size());
        EXPECT_EQ(x->files.size(), names.size());
        for (const auto& n : names) EXPECT_TRUE(fsys::is_regular_file(d / "x" / n)) << n;
    }
}

// ---------------------------------------------------------------- listing edge cases

TEST(ZipListing, EdgeCases) {
    ScratchDir d;
    {
        // Only an end record.
        std::string eocd = std::string("PK\x05\x06", 4) + std::string(18, '\0');
        // The record is 22 bytes: the 4-byte signature and 18 zero bytes, which say no entries, an
        // empty directory and no comment.
        write_file(d / "empty.zip", eocd);
        auto l = list(d / "empty.zip");
        ASSERT_TRUE(l) << l.error();
        EXPECT_TRUE(l->empty());
        auto x = extract(d / "empty.zip", d / "ex", ExtractOptions{});
        ASSERT_TRUE(x);
        EXPECT_TRUE(x->files.empty());
    }
    {
        // A name ending in either slash makes a folder, even when the entry carries data.
        // `slash-with-data/` is therefore listed as a folder with size 4.
        write_raw(d / "dirs.zip", {{"win\\", ""}, {"slash-with-data/", "data"}, {"plain", "p"}, {"secret", "s", "pw"}});
        auto l = list(d / "dirs.zip");
        ASSERT_TRUE(l) << l.error();
        ASSERT_EQ(l->size(), 4u);
        EXPECT_TRUE((*l)[0].is_dir);
        EXPECT_TRUE((*l)[1].is_dir);
        EXPECT_EQ((*l)[1].size, 4u);
        EXPECT_FALSE((*l)[2].is_dir);
        EXPECT_TRUE((*l)[3].encrypted);  // listed without a password
        // This is the size of the plain data, not of the stored data, which encryption makes
        // longer.
        EXPECT_EQ((*l)[3].size, 1u);
        EXPECT_FALSE((*l)[2].encrypted);
    }
}

// ---------------------------------------------------------------- extraction errors

TEST(ZipExtract, PasswordErrorsAndSelection) {
    ScratchDir d;
    // The order matters: the plain entry comes first, so it has been written by the time the
    // encrypted one fails. The secret text has 32 bytes, above the 20-byte limit for AE-1.
    write_raw(d / "mixed.zip", {{"plain.txt", "open"}, {"secret.txt", "closed, and long enough for AE-1", "right"}});
    {
        auto r = extract(d / "mixed.zip", d / "a", ExtractOptions{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "a password is required");
        EXPECT_EQ(read_file(d / "a/plain.txt"), "open");  // entries before the failure remain
    }
    {
        ExtractOptions o;
        o.only = std::vector<std::string>{"plain.txt"};
        auto r = extract(d / "mixed.zip", d / "b", o);
        ASSERT_TRUE(r) << r.error();  // the encrypted entry was never asked for
        EXPECT_EQ(r->files.size(), 1u);
    }
    {
        ExtractOptions o;
        o.password = "wrong";
        auto r = extract(d / "mixed.zip", d / "c", o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "wrong password");
        // A refused password must not leave an empty or partial file behind.
        EXPECT_FALSE(fsys::exists(d / "c/secret.txt"));
    }
    {
        ExtractOptions o;
        o.password = "right";
        auto r = extract(d / "mixed.zip", d / "e", o);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_file(d / "e/secret.txt"), "closed, and long enough for AE-1");
    }
}

TEST(ZipExtract, WrongPasswordFoundOnlyAtTheEndOfTheData) {
    if (!have_tool("zip")) GTEST_SKIP() << "zip is not installed";
    ScratchDir d;
    write_file(d / "in/t.txt", std::string(5000, 't'));
    ASSERT_EQ(run("cd " + q(d / "in") + " && zip -q -P good ../t.zip t.txt"), 0);
    // One password in 256 passes the traditional check byte; find one.
    auto f = io::File::open_read(d / "t.zip");
    auto a = zip::Archive::open(*f);
    ASSERT_TRUE(a);
    std::optional<std::string> slips;
    // With a chance of 1 in 256 for each try, about 256 tries are needed on average. The chance
    // that 5000 all fail is (255/256)^5000, around 3 in a billion.
    for (int i = 0; i < 5000 && !slips; ++i) {
        std::string pw = "bad" + std::to_string(i);
        // Opening the entry tests only the check byte and reads no data, so success here does not
        // mean that the password is right.
        auto r = a->open_entry(0, std::span(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()));
        if (r) slips = pw;
    }
    // Without such a password the extraction below would be refused at the check byte, and the
    // late failure would go untested.
    ASSERT_TRUE(slips);
    ExtractOptions o;
    o.password = slips;
    auto r = extract(d / "t.zip", d / "x", o);
    ASSERT_FALSE(r);
    // The data decrypts to garbage, so the fault shows up only while reading it. For an encrypted
    // entry that must still be reported as a wrong password and not as corrupt data.
    EXPECT_EQ(r.error().kind(), ErrorKind::WrongPassword);
    EXPECT_FALSE(fsys::exists(d / "x/t.txt"));
}

TEST(ZipExtract, CorruptDataIsAnIoError) {
    ScratchDir d;
    write_raw(d / "c.zip", {{"ok.txt", "fine"}, {"bad.txt", "will be damaged"}});
    std::string b = read_file(d / "c.zip");
    // The text can be found because the member is stored without compression or encryption.
    std::size_t at = b.find("will be damaged");
    // The new byte has the same length, so offsets and sizes stay valid. It differs in one bit
    // (0x77 becomes 0x57), which CRC-32 is certain to detect.
    b[at] = 'W';
    write_file(d / "c.zip", b);
    auto r = extract(d / "c.zip", d / "x", ExtractOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io: Invalid checksum");
    EXPECT_EQ(read_file(d / "x/ok.txt"), "fine");
    // The checksum is known only after the last byte has been read, yet the damaged output must
    // not remain under its final name.
    EXPECT_FALSE(fsys::exists(d / "x/bad.txt"));
}

TEST(ZipExtract, TruncatedArchiveKeepsEarlierEntries) {
    if (!have_tool("zip")) GTEST_SKIP() << "zip is not installed";
    ScratchDir d;
    make_corpus(d / "src/Corpus");
    ASSERT_EQ(run("cd " + q(d / "src") + " && zip -qr ../a.zip Corpus"), 0);
    std::string b = read_file(d / "a.zip");
    // The first cut falls inside the end record, which is at least 22 bytes long, and the others
    // remove it entirely. Without that record neither listing nor extraction can succeed. The last
    // case is an empty file.
    for (std::size_t cut : {b.size() - 10, b.size() / 2, std::size_t(100), std::size_t(0)}) {
        write_file(d / "t.zip", b.substr(0, cut));
        auto l = list(d / "t.zip");
        EXPECT_FALSE(l) << cut;
        auto r = extract(d / "t.zip", d / "x", ExtractOptions{});
        EXPECT_FALSE(r) << cut;
    }
}

TEST(ZipExtract, HostileNamesNeverLeaveTheDestination) {
    ScratchDir d;
    // The names climb directly, start at the root, climb after entering a folder, climb with a
    // backslash, and hide the climb behind a NUL byte. The last needs its length of 8, because a
    // plain C string would end at `nul`.
    std::vector<std::string> names = {"../evil", "/abs/evil", "a/../../evil", "..\\evil", std::string("nul\0../x", 8)};
    for (auto& n : names) {
        // A fresh destination makes sure that `first.txt`, checked below, comes from this round.
        fsys::remove_all(d / "dest");
        write_raw(d / "h.zip", {{"first.txt", "1"}, {n, "payload"}});
        auto r = extract(d / "h.zip", d / "dest", ExtractOptions{});
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind(), ErrorKind::UnsafePath) << n;
        // The payload is the stored name unchanged, including the NUL byte, so the caller can show
        // which entry was refused.
        EXPECT_EQ(r.error().payload(), n);
        // From `dest`, the names `../evil`, `a/../../evil` and `..\evil` would all land on this
        // path.
        EXPECT_FALSE(fsys::exists(d / "evil"));
        EXPECT_FALSE(fsys::exists("/abs/evil"));
        // Names are checked as extraction reaches them, so the harmless entry ahead of the bad one
        // is kept.
        EXPECT_TRUE(fsys::exists(d / "dest/first.txt"));
        // Listing shows such names exactly as stored.
        auto l = list(d / "h.zip");
        ASSERT_TRUE(l);
        EXPECT_EQ((*l)[1].name, n);
    }
    // Backslashes separate folders.
    write_raw(d / "bs.zip", {{"dir\\file.txt", "in a folder"}});
    auto r = extract(d / "bs.zip", d / "bs", ExtractOptions{});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(d / "bs/dir/file.txt"), "in a folder");
}

TEST(ZipExtract, OverlappingEntriesAreRefused) {
    // The construction of the small decompression bombs: many central records whose
    // data ranges share one stored kernel.
    ScratchDir d;
    write_raw(d / "o.zip", {{"a", std::string(1000, 'k')}, {"b", "x"}});
    std::string b = read_file(d / "o.zip");
    // The inner search finds the central record of `a`; starting one byte later finds that of `b`.
    // The members' data contains no such signature.
    std::size_t cd2 = b.find("PK\x01\x02", b.find("PK\x01\x02") + 1);
    std::size_t local2 = b.find("PK\x03\x04", 1);
    // Entry b claims to start inside entry a.
    std::uint32_t inside = 40;
    // Byte 42 of a central record holds the offset of the local header. Entry `a` has a 30-byte
    // header, a 1-byte name and 1000 bytes of data, so it reaches at least to 1031, and offset 40
    // lies within it.
    std::memcpy(&b[cd2 + 42], &inside, 4);
    (void)local2;
    write_file(d / "o.zip", b);
    auto r = extract(d / "o.zip", d / "x", ExtractOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Damaged);
    EXPECT_NE(r.error().display().find("archive is damaged: invalid Zip archive: data of entry \"a\" overlaps entry \"b\""),
              std::string::npos)
        << r.error();
    // Listing fails as well, so the overlap is noticed without extracting anything.
    EXPECT_FALSE(list(d / "o.zip"));
}

TEST(ZipExtract, SymbolicLinkEntriesBecomeFiles) {
    if (!have_tool("zip")) GTEST_SKIP() << "zip is not installed";
    ScratchDir d;
    fsys::create_directories(d / "in");
    fsys::create_symlink("/etc/passwd", d / "in/link");
    // `-y` stores the link itself, with its target path as the data. Without it `zip` would follow
    // the link and store the contents of the target.
    ASSERT_EQ(run("cd " + q(d / "in") + " && zip -qy ../l.zip link"), 0);
    auto r = extract(d / "l.zip", d / "x", ExtractOptions{});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fsys::is_symlink(d / "x/link"));
    // The file holds the text of the target path. Had a link been created, this read would follow
    // it and return the contents of the target instead.
    EXPECT_EQ(read_file(d / "x/link"), "/etc/passwd");
}
