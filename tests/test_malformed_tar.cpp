// Damaged and hostile TAR archives through the library's operations. Each case writes its
// archive block by block (ustar and GNU headers, GNU long names, PAX records) and pins the
// outcome: the kind of error, or success with the exact tree.
#include <functional>

#include <gtest/gtest.h>

#include "malformed_harness.hpp"

using namespace kestravon;
using namespace kestravon::test;
using namespace kestravon::test::malformed;

namespace {

// Headers are exactly this long and data is padded to a multiple of it. The cases rely on that
// when they join parts by plain concatenation, cut at fixed offsets such as 512 + 5, or hide a
// whole member inside another one's data.
constexpr std::size_t kBlock = 512;

// Clears the whole field before writing, so no byte of an earlier value survives. A longer value
// is cut to `len`, which keeps the block at 512 bytes, and a value that fills the field gets no
// terminator. The checksum is not touched: a caller that edits a finished header must run fix_sum
// again.
void set_field(std::string& blk, std::size_t at, std::size_t len, const std::string& value) {
    std::fill(blk.begin() + static_cast<std::ptrdiff_t>(at), blk.begin() + static_cast<std::ptrdiff_t>(at + len), '\0');
    blk.replace(at, std::min(len, value.size()), value.substr(0, len));
}

// Fills the digits from the last to the first, three bits at a time, so the result is zero-padded:
// octal(13, 11) gives "00000000015". Bits that do not fit are dropped; eleven digits hold sizes
// below 8 GiB.
std::string octal(std::uint64_t v, std::size_t digits) {
    std::string s(digits, '0');
    for (std::size_t i = digits; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    return s;
}

// Writes the header checksum of a 512-byte block.
void fix_sum(std::string& blk) {
    // The format sums the header as if its checksum field were eight spaces, so the old contents
    // must be blanked before the sum is taken.
    std::fill(blk.begin() + 148, blk.begin() + 156, ' ');
    unsigned sum = 0;
    // The cast keeps bytes from 0x80 up, as in the base-256 sizes, from being added as negative
    // numbers where char is signed.
    for (char c : blk) sum += static_cast<unsigned char>(c);
    // Six octal digits, a NUL and a space. The largest possible sum, 512 * 255 = 130560, is 377000
    // in octal and still fits. The explicit length 2 is needed because the literal starts with a
    // NUL.
    set_field(blk, 148, 8, octal(sum, 6) + std::string("\0 ", 2));
}

// One header block. `gnu` writes the old GNU magic (no prefix field).
std::string header(const std::string& name, char type, std::uint64_t size, const std::string& link = "",
                   const std::string& prefix = "", bool gnu = false) {
    std::string b(kBlock, '\0');
    set_field(b, 0, 100, name);
    set_field(b, 100, 8, "0000644");
    set_field(b, 108, 8, "0001750");
    set_field(b, 116, 8, "0001750");
    // Eleven digits in a twelve-byte field leave the last byte as the NUL terminator.
    set_field(b, 124, 12, octal(size, 11));
    set_field(b, 136, 12, octal(1700000000, 11));
    b[156] = type;
    set_field(b, 157, 100, link);
    if (gnu) {
        // The GNU magic and version share these eight bytes, and the explicit length keeps the
        // final NUL. On this branch the `prefix` argument is ignored.
        set_field(b, 257, 8, std::string("ustar  \0", 8));
    } else {
        set_field(b, 257, 6, std::string("ustar\0", 6));
        set_field(b, 263, 2, "00");
        set_field(b, 345, 155, prefix);
    }
    set_field(b, 265, 32, "user");
    set_field(b, 297, 32, "group");
    // Has to come last, since the sum covers all the fields set above.
    fix_sum(b);
    return b;
}

std::string padded(const std::string& data) {
    // The outer modulo stops data that already ends on a block boundary from gaining an extra
    // block: 13 bytes get 499 zeros, while 512 bytes and empty data get none.
    return data + std::string((kBlock - data.size() % kBlock) % kBlock, '\0');
}

// Only type '0' carries data. For links, folders and other types the size is 0 and `data` is
// dropped; a case that needs a special member with data builds it from header() directly.
std::string member(const std::string& name, const std::string& data, char type = '0', const std::string& link = "") {
    return header(name, type, type == '0' ? data.size() : 0, link) + padded(type == '0' ? data : "");
}

// Two zero blocks mark the end of a TAR archive.
std::string end_blocks() { return std::string(2 * kBlock, '\0'); }

// The length at the front of a record counts its own digits, so it is searched for upwards from
// the shortest possible value. For size=7 the body is 8 bytes and 9 fits at once. For size=13 the
// body is 9 bytes: 10 fails because it has two digits, and 11 gives "11 size=13\n".
std::string pax_record(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    std::size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

// The records apply to the member that follows, so this goes directly before that member's header.
std::string pax(const std::string& records) { return header("PaxHeaders/x", 'x', records.size()) + padded(records); }

// The stored size counts the terminating NUL that is appended to the name. Like a PAX record, it
// renames the next member in the archive.
std::string gnu_long(const std::string& name, char type = 'L') {
    return header("././@LongLink", type, name.size() + 1) + padded(name + '\0');
}

const std::string kFirstData = "first member\n";
std::string first() { return member("first.txt", kFirstData); }
// The tree expected when only the good first member was extracted. Paired with an error, it pins
// that a bad member neither undoes what came before it nor leaves anything of its own.
const Tree kFirst = files({{"first.txt", "first member\n"}});
const std::string kEvil = "evil payload\n";

std::string after_first(const std::string& rest) { return first() + rest + end_blocks(); }

// Compresses with a peer tool ("gzip -c", ...) through scratch files.
std::string compress(const std::string& data, const std::string& command) {
    ScratchDir d;
    write_file(d / "in", data);
    // A command that exits with a failure gives an empty string instead of compressed data.
    if (run(command + " < " + q(d / "in") + " > " + q(d / "out")) != 0) return {};
    return read_file(d / "out");
}

// A TAR archive of one member made of `n` zeros, written through gzip without holding it.
std::string gzipped_zero_tar(const std::string& name, std::uint64_t n) {
    ScratchDir d;
    {
        // The inner scope closes the stream, and so flushes it, before gzip opens the file.
        std::ofstream f(d / "t.tar", std::ios::binary);
        std::string h = header(name, '0', n);
        f.write(h.data(), static_cast<std::streamsize>(h.size()));
        std::vector<char> z(1 << 20, 0);
        // Writes the same 1 MiB buffer repeatedly, with a shorter last piece when `n` is not a
        // multiple of it; 64 MiB takes 64 writes.
        for (std::uint64_t left = n; left > 0;) {
            auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left, z.size()));
            f.write(z.data(), static_cast<std::streamsize>(k));
            left -= k;
        }
        std::string tail = std::string((kBlock - n % kBlock) % kBlock, '\0') + end_blocks();
        f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    }
    if (run("gzip -c " + q(d / "t.tar") + " > " + q(d / "t.tar.gz")) != 0) return {};
    return read_file(d / "t.tar.gz");
}

// level0.tar.gz holds level1.tar.gz, which holds ... level10.tar.gz, which holds leaf.txt.
const std::vector<std::string>& nested_levels() {
    // Built once, on the first call. The nested case takes both its archive and the digest of a
    // level left packed from this vector, so the two agree byte for byte.
    static const std::vector<std::string> levels = [] {
        std::vector<std::string> l(11);
        // The innermost archive comes first, because each level wraps the finished bytes of the
        // next one; hence the loop from 9 down to 0.
        l[10] = compress(member("leaf.txt", "leaf\n") + end_blocks(), "gzip -c -n");
        for (int i = 9; i >= 0; --i)
            l[i] = compress(member("level" + std::to_string(i + 1) + ".tar.gz", l[i + 1]) + end_blocks(), "gzip -c -n");
        return l;
    }();
    return levels;
}

// ---------------------------------------------------------------- the cases

struct FileCase {
    // Also becomes the GoogleTest parameter name, so it must be unique and hold only letters,
    // digits and underscores.
    std::string name;
    // Called when the case runs, not when the list is built, so the large archives cost nothing
    // until their own test starts.
    std::function<std::string()> make;
    Op op;
    Want want;
    Setup setup = {};
    // The gzip cases override this with a .tar.gz name to match their contents.
    std::string file_name = "case.tar";
    std::function<Tree()> tree = nullptr;  // the expected tree, when it is costly to work out
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it, a
// failure would show the struct as raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

Setup planted(Plants p, ConflictPolicy policy = ConflictPolicy::Rename) {
    Setup s;
    s.plant = std::move(p);
    s.policy = policy;
    return s;
}

std::vector<FileCase> cases() {
    using K = ErrorKind;
    const std::string evil = kEvil;
    std::vector<FileCase> v;

    // Names that would leave the destination, in every spelling and from every name source.
    for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"NameDotDot", "../evil.txt"},
             {"NameDotDotDeep", "a/../../evil.txt"},
             {"NameAbsolute", "/etc/kestravon-evil.txt"},
             {"NameBackslashDotDot", "..\\evil.txt"},
             {"NameDotSlashDotDot", "./../evil.txt"},
             {"NameDot", "."},
             {"NameEmpty", ""},
         })
        v.push_back({id, [=, n = name] { return after_first(member(n, evil)); }, Op::Extract, err(K::UnsafePath, kFirst)});
    v.push_back({"NameDotDotFolder", [=] { return after_first(member("../evil/", "", '5')); }, Op::Extract,
                 err(K::UnsafePath, kFirst)});
    v.push_back({"GnuLongNameDotDot",
                 [=] { return after_first(gnu_long("../" + std::string(150, 'x')) + member("short", evil)); },
                 Op::Extract, err(K::UnsafePath, kFirst)});
    v.push_back({"GnuLongNameAbsolute",
                 [=] { return after_first(gnu_long("/tmp/" + std::string(150, 'x')) + member("short", evil)); },
                 Op::Extract, err(K::UnsafePath, kFirst)});
    v.push_back({"PaxPathDotDot",
                 [=] { return after_first(pax(pax_record("path", "../pax-evil.txt")) + member("benign.txt", evil)); },
                 Op::Extract, err(K::UnsafePath, kFirst)});
    v.push_back({"PaxPathAbsolute",
                 [=] { return after_first(pax(pax_record("path", "/etc/pax-evil")) + member("benign.txt", evil)); },
                 Op::Extract, err(K::UnsafePath, kFirst)});
    v.push_back({"PaxPathWithNul",
                 [=] {
                     return after_first(pax(pax_record("path", std::string("ok.txt\0/../../x", 15))) +
                                        member("benign.txt", evil));
                 },
                 Op::Extract, err(K::UnsafePath, kFirst)});
    v.push_back({"PaxPathOverridesLongName",
                 [=] {
                     return after_first(pax(pax_record("path", "../pax.txt")) + gnu_long(std::string(120, 'l')) +
                                        member("benign.txt", evil));
                 },
                 Op::Extract, err(K::UnsafePath, kFirst)});
    v.push_back({"UstarPrefixDotDot", [=] { return after_first(header("evil.txt", '0', evil.size(), "", "../..") + padded(evil)); },
                 Op::Extract, err(K::UnsafePath, kFirst)});
    v.push_back({"UstarPrefixAbsolute", [=] { return after_first(header("evil.txt", '0', evil.size(), "", "/etc") + padded(evil)); },
                 Op::Extract, err(K::UnsafePath, kFirst)});
    // The old GNU header has no prefix field: the bytes there are not part of the name.
    v.push_back({"GnuHeaderHasNoPrefix",
                 [=] {
                     std::string h = header("plain.txt", '0', evil.size(), "", "", true);
                     set_field(h, 345, 20, "../../");
                     fix_sum(h);
                     return h + padded(evil) + end_blocks();
                 },
                 Op::Extract, ok(files({{"plain.txt", evil}}))});
    v.push_back({"NameDotSlashInside", [=] { return member("./a/./b.txt", evil) + end_blocks(); }, Op::Extract,
                 ok(files({{"a/", ""}, {"a/b.txt", evil}}))});
    v.push_back({"NameControlCharacters", [=] { return member("ctl\x01\x1f\n.txt", evil) + end_blocks(); },
                 Op::Extract, ok(files({{"ctl\x01\x1f\n.txt", evil}}))});
    v.push_back({"NameOf5000BytesFromPax",
                 [=] { return after_first(pax(pax_record("path", std::string(5000, 'n'))) + member("short", evil)); },
                 Op::Extract, err(K::Io, kFirst)});
    v.push_back({"NameDotDotIsListedAsStored", [=] { return after_first(member("../evil.txt", evil)); }, Op::List,
                 ok(files({{"first.txt", kFirstData}, {"../evil.txt", evil}}))});
    v.push_back({"NameDotDotFailsTheTest", [=] { return after_first(member("../evil.txt", evil)); }, Op::Test,
                 err(K::UnsafePath)});
    v.push_back({"PaxPathDotDotIsPreviewed",
                 [=] { return after_first(pax(pax_record("path", "../pax-evil.txt")) + member("benign.txt", evil)); },
                 Op::Preview, ok(files({{"first.txt", kFirstData}, {"../pax-evil.txt", evil}}))});

    // Links, devices and FIFOs are never created.
    v.push_back({"SymlinkToAbsoluteIsSkipped", [=] { return after_first(member("link", "", '2', "/etc/passwd")); },
                 Op::Extract, ok(kFirst)});
    v.push_back({"SymlinkThenMemberThroughIt",
                 [=] { return member("up", "", '2', "../") + member("up/evil.txt", evil) + end_blocks(); }, Op::Extract,
                 ok(files({{"up/", ""}, {"up/evil.txt", evil}}))});
    v.push_back({"SymlinkLongTargetThroughPax",
                 [=] {
                     return after_first(pax(pax_record("linkpath", "/" + std::string(300, 'l'))) + member("l", "", '2') +
                                        member("l/x.txt", evil));
                 },
                 Op::Extract, ok(files({{"first.txt", kFirstData}, {"l/", ""}, {"l/x.txt", evil}}))});
    v.push_back({"HardLinkToAbsoluteIsSkipped", [=] { return after_first(member("h", "", '1', "/etc/passwd")); },
                 Op::Extract, ok(kFirst)});
    v.push_back({"HardLinkOutsideThenOverwrite",
                 [=] { return member("h", "", '1', "../sentinel.txt") + member("h", evil) + end_blocks(); },
                 Op::Extract, ok(files({{"h", evil}}))});
    v.push_back({"DevicesAndFifoAreSkipped",
                 [=] {
                     std::string b = first();
                     for (auto [name, type] : std::vector<std::pair<std::string, char>>{
                              {"tty", '3'}, {"disk", '4'}, {"fifo", '6'}, {"contiguous", '7'}, {"unknown", 'Z'}}) {
                         std::string h = header(name, type, 0);
                         set_field(h, 329, 8, "0000010");
                         set_field(h, 337, 8, "0000001");
                         fix_sum(h);
                         b += h;
                     }
                     return b + end_blocks();
                 },
                 Op::Extract, ok(kFirst)});
    v.push_back({"SpecialMemberWithDataIsSkippedWhole",
                 [=] {
                     // A FIFO that declares data: the data is skipped, not read as headers.
                     std::string fake = member("smuggled.txt", evil);
                     return first() + header("fifo", '6', fake.size()) + fake + end_blocks();
                 },
                 Op::Extract, ok(kFirst)});

    // Links planted in the destination before extraction.
    v.push_back({"PlantedFolderLink", [=] { return after_first(member("planted/evil.txt", evil)); }, Op::Extract,
                 err(K::UnsafePath, kFirst), planted({{"planted", "@sentinel"}})});
    v.push_back({"PlantedFolderLinkAsFolderMember", [=] { return member("planted/", "", '5') + end_blocks(); },
                 Op::Extract, err(K::UnsafePath), planted({{"planted", "@sentinel"}})});
    v.push_back({"PlantedDanglingLinkRename", [=] { return member("dangle", evil) + end_blocks(); }, Op::Extract,
                 ok(files({{"dangle (2)", evil}})), planted({{"dangle", "@made-through-link.txt"}})});
    v.push_back({"PlantedDanglingLinkOverwrite", [=] { return member("dangle", evil) + end_blocks(); }, Op::Extract,
                 ok(files({{"dangle", evil}})), planted({{"dangle", "@made-through-link.txt"}}, ConflictPolicy::Overwrite)});
    v.push_back({"PlantedFileLinkOverwrite", [=] { return member("victim", evil) + end_blocks(); }, Op::Extract,
                 ok(files({{"victim", evil}})), planted({{"victim", "@sentinel.txt"}}, ConflictPolicy::Overwrite)});
    v.push_back({"PlantedFileLinkSkip", [=] { return member("victim", evil) + end_blocks(); }, Op::Extract, ok(),
                 planted({{"victim", "@sentinel.txt"}}, ConflictPolicy::Skip)});

    // Header checksums and numeric fields.
    v.push_back({"ChecksumWrong",
                 [=] {
                     std::string h = header("a.txt", '0', evil.size());
                     h[148 + 5] = static_cast<char>(h[148 + 5] == '7' ? '6' : h[148 + 5] + 1);
                     return after_first(h + padded(evil));
                 },
                 Op::Extract, err(K::Io, kFirst)});
    v.push_back({"ChecksumNotOctal",
                 [=] {
                     std::string h = header("a.txt", '0', evil.size());
                     set_field(h, 148, 8, "12x456");
                     return after_first(h + padded(evil));
                 },
                 Op::Extract, err(K::Io, kFirst)});
    v.push_back({"ChecksumOfAllOnes",
                 [=] {
                     std::string h = header("a.txt", '0', evil.size());
                     std::fill(h.begin() + 148, h.begin() + 156, '\xff');
                     return after_first(h + padded(evil));
                 },
                 Op::List, err(K::Io)});
    auto with_size_field = [=](const std::string& raw, const std::string& data) {
        std::string h = header("a.txt", '0', 0);
        set_field(h, 124, 12, raw);
        fix_sum(h);
        return after_first(h + padded(data));
    };
    v.push_back({"SizeOctalGarbage", [=] { return with_size_field("0000001x234", evil); }, Op::Extract,
                 err(K::Io, kFirst)});
    v.push_back({"SizeOctalTooLarge", [=] { return with_size_field("77777777777777777777", evil); }, Op::Extract,
                 err(K::Io, kFirst)});
    v.push_back({"SizeBase256Huge",
                 [=] { return with_size_field(std::string("\x80\x7f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), evil); },
                 Op::Extract, err(K::Io, kFirst)});
    v.push_back({"SizeBase256Negative",
                 [=] { return with_size_field(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 12), evil); },
                 Op::Extract, err(K::Io, kFirst)});
    v.push_back({"SizeBase256LargerThanTheFile",
                 [=] { return with_size_field(std::string("\x80\0\0\0\0\0\0\x01\0\0\0\0", 12), evil); }, Op::Extract,
                 err(K::Io, kFirst)});
    v.push_back({"SizeLargerThanTheFile",
                 [=] {
                     std::string h = header("a.txt", '0', 1u << 20);
                     return first() + h + padded(evil);
                 },
                 Op::Extract, err(K::Io, kFirst)});
    v.push_back({"SizeLargerThanTheFileTested",
                 [=] { return first() + header("a.txt", '0', 1u << 20) + padded(evil); }, Op::Test, err(K::Io)});

    // PAX sizes.
    auto pax_sized = [=](const std::string& size, char type = '0') {
        return after_first(pax(pax_record("size", size)) + header("a.txt", type, evil.size()) + padded(evil));
    };
    v.push_back({"PaxSizeOverflows", [=] { return pax_sized("99999999999999999999999"); }, Op::Extract,
                 err(K::Io, kFirst)});
    v.push_back({"PaxSizeJustOver64Bits", [=] { return pax_sized("18446744073709551616"); }, Op::Extract,
                 err(K::Io, kFirst)});
    v.push_back({"PaxSizeNegative", [=] { return pax_sized("-1"); }, Op::Extract, err(K::Io, kFirst)});
    v.push_back({"PaxSizeNotNumeric", [=] { return pax_sized("12abc"); }, Op::Extract, err(K::Io, kFirst)});
    v.push_back({"PaxSizeEmpty", [=] { return pax_sized(""); }, Op::List, err(K::Io)});
    v.push_back({"PaxSizeLargerThanTheFile", [=] { return pax_sized("1000000"); }, Op::Extract, err(K::Io, kFirst)});
    v.push_back({"PaxSizeAllOnesOnASkippedMember",
                 [=] {
                     // The largest size on a link: its data runs past the end of the archive, and
                     // nothing after the header may be read as a member.
                     return first() + pax(pax_record("size", "18446744073709551615")) + member("s", "", '2', "x") +
                            member("smuggled.txt", evil) + end_blocks();
                 },
                 Op::Extract, err(K::Io, kFirst)});
    v.push_back({"PaxSizeAllOnesOnAFolder",
                 [=] {
                     return first() + pax(pax_record("size", "18446744073709551615")) + member("d/", "", '5') +
                            member("smuggled.txt", evil) + end_blocks();
                 },
                 Op::Extract, err(K::Io, files({{"first.txt", kFirstData}, {"d/", ""}}))});
    v.push_back({"PaxSizeAllOnesOnAFile",
                 [=] { return first() + pax(pax_record("size", "18446744073709551615")) + member("f", evil) + end_blocks(); },
                 Op::Extract, err(K::Io, kFirst)});
    v.push_back({"PaxRecordLengthWrong",
                 [=] { return after_first(pax("999 path=x\n") + member("a.txt", evil)); }, Op::Extract,
                 err(K::Io, kFirst)});
    v.push_back({"PaxRecordLengthZero", [=] { return after_first(pax("0 path=x\n") + member("a.txt", evil)); },
                 Op::Extract, err(K::Io, kFirst)});
    v.push_back({"PaxRecordWithoutEquals",
                 [=] { return after_first(pax("11 pathxyz\n") + member("a.txt", evil)); }, Op::Extract,
                 err(K::Io, kFirst)});

    // Extension records.
    v.push_back({"LongNameRecordOfTwoGigabytes",
                 [=] { return after_first(header("././@LongLink", 'L', 2ull << 30) + padded("x")); }, Op::Extract,
                 err(K::Io, kFirst)});
    v.push_back({"PaxRecordOfTwoGigabytes",
                 [=] { return after_first(header("PaxHeaders/x", 'x', 2ull << 30) + padded("x")); }, Op::List,
                 err(K::Io)});
    v.push_back({"LongNameThenTheEnd", [=] { return after_first(gnu_long(std::string(200, 'x'))); }, Op::Extract,
                 err(K::Io, kFirst)});
    v.push_back({"LongNameWithoutTerminator",
                 [=] {
                     std::string n(512, 'y');
                     return after_first(header("././@LongLink", 'L', n.size()) + n + member("short", evil));
                 },
                 Op::Extract, err(K::Io, kFirst)});

    // Truncation.
    v.push_back({"TruncatedInsideTheFirstHeader", [=] { return first().substr(0, 300); }, Op::Extract, err(K::Io)});
    v.push_back({"TruncatedInsideTheSecondHeader", [=] { return first() + member("b.txt", evil).substr(0, 200); },
                 Op::Extract, err(K::Io, kFirst)});
    v.push_back({"TruncatedInsideData", [=] { return first() + member("b.txt", evil).substr(0, 512 + 5); },
                 Op::Extract, err(K::Io, kFirst)});
    // The member's data is whole: it is written, and the missing padding is the error.
    v.push_back({"TruncatedInsidePadding", [=] { return first() + member("b.txt", evil).substr(0, 512 + 100); },
                 Op::Extract, err(K::Io, files({{"first.txt", kFirstData}, {"b.txt", evil}}))});
    v.push_back({"TruncatedAtABlockBoundary", [=] { return first() + member("b.txt", evil); }, Op::Extract,
                 ok(files({{"first.txt", kFirstData}, {"b.txt", evil}}))});
    v.push_back({"TruncatedInsideTheEndBlocks", [=] { return first() + std::string(100, '\0'); }, Op::Extract,
                 err(K::Io, kFirst)});
    v.push_back({"TruncatedInsideAPaxRecord",
                 [=] { return first() + pax(pax_record("path", std::string(300, 'p'))).substr(0, 600); }, Op::Extract,
                 err(K::Io, kFirst)});

    // What follows the end.
    v.push_back({"TrailingGarbageAfterTheEnd", [=] { return after_first("") + std::string(3000, '\x5a'); },
                 Op::Extract, ok(kFirst)});
    v.push_back({"GarbageInsteadOfTheEnd", [=] { return first() + std::string(1024, '\x5a'); }, Op::Extract,
                 err(K::Io, kFirst)});
    // The gzip member holding the end blocks is read to its end and checked; what follows
    // that member is not part of the archive.
    v.push_back({"TarGzWithTrailingGarbage",
                 [=] { return compress(after_first(""), "gzip -c") + std::string(700, '\x5a'); }, Op::Extract,
                 ok(kFirst), {}, "case.tar.gz"});
    v.push_back({"TarGzWithTrailingGzipMagic",
                 [=] { return compress(after_first(""), "gzip -c") + std::string("\x1f\x8b\x08\x00garbage", 11); },
                 Op::Extract, ok(kFirst), {}, "case.tar.gz"});
    v.push_back({"TarGzWithZeroPadding",
                 [=] { return compress(after_first(""), "gzip -c") + std::string(512, '\0'); }, Op::Extract,
                 ok(kFirst), {}, "case.tar.gz"});
    v.push_back({"TarGzDamageAfterTheEndBlocks",
                 [=] {
                     // GNU tar pads to 10240 bytes; damage inside the padding still fails the check.
                     std::string t = after_first("") + std::string(8192, '\0');
                     std::string b = compress(t, "gzip -c");
                     b[b.size() - 8] ^= 0x01;
                     return b;
                 },
                 Op::Extract, err(K::Io, kFirst), {}, "case.tar.gz"});

    // Nested archives: deeper than the bound, and small archives expanding a lot.
    {
        Setup s;
        s.nested = true;
        v.push_back({"NestedTarGzDeeperThanTheBound", [] { return nested_levels()[0]; }, Op::Extract, ok(), s,
                     "case.tar.gz", [] {
                         Tree t;
                         std::string at;
                         for (int i = 1; i <= 8; ++i) {
                             at += "level" + std::to_string(i);
                             t[at + "/"] = "dir";
                             at += "/";
                         }
                         t[at + "level9.tar.gz"] = digest(nested_levels()[9]);
                         return t;
                     }});
    }
    {
        constexpr std::uint64_t kInner = 64u << 20;
        Setup s;
        s.nested = true;
        s.memory_bound = 64u << 20;
        v.push_back({"NestedTarGzBomb",
                     [=] {
                         std::string inner = gzipped_zero_tar("zeros.bin", kInner);
                         std::string outer;
                         for (std::string n : {"a", "b", "c", "d"}) outer += member(n + ".tar.gz", inner);
                         return compress(outer + end_blocks(), "gzip -c");
                     },
                     Op::Extract, ok(), s, "case.tar.gz", [=] {
                         Tree t;
                         std::string z = zeros_digest(kInner);
                         for (std::string n : {"a", "b", "c", "d"}) {
                             t[n + "/"] = "dir";
                             t[n + "/zeros.bin"] = z;
                         }
                         return t;
                     }});
    }
    return v;
}

class MalformedTar : public ::testing::TestWithParam<FileCase> {};

}  // namespace

TEST_P(MalformedTar, Case) {
    const FileCase& c = GetParam();
    SCOPED_TRACE(c.name);
    // The archive is built here by make(), inside the running test and under the trace that names
    // the case.
    check_bytes(c.file_name, c.make(), c.op, c.want, c.setup, c.tree);
}

// The last argument replaces GoogleTest's numeric suffixes with the case names, so one case can be
// selected by name.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedTar, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST(MalformedTarTruncation, EveryLengthFailsOrGivesTheRightData) {
    // Fifteen blocks that combine a folder, a plain file, a GNU long name with data over three
    // blocks, and a PAX path and size. Cuts thus fall inside each kind of header, record, data and
    // padding.
    std::string b = member("docs/", "", '5') + member("docs/a.txt", "alpha alpha alpha\n") +
                    gnu_long(std::string(130, 'L') + ".txt") + member("short", std::string(1500, 'b')) +
                    pax(pax_record("path", "p/pax.txt") + pax_record("size", "7")) + header("x", '0', 7) +
                    padded("seven!!") + end_blocks();
    // The tree is that of the uncut archive: the long name replaces "short", the PAX path replaces
    // "x", and p/ exists only as the parent of that path.
    check_every_truncation(b, "cut.tar",
                           files({{"docs/", ""},
                                  {"docs/a.txt", "alpha alpha alpha\n"},
                                  {std::string(130, 'L') + ".txt", std::string(1500, 'b')},
                                  {"p/", ""},
                                  {"p/pax.txt", "seven!!"}}));
}
