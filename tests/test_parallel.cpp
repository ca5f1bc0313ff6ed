// Creation on several threads: for every writable format and 1, 2 and 4 threads, the archive
// extracts back to its input, the peers read it, 2 and 4 threads give the same bytes, and the
// size stays within 1 % of the one-thread archive. Built into the thread-test executable as
// well, so that the ThreadSanitizer stage runs the workers.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "kestravon/kestravon.hpp"
#include "codec/ahead.hpp"
#include "codec/lzma2_pieces.hpp"
#include "io/io.hpp"
#include "progress.hpp"
#include "sevenz/reader.hpp"
#include "threads.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"
#include "zlib_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace sfs = std::filesystem;

namespace {

// Text-like bytes that compress well but not away: words picked by a small generator.
std::string prose(std::size_t n, unsigned seed) {
    static const char* const kWords[] = {"archive ", "member ", "stream ", "block ", "thread ", "piece ",
                                         "window ", "output\n", "the ", "of ", "a ", "42 ", "zip ", "tar "};
    std::string s;
    s.reserve(n + 16);
    unsigned x = seed * 2654435761u + 7u;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += kWords[(x >> 16) % (sizeof kWords / sizeof *kWords)];
        if ((x & 0xff) == 0) s += std::to_string(x);
    }
    s.resize(n);
    return s;
}

// Several pieces and blocks of every encoder at the Fast preset (xz blocks of 3 MiB, bzip2
// blocks of 100 kB, a ZIP member past the size that is split, a 7z block cut into chunks of
// 3 MiB), small and empty members besides.
void make_tree(const Path& tree) {
    write_file(tree / "big.txt", prose(8 * 1024 * 1024 + 512 * 1024 + 4321, 1));
    write_file(tree / "noise.bin", noise(300 * 1024 + 7, 3));
    write_file(tree / "empty", "");
    for (int i = 0; i < 24; ++i) write_file(tree / "many" / ("f" + std::to_string(i) + ".txt"), prose(3000 + 977 * i, 10 + i));
    sfs::create_directories(tree / "emptydir");
}

struct Case {
    Format format;
    const char* ext;
    const char* peer_test;  // the peer's own check, %s the archive
    bool single = false;    // one compressed file instead of the tree
};

const Case kCases[] = {
    {Format::TarGz, "tar.gz", "gzip -t %s && tar -tzf %s >/dev/null", false},
    {Format::TarXz, "tar.xz", "xz -t %s && tar -tJf %s >/dev/null", false},
    {Format::TarBz2, "tar.bz2", "bzip2 -t %s && tar -tjf %s >/dev/null", false},
    {Format::TarZst, "tar.zst", "zstd -qt %s && tar --zstd -tf %s >/dev/null", false},
    {Format::Gz, "gz", "gzip -t %s", true},
    {Format::Xz, "xz", "xz -t %s", true},
    {Format::Bz2, "bz2", "bzip2 -t %s", true},
    {Format::Zst, "zst", "zstd -qt %s", true},
    {Format::Zip, "zip", "unzip -tqq %s", false},
    {Format::SevenZip, "7z", "7zz t %s >/dev/null", false},
};

std::string peer_command(const char* pattern, const Path& archive) {
    std::string out, quoted = q(archive);
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += quoted;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

std::uintmax_t size_of(const Path& p) { return sfs::file_size(p); }

class ParallelCreate : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelCreate, RoundTripsIsDeterministicAndReadsInThePeers) {
    const Case& c = GetParam();
    ScratchDir dir;
    const Path tree = dir / "tree";
    make_tree(tree);
    const Path input = c.single ? tree / "big.txt" : tree;

    std::map<unsigned, Path> made;
    for (unsigned threads : {1u, 2u, 4u}) {
        CreateOptions o;
        o.format = c.format;
        o.preset = Preset::Fast;
        o.threads = threads;
        const Path out = dir / ("out" + std::to_string(threads) + "." + c.ext);
        auto r = create({input}, out, o);
        ASSERT_TRUE(r) << c.ext << " threads " << threads << ": " << r.error().display();
        made[threads] = out;

        // What it holds comes back whole.
        const Path back = dir / ("back" + std::to_string(threads));
        ExtractOptions eo;
        eo.threads = threads;
        auto x = extract(out, back, eo);
        ASSERT_TRUE(x) << c.ext << " threads " << threads << ": " << x.error().display();
        if (c.single) {
            EXPECT_EQ(digest(read_file(back / ("out" + std::to_string(threads)))), digest(read_file(input)))
                << c.ext << " threads " << threads;
        } else {
            EXPECT_EQ(snapshot(back / "tree"), snapshot(tree)) << c.ext << " threads " << threads;
        }
        auto tested = test_archive(out, std::nullopt, ProgressObserver(), threads);
        ASSERT_TRUE(tested) << tested.error().display();

        EXPECT_EQ(run(peer_command(c.peer_test, out)), 0) << c.ext << " threads " << threads;
    }
    EXPECT_EQ(digest(read_file(made[2])), digest(read_file(made[4]))) << c.ext << ": 2 and 4 threads differ";
    const double one = static_cast<double>(size_of(made[1]));
    for (unsigned threads : {2u, 4u}) {
        EXPECT_LE(static_cast<double>(size_of(made[threads])), one * 1.01) << c.ext << " threads " << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ParallelCreate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.ext;
                             for (char& ch : name)
                                 if (ch == '.') ch = '_';
                             return name;
                         });

// ZIP members that are not cut into pieces, and 7z blocks, come out of the workers as one
// thread writes them: without a ZIP member past the size that is split, the archive is the
// one-thread archive byte for byte (small members compressed whole, mid-sized ones streamed,
// empty ones, folders).
TEST(ParallelCreate, ArchivesWithoutASplitMemberAreTheOneThreadArchive) {
    ScratchDir dir;
    const Path tree = dir / "tree";
    make_tree(tree);
    sfs::remove(tree / "big.txt");
    write_file(tree / "mid.txt", prose(2 * 1024 * 1024 + 17, 4));
    write_file(tree / "sub" / "just-under-1MiB.bin", prose(1024 * 1024 - 1, 6));
    for (Format f : {Format::Zip, Format::SevenZip}) {
        std::map<unsigned, std::string> bytes;
        for (unsigned threads : {1u, 3u}) {
            CreateOptions o;
            o.format = f;
            o.preset = f == Format::SevenZip ? Preset::Fast : Preset::Normal;
            o.threads = threads;
            const Path out = dir / ("t" + std::to_string(threads) + "." + extension(f));
            auto r = create({tree}, out, o);
            ASSERT_TRUE(r) << r.error().display();
            bytes[threads] = read_file(out);
        }
        EXPECT_EQ(digest(bytes[1]), digest(bytes[3])) << extension(f);
    }
}

// The Normal level's LZMA parameters as the peers read them: a 2 MiB dictionary in every block
// of a tar.xz on any number of threads (the same bytes for 2 and 3) and in a 7z member larger
// than it (a smaller member's own size, as before); 7z members that look incompressible are
// stored as they are, their exact repeats still found, the same archive on 1 and 3 threads.
TEST(ParallelCreate, NormalLevelLzmaParameters) {
    ScratchDir dir;
    const Path tree = dir / "tree";
    write_file(tree / "big.txt", prose(3 * 1024 * 1024, 5));
    write_file(tree / "small.txt", prose(100 * 1024, 6));
    write_file(tree / "noise.bin", noise(300 * 1024 + 7, 7));
    std::string repeats;
    const std::string block = noise(64 * 1024, 8);
    for (int i = 0; i < 8; ++i) repeats += block;
    write_file(tree / "repeats.bin", repeats);
    std::map<unsigned, std::string> xz_bytes;
    for (unsigned threads : {1u, 2u, 3u}) {
        SCOPED_TRACE("tar.xz threads " + std::to_string(threads));
        CreateOptions o;
        o.format = Format::TarXz;
        o.preset = Preset::Normal;
        o.threads = threads;
        const Path out = dir / ("n" + std::to_string(threads) + ".tar.xz");
        auto r = create({tree}, out, o);
        ASSERT_TRUE(r) << r.error().display();
        xz_bytes[threads] = read_file(out);
        // xz --robot: one "block" line per block, its filter chain in the last field.
        const std::string listing = capture("xz --robot -lvv " + q(out));
        std::size_t blocks = 0;
        for (std::size_t at = 0; (at = listing.find("\nblock\t", at)) != std::string::npos; ++at) {
            const std::size_t end = listing.find('\n', at + 1);
            const std::string line = listing.substr(at + 1, end - at - 1);
            EXPECT_EQ(line.substr(line.rfind('\t') + 1), "--lzma2=dict=2MiB") << line;
            ++blocks;
        }
        EXPECT_EQ(blocks, 1u) << listing;
        EXPECT_EQ(run("xz -t " + q(out) + " && tar -tJf " + q(out) + " >/dev/null"), 0);
    }
    EXPECT_EQ(digest(xz_bytes[2]), digest(xz_bytes[3]));

    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    std::map<unsigned, std::string> sz_bytes;
    for (unsigned threads : {1u, 3u}) {
        CreateOptions o;
        o.format = Format::SevenZip;
        o.preset = Preset::Normal;
        o.threads = threads;
        const Path out = dir / ("n" + std::to_string(threads) + ".7z");
        auto r = create({tree}, out, o);
        ASSERT_TRUE(r) << r.error().display();
        sz_bytes[threads] = read_file(out);
    }
    EXPECT_EQ(digest(sz_bytes[1]), digest(sz_bytes[3])) << "1 and 3 threads differ";
    const Path out = dir / "n1.7z";
    EXPECT_EQ(run("7zz t -bd " + q(out) + " >/dev/null"), 0);
    EXPECT_EQ(capture("7zz e -so -bd " + q(out) + " tree/repeats.bin 2>/dev/null"), repeats);
    const std::string slt = capture("7zz l -slt " + q(out));
    auto field_of = [&](const std::string& name, const std::string& field) {
        std::size_t at = slt.find("Path = tree/" + name + "\n");
        if (at == std::string::npos) return std::string("(not listed)");
        at = slt.find(field + " = ", at);
        if (at == std::string::npos) return std::string("(none)");
        at += field.size() + 3;
        return slt.substr(at, slt.find('\n', at) - at);
    };
    EXPECT_EQ(field_of("big.txt", "Method"), "LZMA2:21") << slt;
    EXPECT_EQ(field_of("small.txt", "Method"), "LZMA2:17") << slt;
    // One block per member: its packed size is on the member's line.
    const std::uint64_t noise_packed = std::stoull(field_of("noise.bin", "Packed Size"));
    EXPECT_GE(noise_packed, 300u * 1024 + 7) << slt;
    EXPECT_LE(noise_packed, 300u * 1024 + 7 + 1024) << slt;
    EXPECT_LT(std::stoull(field_of("repeats.bin", "Packed Size")), 80u * 1024) << slt;
}

// What one gzip member holds, by zlib; nothing unless the input is exactly one whole member.
std::optional<std::string> one_member(const std::string& gz) { return zlib_inflate_whole(gz, 15 + 16); }

// The size of the peer's parallel gzip of `cmd`'s output at level 6 on `threads` threads
// (without pigz, single-threaded gzip's, which is smaller).
std::uintmax_t peer_gzip_size(const std::string& cmd, unsigned threads) {
    const std::string gz = have_tool("pigz") ? "pigz -6 -n -p " + std::to_string(threads) : std::string("gzip -6 -n");
    return std::stoull(capture(cmd + " | " + gz + " | wc -c"));
}

// Parallel gzip of one stream, for inputs around the piece sizes (128 KiB with zlib, 1 MiB
// with libdeflate), empty, one byte, incompressible and highly repetitive: one
// ordinary gzip member that zlib and the peers read, the same bytes for 2, 3 and 4 threads,
// within 1 % of the peer's parallel gzip.
TEST(ParallelGzip, OneMemberThePeersReadForEveryInput) {
    struct Input {
        const char* name;
        std::string data;
    };
    std::string repetitive;
    while (repetitive.size() < 5 * 1024 * 1024) repetitive += "abcabcabd";
    const std::vector<Input> inputs = {
        {"empty", ""},
        {"one byte", "x"},
        {"128 KiB", prose(128 * 1024, 1)},
        {"128 KiB + 1", prose(128 * 1024 + 1, 2)},
        {"1 MiB", prose(1024 * 1024, 3)},
        {"1 MiB + 1", prose(1024 * 1024 + 1, 4)},
        {"incompressible", noise(3 * 1024 * 1024 + 11, 5)},
        {"repetitive", repetitive},
    };
    ScratchDir dir;
    for (const Input& in : inputs) {
        SCOPED_TRACE(in.name);
        const Path file = dir / "input";
        write_file(file, in.data);
        std::string first;
        for (unsigned threads : {2u, 3u, 4u}) {
            SCOPED_TRACE(threads);
            CreateOptions o;
            o.format = Format::Gz;
            o.level = 6;
            o.threads = threads;
            const Path out = dir / ("out" + std::to_string(threads) + ".gz");
            auto r = create({file}, out, o);
            ASSERT_TRUE(r) << r.error().display();
            const std::string gz = read_file(out);
            EXPECT_TRUE(one_member(gz) == in.data) << "one member holding the input";
            if (threads == 2) first = gz;
            else EXPECT_EQ(digest(gz), digest(first)) << "the same bytes as with 2 threads";
            EXPECT_EQ(run("gzip -t " + q(out)), 0);
            if (have_tool("pigz")) {
                EXPECT_EQ(run("pigz -t " + q(out)), 0);
            }
            EXPECT_EQ(run("7zz t " + q(out) + " >/dev/null"), 0);
            EXPECT_TRUE(capture("gzip -dc " + q(out)) == in.data);
            // Within 1 %, or 4 bytes for the tiniest input (a one-byte piece is stored).
            EXPECT_LE(static_cast<double>(gz.size()),
                      1.01 * static_cast<double>(peer_gzip_size("cat " + q(file), threads)) + 4);
            sfs::remove(out);
        }
    }
}

// 50 MB of text, noise and runs in a few large files and many small ones: the tar.gz on 2,
// 3 and 4 threads is the same, one member within 1 % of the peer's tar and parallel gzip, and
// GNU tar, bsdtar, gzip, pigz and 7-Zip read it; the ZIP (its large members cut into pieces)
// is the same for 2, 3 and 4 threads and unzip and 7-Zip test it.
TEST(ParallelGzip, LargeMixedTreeOnEveryThreadCount) {
    ScratchDir dir;
    const Path tree = dir / "tree";
    write_file(tree / "text.txt", prose(20 * 1024 * 1024 + 3, 7));
    write_file(tree / "noise.bin", noise(10 * 1024 * 1024, 8));
    std::string runs;
    for (unsigned i = 0; runs.size() < 8 * 1024 * 1024; ++i) runs += std::string(1 + i % 5000, static_cast<char>('a' + i % 26));
    write_file(tree / "runs.dat", runs);
    std::string mixed;
    for (unsigned i = 0; mixed.size() < 10 * 1024 * 1024; ++i) mixed += i % 3 ? prose(70000, 20 + i) : noise(50000, 40 + i);
    write_file(tree / "mixed.dat", mixed);
    for (int i = 0; i < 200; ++i) write_file(tree / "small" / ("f" + std::to_string(i)), prose(100 + 131 * i, 60 + i));

    for (Format f : {Format::TarGz, Format::Zip}) {
        std::string first;
        for (unsigned threads : {2u, 3u, 4u}) {
            SCOPED_TRACE(std::string(extension(f)) + " threads " + std::to_string(threads));
            CreateOptions o;
            o.format = f;
            o.level = 6;
            o.threads = threads;
            const Path out = dir / ("out" + std::to_string(threads) + "." + extension(f));
            auto r = create({tree}, out, o);
            ASSERT_TRUE(r) << r.error().display();
            const std::string bytes = read_file(out);
            if (threads == 2) first = bytes;
            else EXPECT_EQ(digest(bytes), digest(first)) << "the same bytes as with 2 threads";
            EXPECT_EQ(run("7zz t " + q(out) + " >/dev/null"), 0);
            if (f == Format::Zip) {
                EXPECT_EQ(run("unzip -tqq " + q(out)), 0);
                continue;
            }
            EXPECT_TRUE(one_member(bytes).has_value()) << "one gzip member";
            EXPECT_EQ(run("gzip -t " + q(out)), 0);
            if (have_tool("pigz")) {
                EXPECT_EQ(run("pigz -t " + q(out)), 0);
            }
            EXPECT_EQ(run("bsdtar -tzf " + q(out) + " >/dev/null"), 0);
            const Path back = dir / ("back" + std::to_string(threads));
            sfs::create_directories(back);
            ASSERT_EQ(run("tar -xzf " + q(out) + " -C " + q(back)), 0);
            EXPECT_EQ(snapshot(back / "tree"), snapshot(tree));
            sfs::remove_all(back);
            EXPECT_LE(static_cast<double>(bytes.size()),
                      1.01 * static_cast<double>(peer_gzip_size("tar -cf - -C " + q(dir.path()) + " tree", threads)));
        }
    }
}

// Encrypted entries are encrypted in order on the calling thread while the workers compress.
TEST(ParallelCreate, EncryptedArchivesRoundTripAndReadInThePeer) {
    ScratchDir dir;
    const Path tree = dir / "tree";
    make_tree(tree);
    for (Format f : {Format::Zip, Format::SevenZip}) {
        CreateOptions o;
        o.format = f;
        o.preset = Preset::Fast;
        o.password = "s3cret";
        o.encrypt_names = f == Format::SevenZip;
        o.threads = 4;
        const Path out = dir / (std::string("locked.") + extension(f));
        auto r = create({tree}, out, o);
        ASSERT_TRUE(r) << r.error().display();
        ExtractOptions eo;
        eo.password = "s3cret";
        const Path back = dir / (std::string("back-") + extension(f));
        auto x = extract(out, back, eo);
        ASSERT_TRUE(x) << x.error().display();
        EXPECT_EQ(snapshot(back / "tree"), snapshot(tree)) << extension(f);
        EXPECT_EQ(run("7zz t -ps3cret " + q(out) + " >/dev/null"), 0) << extension(f);
    }
}

// Cancelling while the workers compress stops the creation cleanly: the cancelled error, no
// archive left behind, and the observer called on the calling thread only.
TEST(ParallelCreate, CancelsOnTheCallingThread) {
    ScratchDir dir;
    write_file(dir / "tree" / "big.txt", prose(7 * 1024 * 1024, 5));
    for (Format f : {Format::TarGz, Format::TarBz2, Format::TarXz, Format::TarZst, Format::Zip, Format::SevenZip}) {
        CreateOptions o;
        o.format = f;
        o.preset = Preset::Fast;
        o.threads = 4;
        const auto caller = std::this_thread::get_id();
        std::atomic<int> elsewhere{0};
        int calls = 0;
        o.progress = [&](const Progress& p) {
            if (std::this_thread::get_id() != caller) ++elsewhere;
            ++calls;
            // Past 512 KiB it cancels; before that each call takes longer than the reporting
            // interval, so that the next check calls again.
            if (p.bytes_done >= 512 * 1024) return false;
            std::this_thread::sleep_for(ProgressTracker::kInterval + std::chrono::milliseconds(10));
            return true;
        };
        const Path out = dir / (std::string("cancelled.") + extension(f));
        auto r = create({dir / "tree"}, out, o);
        ASSERT_FALSE(r) << extension(f);
        EXPECT_TRUE(r.error().is_cancelled()) << extension(f) << ": " << r.error().display();
        EXPECT_FALSE(sfs::exists(out)) << extension(f);
        EXPECT_EQ(elsewhere.load(), 0) << extension(f);
        EXPECT_GT(calls, 0) << extension(f);
    }
}


// Extraction on several threads: the members decided in archive order, their data written on
// workers, each finished in archive order again; a compressed TAR stream decoded on a worker
// ahead of the thread that parses it and writes the files. For ZIP (many small members, a
// few large ones), a 7z of one block per file and every compressed TAR, ours and the peers',
// at 1, 2 and 4 threads: the same files with the same bytes, the same report in the same
// order, the same error kind, no temporary left.
enum class Damage {
    None,
    Member,    // a byte of one member's stored data in the middle of the archive
    Middle,    // a byte in the middle of the compressed stream
    Cut,       // the stream cut off in the middle
    Trailing,  // bytes that belong to no stream after the archive's last one (not an error)
    Seam,      // two compressed members (the TAR stream cut in half), the first one's check damaged
};

struct ExtractCase {
    const char* name;
    Format format;
    bool rename_into_taken = false;  // the destination already holds some of the names
    bool only = false;               // a selection of part of the tree
    Damage damage = Damage::None;
    const char* peer = nullptr;      // the peer's command that makes the archive (%s) of "tree"
    // Seam: the peer's command compressing a half, and where its check is from its end.
    const char* compress = nullptr;
    std::size_t check_from_end = 0;
};

const ExtractCase kExtractCases[] = {
    {"zip", Format::Zip, false, false, Damage::None},
    {"zip_rename_into_taken", Format::Zip, true, false, Damage::None},
    {"zip_only", Format::Zip, false, true, Damage::None},
    {"zip_damaged", Format::Zip, false, false, Damage::Member},
    {"tar_xz", Format::TarXz, false, false, Damage::None},
    {"tar_xz_rename_into_taken", Format::TarXz, true, false, Damage::None},
    {"tar_xz_only", Format::TarXz, false, true, Damage::None},
    {"tar_xz_damaged", Format::TarXz, false, false, Damage::Middle},
    {"tar_xz_cut", Format::TarXz, false, false, Damage::Cut},
    {"tar_xz_trailing", Format::TarXz, false, false, Damage::Trailing},
    {"tar_xz_peer", Format::TarXz, false, false, Damage::None, "tar -cf - tree | xz -1 -T2 --block-size=1MiB > %s"},
    {"tar_gz", Format::TarGz, false, false, Damage::None},
    {"tar_gz_rename_into_taken", Format::TarGz, true, false, Damage::None},
    {"tar_gz_only", Format::TarGz, false, true, Damage::None},
    {"tar_gz_damaged", Format::TarGz, false, false, Damage::Middle},
    {"tar_gz_damaged_seam", Format::TarGz, false, false, Damage::Seam, nullptr, "gzip -1 -c", 6},
    {"tar_gz_cut", Format::TarGz, false, false, Damage::Cut},
    {"tar_gz_trailing", Format::TarGz, false, false, Damage::Trailing},
    {"tar_gz_peer", Format::TarGz, false, false, Damage::None, "tar -cf - tree | pigz -p 2 > %s"},
    {"tar_zst", Format::TarZst, false, false, Damage::None},
    {"tar_zst_damaged_seam", Format::TarZst, false, false, Damage::Seam, nullptr, "zstd -q -1 -c", 2},
    {"tar_zst_cut", Format::TarZst, false, false, Damage::Cut},
    {"tar_zst_trailing", Format::TarZst, false, false, Damage::Trailing},
    {"tar_zst_peer", Format::TarZst, false, false, Damage::None, "tar -cf - tree | zstd -q -T2 > %s"},
    {"tar_bz2", Format::TarBz2, false, false, Damage::None},
    {"tar_bz2_damaged", Format::TarBz2, false, false, Damage::Middle},
    {"tar_bz2_damaged_seam", Format::TarBz2, false, false, Damage::Seam, nullptr, "bzip2 -1 -c", 2},
    {"tar_bz2_cut", Format::TarBz2, false, false, Damage::Cut},
    {"tar_bz2_trailing", Format::TarBz2, false, false, Damage::Trailing},
    {"tar_bz2_pbzip2_trailing", Format::TarBz2, false, false, Damage::Trailing, "tar -cf - tree | pbzip2 -c -p2 > %s"},
    {"sevenz", Format::SevenZip, false, false, Damage::None},
    {"sevenz_rename_into_taken", Format::SevenZip, true, false, Damage::None},
    {"sevenz_only", Format::SevenZip, false, true, Damage::None},
    {"sevenz_damaged", Format::SevenZip, false, false, Damage::Member},
};

class ParallelExtract : public ::testing::TestWithParam<ExtractCase> {};

// Names of temporaries left anywhere below `root`.
std::vector<std::string> leftovers(const Path& root) {
    std::vector<std::string> found;
    if (!sfs::exists(root)) return found;
    for (const auto& e : sfs::recursive_directory_iterator(root))
        if (e.path().filename().string().rfind(".tmp", 0) == 0) found.push_back(e.path().string());
    return found;
}

TEST_P(ParallelExtract, WritesWhatOneThreadWrites) {
    const ExtractCase& c = GetParam();
    ScratchDir dir;
    const Path tree = dir / "tree";
    for (int i = 0; i < 120; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "m/f%03d.%s", i, i % 7 == 3 ? "bin" : "txt");
        write_file(tree / name, i % 7 == 3 ? noise(2000 + 331 * i, 50 + i) : prose(500 + 97 * i, 100 + i));
    }
    write_file(tree / "m" / "empty", "");
    write_file(tree / "a-big.txt", prose(4 * 1024 * 1024 + 99, 7));
    write_file(tree / "m" / "f060.big", noise(1024 * 1024 + 5, 8));
    write_file(tree / "z-big.bin", noise(3 * 1024 * 1024 + 1, 9));
    sfs::create_directories(tree / "emptydir");

    const Path archive = dir / (std::string("in.") + extension(c.format));
    if (c.peer) {
        ASSERT_EQ(run("cd " + q(dir.path()) + " && " + peer_command(c.peer, archive)), 0) << c.peer;
    } else if (c.damage == Damage::Seam) {
        const Path plain = dir / "plain.tar";
        ASSERT_EQ(run("cd " + q(dir.path()) + " && tar -cf plain.tar tree"), 0);
        const std::string whole = read_file(plain);
        std::string parts;
        for (int half = 0; half < 2; ++half) {
            write_file(plain, half == 0 ? whole.substr(0, whole.size() / 2) : whole.substr(whole.size() / 2));
            std::string part = capture(std::string(c.compress) + " < " + q(plain));
            ASSERT_GT(part.size(), c.check_from_end);
            if (half == 0) part[part.size() - c.check_from_end] = static_cast<char>(part[part.size() - c.check_from_end] ^ 0x01);
            parts += part;
        }
        sfs::remove(plain);
        write_file(archive, parts);
    } else {
        CreateOptions co;
        co.format = c.format;
        co.preset = Preset::Fast;
        co.threads = 4;
        auto made = create({tree}, archive, co);
        ASSERT_TRUE(made) << made.error().display();
    }
    const std::string damaged_member = "tree/m/f059.bin";  // the noise of a member in the middle
    std::string bytes = read_file(archive);
    switch (c.damage) {
    case Damage::None: break;
    case Damage::Member: {
        const std::string data = noise(2000 + 331 * 59, 50 + 59);
        const auto at = bytes.find(data.substr(data.size() / 2, 64));
        ASSERT_NE(at, std::string::npos);
        bytes[at + 10] = static_cast<char>(bytes[at + 10] ^ 0x5a);
        break;
    }
    case Damage::Middle: bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a); break;
    case Damage::Cut: bytes.resize(bytes.size() / 2); break;
    case Damage::Trailing: bytes += noise(3000, 77); break;
    case Damage::Seam: break;  // made so above
    }
    if (c.damage != Damage::None) write_file(archive, bytes);

    std::map<unsigned, std::map<std::string, std::string>> trees;
    std::map<unsigned, std::vector<std::string>> reports;
    std::map<unsigned, std::optional<ErrorKind>> errors;
    for (unsigned threads : {1u, 2u, 4u}) {
        const Path dest = dir / ("out" + std::to_string(threads));
        if (c.rename_into_taken) {
            write_file(dest / "tree" / "a-big.txt", "there before");
            write_file(dest / "tree" / "m" / "f010.txt", "there before");
            write_file(dest / "tree" / "m" / "f010 (2).txt", "there before too");
        }
        ExtractOptions eo;
        eo.threads = threads;
        eo.on_conflict = ConflictPolicy::Rename;
        if (c.only) eo.only = std::vector<std::string>{"tree/m/f0[2-5]*", "tree/z-big.bin"};
        auto r = extract(archive, dest, eo);
        if (r) {
            for (const Path& p : r->files) reports[threads].push_back(p.lexically_relative(dest).string());
        } else {
            errors[threads] = r.error().kind();
        }
        trees[threads] = snapshot(dest);
        EXPECT_EQ(leftovers(dest), std::vector<std::string>{}) << c.name << " threads " << threads;
        if (c.damage == Damage::None || c.damage == Damage::Trailing) {
            ASSERT_TRUE(r) << c.name << " threads " << threads << ": " << r.error().display();
        } else {
            EXPECT_FALSE(r) << c.name << " threads " << threads;
            if (!r) {
                EXPECT_EQ(r.error().kind(), c.format == Format::SevenZip ? ErrorKind::Damaged : ErrorKind::Io)
                    << r.error().display();
            }
            if (c.damage == Damage::Member) {
                EXPECT_FALSE(sfs::exists(dest / damaged_member)) << c.name << " threads " << threads;
                EXPECT_TRUE(sfs::exists(dest / "tree" / "m" / "f058.txt")) << c.name << " threads " << threads;
            } else if (c.damage == Damage::Seam) {
                // The fault comes half-way through the TAR stream: the members before it are
                // written, the one it falls in and those after it are not.
                std::size_t files = 0, all = 0;
                for (const auto& [name, what] : trees[threads]) files += what != "D";
                for (const auto& [name, what] : snapshot(dir / "tree")) all += what != "D";
                EXPECT_GT(files, 0u) << c.name << " threads " << threads;
                EXPECT_LT(files, all) << c.name << " threads " << threads;
            }
        }
    }
    if ((c.damage == Damage::None || c.damage == Damage::Trailing) && !c.only && !c.rename_into_taken) {
        EXPECT_EQ(snapshot(dir / "out1" / "tree"), snapshot(tree));
    }
    for (unsigned threads : {2u, 4u}) {
        EXPECT_EQ(trees[threads], trees[1]) << c.name << " threads " << threads;
        EXPECT_EQ(reports[threads], reports[1]) << c.name << " threads " << threads;
        EXPECT_EQ(errors[threads], errors[1]) << c.name << " threads " << threads;
    }
    if (c.rename_into_taken) {
        EXPECT_EQ(read_file(dir / "out4" / "tree" / "m" / "f010.txt"), "there before");
        EXPECT_EQ(read_file(dir / "out4" / "tree" / "m" / "f010 (2).txt"), "there before too");
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, ParallelExtract, ::testing::ValuesIn(kExtractCases),
                         [](const ::testing::TestParamInfo<ExtractCase>& info) { return std::string(info.param.name); });

// 7z blocks whose LZMA2 stream is cut into independent pieces (by the peer's multi-threaded
// writer with a small dictionary, or by our own writer for a large file), encrypted blocks
// solid and not, a branch filter over pieces, and a damaged piece: at 1, 2 and 4 threads the
// same files with the same bytes, the same report, the same error kind, no temporary left.
struct PiecesCase {
    const char* name;
    const char* peer;               // the peer's options ("" : our own writer, 4 threads)
    const char* password = nullptr; // the archive's
    const char* given = nullptr;    // the one extraction is given (none: the archive's)
    bool pieces = false;            // block 0 is one LZMA2 stream in several pieces
    bool damage = false;            // a byte in the compressed data of the last piece is changed
};

// Where to damage a 7z of one LZMA2 block (its packed data right after the 32-byte start
// header): the middle of the second LZMA chunk of its last piece, so that the files of that
// piece before the chunk still decode.
std::size_t damage_in_last_piece(const std::string& bytes) {
    std::size_t at = 32, piece_start = 0, target = 0;
    int lzma_in_piece = 0;
    for (;;) {
        bool need = false;
        auto k = codec::parse_lzma2_chunk(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, bytes.size() - at), need);
        if (!k || k->kind == codec::Lzma2Chunk::Kind::End) break;
        if (k->dict_reset) {
            piece_start = at;
            lzma_in_piece = 0;
        }
        if (k->kind == codec::Lzma2Chunk::Kind::Lzma && ++lzma_in_piece == 2 && piece_start > 32)
            target = at + k->header + k->packed / 2;
        at += k->header + k->packed;
    }
    return target;
}

const PiecesCase kPiecesCases[] = {
    {"peer_solid", "-ms=on -md=1m -mmt=4", nullptr, nullptr, true, false},
    {"peer_solid_bcj", "-ms=on -md=1m -mmt=4 -mf=BCJ", nullptr, nullptr, true, false},
    {"peer_solid_damaged", "-ms=on -md=1m -mmt=4", nullptr, nullptr, true, true},
    {"peer_solid_encrypted", "-ms=on -md=1m -mmt=4 -mhe=on", "s3cret", nullptr, false, false},
    {"peer_solid_wrong_password", "-ms=on -md=1m -mmt=4", "s3cret", "wrong", false, false},
    {"peer_nonsolid_encrypted", "-ms=off -mmt=4", "s3cret", nullptr, false, false},
    {"peer_nonsolid_wrong_password", "-ms=off -mmt=4", "s3cret", "wrong", false, false},
    {"own_large_file", "", nullptr, nullptr, true, false},
};

class ParallelPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(ParallelPieces, WritesWhatOneThreadWrites) {
    const PiecesCase& c = GetParam();
    ScratchDir dir;
    const Path tree = dir / "tree";
    const bool own = *c.peer == '\0';
    if (own) {
        write_file(tree / "big.txt", prose(9 * 1024 * 1024 + 77, 3));
    } else {
        // About 12 MB: several of the peer's 4 MiB pieces at a 1 MiB dictionary.
        for (int i = 0; i < 30; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "d/f%02d.%s", i, i % 5 == 2 ? "bin" : "txt");
            write_file(tree / name, i % 5 == 2 ? noise(150 * 1024 + 13 * i, 70 + i) : prose(420 * 1024 + 101 * i, 300 + i));
        }
        write_file(tree / "d" / "empty", "");
        sfs::create_directories(tree / "emptydir");
    }
    const Path archive = dir / "in.7z";
    if (own) {
        CreateOptions co;
        co.format = Format::SevenZip;
        co.preset = Preset::Fast;
        co.threads = 4;
        auto made = create({tree}, archive, co);
        ASSERT_TRUE(made) << made.error().display();
    } else {
        std::string cmd = "cd " + q(dir.path()) + " && 7zz a -t7z -bd -bso0 -mx=1 " + c.peer;
        if (c.password) cmd += std::string(" -p") + c.password;
        ASSERT_EQ(run(cmd + " " + q(archive) + " tree"), 0) << cmd;
    }
    if (c.pieces) {
        auto file = io::File::open_read(archive);
        ASSERT_TRUE(file);
        auto reader = sevenz::Reader::open(std::make_unique<io::File>(std::move(*file)), "");
        ASSERT_TRUE(reader) << reader.error().text;
        auto pieces = (*reader)->lzma2_pieces(0);
        ASSERT_TRUE(pieces && *pieces) << c.name;
        EXPECT_GE((*pieces)->size(), 2u) << c.name;
    }
    if (c.damage) {
        std::string bytes = read_file(archive);
        const std::size_t at = damage_in_last_piece(bytes);
        ASSERT_GT(at, 0u);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
        write_file(archive, bytes);
    }

    std::map<unsigned, std::map<std::string, std::string>> trees;
    std::map<unsigned, std::vector<std::string>> reports;
    std::map<unsigned, std::optional<ErrorKind>> errors;
    for (unsigned threads : {1u, 2u, 4u}) {
        const Path dest = dir / ("out" + std::to_string(threads));
        ExtractOptions eo;
        eo.threads = threads;
        if (c.given || c.password) eo.password = std::string(c.given ? c.given : c.password);
        auto r = extract(archive, dest, eo);
        if (r) {
            for (const Path& p : r->files) reports[threads].push_back(p.lexically_relative(dest).string());
        } else {
            errors[threads] = r.error().kind();
        }
        trees[threads] = snapshot(dest);
        EXPECT_EQ(leftovers(dest), std::vector<std::string>{}) << c.name << " threads " << threads;
        if (c.given) {
            EXPECT_EQ(errors[threads], std::optional<ErrorKind>(ErrorKind::WrongPassword)) << c.name << " threads " << threads;
        } else if (c.damage) {
            EXPECT_EQ(errors[threads], std::optional<ErrorKind>(ErrorKind::Damaged)) << c.name << " threads " << threads;
        } else {
            ASSERT_TRUE(r) << c.name << " threads " << threads << ": " << r.error().display();
            EXPECT_EQ(snapshot(dest / "tree"), snapshot(tree)) << c.name << " threads " << threads;
        }
    }
    if (c.damage) {
        // The files before the damaged chunk are written, those of its own piece among them.
        std::size_t kept = 0;
        for (const auto& [name, data] : trees[1]) kept += name.find("/f") != std::string::npos;
        EXPECT_GE(kept, 20u) << c.name;
        EXPECT_LT(kept, 30u) << c.name;
    }
    for (unsigned threads : {2u, 4u}) {
        EXPECT_EQ(trees[threads], trees[1]) << c.name << " threads " << threads;
        EXPECT_EQ(reports[threads], reports[1]) << c.name << " threads " << threads;
        EXPECT_EQ(errors[threads], errors[1]) << c.name << " threads " << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, ParallelPieces, ::testing::ValuesIn(kPiecesCases),
                         [](const ::testing::TestParamInfo<PiecesCase>& info) { return std::string(info.param.name); });

// An LZMA2 stream cut into pieces of the given sizes under a bound on the pieces held at once
// (their input and output): pieces larger than a worker's share of it, pieces past the bound
// of a piece decoded whole among small ones, stored chunks, damage after a large piece. The
// output and the failure are those of one decoder over the whole stream, whatever the budget.
struct HeldPiece {
    std::size_t size;
    bool noisy = false;  // incompressible: stored chunks
};
struct HeldCase {
    const char* name;
    std::vector<HeldPiece> pieces;
    unsigned threads;
    std::uint64_t bound;        // the largest piece decoded whole
    std::uint64_t held;         // the budget (0: the default one)
    int damaged = -1;           // the piece whose data is damaged
};

constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;

const HeldCase kHeldCases[] = {
    // Every piece's input and output together exceed what any worker's share is.
    {"pieces_larger_than_the_share", {{1536 * kKiB}, {1536 * kKiB}, {1536 * kKiB}, {1536 * kKiB}, {1536 * kKiB}, {700 * kKiB}},
     4, 2 * kMiB, 2 * kMiB},
    {"mixed_sizes",
     {{3 * kMiB, true}, {200 * kKiB}, {kMiB}, {2560 * kKiB}, {64 * kKiB, true}, {1700 * kKiB}, {10}, {kMiB + 3, true}},
     4, 2 * kMiB, 3 * kMiB},
    {"mixed_sizes_two_threads_default_budget", {{3 * kMiB, true}, {200 * kKiB}, {kMiB}, {2560 * kKiB}, {10}, {1700 * kKiB}},
     2, codec::kLzma2PieceBound, 0},
    {"damaged_after_a_big_piece", {{kMiB}, {3 * kMiB}, {kMiB}, {kMiB}, {kMiB}}, 4, 2 * kMiB, 2500 * kKiB, 3},
    {"damaged_while_the_budget_waits", {{kMiB}, {1536 * kKiB}, {1536 * kKiB}, {kMiB}, {kMiB}}, 2, 2 * kMiB, 3 * kMiB, 3},
};

class ParallelPiecesHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(ParallelPiecesHeld, DecodesWhatOneDecoderDecodes) {
    const HeldCase& c = GetParam();
    std::string plain;
    std::vector<std::uint8_t> stream;
    std::uint32_t dict = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        const std::string data = c.pieces[i].noisy ? noise(c.pieces[i].size, 11 + unsigned(i))
                                                   : prose(c.pieces[i].size, 40 + unsigned(i));
        codec::Lzma2Encoder enc;
        std::uint32_t used = 0;
        ASSERT_TRUE(enc.init(1, std::nullopt, used));
        dict = std::max(dict, used);
        io::VectorWriter out;
        ASSERT_TRUE(enc.feed(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), out, true));
        ASSERT_FALSE(out.data.empty());
        ASSERT_EQ(out.data.back(), 0x00);  // each piece a stream of its own, joined without its end
        out.data.pop_back();
        bool need = false;
        auto first = codec::parse_lzma2_chunk(out.data, need);
        ASSERT_TRUE(first && first->dict_reset) << c.name << " piece " << i;
        if (static_cast<int>(i) == c.damaged) {
            ASSERT_EQ(first->kind, codec::Lzma2Chunk::Kind::Lzma);
            out.data[first->header + first->packed / 2] ^= 0x5a;
        }
        stream.insert(stream.end(), out.data.begin(), out.data.end());
        plain += data;
    }
    stream.push_back(0x00);

    // Read in uneven steps, the way a caller does.
    auto drain = [&](std::unique_ptr<io::Reader> r) {
        std::pair<std::string, std::optional<std::string>> got;
        std::vector<std::uint8_t> buf(300 * kKiB + 7);
        for (;;) {
            auto n = r->read(buf);
            if (!n) {
                got.second = n.error().text();
                break;
            }
            if (*n == 0) break;
            got.first.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        return got;
    };
    auto input = [&] { return std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>(stream)); };
    codec::LzmaChain chain;
    chain.lzma2 = true;
    chain.props.dict = dict;
    chain.size = plain.size();
    auto one = codec::lzma_decoder(input(), chain);
    ASSERT_TRUE(one);
    const auto want = drain(std::move(*one));
    const auto got = drain(codec::lzma2_pieces_decoder(input(), dict, plain.size(), c.threads, {}, c.bound, c.held));
    EXPECT_EQ(got.second, want.second) << c.name;
    EXPECT_TRUE(got.first == want.first) << c.name << ": " << got.first.size() << " bytes, one decoder "
                                         << want.first.size();
    if (c.damaged < 0) {
        EXPECT_EQ(want.second, std::nullopt) << c.name;
        EXPECT_TRUE(got.first == plain) << c.name;
    } else {
        // The pieces before the damaged one come out whole before the failure.
        std::size_t before = 0;
        for (int i = 0; i < c.damaged; ++i) before += c.pieces[static_cast<std::size_t>(i)].size;
        EXPECT_NE(want.second, std::nullopt) << c.name;
        EXPECT_GE(got.first.size(), before) << c.name;
        EXPECT_EQ(got.first.substr(0, before), plain.substr(0, before)) << c.name;
    }
}

// In a 7z of one block per file, the block of a file past 128 MiB decodes its pieces on
// workers of its own while the other blocks decode beside it: the same files at 1 and 4 threads.
TEST(ParallelExtract, ALargeBlockAmongSmallOnesDecodesInPieces) {
    ScratchDir dir;
    const Path tree = dir / "tree";
    write_file(tree / "big.txt", prose(129 * 1024 * 1024 + 5, 77));
    for (int i = 0; i < 12; ++i) write_file(tree / ("s" + std::to_string(i) + ".txt"), prose(200 * 1024 + 31 * i, 90 + i));
    const Path archive = dir / "in.7z";
    const std::string cmd = "cd " + q(dir.path()) + " && 7zz a -t7z -bd -bso0 -mx=1 -ms=off -md=4m -mmt=4 " + q(archive) + " tree";
    ASSERT_EQ(run(cmd), 0) << cmd;
    const auto want = snapshot(tree);
    for (unsigned threads : {1u, 4u}) {
        ExtractOptions eo;
        eo.threads = threads;
        const Path dest = dir / ("out" + std::to_string(threads));
        auto r = extract(archive, dest, eo);
        ASSERT_TRUE(r) << threads << ": " << r.error().display();
        EXPECT_EQ(r->files.size(), 13u) << threads;
        EXPECT_EQ(snapshot(dest / "tree"), want) << threads;
        sfs::remove_all(dest);
    }
}

// A member selected in a solid block whose LZMA2 stream is in pieces is decoded from the start
// of its piece: damage in the block's first piece stops no member of a later piece, while a
// member after the damage in the first piece still meets it. At 1 and 4 threads.
TEST(ParallelSelection, ASelectionInASolidBlockStartsAtItsPiece) {
    ScratchDir dir;
    const Path tree = dir / "tree";
    for (int i = 0; i < 30; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d/f%02d.txt", i);
        write_file(tree / name, prose(420 * 1024 + 101 * i, 300 + i));
    }
    const Path archive = dir / "in.7z";
    const std::string cmd = "cd " + q(dir.path()) + " && 7zz a -t7z -bd -bso0 -mx=1 -ms=on -md=1m -mmt=4 " + q(archive) + " tree";
    ASSERT_EQ(run(cmd), 0) << cmd;
    // Where each member starts in the block, and where its pieces start.
    std::vector<std::pair<std::string, std::uint64_t>> members;
    std::vector<std::uint64_t> piece_starts;
    {
        auto file = io::File::open_read(archive);
        ASSERT_TRUE(file);
        auto reader = sevenz::Reader::open(std::make_unique<io::File>(std::move(*file)), "");
        ASSERT_TRUE(reader) << reader.error().text;
        std::uint64_t at = 0;
        for (const auto& f : (*reader)->files()) {
            if (!f.has_stream) continue;
            ASSERT_EQ(f.folder, 0u);
            members.emplace_back(f.name, at);
            at += f.size;
        }
        auto pieces = (*reader)->lzma2_pieces(0);
        ASSERT_TRUE(pieces && *pieces);
        ASSERT_GE((*pieces)->size(), 3u);
        std::uint64_t start = 0;
        for (std::uint64_t size : **pieces) {
            piece_starts.push_back(start);
            start += size;
        }
    }
    // The damage: the middle of the second LZMA chunk of the first piece.
    std::string bytes = read_file(archive);
    std::size_t at = 32, target = 0;
    std::uint64_t out = 0, damaged_out = 0;
    for (int lzma = 0; target == 0;) {
        bool need = false;
        auto k = codec::parse_lzma2_chunk(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, bytes.size() - at), need);
        ASSERT_TRUE(k && k->kind != codec::Lzma2Chunk::Kind::End);
        if (k->kind == codec::Lzma2Chunk::Kind::Lzma && ++lzma == 2) {
            target = at + k->header + k->packed / 2;
            damaged_out = out + k->unpacked;
        }
        at += k->header + k->packed;
        out += k->unpacked;
    }
    ASSERT_LT(damaged_out, piece_starts[1]);
    bytes[target] = static_cast<char>(bytes[target] ^ 0x5a);
    write_file(archive, bytes);

    // In the last piece but one: the first member starting in it (after its first byte); the
    // last member; in the first piece: the first member starting after the damaged chunk.
    std::string in_last, last = members.back().first, after_damage;
    for (const auto& [name, start] : members) {
        if (in_last.empty() && start > piece_starts[piece_starts.size() - 2]) in_last = name;
        if (after_damage.empty() && start > damaged_out) after_damage = name;
    }
    ASSERT_FALSE(in_last.empty());
    ASSERT_NE(after_damage, in_last);
    struct Pick {
        std::vector<std::string> only;
        bool damaged;
    };
    const Pick picks[] = {{{last}, false}, {{in_last}, false}, {{in_last, last}, false}, {{after_damage}, true}};
    for (unsigned threads : {1u, 4u}) {
        for (const Pick& p : picks) {
            const std::string what = p.only.front() + " threads " + std::to_string(threads);
            ExtractOptions eo;
            eo.threads = threads;
            eo.only = p.only;
            const Path dest = dir / ("out" + std::to_string(threads) + p.only.front().substr(7, 3) + std::to_string(p.only.size()));
            auto r = extract(archive, dest, eo);
            EXPECT_EQ(leftovers(dest), std::vector<std::string>{}) << what;
            if (p.damaged) {
                ASSERT_FALSE(r) << what;
                EXPECT_EQ(r.error().kind(), ErrorKind::Damaged) << what;
                continue;
            }
            ASSERT_TRUE(r) << what << ": " << r.error().display();
            ASSERT_EQ(r->files.size(), p.only.size()) << what;
            for (const std::string& name : p.only)
                EXPECT_TRUE(read_file(dest / name) == read_file(dir / name)) << what << " " << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ParallelPiecesHeld, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// A selection decodes only what it needs: with one member selected, a damaged block of another
// member (its data incompressible, so stored as it stands and found in the archive) is never
// read, in a 7z of one block per file and in a solid block whose damaged member comes after
// the selected one; extracting everything still fails on the damage. At 1 and 4 threads.
TEST(ParallelExtract, ASelectionDecodesOnlyTheBlocksItNeeds) {
    struct Case {
        const char* name;
        const char* peer;  // the peer's options
    };
    const Case cases[] = {
        {"blocks_stored", "-ms=off -m0=Copy"},
        {"blocks_lzma2", "-ms=off -m0=LZMA2 -mx=1"},
        {"solid_lzma2", "-ms=on -m0=LZMA2 -mx=1"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const Path tree = dir / "t";
        const std::string bad = noise(300 * 1024, 9);
        write_file(tree / "a.dat", prose(200 * 1024, 5));
        write_file(tree / "b.dat", bad);
        write_file(tree / "c.dat", prose(150 * 1024, 6));
        const Path archive = dir / "in.7z";
        const std::string cmd = "cd " + q(dir.path()) + " && 7zz a -t7z -bd -bso0 " + c.peer + " " + q(archive) + " t";
        ASSERT_EQ(run(cmd), 0) << cmd;
        // The member to select: the first of those with data, in the block order the peer chose,
        // and before the damaged one.
        std::string first;
        {
            auto file = io::File::open_read(archive);
            ASSERT_TRUE(file);
            auto reader = sevenz::Reader::open(std::make_unique<io::File>(std::move(*file)), "");
            ASSERT_TRUE(reader) << reader.error().text;
            for (const auto& f : (*reader)->files())
                if (f.has_stream && first.empty()) first = f.name;
            ASSERT_NE(first, "t/b.dat") << c.name;
        }
        std::string bytes = read_file(archive);
        const std::size_t at = bytes.find(bad.substr(150 * 1024, 64));
        ASSERT_NE(at, std::string::npos) << c.name;
        ASSERT_EQ(bytes.find(bad.substr(150 * 1024, 64), at + 1), std::string::npos) << c.name;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
        write_file(archive, bytes);

        for (unsigned threads : {1u, 4u}) {
            const std::string what = std::string(c.name) + " threads " + std::to_string(threads);
            ExtractOptions eo;
            eo.threads = threads;
            eo.only = std::vector<std::string>{first};
            const Path one = dir / ("one" + std::to_string(threads));
            auto r = extract(archive, one, eo);
            ASSERT_TRUE(r) << what << ": " << r.error().display();
            EXPECT_EQ(r->files.size(), 1u) << what;
            EXPECT_EQ(snapshot(one), (std::map<std::string, std::string>{{"t", "D"}, {first, file_entry(read_file(dir / first))}})) << what;

            eo.only.reset();
            const Path all = dir / ("all" + std::to_string(threads));
            auto whole = extract(archive, all, eo);
            ASSERT_FALSE(whole) << what;
            EXPECT_EQ(whole.error().kind(), ErrorKind::Damaged) << what << ": " << whole.error().display();
            EXPECT_EQ(leftovers(all), std::vector<std::string>{}) << what;
        }
    }
}

// The observer is called on the calling thread only while workers write or decode, and a
// cancellation leaves no temporary behind (and the worker decoding a TAR stream ahead stops).
TEST(ParallelExtract, ReportsAndCancelsOnTheCallingThread) {
    ScratchDir dir;
    for (int i = 0; i < 40; ++i) write_file(dir / "tree" / ("f" + std::to_string(i)), prose(300 * 1024, 200 + i));
    for (Format f : {Format::Zip, Format::TarZst, Format::TarGz, Format::TarBz2}) {
        CreateOptions co;
        co.format = f;
        co.preset = Preset::Fast;
        const Path archive = dir / (std::string("in.") + extension(f));
        ASSERT_TRUE(create({dir / "tree"}, archive, co));
        const auto caller = std::this_thread::get_id();
        std::atomic<int> elsewhere{0};
        int calls = 0;
        ExtractOptions eo;
        eo.threads = 4;
        eo.progress = [&](const Progress& p) {
            if (std::this_thread::get_id() != caller) ++elsewhere;
            ++calls;
            // Past 2 MiB it cancels; before that each call takes longer than the reporting
            // interval, so that the next check calls again.
            if (p.bytes_done >= 2 * 1024 * 1024) return false;
            std::this_thread::sleep_for(ProgressTracker::kInterval + std::chrono::milliseconds(10));
            return true;
        };
        const Path out = dir / (std::string("out-") + extension(f));
        auto r = extract(archive, out, eo);
        ASSERT_FALSE(r) << extension(f);
        EXPECT_TRUE(r.error().is_cancelled()) << extension(f) << ": " << r.error().display();
        EXPECT_EQ(elsewhere.load(), 0) << extension(f);
        EXPECT_GT(calls, 0) << extension(f);
        EXPECT_EQ(leftovers(out), std::vector<std::string>{}) << extension(f);
    }
}

// A decoded stream read ahead on a worker. The stand-in decoder gives members of the given
// lengths (bytes numbered by their position), testing the end switch at each member's end as
// the decoders do, and after the last member fails, as a decoder fails on bytes that follow
// the archive, or throws.
class MembersDecoder final : public io::Reader {
public:
    MembersDecoder(std::vector<std::size_t> lengths, codec::StreamEndSwitch end, bool throws = false)
        : lengths_(std::move(lengths)), end_(std::move(end)), throws_(throws) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (done_ || out.empty()) return 0;
        for (;;) {
            if (member_ < lengths_.size() && in_member_ < lengths_[member_]) break;
            if (member_ < lengths_.size()) {
                // A member's end: every byte of it handed over, nothing of the next decoded.
                if (end_ && end_->after_member) {
                    done_ = true;
                    return 0;
                }
                ++member_;
                in_member_ = 0;
                continue;
            }
            if (throws_) throw std::runtime_error("decoder fault");
            return io::io_fail(IoError::msg("bytes after the last member"));
        }
        // Uneven pieces, as a decoder's output comes.
        std::size_t n = std::min({out.size(), lengths_[member_] - in_member_, std::size_t{1000} + pos_ % 357});
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((pos_ + i) * 7 + (pos_ + i) / 251);
        pos_ += n;
        in_member_ += n;
        return n;
    }

private:
    std::vector<std::size_t> lengths_;
    codec::StreamEndSwitch end_;
    bool throws_;
    std::size_t member_ = 0, in_member_ = 0;
    std::uint64_t pos_ = 0;
    bool done_ = false;
};

// What a reader sees: reads of 777 bytes, the switch set once `set_at` bytes are read, then
// reading on to the end or the failure.
struct Seen {
    std::string bytes;
    std::optional<std::string> failure;
    bool operator==(const Seen&) const = default;
};

Seen read_through(io::Reader& r, codec::StreamEnd& end, std::uint64_t set_at) {
    Seen seen;
    std::uint8_t buf[777];
    for (;;) {
        if (seen.bytes.size() >= set_at) end.after_member = true;
        auto n = r.read(buf);
        if (!n) {
            seen.failure = n.error().text();
            // Failures stay.
            auto again = r.read(buf);
            EXPECT_FALSE(again);
            break;
        }
        if (*n == 0) break;
        seen.bytes.append(reinterpret_cast<const char*>(buf), *n);
    }
    return seen;
}

TEST(ReadAhead, GivesTheDecodersBytesAndFailuresAndStopsAtTheSameMemberEnd) {
    const std::vector<std::size_t> members = {5000, 0, 3, 70000, 12};  // ends at 5000, 5003, 75003, 75015
    const std::uint64_t never = UINT64_MAX;
    for (std::uint64_t set_at : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4999}, std::uint64_t{5000},
                                 std::uint64_t{5001}, std::uint64_t{5003}, std::uint64_t{40000},
                                 std::uint64_t{75003}, std::uint64_t{75015}, never}) {
        auto direct_end = std::make_shared<codec::StreamEnd>();
        MembersDecoder direct(members, direct_end);
        const Seen want = read_through(direct, *direct_end, set_at);
        for (std::size_t buffer : {std::size_t{4096}, codec::kAheadBufferSize}) {
            auto end = std::make_shared<codec::StreamEnd>();
            auto ahead = codec::read_ahead(
                [&](codec::StreamEndSwitch inner) -> io::IoResult<std::unique_ptr<io::Reader>> {
                    return std::make_unique<MembersDecoder>(members, std::move(inner));
                },
                end, 2, buffer);
            ASSERT_TRUE(ahead);
            const Seen got = read_through(**ahead, *end, set_at);
            EXPECT_EQ(got.bytes.size(), want.bytes.size()) << "set at " << set_at << ", buffers of " << buffer;
            EXPECT_EQ(got, want) << "set at " << set_at << ", buffers of " << buffer;
        }
    }
    // Without a switch the stream goes on to its failure.
    MembersDecoder direct(members, nullptr);
    auto ahead = codec::read_ahead(std::make_unique<MembersDecoder>(members, nullptr), 2, 4096);
    auto unused = std::make_shared<codec::StreamEnd>();
    const Seen want = read_through(direct, *unused, never);
    ASSERT_TRUE(want.failure);
    EXPECT_EQ(read_through(*ahead, *unused, never), want);
}

TEST(ReadAhead, AnExceptionComesOutAfterTheBytesBeforeIt) {
    auto ahead = codec::read_ahead(std::make_unique<MembersDecoder>(std::vector<std::size_t>{9000}, nullptr, true), 2, 4096);
    std::string got;
    std::uint8_t buf[1000];
    EXPECT_THROW(
        {
            for (;;) {
                auto n = ahead->read(buf);
                ASSERT_TRUE(n);
                got.append(reinterpret_cast<const char*>(buf), *n);
            }
        },
        std::runtime_error);
    EXPECT_EQ(got.size(), 9000u);
}

// Dropped while the worker waits for room in a full ring, or in the middle of decoding, the
// reader stops the worker and waits for it.
TEST(ReadAhead, DroppingTheReaderStopsTheWorker) {
    for (std::size_t taken : {std::size_t{0}, std::size_t{1}, std::size_t{100000}}) {
        auto ahead = codec::read_ahead(std::make_unique<MembersDecoder>(std::vector<std::size_t>(1000, 1 << 20), nullptr), 3, 8192);
        std::vector<std::uint8_t> buf(taken);
        if (taken) {
            ASSERT_TRUE(io::read_exact(*ahead, buf));
        }
        if (taken == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the ring fills
        ahead.reset();
    }
}

}  // namespace

#if defined(__linux__)
namespace {

// "One per core" counts the cores the process may run on: a thread confined to one core asks
// for one worker, and an explicit count is kept whatever the confinement.
TEST(ThreadCount, OnePerCoreFollowsTheCpuAffinity) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(kestravon::worker_count(0), static_cast<unsigned>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    unsigned confined = 0, explicit_count = 0;
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) return;  // the calling thread only
        confined = kestravon::worker_count(0);
        explicit_count = kestravon::worker_count(3);
    });
    t.join();
    EXPECT_EQ(confined, 1u);
    EXPECT_EQ(explicit_count, 3u);
}

}  // namespace
#endif
