// bzip2 streams whose blocks are found by their signatures and decoded on several threads:
// streams written by the peers (one stream of many blocks, one stream per block) and by our
// own parallel encoder, concatenated streams, and a stream whose data hold both signatures by
// chance, extract and test at 1, 2 and 4 threads to the same bytes; a damaged or cut stream
// fails the same way at every count and leaves nothing half-written. Built into the
// thread-test executable as well, so that the ThreadSanitizer stage runs the workers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bzip2_split.hpp"
#include "kestravon/kestravon.hpp"
#include "progress.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace sfs = std::filesystem;
namespace split = kestravon::codec::bzip2_split;

namespace {

// Words that compress well but not away.
std::string words(std::size_t n, unsigned seed) {
    static const char* const kWords[] = {"block ", "signature ", "stream ", "crc ", "thread\n", "the ", "of ", "42 "};
    std::mt19937 r(seed);
    std::string s;
    while (s.size() < n) s += kWords[r() % 8];
    s.resize(n);
    return s;
}

// Bytes whose every bzip2 block holds both signatures in its data: a block names the byte
// values it uses in 16-bit maps, one per used sixteen, right after its header, so a block
// using the sixteens 0 to 5 with these maps carries 0x314159265359 and then 0x177245385090 at
// bits that are no signature. No byte repeats four times (which would add run counts).
std::string signature_bytes(std::size_t n) {
    static const std::uint16_t kMaps[] = {0x3141, 0x5926, 0x5359, 0x1772, 0x4538, 0x5090};
    std::vector<char> alphabet;
    for (int range = 0; range < 6; ++range)
        for (int j = 0; j < 16; ++j)
            if ((kMaps[range] >> (15 - j)) & 1) alphabet.push_back(static_cast<char>(range * 16 + j));
    std::mt19937 r(5);
    std::string s;
    while (s.size() < n) {
        char c = alphabet[r() % alphabet.size()];
        if (s.size() >= 3 && s[s.size() - 1] == c && s[s.size() - 2] == c && s[s.size() - 3] == c) continue;
        s += c;
    }
    return s;
}

// Every bit offset of either signature, found the slow way.
std::vector<split::Signature> signatures_by_bits(const std::string& data) {
    std::vector<split::Signature> out;
    const auto* d = reinterpret_cast<const std::uint8_t*>(data.data());
    std::uint64_t window = 0;
    for (std::uint64_t bit = 0; bit < 8 * std::uint64_t{data.size()}; ++bit) {
        window = ((window << 1) | ((d[bit / 8] >> (7 - bit % 8)) & 1u)) & 0xffffffffffffULL;
        if (bit < 47) continue;
        if (window == split::kBlockSignature) out.push_back({bit - 47, false});
        if (window == split::kEndSignature) out.push_back({bit - 47, true});
    }
    return out;
}

std::vector<split::Signature> signatures_found(const std::string& data) {
    std::vector<split::Signature> out;
    split::find_signatures({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, 0, data.size(), out);
    return out;
}


// Both signatures at every bit offset of a byte, next to each other and at the very end.
TEST(Bzip2Blocks, SignaturesAreFoundAtEveryBitOffset) {
    for (unsigned shift = 0; shift < 16; ++shift) {
        std::string bits = "0";
        std::mt19937 r(shift);
        for (int i = 0; i < 200; ++i) bits += (r() & 1) ? '1' : '0';
        bits.resize(bits.size() + shift, '0');
        for (std::uint64_t sig : {split::kBlockSignature, split::kEndSignature, split::kBlockSignature})
            for (int b = 47; b >= 0; --b) bits += ((sig >> b) & 1) ? '1' : '0';
        while (bits.size() % 8) bits += '0';
        std::string data;
        for (std::size_t i = 0; i < bits.size(); i += 8) data += static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2));
        const auto expected = signatures_by_bits(data);
        EXPECT_GE(expected.size(), 3u);
        EXPECT_EQ(signatures_found(data), expected) << "shift " << shift;
    }
    const std::string stream = capture("printf 'abc%.0s' $(seq 1 90000) | bzip2 -1");
    const auto found = signatures_found(stream);
    EXPECT_EQ(found, signatures_by_bits(stream));
    ASSERT_EQ(found.size(), 4u);  // three blocks and the end
    EXPECT_EQ(found[0].bit, 32u);
    EXPECT_TRUE(found[3].end);
}

struct StreamCase {
    const char* name;
    // Writes `archive` of the file "in" (or of the folder "tree"); empty: our own encoder.
    const char* peer;
    const char* archive = "out.bz2";
    bool tree = false;
    bool crafted = false;
};

const StreamCase kStreams[] = {
    {"bzip2_1", "bzip2 -1 -c in > out.bz2"},
    {"bzip2_9", "bzip2 -9 -c in > out.bz2"},
    {"pbzip2", "pbzip2 -1 -p3 -c in > out.bz2"},
    {"concatenated", "head -c 150000 in | bzip2 -1 > out.bz2 && tail -c +150001 in | bzip2 -2 >> out.bz2 && "
                     ": | bzip2 >> out.bz2"},
    {"empty", ": > in && bzip2 -c in > out.bz2"},
    {"chance_signatures", "bzip2 -1 -c in > out.bz2", "out.bz2", false, true},
    {"tar_bzip2_1", "tar -cf - tree | bzip2 -1 > out.tar.bz2", "out.tar.bz2", true},
    {"tar_pbzip2", "tar -cf - tree | pbzip2 -1 -p2 > out.tar.bz2", "out.tar.bz2", true},
    {"tar_ours", "", "out.tar.bz2", true},
    {"sevenz_solid", "7zz a -bd -m0=bzip2 -mx1 out.7z tree >/dev/null", "out.7z", true},
    {"zip_one_member", "cp in out && zip -q -Z bzip2 out.zip out && rm out", "out.zip"},
};

class Bzip2Streams : public ::testing::TestWithParam<StreamCase> {};

void make_tree(const Path& tree) {
    write_file(tree / "words.txt", words(700 * 1000 + 17, 1));
    write_file(tree / "noise.bin", noise(250 * 1000 + 3, 2));
    // Runs that make a block expand to megabytes.
    write_file(tree / "runs", std::string(3 * 1000 * 1000, 'r'));
    write_file(tree / "empty", "");
    for (int i = 0; i < 12; ++i) write_file(tree / "few" / ("f" + std::to_string(i)), words(1000 + 700 * i, 10 + i));
}

TEST_P(Bzip2Streams, ExtractAndTestAlikeOnEveryThreadCount) {
    const StreamCase& c = GetParam();
    if (std::string(c.peer).find("pbzip2") != std::string::npos && !have_tool("pbzip2")) GTEST_SKIP() << "no pbzip2";
    ScratchDir dir;
    std::string input;
    if (c.tree) {
        make_tree(dir / "tree");
    } else {
        input = c.crafted ? signature_bytes(260 * 1000) : words(1200 * 1000 + 5, 3) + noise(200 * 1000, 4);
        write_file(dir / "in", input);
    }
    const Path archive = dir / c.archive;
    if (*c.peer) {
        ASSERT_EQ(run("cd " + q(dir.path()) + " && (" + c.peer + ")"), 0) << c.peer;
        if (!c.tree) input = read_file(dir / "in");
    } else {
        CreateOptions co;
        co.format = Format::TarBz2;
        co.preset = Preset::Fast;
        co.threads = 4;
        ASSERT_TRUE(create({dir / "tree"}, archive, co));
    }
    if (c.crafted) {
        // The data hold signatures that start no block: more than the stream's own.
        const auto found = signatures_found(read_file(archive));
        std::size_t blocks = 0, ends = 0;
        for (const auto& s : found) (s.end ? ends : blocks) += 1;
        EXPECT_GE(blocks, 4u);
        EXPECT_GE(ends, 3u);
    }
    for (unsigned threads : {1u, 2u, 4u}) {
        const Path dest = dir / ("out" + std::to_string(threads));
        ExtractOptions eo;
        eo.threads = threads;
        auto r = extract(archive, dest, eo);
        ASSERT_TRUE(r) << c.name << " threads " << threads << ": " << r.error().display();
        if (c.tree) {
            EXPECT_EQ(snapshot(dest / "tree"), snapshot(dir / "tree")) << c.name << " threads " << threads;
        } else {
            EXPECT_TRUE(read_file(dest / "out") == input) << c.name << " threads " << threads;
        }
        auto tested = test_archive(archive, std::nullopt, {}, threads);
        ASSERT_TRUE(tested) << c.name << " threads " << threads << ": " << tested.error().display();
        EXPECT_EQ(*tested, c.tree ? 16u : 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, Bzip2Streams, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// Names of temporaries left anywhere below `root`.
std::vector<std::string> leftovers(const Path& root) {
    std::vector<std::string> found;
    if (!sfs::exists(root)) return found;
    for (const auto& e : sfs::recursive_directory_iterator(root))
        if (e.path().filename().string().rfind(".tmp", 0) == 0) found.push_back(e.path().string());
    return found;
}

struct DamageCase {
    const char* name;
    const char* archive;  // written of "tree" (or of the file "in") by `make`
    const char* make;
    // What becomes of the archive's bytes.
    void (*damage)(std::string& bytes);
    bool fails;
};

constexpr const char* kTarBz2 = "tar -cf - tree | bzip2 -1 > bad.tar.bz2";
constexpr const char* kBz2 = "bzip2 -1 -c in > bad.bz2";

const DamageCase kDamage[] = {
    {"tar_flipped_byte", "bad.tar.bz2", kTarBz2, [](std::string& b) { b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x5a); }, true},
    {"tar_cut", "bad.tar.bz2", kTarBz2, [](std::string& b) { b.resize(b.size() * 2 / 3); }, true},
    {"tar_then_garbage", "bad.tar.bz2", kTarBz2, [](std::string& b) { b += "not a bzip2 stream at all"; }, false},
    {"flipped_byte", "bad.bz2", kBz2, [](std::string& b) { b[b.size() / 3] = static_cast<char>(b[b.size() / 3] ^ 0x01); }, true},
    {"cut_in_the_end", "bad.bz2", kBz2, [](std::string& b) { b.resize(b.size() - 3); }, true},
    {"end_crc", "bad.bz2", kBz2, [](std::string& b) { b[b.size() - 2] = static_cast<char>(b[b.size() - 2] ^ 0x10); }, true},
    {"then_garbage", "bad.bz2", kBz2, [](std::string& b) { b += "BZh9garbage"; }, true},
    {"then_a_few_bytes", "bad.bz2", kBz2, [](std::string& b) { b += "BZ"; }, true},
    // The stated CRC of a block of runs that expands to megabytes.
    {"long_runs_block_crc", "bad.bz2", "head -c 3000000 /dev/zero | tr '\\0' r > in && bzip2 -1 -c in > bad.bz2",
     [](std::string& b) { b[11] = static_cast<char>(b[11] ^ 0x01); }, true},
    // A byte in the middle of the packed data of a solid block.
    {"sevenz_flipped_byte", "bad.7z", "7zz a -bd -m0=bzip2 -mx1 bad.7z tree >/dev/null",
     [](std::string& b) { b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x5a); }, true},
};

class Bzip2Damage : public ::testing::TestWithParam<DamageCase> {};

// A damaged stream fails with the error one thread gives, after the same members, with no
// temporary left; the member it was in is not there.
TEST_P(Bzip2Damage, FailsAsOneThreadDoes) {
    const DamageCase& c = GetParam();
    ScratchDir dir;
    const bool tree = std::string(c.make).find("tree") != std::string::npos;
    if (tree) {
        make_tree(dir / "tree");
    } else {
        write_file(dir / "in", words(900 * 1000, 7));
    }
    ASSERT_EQ(run("cd " + q(dir.path()) + " && " + c.make), 0) << c.make;
    const Path archive = dir / c.archive;
    std::string bytes = read_file(archive);
    c.damage(bytes);
    write_file(archive, bytes);

    std::map<unsigned, std::map<std::string, std::string>> trees;
    std::map<unsigned, std::string> errors;
    for (unsigned threads : {1u, 2u, 4u}) {
        const Path dest = dir / ("out" + std::to_string(threads));
        ExtractOptions eo;
        eo.threads = threads;
        auto r = extract(archive, dest, eo);
        EXPECT_EQ(!r, c.fails) << c.name << " threads " << threads;
        if (!r) errors[threads] = std::to_string(static_cast<int>(r.error().kind())) + " " + r.error().display();
        auto tested = test_archive(archive, std::nullopt, {}, threads);
        EXPECT_EQ(!tested, c.fails) << c.name << " threads " << threads;
        if (!tested && !r) {
            EXPECT_EQ(tested.error().kind(), r.error().kind()) << c.name << " threads " << threads;
        }
        trees[threads] = snapshot(dest);
        EXPECT_EQ(leftovers(dest), std::vector<std::string>{}) << c.name << " threads " << threads;
        if (c.fails && !tree) {
            EXPECT_FALSE(sfs::exists(dest / "bad")) << c.name << " threads " << threads;
        }
    }
    for (unsigned threads : {2u, 4u}) {
        EXPECT_EQ(errors[threads], errors[1]) << c.name << " threads " << threads;
        EXPECT_EQ(trees[threads], trees[1]) << c.name << " threads " << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Bzip2Damage, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// Progress reaches the observer on the calling thread only while blocks decode on workers,
// and a cancellation in the middle of the stream ends the call with no temporary left.
TEST(Bzip2Blocks, ReportsAndCancelsOnTheCallingThread) {
    ScratchDir dir;
    for (int i = 0; i < 6; ++i) write_file(dir / "tree" / ("f" + std::to_string(i)), words(600 * 1000, 30 + i));
    ASSERT_EQ(run("cd " + q(dir.path()) + " && tar -cf - tree | bzip2 -1 > in.tar.bz2"), 0);
    const auto caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    int calls = 0;
    ExtractOptions eo;
    eo.threads = 4;
    eo.progress = [&](const Progress& p) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
        ++calls;
        if (p.bytes_done >= 1000 * 1000) return false;
        std::this_thread::sleep_for(ProgressTracker::kInterval + std::chrono::milliseconds(10));
        return true;
    };
    auto r = extract(dir / "in.tar.bz2", dir / "out", eo);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().display();
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
}

}  // namespace

namespace {

// Converting reads the source with the threads it writes with: the archive made from a
// tar.bz2 holds the same files at 1 and 4 threads, and the peer reads it.
TEST(Bzip2Blocks, ConvertReadsWithItsThreads) {
    ScratchDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(run("cd " + q(dir.path()) + " && tar -cf - tree | bzip2 -1 > in.tar.bz2"), 0);
    for (unsigned threads : {1u, 4u}) {
        const Path out = dir / ("out" + std::to_string(threads) + ".zip");
        CreateOptions co;
        co.format = Format::Zip;
        co.preset = Preset::Fast;
        co.threads = threads;
        auto made = convert(dir / "in.tar.bz2", out, std::nullopt, co);
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ(run("unzip -tqq " + q(out)), 0);
        const Path dest = dir / ("x" + std::to_string(threads));
        ASSERT_EQ(run("mkdir -p " + q(dest) + " && cd " + q(dest) + " && unzip -qq " + q(out)), 0);
        EXPECT_EQ(snapshot(dest / "tree"), snapshot(dir / "tree")) << "threads " << threads;
    }
}

}  // namespace

namespace {

struct Collect : EntrySink {
    std::vector<std::string> rows;
    void entry(Entry&& e) override {
        rows.push_back(e.name + " " + std::to_string(e.size) + (e.is_dir ? " d" : "") +
                       (e.link_target ? " -> " + *e.link_target : ""));
    }
    void restart() override { rows.clear(); }
};

// Listing a tar.bz2 or a tar.xz of several blocks on workers gives the one-thread listing
// (entries, order, sizes), and a damaged stream fails with the one-thread error's kind (one
// thread may meet the damage in a TAR header before the block's check that workers apply
// first).
TEST(Bzip2Blocks, ListingOnWorkersListsAsOneThread) {
    ScratchDir dir;
    for (int i = 0; i < 40; ++i)
        write_file(dir / "tree" / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)), words(90 * 1000, 60 + i));
    ASSERT_EQ(run("cd " + q(dir.path()) + " && ln -s d0/f0 tree/link && tar -cf in.tar tree"), 0);
    ASSERT_EQ(run("cd " + q(dir.path()) + " && bzip2 -1 -k in.tar && xz -T2 --block-size=300KiB -k in.tar"), 0);
    for (const char* name : {"in.tar.bz2", "in.tar.xz"}) {
        const Path archive = dir / name;
        std::optional<std::vector<std::string>> one;
        for (std::uint32_t threads : {1u, 2u, 4u}) {
            Collect c;
            auto r = list_into(archive, std::nullopt, c, threads);
            ASSERT_TRUE(r) << name << " threads " << threads << ": " << r.error().display();
            EXPECT_EQ(c.rows.size(), 46u) << name;
            if (!one) one = c.rows;
            else EXPECT_EQ(c.rows, *one) << name << " threads " << threads;
        }
        // A byte flipped two thirds of the way in.
        const Path bad = dir / (std::string("bad.") + name);
        std::string bytes = read_file(archive);
        bytes[bytes.size() * 2 / 3] = static_cast<char>(bytes[bytes.size() * 2 / 3] ^ 0x10);
        write_file(bad, bytes);
        std::optional<ErrorKind> kind;
        for (std::uint32_t threads : {1u, 4u}) {
            Collect c;
            auto r = list_into(bad, std::nullopt, c, threads);
            ASSERT_FALSE(r) << name << " threads " << threads;
            if (!kind) kind = r.error().kind();
            else EXPECT_EQ(r.error().kind(), *kind) << name << ": " << r.error().display();
        }
    }
}

}  // namespace
