// 7z and lock files through the library's operations: list, extract and create.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "format.hpp"
#include "kestravon/kestravon.hpp"
#include "sevenz/reader.hpp"
#include "sevenz/writer.hpp"
#include "test_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace fsys = std::filesystem;

namespace {

// Builds an archive with the engine's writer from (name, data) pairs; a null data is a folder.
void engine_write(const fsys::path& out, const std::vector<std::pair<std::string, const char*>>& entries,
                  std::optional<std::string> password = std::nullopt) {
    auto file = io::File::create(out);
    // ASSERT_TRUE returns from this helper only, so a failed write marks the test as failed while
    // the calling test still runs on.
    ASSERT_TRUE(file);
    sevenz::WriterOptions wo;
    wo.password = std::move(password);
    auto w = sevenz::Writer::start(*file, wo);
    ASSERT_TRUE(w);
    // Entries are pushed in the order given; tests that check extraction order or a stop part way
    // depend on that.
    for (auto& [name, data] : entries) {
        sevenz::WriteEntry e;
        e.name = name;
        e.is_dir = data == nullptr;
        // A null pointer must not reach the std::string constructor. The span below only views s,
        // so s has to be declared before the reader and outlive the push.
        std::string s = data ? data : "";
        io::MemoryReader r(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        // Only a null data pushes without a reader. An empty string still gets a reader over zero
        // bytes, which keeps an empty file distinct from a folder.
        ASSERT_TRUE((*w)->push(e, e.is_dir ? nullptr : &r));
    }
    ASSERT_TRUE((*w)->finish());
}

// Keeps the listing order, so comparing the result checks the order of entries as well as their
// names.
std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> n;
    for (auto& e : entries) n.push_back(e.name);
    return n;
}

}  // namespace

TEST(SevenzExtract, PasswordCasesForContentAndHeaderEncryption) {
    ScratchDir dir;
    write_file(dir / "in/a.txt", std::string(10000, 'a'));
    write_file(dir / "in/b.txt", "bee");
    for (bool header : {false, true}) {
        SCOPED_TRACE(header ? "header encrypted" : "content encrypted");
        // Each pass has its own archive name because both share one scratch folder.
        auto archive = dir / (header ? "h.7z" : "c.7z");
        CreateOptions o;
        o.format = Format::SevenZip;
        o.password = "right";
        o.encrypt_names = header;
        ASSERT_TRUE(create({dir / "in"}, archive, o));

        auto listed = list(archive);
        // With the names encrypted even a listing needs the password. With only the content
        // encrypted the listing succeeds without one and flags the entries instead.
        if (header) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().kind(), ErrorKind::PasswordRequired);
            auto wrong = list(archive, std::string("wrong"));
            ASSERT_FALSE(wrong);
            EXPECT_EQ(wrong.error().kind(), ErrorKind::WrongPassword);
        } else {
            ASSERT_TRUE(listed) << listed.error();
            // Three entries: the folder "in" first, which has no data to encrypt, then a.txt with
            // its 10000 bytes, then b.txt.
            ASSERT_EQ(listed->size(), 3u);
            EXPECT_TRUE((*listed)[0].is_dir);
            EXPECT_FALSE((*listed)[0].encrypted);
            EXPECT_TRUE((*listed)[1].encrypted);
            EXPECT_EQ((*listed)[1].size, 10000u);
        }
        auto good = list(archive, std::string("right"));
        ASSERT_TRUE(good) << good.error();
        EXPECT_EQ(names(*good), (std::vector<std::string>{"in", "in/a.txt", "in/b.txt"}));

        ExtractOptions none;
        auto d1 = dir / "out-none";
        auto r1 = extract(archive, d1, none);
        ASSERT_FALSE(r1);
        EXPECT_EQ(r1.error().display(), "a password is required");
        // is_empty throws when the path does not exist, so this also requires that the failed
        // extraction created the destination folder and left nothing in it.
        EXPECT_TRUE(fsys::is_empty(d1));

        ExtractOptions bad;
        bad.password = "wrong";
        auto r2 = extract(archive, dir / "out-bad", bad);
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error().display(), "wrong password");

        ExtractOptions ok;
        ok.password = "right";
        auto d3 = dir / (header ? "out-h" : "out-c");
        auto r3 = extract(archive, d3, ok);
        ASSERT_TRUE(r3) << r3.error();
        EXPECT_EQ(read_file(d3 / "in/a.txt"), std::string(10000, 'a'));
        EXPECT_EQ(read_file(d3 / "in/b.txt"), "bee");
        // The listing had three entries but two files are reported, because the folder is not
        // counted.
        EXPECT_EQ(r3->files.size(), 2u);
        // Both passes use out-none. Removing it makes the second pass create the folder anew
        // rather than find the one left by the first.
        fsys::remove_all(d1);
    }
}

TEST(SevenzExtract, SolidArchiveOnlyLastFile) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir dir;
    // Each file has its own letter and length, so f4.txt is 20004 times 'e'. Data taken from the
    // wrong place in the solid block would show up in one or the other.
    for (int i = 0; i < 5; ++i) write_file(dir / "s" / ("f" + std::to_string(i) + ".txt"), std::string(20000 + i, 'a' + i));
    ASSERT_EQ(run("cd " + q(dir.path()) + " && 7zz a -bd -bso0 -bsp0 -ms=on solid.7z s"), 0);
    // Confirms that the peer really made a solid archive; otherwise the test could pass without
    // having to get past the data of f0 to f3.
    ASSERT_NE(capture("7zz l -slt " + q(dir / "solid.7z")).find("Solid = +"), std::string::npos);
    ExtractOptions o;
    o.only = std::vector<std::string>{"s/f4.txt"};
    auto r = extract(dir / "solid.7z", dir / "out", o);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->files.size(), 1u);
    EXPECT_EQ(read_file(dir / "out/s/f4.txt"), std::string(20004, 'e'));
    EXPECT_FALSE(fsys::exists(dir / "out/s/f0.txt"));
}

TEST(SevenzExtract, EntriesWithoutDataComeLast) {
    ScratchDir dir;
    // The order is awkward on purpose: the empty file is pushed first, and x/y.txt comes before
    // its own folder x. Extraction must report the empty file last, and creating x must not depend
    // on its entry having come first.
    engine_write(dir / "a.7z", {{"empty.txt", ""}, {"x/y.txt", "why"}, {"x", nullptr}, {"z.txt", "zed"}});
    auto r = extract(dir / "a.7z", dir / "out", ExtractOptions{});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->files.size(), 3u);
    EXPECT_EQ(r->files[0], dir / "out/x/y.txt");
    EXPECT_EQ(r->files[1], dir / "out/z.txt");
    EXPECT_EQ(r->files[2], dir / "out/empty.txt");
    EXPECT_EQ(fsys::file_size(dir / "out/empty.txt"), 0u);
    EXPECT_TRUE(fsys::is_directory(dir / "out/x"));
}

TEST(SevenzExtract, UnsafeMemberStopsTheWalk) {
    ScratchDir dir;
    // Relative to out, "../evil.txt" would land directly in the scratch folder, which is where its
    // absence is checked below.
    engine_write(dir / "a.7z", {{"first.txt", "1"}, {"../evil.txt", "2"}, {"third.txt", "3"}});
    auto r = extract(dir / "a.7z", dir / "out", ExtractOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsafePath);
    EXPECT_EQ(r.error().payload(), "../evil.txt");
    // The walk stops at the bad member without undoing earlier work: the first file stays and the
    // third is never written.
    EXPECT_TRUE(fsys::exists(dir / "out/first.txt"));
    EXPECT_FALSE(fsys::exists(dir / "evil.txt"));
    EXPECT_FALSE(fsys::exists(dir / "out/third.txt"));
}

TEST(SevenzExtract, DamagedDataWithoutEncryptionIsDamaged) {
    ScratchDir dir;
    std::string big;
    // Gives "0,7919,15838," and so on. The text holds no zero byte, so it passes whole through the
    // const char* that engine_write takes.
    for (int i = 0; i < 3000; ++i) big += std::to_string(i * 7919) + ",";
    engine_write(dir / "a.7z", {{"a.txt", big.c_str()}});
    std::string bytes = read_file(dir / "a.7z");
    // The 7z start header takes 32 bytes, so offset 40 is the ninth byte after it. XOR with a
    // nonzero value is certain to change the byte.
    bytes[40] ^= 0x55;  // inside the LZMA2 data
    write_file(dir / "b.7z", bytes);
    auto r = extract(dir / "b.7z", dir / "out", ExtractOptions{});
    ASSERT_FALSE(r);
    // Nothing is encrypted here, so the failure must not be reported as a wrong password.
    EXPECT_EQ(r.error().kind(), ErrorKind::Damaged) << r.error();
}

TEST(SevenzExtract, ThirdPartyEncryptedFixtures) {
    auto tp = thirdparty_dir();
    if (tp.empty()) GTEST_SKIP() << "the thirdparty fixtures folder is absent";
    ScratchDir dir;
    auto data = tp / "test_read_format_7zip_encryption.7z";
    auto header = tp / "test_read_format_7zip_encryption_header.7z";
    auto l = list(data);
    ASSERT_TRUE(l) << l.error();
    ASSERT_FALSE(l->empty());
    bool any = false;
    // One encrypted entry is enough, since folders or empty files need not carry the flag.
    for (auto& e : *l) any = any || e.encrypted;
    EXPECT_TRUE(any);
    EXPECT_EQ(list(header).error().kind(), ErrorKind::PasswordRequired);
    EXPECT_EQ(extract(data, dir / "o1", ExtractOptions{}).error().kind(), ErrorKind::PasswordRequired);
    ExtractOptions bad;
    bad.password = "nope";
    EXPECT_EQ(extract(data, dir / "o2", bad).error().kind(), ErrorKind::WrongPassword);
    EXPECT_EQ(extract(header, dir / "o3", bad).error().kind(), ErrorKind::WrongPassword);
    ExtractOptions good;
    good.password = "12345678";
    for (auto& a : {data, header}) {
        auto r = extract(a, dir / ("ok-" + a.stem().string()), good);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->files.empty());
    }
}

namespace {

// RISC-V code as a compiler lays it out, roughly: JAL and AUIPC pairs with their registers
// among plain 16- and 32-bit instructions, and a JAL and half an AUIPC in the last bytes.
std::string riscv_code(std::size_t words, unsigned seed) {
    std::string out;
    std::uint32_t x = seed * 2654435761u + 1;
    // The assignment steps the generator and the comma expression returns the mixed state. The low
    // bits of such a generator repeat after short periods, so higher bits are folded in before
    // callers take a remainder.
    auto next = [&] { return x = x * 1103515245u + 12345u, x ^ (x >> 15); };
    // Writes the lowest byte first, the order in which RISC-V stores instructions.
    auto put32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) out += static_cast<char>(v >> (8 * k));
    };
    const std::uint32_t regs[] = {0, 1, 2, 5, 6, 10, 11};
    for (std::size_t i = 0; i < words; ++i) {
        // Of ten values, 0 to 2 give a 4-byte JAL, 3 to 5 an 8-byte AUIPC pair and 6 to 9 two
        // plain bytes. That averages about 4.4 bytes a step, so 150000 steps make roughly 660000
        // bytes.
        std::uint32_t r = next() % 10;
        std::uint32_t rd = regs[next() % 7];
        if (r < 3) {
            // The opcode fills the low 7 bits, rd the next 5 and random immediate bits the top 20.
            // With rd 1 the lowest byte becomes 0xEF, as in the tail below.
            put32(0x6F | (rd << 7) | ((next() & 0xFFFFF) << 12));
        } else if (r < 6) {
            put32(0x17 | (rd << 7) | ((next() & 0xFFFFF) << 12));
            // At least three times in four the second instruction reads the register that AUIPC
            // has just set, which makes a true pair; the rest are mostly near misses.
            std::uint32_t rs1 = next() % 4 ? rd : regs[next() % 7];
            put32(next() % 5 ? 0x13 | ((next() & 7) << 12) | (rs1 << 15) | ((next() & 31) << 7) | ((next() & 0xFFF) << 20)
                             : next());
        } else {
            // Two bytes shift what follows by half a word, so 32-bit instructions also start at
            // offsets that are not multiples of four.
            std::uint32_t v = next();
            out += static_cast<char>(v);
            out += static_cast<char>(v >> 8);
        }
    }
    // The length is explicit because the second byte is zero and would end the string. The last
    // two bytes begin an AUIPC whose other half is missing.
    out += std::string("\xEF\x00\x12\x34\x17\x05", 6);
    return out;
}

}  // namespace

TEST(SevenzExtract, RiscvBranchFilterFromPeer) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir d;
    // Past the decoder's 64 KiB window, so that instructions straddle its refills.
    write_file(d / "src/code.bin", riscv_code(150000, 1));
    write_file(d / "src/noise.bin", riscv_code(20000, 2).substr(3));  // odd alignment
    // Shorter than one 32-bit instruction, so the filter has nothing complete to convert.
    write_file(d / "src/tiny.bin", "\x17\x01\x00");
    for (const char* methods : {"-m0=RISCV -m1=LZMA2", "-m0=RISCV -m1=Copy", "-m0=RISCV -m1=LZMA"}) {
        SCOPED_TRACE(methods);
        // 7zz adds to an archive that already exists, and files left in out could hide a failed
        // extraction, so both are cleared before each method.
        fsys::remove(d / "rv.7z");
        fsys::remove_all(d / "out");
        ASSERT_EQ(run("cd " + q(d / "src") + " && 7zz a " + methods + " ../rv.7z . >/dev/null"), 0);
        // Makes sure the filter was really applied; without it the round trip would prove nothing
        // about it.
        ASSERT_NE(capture("7zz l -slt " + q(d / "rv.7z")).find("RISCV"), std::string::npos);
        auto x = extract(d / "rv.7z", d / "out", ExtractOptions{});
        ASSERT_TRUE(x) << x.error();
        for (const char* f : {"code.bin", "noise.bin", "tiny.bin"})
            EXPECT_EQ(digest(read_file(d / "out" / f)), digest(read_file(d / "src" / f))) << f;
    }
}

TEST(SevenzExtract, EntryWithoutANameIsNamedAfterTheArchive) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir d;
    // Data from standard input is stored without a name.
    ASSERT_EQ(run("cd " + q(d.path()) + " && printf 'from a pipe\\n' | 7zz a -si backup.tar.7z >/dev/null"), 0);
    auto l = list(d / "backup.tar.7z");
    ASSERT_TRUE(l) << l.error();
    // Only the last extension is dropped: backup.tar.7z gives "backup.tar".
    EXPECT_EQ(names(*l), std::vector<std::string>{"backup.tar"});
    auto x = extract(d / "backup.tar.7z", d / "out", ExtractOptions{});
    ASSERT_TRUE(x) << x.error();
    EXPECT_EQ(read_file(d / "out/backup.tar"), "from a pipe\n");
}

TEST(SevenzExtract, HeaderThatOnlyLooksEmptyIsAnError) {
    if (thirdparty_dir().empty()) GTEST_SKIP() << "third-party fixtures are absent";
    ScratchDir d;
    // The real empty archive: the start header alone.
    auto empty = list(thirdparty_dir() / "test_read_format_7zip_empty_archive.7z");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    // An archive with data whose start header lost its next-header fields (zero, with a
    // CRC that matches them): not an empty listing.
    engine_write(d / "a.7z", {{"a.txt", "some data"}});
    std::string b = read_file(d / "a.7z");
    // Bytes 12 to 31 hold the next header's offset, size and CRC: 8 + 8 + 4 = 20 bytes.
    std::memset(&b[12], 0, 20);
    // Must run after the zeroing, as it covers those same 20 bytes. The result goes lowest byte
    // first into bytes 8 to 11, so the file gets past the start header's own check and reaches the
    // case under test.
    std::uint32_t crc = sevenz::crc32_update(0, std::span(reinterpret_cast<const std::uint8_t*>(b.data()) + 12, 20));
    for (int k = 0; k < 4; ++k) b[8 + k] = static_cast<char>(crc >> (8 * k));
    write_file(d / "lost.7z", b);
    auto l = list(d / "lost.7z");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind(), ErrorKind::Damaged);
    EXPECT_FALSE(extract(d / "lost.7z", d / "out", ExtractOptions{}));
}

TEST(SevenzLockFile, CreateListExtract) {
    ScratchDir dir;
    write_file(dir / "Photos/x.jpg", std::string(5000, 'x'));
    write_file(dir / "Photos/sub/y.txt", "why");
    CreateOptions o;
    o.format = Format::Lock;
    o.password = "pw";
    o.preset = Preset::Normal;
    auto lockf = dir / "Photos.klock";
    ASSERT_TRUE(create({dir / "Photos"}, lockf, o));
    EXPECT_EQ(read_file(lockf).substr(0, 16), std::string(kLockMagic, 16));
    auto d = detect(lockf);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, Format::Lock);
    // encrypt_names is not set above, yet a lock file still refuses to list its names without the
    // password.
    auto none = list(lockf);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::PasswordRequired);
    auto wrong = list(lockf, std::string("nope"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::WrongPassword);
    auto good = list(lockf, std::string("pw"));
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(names(*good), (std::vector<std::string>{"Photos", "Photos/sub", "Photos/sub/y.txt", "Photos/x.jpg"}));
    // Index 3 is Photos/x.jpg, as "sub" and its content sort before it.
    EXPECT_TRUE((*good)[3].encrypted);

    auto r0 = extract(lockf, dir / "o0", ExtractOptions{});
    ASSERT_FALSE(r0);
    EXPECT_EQ(r0.error().display(), "a password is required");
    ExtractOptions eo;
    eo.password = "pw";
    auto r = extract(lockf, dir / "out", eo);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dir / "out/Photos/x.jpg"), std::string(5000, 'x'));
    EXPECT_EQ(read_file(dir / "out/Photos/sub/y.txt"), "why");

    // Copies the options that worked, so the missing password is the only difference.
    CreateOptions nopw = o;
    nopw.password.reset();
    auto fail = create({dir / "Photos"}, dir / "n.klock", nopw);
    ASSERT_FALSE(fail);
    EXPECT_EQ(fail.error().kind(), ErrorKind::PasswordRequired);
    // A refused create must not leave a file at the target path.
    EXPECT_FALSE(fsys::exists(dir / "n.klock"));
}
