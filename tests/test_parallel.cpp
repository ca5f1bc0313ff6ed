// Creation on several threads: for every writable format and 1, 2 and 4 threads, the archive
// extracts back to its input, the peers read it, 2 and 4 threads give the same bytes, and the
// size stays within 1 % of the one-thread archive. Built into the thread-test executable as
// well, so that the ThreadSanitizer stage runs the workers.
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "codec/lzma2_pieces.hpp"
#include "io/io.hpp"
#include "progress.hpp"
#include "sevenz/reader.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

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
// workers, each finished in archive order again. For ZIP (many small members, a few large
// ones), a tar.xz of several blocks and a 7z of one block per file, at 1, 2 and 4 threads: the same files with the same
// bytes, the same report in the same order, the same error kind.
struct ExtractCase {
    const char* name;
    Format format;
    bool rename_into_taken = false;  // the destination already holds some of the names
    bool only = false;               // a selection of part of the tree
    bool damage = false;             // one member in the middle has a damaged byte
};

const ExtractCase kExtractCases[] = {
    {"zip", Format::Zip, false, false, false},
    {"zip_rename_into_taken", Format::Zip, true, false, false},
    {"zip_only", Format::Zip, false, true, false},
    {"zip_damaged", Format::Zip, false, false, true},
    {"tar_xz", Format::TarXz, false, false, false},
    {"tar_xz_rename_into_taken", Format::TarXz, true, false, false},
    {"tar_xz_only", Format::TarXz, false, true, false},
    {"tar_xz_damaged", Format::TarXz, false, false, true},
    {"sevenz", Format::SevenZip, false, false, false},
    {"sevenz_rename_into_taken", Format::SevenZip, true, false, false},
    {"sevenz_only", Format::SevenZip, false, true, false},
    {"sevenz_damaged", Format::SevenZip, false, false, true},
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

    CreateOptions co;
    co.format = c.format;
    co.preset = Preset::Fast;
    co.threads = 4;
    const Path archive = dir / (std::string("in.") + extension(c.format));
    auto made = create({tree}, archive, co);
    ASSERT_TRUE(made) << made.error().display();
    const std::string damaged_member = "tree/m/f059.bin";  // the noise of a member in the middle
    if (c.damage && c.format == Format::TarXz) {
        // A byte in the middle of the compressed stream.
        std::string bytes = read_file(archive);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
        write_file(archive, bytes);
    } else if (c.damage) {
        std::string bytes = read_file(archive);
        const std::string data = noise(2000 + 331 * 59, 50 + 59);
        const auto at = bytes.find(data.substr(data.size() / 2, 64));
        ASSERT_NE(at, std::string::npos);
        bytes[at + 10] = static_cast<char>(bytes[at + 10] ^ 0x5a);
        write_file(archive, bytes);
    }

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
        if (c.damage) {
            EXPECT_FALSE(r) << c.name << " threads " << threads;
            if (!r) {
                EXPECT_EQ(r.error().kind(), c.format == Format::SevenZip ? ErrorKind::Damaged : ErrorKind::Io)
                    << r.error().display();
            }
            if (c.format != Format::TarXz) {
                // (A damaged xz block fails only at its end, once the members in it are written.)
                EXPECT_FALSE(sfs::exists(dest / damaged_member)) << c.name << " threads " << threads;
                EXPECT_TRUE(sfs::exists(dest / "tree" / "m" / "f058.txt")) << c.name << " threads " << threads;
            }
        } else {
            ASSERT_TRUE(r) << c.name << " threads " << threads << ": " << r.error().display();
        }
    }
    if (!c.damage && !c.only && !c.rename_into_taken) {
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

// The observer is called on the calling thread only while workers write, and a cancellation
// leaves no temporary behind.
TEST(ParallelExtract, ReportsAndCancelsOnTheCallingThread) {
    ScratchDir dir;
    for (int i = 0; i < 40; ++i) write_file(dir / "tree" / ("f" + std::to_string(i)), prose(300 * 1024, 200 + i));
    CreateOptions co;
    co.format = Format::Zip;
    co.preset = Preset::Fast;
    const Path archive = dir / "in.zip";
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
    auto r = extract(archive, dir / "out", eo);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().display();
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
}

}  // namespace
