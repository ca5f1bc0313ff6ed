// The TAR engine: reading what GNU tar and bsdtar write, writing what they read, and the
// header forms and damage the reader has to cope with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "io/io.hpp"
#include "kestravon/kestravon.hpp"
#include "tar/tar.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace sfs = std::filesystem;

namespace {

// Outcome of one pass over an archive. An error does not empty the other two: members read before
// the fault stay, while the member being read when it struck is in neither. Two members of one
// name share a single map entry, the later one winning, but both keep their own header in archive
// order.
struct ReadResult {
    std::map<std::string, std::string> members;  // as snapshot() describes a tree
    std::vector<tar::Header> headers;
    std::string error;  // empty when the archive read to its end
};

// Pulls headers until the reader reports the end (a false value) or a failure. Each member's data
// is drained before the next header is asked for, so a fault inside the data surfaces here as well
// as a fault in a header.
ReadResult read_members(io::Reader& in) {
    ReadResult out;
    tar::Reader reader(in);
    for (;;) {
        tar::Header h;
        auto more = reader.next(h);
        if (!more) {
            // A failed next() ends the pass at once with its text; nothing after a damaged header
            // is tried.
            out.error = more.error().text();
            return out;
        }
        if (!*more) return out;
        // Directory names lose their trailing slashes, so "olddir/" is filed as "olddir". The
        // length check leaves a bare "/" standing instead of reducing it to an empty key.
        std::string name = h.path;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        io::VectorWriter data;
        // The copy runs for directories and links too, so data that is cut short is noticed
        // whatever the member's type.
        if (auto n = io::copy(reader.data(), data); !n) {
            out.error = n.error().text();
            return out;
        }
        // A hard link matches none of the three tests and ends up as "?", which is the value the
        // link cases further down expect.
        if (h.is_dir()) out.members[name] = "D";
        else if (h.is_file()) out.members[name] = file_entry(std::string(data.data.begin(), data.data.end()));
        else if (h.type == tar::kTypeSymlink) out.members[name] = "L:" + h.linkpath;
        else out.members[name] = "?";
        // This comes last because it moves h away; the name, the type and the link target have to
        // be used before it.
        out.headers.push_back(std::move(h));
    }
}

// Same pass over a file on disk. A file that cannot be opened gives a non-empty error, so a test
// that expects an empty one fails with a readable reason instead of seeing an archive without
// members.
ReadResult read_tar_file(const sfs::path& p) {
    auto f = io::File::open_read(p);
    if (!f) return ReadResult{{}, {}, "cannot open"};
    io::BufferedReader in(std::make_unique<io::File>(std::move(*f)));
    return read_members(in);
}

// Reads straight from the caller's string without copying it first. The string needs to live only
// for the call, since the result holds its own copies.
ReadResult read_tar_bytes(const std::string& bytes) {
    io::MemoryReader in(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return read_members(in);
}

// One header block made by hand, checksum included.
std::string header(const std::string& name, char type, const std::string& size_field, bool posix = true,
                   const std::string& prefix = "") {
    // Starting from NULs means that a field left alone, or the rest of a short one, is already
    // terminated and filled.
    std::string b(512, '\0');
    // A longer name is cut at the field's 100 bytes, and one of exactly 100 has no NUL behind it.
    std::memcpy(&b[0], name.data(), std::min<std::size_t>(name.size(), 100));
    std::memcpy(&b[100], "0000644", 7);
    std::memcpy(&b[108], "0001750", 7);
    std::memcpy(&b[116], "0001750", 7);
    // The size field is taken as raw bytes rather than a number, so a test can pass a binary size
    // or digits that are not octal and still get a correct checksum.
    std::memcpy(&b[124], size_field.data(), std::min<std::size_t>(size_field.size(), 12));
    std::memcpy(&b[136], "14544460000", 11);
    b[156] = type;
    // The literal is split in two because "\000" in one piece would be read as a single octal
    // escape. The eight bytes written are "ustar", a NUL and the version "00".
    if (posix) std::memcpy(&b[257], "ustar\0" "00", 8);
    // The prefix is stored even when posix is false, which lets a test place bytes there that the
    // reader must not take for part of the name.
    std::memcpy(&b[345], prefix.data(), std::min<std::size_t>(prefix.size(), 155));
    // The checksum is defined with its own field counted as eight spaces, and it covers the whole
    // block, so this step has to follow the writing of every other field.
    std::memset(&b[148], ' ', 8);
    unsigned sum = 0;
    // Bytes are added as unsigned values. The largest possible sum, 512 * 255 = 130560, is 377000
    // in octal, so six digits are enough.
    for (unsigned char c : b) sum += c;
    char ck[8];
    std::snprintf(ck, sizeof ck, "%06o", sum);
    std::memcpy(&b[148], ck, 7);  // six digits and a NUL
    return b;
}

// Eleven octal digits without a NUL: 5 becomes "00000000005". The value must stay below 8^11 (8
// GiB); a larger one needs a twelfth digit, and the cut to eleven would drop its last digit.
std::string octal_size(std::uint64_t n) {
    char s[13];
    std::snprintf(s, sizeof s, "%011llo", static_cast<unsigned long long>(n));
    return std::string(s, 11);
}

// Fills data up to the 512-byte block. For 1000 bytes, 512 - 488 adds 24 and gives 1024; the outer
// remainder turns a would-be 512 into 0, so empty data and exact multiples gain nothing.
std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

// Builds "length key=value" with a newline, where the length counts the whole record including its
// own digits.
std::string pax_record(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    // Start from a one-digit length and raise it until it agrees with itself. For size=1000 the
    // body is 11 bytes: 12 fails because two digits plus 11 make 13, and 13 fits, giving "13
    // size=1000".
    std::size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

// A regular file as it lies in an archive: one header, then the data filled to a block. Empty data
// gives the header alone. No end blocks are added, so members can be chained before kEnd.
std::string member(const std::string& name, const std::string& data) {
    return header(name, '0', octal_size(data.size())) + padded(data);
}

// The archive's end mark, two blocks of 512 zero bytes.
const std::string kEnd(1024, '\0');

// Both tools are required together, so a machine with just one of them skips the peer tests
// entirely.
bool have_peers() { return have_tool("tar") && have_tool("bsdtar"); }

}  // namespace

// ---------------------------------------------------------------- reading what peers write

TEST(TarRead, PeerArchivesInEveryFormatByteForByte) {
    // Without the tools the test counts as skipped, not as passed.
    if (!have_peers()) GTEST_SKIP() << "GNU tar and bsdtar are needed";
    // long_names is false for the two ustar rows: that format has neither a long-name member nor
    // PAX records, just the 100-byte name and the 155-byte prefix.
    struct Case {
        const char* command;
        bool long_names;
    };
    const Case cases[] = {
        {"tar --format=gnu -cf", true},          {"tar --format=pax -cf", true},
        {"tar --format=ustar -cf", false},       {"tar --format=oldgnu -cf", true},
        {"bsdtar --format=gnutar -cf", true},    {"bsdtar --format=pax -cf", true},
        {"bsdtar --format=ustar -cf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ScratchDir dir;
        make_sample_tree(dir / "tree", c.long_names);
        // The target is relative to the link's own folder, and its text is what should come back,
        // as "L:a.txt".
        sfs::create_symlink("a.txt", dir / "tree" / "link");
        auto archive = dir / "x.tar";
        // Changing into the scratch folder first makes the stored names start with "tree", the
        // same names the snapshot of that folder produces.
        ASSERT_EQ(run("cd " + q(dir.path()) + " && " + c.command + " x.tar tree 2>/dev/null"), 0);
        auto got = read_tar_file(archive);
        EXPECT_EQ(got.error, "");
        // The snapshot is taken of the folder that now also holds the archive, hence the removal
        // of x.tar on the next line.
        auto want = snapshot(dir.path());
        want.erase("x.tar");
        EXPECT_EQ(got.members, want);
    }
}

TEST(TarRead, StopsAtTheFirstZeroBlock) {
    // The second member is well formed and has its own end blocks, so only the stop at the first
    // end mark can keep it out of the result.
    std::string bytes = member("first.txt", "1") + kEnd + member("second.txt", "2") + kEnd;
    auto got = read_tar_bytes(bytes);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.members, (std::map<std::string, std::string>{{"first.txt", "F:1"}}));
    // A stream that ends at a block boundary without end blocks is complete too.
    got = read_tar_bytes(member("only.txt", "x"));
    // This input is exactly two blocks, a header and one padded data block, with no zero block
    // behind them.
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.members.size(), 1u);
}

TEST(TarRead, PaxSizeIsTheRealSize) {
    // The header's own size field says 0; the data and the next header follow the PAX size.
    std::string data = noise(1000);
    std::string rec = pax_record("size", "1000");
    // Had the reader gone by the header's 0, it would have taken the first 512 bytes of noise for
    // the next header.
    std::string bytes = header("PaxHeaders/big", 'x', octal_size(rec.size())) + padded(rec) +
                        header("big", '0', octal_size(0)) + padded(data) + member("after.txt", "after") + kEnd;
    auto got = read_tar_bytes(bytes);
    EXPECT_EQ(got.error, "");
    // The 'x' block describes the member after it and is not returned as a header of its own, so
    // two remain.
    ASSERT_EQ(got.headers.size(), 2u);
    EXPECT_EQ(got.headers[0].size, 1000u);
    EXPECT_EQ(got.members["big"], file_entry(data));
    // Finding this member shows that the reader also moved on by the PAX size, 1000 bytes rounded
    // up to 1024.
    EXPECT_EQ(got.members["after.txt"], "F:after");
}

TEST(TarRead, PaxGlobalHeaderIsNotAMember) {
    std::string rec = pax_record("comment", "made by a build");
    // The global header has a name and data like a file; neither may show up in the listing, and
    // the member behind it must still be found.
    std::string bytes = header("pax_global_header", 'g', octal_size(rec.size())) + padded(rec) + member("a", "A") + kEnd;
    auto got = read_tar_bytes(bytes);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.members, (std::map<std::string, std::string>{{"a", "F:A"}}));
}

TEST(TarRead, NameSources) {
    // 301 characters, too long for the name field. The 'L' member below states 302 because its
    // data includes the closing NUL.
    std::string long_name = std::string(150, 'n') + "/" + std::string(150, 'm');
    std::string pax = pax_record("path", "from/pax.txt") + pax_record("linkpath", std::string(200, 't'));
    std::string bytes =
        // GNU long name and long link
        header("././@LongLink", 'L', octal_size(long_name.size() + 1), false) + padded(long_name + '\0') +
        header("short", '0', octal_size(1)) + padded("1") +
        // PAX path wins over the header's name; PAX linkpath over the link field
        header("PaxHeaders/x", 'x', octal_size(pax.size())) + padded(pax) + header("ignored", '2', octal_size(0)) +
        // ustar prefix joined with "/"
        header("name.txt", '0', octal_size(1), true, "the/prefix") + padded("3") +
        // a prefix field in a pre-POSIX header is not a prefix
        header("plain.txt", '0', octal_size(1), false, "junk") + padded("4") + kEnd;
    auto got = read_tar_bytes(bytes);
    EXPECT_EQ(got.error, "");
    // Six headers were written, but the 'L' and 'x' ones only supply names to the header that
    // follows, which leaves four.
    ASSERT_EQ(got.headers.size(), 4u);
    EXPECT_EQ(got.headers[0].path, long_name);
    EXPECT_EQ(got.headers[1].path, "from/pax.txt");
    EXPECT_EQ(got.headers[1].linkpath, std::string(200, 't'));
    EXPECT_EQ(got.headers[2].path, "the/prefix/name.txt");
    // "junk" sits in the prefix field of a header without the ustar magic, so it must not be
    // joined to the name.
    EXPECT_EQ(got.headers[3].path, "plain.txt");
}

TEST(TarRead, Base256Size) {
    // In the binary form the top bit of the first byte is a marker and the rest is a big-endian
    // number. 0x80 followed by zeros and a final 5 therefore means 5, the length of the data.
    std::string field(12, '\0');
    field[0] = static_cast<char>(0x80);
    field[11] = 5;
    std::string bytes = header("b256", '0', field) + padded("12345") + kEnd;
    auto got = read_tar_bytes(bytes);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.members["b256"], "F:12345");

    // Larger than the 8,589,934,591 that eleven octal digits can hold, so this value exists only
    // in the binary form.
    std::uint8_t big[12] = {0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x18, 0x71, 0x1a, 0x00};  // 9,000,000,000
    EXPECT_EQ(tar::parse_number(big), 9000000000ull);
    // Two's complement over the whole field: all bits set except the lowest is -2.
    std::uint8_t neg[12] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
    // A negative value has no meaning as a size, so the unsigned parser reports no value. The
    // signed one accepts it, as times before 1970 need.
    EXPECT_EQ(tar::parse_number(neg), std::nullopt);
    EXPECT_EQ(tar::parse_signed(neg), -2);
}

TEST(TarRead, DamageIsAnError) {
    std::string good = member("a.txt", "hello world") + kEnd;
    std::string bad_sum = good;
    // Changing one letter of the name after the checksum was computed makes the block's sum one
    // too high.
    bad_sum[0] = 'b';
    // The digit 9 is not octal. The checksum does cover it and is right, so the size field itself
    // has to be what fails.
    std::string bad_size = header("a", '0', "00000000009") + padded("x") + kEnd;
    // The record says it is 99 bytes long while the extension holds only 10.
    std::string bad_pax = header("PaxHeaders/a", 'x', octal_size(10)) + padded("99 path=x\n") + member("a", "") + kEnd;
    // One byte over the limit. The header stands alone, so the test does not need to build the
    // large extension it announces.
    std::string huge_pax = header("PaxHeaders/a", 'x', octal_size(tar::kMaxExtensionSize + 1));
    std::string pax_then_end = header("PaxHeaders/a", 'x', octal_size(12)) + padded(pax_record("path", "ab")) + kEnd;
    // The first and third rows cut at different places: one keeps 5 of the 11 data bytes, the
    // other keeps them all and lacks just the padding. Both count as damage, unlike a stream that
    // ends on a block boundary.
    const std::pair<const char*, std::string> cases[] = {
        {"data cut short", good.substr(0, 512 + 5)},
        {"header cut short", good.substr(0, 300)},
        {"padding missing", member("a.txt", "hello world").substr(0, 512 + 11)},
        {"checksum", bad_sum},
        {"size digits", bad_size},
        {"pax record length", bad_pax},
        {"oversized extension", huge_pax},
        {"extension without member", pax_then_end},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        EXPECT_NE(read_tar_bytes(bytes).error, "");
    }
}

TEST(TarRead, HeadersOfOlderWriters) {
    // A hard link that states the linked file's size but carries no data, followed by the
    // next member or by the end.
    std::string link_then_member = header("link", '1', octal_size(5)) + member("next.txt", "next") + kEnd;
    // Here a zero block follows the link, so the 5 bytes it states must not swallow the end mark.
    std::string link_then_end = header("link", '1', octal_size(5)) + kEnd;
    // One block and nothing more. The stream ends where the stated data would start, and that has
    // to pass as a complete archive.
    std::string link_at_eof = header("link", '1', octal_size(5));
    // A PAX hard link may carry data; its size holds.
    std::string rec = pax_record("linkpath", "target");
    // The PAX header in front is what sets this link apart from the plain ones above: its 5 bytes
    // are really there and have to be stepped over to reach "after".
    std::string pax_link_with_data = header("PaxHeaders/l", 'x', octal_size(rec.size())) + padded(rec) +
                                     header("link", '1', octal_size(5)) + padded("DATA!") + member("after", "a") + kEnd;
    // The checksum's digits end early, with a NUL and a byte the writer left behind it
    // (the field counts as spaces in the sum whatever it holds).
    auto resum = [](std::string h) {
        std::memset(&h[148], ' ', 8);
        unsigned sum = 0;
        for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
        char ck[9];
        // Printed without leading zeros, so the number of digits depends on the sum.
        int n = std::snprintf(ck, sizeof ck, "%o", sum);
        // One byte more than the digits brings the NUL along. With at most six digits this fills
        // no more than seven bytes, leaving the eighth for the stray 'x'.
        std::memcpy(&h[148], ck, static_cast<std::size_t>(n) + 1);
        h[148 + 7] = 'x';
        return h;
    };
    std::string sum_then_junk = resum(header("junk.txt", '0', octal_size(1))) + padded("j") + kEnd;
    std::string bad_sum_then_junk = sum_then_junk;
    // The name changes after the checksum was settled, so tolerance for the junk byte must not
    // turn into skipping the comparison.
    bad_sum_then_junk[0] = 'k';

    struct Case {
        const char* what;
        std::string bytes;
        std::map<std::string, std::string> members;  // empty with `fails`
        bool fails = false;
    };
    // The first row's directory has the type of a regular file; only the slash at the end of its
    // name marks it as a folder.
    const Case cases[] = {
        {"old directory", member("olddir/", "") + member("olddir/f.txt", "f") + kEnd,
         {{"olddir", "D"}, {"olddir/f.txt", "F:f"}}},
        {"link without data, member after", link_then_member, {{"link", "?"}, {"next.txt", "F:next"}}},
        {"link without data, end after", link_then_end, {{"link", "?"}}},
        {"link without data, end of stream", link_at_eof, {{"link", "?"}}},
        {"pax link with data", pax_link_with_data, {{"link", "?"}, {"after", "F:a"}}},
        {"checksum digits then junk", sum_then_junk, {{"junk.txt", "F:j"}}},
        {"wrong checksum digits then junk", bad_sum_then_junk, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = read_tar_bytes(c.bytes);
        if (c.fails) {
            EXPECT_NE(got.error, "");
            continue;
        }
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.members, c.members);
    }
    // Members show a link as "?" whatever it carries, so the sizes are checked separately: 5 where
    // data was present, 0 where the header merely stated a size.
    auto with_data = read_tar_bytes(pax_link_with_data);
    ASSERT_EQ(with_data.headers.size(), 2u);
    EXPECT_EQ(with_data.headers[0].size, 5u);
    auto without = read_tar_bytes(link_then_member);
    ASSERT_EQ(without.headers.size(), 2u);
    EXPECT_EQ(without.headers[0].size, 0u);
}

namespace {

// A file of `size` bytes that holds `runs` pieces of data with holes between them, written
// with holes where the file system allows.
std::string make_sparse_file(const sfs::path& p, std::uint64_t size, int runs) {
    // The same content is built in memory alongside the file, so the caller can compare without
    // trusting the file system's handling of holes.
    std::string want(size, '\0');
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < runs; ++i) {
        // Runs start at equal distances. For 3,000,000 bytes and three runs the step is 750,000,
        // giving 750,000, 1,500,000 and 2,250,000; the file starts and ends with a hole. With no
        // runs the loop is skipped.
        std::uint64_t at = (size / (runs + 1)) * (i + 1);
        std::string data = noise(1000 + 37 * i, i + 1);
        EXPECT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
        want.replace(at, data.size(), data);
    }
    // Sets the full length without writing data. Otherwise the file would end with its last run,
    // and one without runs would be empty.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return want;
}

// Space really occupied on disk, as opposed to the file's length. st_blocks counts units of 512
// bytes here. A file that cannot be examined yields 0.
std::uint64_t allocated(const sfs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

}  // namespace

TEST(TarRead, SparseMembersInEveryGnuForm) {
    if (!have_tool("tar")) GTEST_SKIP() << "GNU tar is needed";
    ScratchDir dir;
    sfs::create_directories(dir / "src");
    // Four runs fit the old header, thirty need its extension blocks; a file of holes alone
    // has no run at all.
    struct File {
        const char* name;
        std::uint64_t size;
        int runs;
    };
    // The order matters: the tar command below names the files in the same sequence, and the
    // listing is compared by index.
    const File files[] = {{"few.bin", 3000000, 3}, {"many.bin", 4000000, 30}, {"hollow.bin", 2000000, 0}};
    std::map<std::string, std::string> want;
    for (const auto& f : files) want[f.name] = make_sparse_file(dir / "src" / f.name, f.size, f.runs);
    // Probes whether holes are kept at all: few.bin is 3,000,000 bytes long, so less than a third
    // allocated means they are. If not, the allocation check on extracted files is left out.
    const bool fs_has_holes = allocated(dir / "src/few.bin") < 1000000;
    const char* forms[] = {"--format=gnu", "--format=pax --sparse-version=0.0", "--format=pax --sparse-version=0.1",
                           "--format=pax --sparse-version=1.0"};
    int n = 0;
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        auto archive = dir / ("s" + std::to_string(n) + ".tar");
        // The increment sits in the second use of n, so the archive and its output folder share
        // one number and no two forms share either.
        auto out = dir / ("out" + std::to_string(n++));
        // The semicolon drops tar's own exit status; the result is that of the last command, which
        // asks whether a non-empty archive exists.
        ASSERT_EQ(run("cd " + q(dir / "src") + " && tar --sparse " + form +
                      " -cf " + q(archive) + " few.bin many.bin hollow.bin 2>/dev/null; test -s " + q(archive)),
                  0);
        auto listed = list(archive);
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ((*listed)[i].name, files[i].name);
            // The listing must give the full length with holes, not the smaller amount of data
            // stored.
            EXPECT_EQ((*listed)[i].size, files[i].size);
            EXPECT_FALSE((*listed)[i].is_dir);
        }
        auto r = extract(archive, out, ExtractOptions{});
        ASSERT_TRUE(r) << r.error();
        for (const auto& f : files) {
            EXPECT_EQ(digest(read_file(out / f.name)), digest(want[f.name])) << f.name;
            // Holes stay holes: far less is allocated than the file's length.
            if (fs_has_holes) {
                EXPECT_LT(allocated(out / f.name), f.size / 4) << f.name;
            }
        }
        // GNU tar agrees on the bytes.
        ASSERT_EQ(run("mkdir -p " + q(out / "peer") + " && tar -xf " + q(archive) + " -C " + q(out / "peer")), 0);
        for (const auto& f : files) EXPECT_EQ(digest(read_file(out / "peer" / f.name)), digest(want[f.name]));
    }
}

TEST(TarRead, SparseMapFaults) {
    // An old GNU sparse header written by hand: one run of 5 bytes at 100 in a file of 200.
    auto sparse_header = [](const std::string& off, const std::string& len, const std::string& real,
                            const std::string& stored) {
        // header() has already written a checksum, but the sparse fields set next change the
        // block, so the sum is computed again below.
        std::string b = header("s.bin", 'S', stored, false);
        // In the old GNU layout the first run's offset is at 386, its length at 398 and the file's
        // real size at 483.
        std::memcpy(&b[386], off.data(), off.size());
        std::memcpy(&b[398], len.data(), len.size());
        std::memcpy(&b[483], real.data(), real.size());
        std::memset(&b[148], ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : b) sum += c;
        char ck[8];
        std::snprintf(ck, sizeof ck, "%06o", sum);
        std::memcpy(&b[148], ck, 7);
        return b;
    };
    // The numbers are octal: 144 is 100 and 310 is 200. The size field holds just the 5 stored
    // bytes.
    std::string good = sparse_header("00000000144", "00000000005", "00000000310", octal_size(5)) + padded("hello") + kEnd;
    auto got = read_tar_bytes(good);
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.headers.size(), 1u);
    EXPECT_EQ(got.headers[0].size, 200u);
    // 100 zeros, 5 bytes of data and 95 zeros make up the 200.
    EXPECT_EQ(got.members["s.bin"], file_entry(std::string(100, '\0') + "hello" + std::string(95, '\0')));
    // The first row puts 5 bytes at offset 200 of a 200-byte file; the second claims 6 bytes where
    // 5 are stored; the third holds 2 of its 5. In the last, the map announces one run and gives
    // its offset, but the block ends before a length.
    const std::pair<const char*, std::string> bad[] = {
        {"run past the real size", sparse_header("00000000310", "00000000005", "00000000310", octal_size(5)) +
                                       padded("hello") + kEnd},
        {"runs add up to more than is stored", sparse_header("00000000144", "00000000006", "00000000310",
                                                             octal_size(5)) + padded("hello") + kEnd},
        {"stored data cut short", sparse_header("00000000144", "00000000005", "00000000310", octal_size(5)) + "he"},
        {"pax 1.0 map cut short", header("PaxHeaders/s", 'x', octal_size(pax_record("GNU.sparse.major", "1").size() +
                                                                            pax_record("GNU.sparse.minor", "0").size() +
                                                                            pax_record("GNU.sparse.realsize", "10").size())) +
                                      padded(pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                                             pax_record("GNU.sparse.realsize", "10")) +
                                      header("s", '0', octal_size(512)) + padded("1\n0\n") },
    };
    for (const auto& [what, bytes] : bad) {
        SCOPED_TRACE(what);
        EXPECT_NE(read_tar_bytes(bytes).error, "");
    }
}

// ---------------------------------------------------------------- writing what peers read

TEST(TarWrite, PeersReadWhatWeWrite) {
    if (!have_peers()) GTEST_SKIP() << "GNU tar and bsdtar are needed";
    ScratchDir dir;
    make_sample_tree(dir / "src" / "tree");
    sfs::create_symlink("a.txt", dir / "src" / "tree" / "link");  // not collected below an input
    auto archive = dir / "out.tar";
    CreateOptions opts;
    opts.format = Format::Tar;
    // The input is the folder itself, so stored names begin with "tree", matching a snapshot of
    // its parent.
    ASSERT_TRUE(create({dir / "src" / "tree"}, archive, opts));

    auto want = snapshot(dir / "src");
    want.erase("tree/link");
    for (const char* tool : {"tar", "bsdtar"}) {
        SCOPED_TRACE(tool);
        auto out = dir / (std::string("x-") + tool);
        sfs::create_directories(out);
        ASSERT_EQ(run(std::string(tool) + " -xf " + q(archive) + " -C " + q(out)), 0);
        EXPECT_EQ(snapshot(out), want);
    }
    // GNU tar's own comparison against the source covers metadata too. It goes through the
    // archive's members, so the link that was left out is no difference.
    EXPECT_EQ(run("tar --compare -f " + q(archive) + " -C " + q(dir / "src") + " >/dev/null"), 0);
    auto ours = read_tar_file(archive);
    EXPECT_EQ(ours.error, "");
    EXPECT_EQ(ours.members, want);
}

TEST(TarWrite, GnuHeadersWithLongNamesAndMetadata) {
    ScratchDir dir;
    // 154 characters, beyond the 100-byte name field, which forces an extra member carrying the
    // name.
    std::string long_name = std::string(150, 'L') + ".txt";
    auto file = dir / "in" / long_name;
    write_file(file, "data");
    ::chmod(file.c_str(), 0751);
    struct timespec times[2] = {{1234567890, 0}, {1234567890, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    auto archive = dir / "out.tar";
    CreateOptions opts;
    opts.format = Format::Tar;
    ASSERT_TRUE(create({file}, archive, opts));
    std::string bytes = read_file(archive);
    ASSERT_GE(bytes.size(), 512u);
    // The long name travels in a member of type 'L' that precedes the real one, so the archive
    // starts with this fixed name.
    EXPECT_EQ(bytes.substr(0, 13), "././@LongLink");
    EXPECT_EQ(bytes[156], 'L');
    // The GNU magic has two spaces and a NUL where ustar has a NUL and "00". The explicit length
    // keeps that last NUL in the string.
    EXPECT_EQ(bytes.substr(257, 8), std::string("ustar  \0", 8));
    auto got = read_tar_file(archive);
    // The reader folds the name member into the file's header, leaving one.
    ASSERT_EQ(got.headers.size(), 1u);
    const auto& h = got.headers[0];
    EXPECT_EQ(h.path, long_name);
    EXPECT_EQ(h.mode, 0751u);
    EXPECT_EQ(h.mtime, 1234567890);
    EXPECT_EQ(h.uid, ::getuid());
    EXPECT_EQ(h.gid, ::getgid());
    EXPECT_EQ(bytes.size() % 512, 0u);
    EXPECT_EQ(bytes.substr(bytes.size() - 1024), kEnd);
}

// A link named directly as an input is kept, in contrast to one found while walking a folder. Its
// target is stored as text, and the file behind it is not added.
TEST(TarWrite, LinkGivenAsInputIsStoredAsLink) {
    ScratchDir dir;
    write_file(dir / "target.txt", "t");
    sfs::create_symlink("target.txt", dir / "link");
    auto archive = dir / "out.tar";
    CreateOptions opts;
    opts.format = Format::Tar;
    ASSERT_TRUE(create({dir / "link"}, archive, opts));
    auto got = read_tar_file(archive);
    ASSERT_EQ(got.headers.size(), 1u);
    EXPECT_EQ(got.headers[0].type, tar::kTypeSymlink);
    EXPECT_EQ(got.members["link"], "L:target.txt");
}

TEST(TarWrite, EmptyItemListIsTwoZeroBlocks) {
    ScratchDir dir;
    CreateOptions opts;
    opts.format = Format::Tar;
    ASSERT_TRUE(create({}, dir / "empty.tar", opts));
    // With no inputs the result is still a valid archive, made of the end mark alone.
    EXPECT_EQ(read_file(dir / "empty.tar"), kEnd);
}

TEST(TarWrite, LargeNumbersUseBase256) {
    io::VectorWriter out;
    tar::Writer w(out);
    tar::Header h;
    h.path = "f";
    h.type = tar::kTypeFile;
    // 2^30 is a 1 with ten zeros in octal, eleven digits in all.
    h.uid = 1u << 30;  // more than seven octal digits
    // A negative time cannot be written as octal digits at all.
    h.mtime = -1;
    ASSERT_TRUE(w.append(h, nullptr));
    // The archive is ended before it is read back. The reader below works on the writer's buffer,
    // so nothing may be appended to it from here on.
    ASSERT_TRUE(w.finish());
    io::MemoryReader in(out.data);
    auto got = read_members(in);
    ASSERT_EQ(got.headers.size(), 1u);
    EXPECT_EQ(got.headers[0].uid, 1u << 30);
    EXPECT_EQ(got.headers[0].mtime, -1);
}
