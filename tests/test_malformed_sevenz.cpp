// Damaged and hostile 7z archives through the public operations, one table: names that try to
// leave the destination, link entries and planted links, truncation, counts and sizes that
// overflow, checksum mismatches, AES parameters out of range, unsupported methods and bombs.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "malformed_harness.hpp"
#include "sevenz_builder.hpp"

using namespace kestravon;
using namespace kestravon::test;
using namespace kestravon::test::malformed;

namespace {

// Changes the AES coder's properties in an archive whose header is plain (or in the plain
// description of an encrypted header): `edit` gets the properties and returns new ones.
std::string edit_aes_props(const std::string& a, const std::function<std::string(std::string)>& edit) {
    std::string h = header_of(a);
    const std::string marker("\x24\x06\xF1\x07\x01", 5);
    auto at = h.find(marker);
    if (at == std::string::npos) return {};
    std::size_t size_at = at + marker.size();
    std::size_t size = static_cast<std::uint8_t>(h[size_at]);
    std::string props = edit(h.substr(size_at + 1, size));
    h.replace(size_at, 1 + size, std::string(1, static_cast<char>(props.size())) + props);
    return with_header(a, h);
}

std::string set_cycles(const std::string& a, unsigned power) {
    return edit_aes_props(a, [power](std::string p) {
        p[0] = static_cast<char>((static_cast<std::uint8_t>(p[0]) & 0xC0) | power);
        return p;
    });
}

// One file, content encrypted; and the same with the header encrypted too.
const std::string& enc() {
    static const std::string a = engine_write({{"s.txt", std::string("secret data")}}, std::string("right"));
    return a;
}
const std::string& enc_h() {
    static const std::string a = engine_write({{"s.txt", std::string("secret data")}}, std::string("right"), true);
    return a;
}

// Generators that need the engine run when their case runs, not when the table is built.
#define LAZY(expr) [=](const Ctx&) { return std::string(expr); }

// A small valid archive: a folder, two files, an empty file.
const std::string& small() {
    static const std::string a =
        build({folder("d"), file("d/a.txt", "alpha"), file("b.txt", "bravo!"), file("e.txt", std::string())});
    return a;
}

// An archive of one file of 64 MiB of zeros, compressed by the engine's writer.
const std::string& zeros_archive() {
    static const std::string a = [] {
        ScratchDir dir;
        std::filesystem::create_directories(dir / "in");
        {
            std::ofstream f(dir / "in" / "zeros.bin", std::ios::binary);
        }
        std::filesystem::resize_file(dir / "in" / "zeros.bin", 64u << 20);
        CreateOptions o;
        o.format = Format::SevenZip;
        o.preset = Preset::Fast;
        if (!create({dir / "in" / "zeros.bin"}, dir / "z.7z", o)) return std::string();
        return read_file(dir / "z.7z");
    }();
    return a;
}

// The LZMA2 stream and its dictionary property from zeros_archive().
std::pair<std::string, std::uint8_t> zeros_stream() {
    const std::string& a = zeros_archive();
    std::string h = header_of(a);
    auto at = h.find(std::string("\x21\x21\x01", 3));
    return {a.substr(32, get_le(a, 12, 8)), static_cast<std::uint8_t>(h[at + 3])};
}

const std::string kHuge = std::string(1, '\xFF') + std::string(8, '\xFF');  // 2^64-1

// A chain of archives each holding the next: outer.7z holds <names[1]>.7z ... the innermost
// holds core.txt. With `same` every level is named self.7z.
std::string chain(int levels, bool same) {
    ScratchDir dir;
    std::filesystem::path inner = dir / "core.txt";
    write_file(inner, "core\n");
    for (int i = levels; i >= 1; --i) {
        std::filesystem::path level = dir / ("l" + std::to_string(i));
        std::filesystem::create_directories(level);
        std::string name = same ? "self.7z" : "level" + std::to_string(i) + ".7z";
        CreateOptions o;
        o.format = Format::SevenZip;
        o.preset = Preset::Fast;
        if (!create({inner}, level / name, o)) return {};
        inner = level / name;
    }
    return read_file(inner);
}

Case mk(std::string name, std::function<std::string(const Ctx&)> bytes, Op op, std::optional<ErrorKind> kind,
        std::optional<Tree> tree = std::nullopt) {
    Case c;
    c.name = std::move(name);
    c.make = [bytes = std::move(bytes)](const Ctx& ctx) { return ctx.put("case.7z", bytes(ctx)); };
    c.op = op;
    c.kind = kind;
    c.tree = std::move(tree);
    return c;
}

Case mk(std::string name, std::string bytes, Op op, std::optional<ErrorKind> kind, std::optional<Tree> tree = std::nullopt) {
    return mk(std::move(name), [bytes = std::move(bytes)](const Ctx&) { return bytes; }, op, kind, std::move(tree));
}

Case with_password(Case c, std::string pw) {
    c.password = std::move(pw);
    return c;
}

Case with_options(Case c, ExtractOptions o) {
    c.options = std::move(o);
    return c;
}

Case planting(Case c, std::function<void(const Ctx&)> plant, std::vector<std::string> names) {
    c.plant = std::move(plant);
    c.planted = std::move(names);
    return c;
}

Case bounded(Case c, long mib) {
    c.max_growth_mib = mib;
    return c;
}

constexpr auto Damaged = ErrorKind::Damaged;
constexpr auto Unsafe = ErrorKind::UnsafePath;
constexpr auto WrongPw = ErrorKind::WrongPassword;
constexpr auto NeedPw = ErrorKind::PasswordRequired;
constexpr auto Io = ErrorKind::Io;

std::string F(const std::string& s) { return file_entry(s); }

std::vector<Case> cases() {
    std::vector<Case> t;
    const Tree nothing{};
    const std::string lnk = "link";

    // --- names escaping the destination, in every spelling
    auto escape = [&](const std::string& label, const std::string& name) {
        t.push_back(mk("name " + label, build({file("first.txt", "1"), file(name, "evil"), file("third.txt", "3")}),
                       Op::Extract, Unsafe, Tree{{"first.txt", "F:1"}}));
    };
    escape("dotdot", "../evil.txt");
    escape("dotdot deep", "a/../../evil.txt");
    escape("dotdot inside", "a/../b.txt");
    escape("dotdot only", "..");
    escape("backslash dotdot", "..\\evil.txt");
    escape("backslash deep", "a\\..\\..\\evil.txt");
    escape("backslash root", "\\evil.txt");
    escape("dot slash dotdot", "./../evil.txt");
    escape("dot slashes dotdot", "././.././evil.txt");
    escape("slash", "/");
    escape("dot", ".");
    // A file without a name takes the archive's name without its extension.
    t.push_back(mk("name empty is the archive's name",
                   build({file("first.txt", "1"), file("", "data"), file("third.txt", "3")}), Op::Extract,
                   std::nullopt, Tree{{"first.txt", "F:1"}, {"case", "F:data"}, {"third.txt", "F:3"}}));
    t.push_back(mk(
        "name absolute into sentinel",
        [](const Ctx& ctx) {
            return build({file("first.txt", "1"), file((ctx.root / "sentinel.txt").string(), "overwritten")});
        },
        Op::Extract, Unsafe, Tree{{"first.txt", "F:1"}}));
    escape("absolute etc", "/etc/kestravon-evil");
    escape("double slash root", "//evil.txt");
    t.push_back(mk("name dot slash prefix is inside", build({file("./a.txt", "A"), file("b//./c.txt", "C")}),
                   Op::Extract, std::nullopt, Tree{{"a.txt", "F:A"}, {"b", "D"}, {"b/c.txt", "F:C"}}));
    t.push_back(mk("name three dots is ordinary", build({file("...", "dots")}), Op::Extract, std::nullopt,
                   Tree{{"...", "F:dots"}}));
    t.push_back(mk("name drive letter is ordinary", build({file("C:\\x.txt", "c")}), Op::Extract, std::nullopt,
                   Tree{{"C:", "D"}, {"C:/x.txt", "F:c"}}));
    // A NUL inside a name ends it: the stored text after it starts the next name.
    t.push_back(mk("name with NUL unit",
                   build({Member{u16("safe") + std::string(2, '\0') + u16("../x"), std::string("n"), false, {}},
                          file("z", "z")}),
                   Op::Extract, Unsafe, Tree{{"safe", "F:n"}}));
    t.push_back(mk("name control characters", build({file("a\x01\x1b[31m\n\t.txt", "ctl")}), Op::Extract,
                   std::nullopt, Tree{{"a\x01\x1b[31m\n\t.txt", "F:ctl"}}));
    t.push_back(mk("name lone surrogate", build({Member{u16("x") + std::string("\x00\xD8", 2), std::string("s"), false, {}}}),
                   Op::Extract, std::nullopt, Tree{{"x\xEF\xBF\xBD", "F:s"}}));
    // The file system refuses the output: its own failure, not damage.
    t.push_back(mk("name component too long", build({file(std::string(300, 'n'), "long")}), Op::Extract, Io,
                   nothing));
    {
        std::string deep;
        Tree want;
        for (int i = 0; i < 14; ++i) {
            deep += (i ? "/" : "") + std::string(250, static_cast<char>('a' + i));
            want[deep] = "D";
        }
        want[deep + "/f"] = "F:deep";
        t.push_back(mk("name very long path", build({file(deep + "/f", "deep")}), Op::Extract, std::nullopt, want));
    }
    t.push_back(mk("name listed as stored",
                   build({file("../evil.txt", "e"), file("/abs", "a"), folder("..\\up")}), Op::List, std::nullopt,
                   Tree{{"../evil.txt", "S:1"}, {"/abs", "S:1"}, {"..\\up", "D"}}));
    t.push_back(mk("name duplicate renamed", build({file("a.txt", "1"), file("a.txt", "2")}), Op::Extract,
                   std::nullopt, Tree{{"a.txt", "F:1"}, {"a (2).txt", "F:2"}}));
    t.push_back(mk("name file then folder of the same name", build({file("x", "1"), file("x/y", "2")}),
                   Op::Extract, ErrorKind::Io, Tree{{"x", "F:1"}}));
    t.push_back(mk("name escaping preview is escaped",
                   build({file("<script>alert(1)</script>&.txt", "x"), file("../../etc/passwd", "p")}), Op::Preview,
                   std::nullopt, Tree{{"page", "listed"}}));
    t.back().page_has = {"&lt;script&gt;alert(1)&lt;/script&gt;&amp;.txt", "../../etc/passwd"};
    t.back().page_lacks = {"<script>"};

    // --- link entries: written as regular files holding the target
    t.push_back(mk("symlink entry to absolute target", build({file(lnk, "/etc/passwd", unix_attr(S_IFLNK | 0777))}),
                   Op::Extract, std::nullopt, Tree{{lnk, "F:/etc/passwd"}}));
    t.push_back(mk("symlink entry to parent then through it",
                   build({file(lnk, "../..", unix_attr(S_IFLNK | 0777)), file("link/escaped.txt", "x")}),
                   Op::Extract, ErrorKind::Io, Tree{{lnk, "F:../.."}}));
    t.push_back(mk("symlink entry folder to sentinel",
                   [](const Ctx& ctx) {
                       return build({folder("d"), file("d/l", (ctx.root / "sentinel").string(), unix_attr(S_IFLNK | 0777)),
                                     file("d/l2", "../../sentinel.txt", unix_attr(S_IFLNK | 0777))});
                   },
                   Op::Extract, std::nullopt));
    t.push_back(mk("device and fifo entries are files",
                   build({file("fifo", "", unix_attr(S_IFIFO | 0644)), file("dev", "x", unix_attr(S_IFCHR | 0644))}),
                   Op::Extract, std::nullopt, Tree{{"fifo", "F:"}, {"dev", "F:x"}}));
    t.push_back(mk("symlink entries by the engine writer",
                   LAZY(engine_write({{"l1", std::string("/etc/passwd")}, {"l2", std::string("../../x")}}, std::nullopt,
                                     false, unix_attr(S_IFLNK | 0777))),
                   Op::Extract, std::nullopt, Tree{{"l1", "F:/etc/passwd"}, {"l2", "F:../../x"}}));

    // --- links planted in the destination beforehand
    auto plant_file_link = [](const Ctx& ctx) {
        std::filesystem::create_symlink(ctx.root / "sentinel.txt", ctx.dest / "a.txt");
        std::filesystem::create_symlink(ctx.root / "created-outside.txt", ctx.dest / "b.txt");
    };
    const std::string ab = build({file("a.txt", "A"), file("b.txt", "B")});
    t.push_back(planting(mk("planted file links renamed", ab, Op::Extract, std::nullopt,
                            Tree{{"a (2).txt", "F:A"}, {"b (2).txt", "F:B"}}),
                         plant_file_link, {"a.txt", "b.txt"}));
    {
        ExtractOptions o;
        o.on_conflict = ConflictPolicy::Overwrite;
        t.push_back(with_options(planting(mk("planted file links overwritten", ab, Op::Extract, std::nullopt,
                                             Tree{{"a.txt", "F:A"}, {"b.txt", "F:B"}}),
                                          plant_file_link, {"a.txt", "b.txt"}),
                                 o));
        o.on_conflict = ConflictPolicy::Skip;
        t.push_back(with_options(
            planting(mk("planted file links skipped", ab, Op::Extract, std::nullopt, nothing), plant_file_link,
                     {"a.txt", "b.txt"}),
            o));
    }
    t.push_back(planting(mk("planted folder link", build({file("sub/inner.txt", "x")}), Op::Extract, Unsafe, nothing),
                         [](const Ctx& ctx) { std::filesystem::create_directory_symlink(ctx.root / "sentinel", ctx.dest / "sub"); },
                         {"sub"}));
    t.push_back(planting(mk("planted dangling folder link", build({folder("nd"), file("nd/x", "x")}), Op::Extract,
                            Unsafe, nothing),
                         [](const Ctx& ctx) { std::filesystem::create_directory_symlink(ctx.root / "made-outside", ctx.dest / "nd"); },
                         {"nd"}));
    t.push_back(planting(mk("planted link deeper", build({file("d/e/f.txt", "x")}), Op::Extract, Unsafe, Tree{{"d", "D"}}),
                         [](const Ctx& ctx) {
                             std::filesystem::create_directories(ctx.dest / "d");
                             std::filesystem::create_directory_symlink(ctx.root, ctx.dest / "d" / "e");
                         },
                         {"d/e"}));

    // --- truncation at each structure boundary, then at every length
    const std::string& s = small();
    const std::size_t hdr = 32 + get_le(s, 12, 8);
    t.push_back(mk("cut inside signature header", s.substr(0, 20), Op::Extract, Damaged, nothing));
    t.push_back(mk("cut after signature header", s.substr(0, 32), Op::List, Damaged));
    t.push_back(mk("cut inside packed data", s.substr(0, 36), Op::Extract, Damaged, nothing));
    t.push_back(mk("cut at header start", s.substr(0, hdr), Op::List, Damaged));
    t.push_back(mk("cut inside header", s.substr(0, hdr + 10), Op::Extract, Damaged, nothing));
    t.push_back(mk("cut last byte", s.substr(0, s.size() - 1), Op::Test, Damaged));
    for (std::size_t n = 0; n < s.size(); ++n)
        t.push_back(mk("cut at " + std::to_string(n), s.substr(0, n), Op::Extract, Damaged, nothing));
    t.push_back(mk(
        "cut encoded header",
        [](const Ctx&) {
            std::string a = engine_write({{"x.txt", std::string(5000, 'x')}}, std::string("pw"), true);
            return a.substr(0, a.size() - 1);
        },
        Op::List, Damaged));
    t.push_back(with_password(mk(
        "cut encoded header stream",
        [](const Ctx&) {
            // Point the header at a packed header stream that is one byte short.
            std::string a = engine_write({{"x.txt", std::string(5000, 'x')}}, std::string("pw"), true);
            std::string h = header_of(a);
            auto at = h.find('\x09');  // the packed size follows kSize
            h[at + 1] = static_cast<char>(h[at + 1] - 1);
            return with_header(a, h);
        },
        Op::Extract, WrongPw, nothing), "pw"));

    // --- counts that overflow or exceed the file
    const std::string pack1 = "\x06" + num(0) + num(1) + "\x09" + num(5) + '\0';
    auto streams = [&](const std::string& body) { return seal("hello", "\x01\x04" + body); };
    t.push_back(mk("count folders huge", streams(pack1 + "\x07\x0B" + kHuge + '\0'), Op::List, Damaged));
    t.push_back(mk("count folders past the header", streams(pack1 + "\x07\x0B" + num(1000) + '\0' + copy_record()),
                   Op::List, Damaged));
    t.push_back(mk("count coders 65", one_block("hello", num(65) + std::string(130, '\x01'), num(5)), Op::List, Damaged));
    t.push_back(mk("count coders huge", one_block("hello", kHuge + copy_record(), num(5)), Op::List, Damaged));
    t.push_back(mk("count streams per coder 65", one_block("hello", std::string("\x01\x11\x00", 3) + num(65) + num(1), num(5)),
                   Op::List, Damaged));
    t.push_back(mk("count streams per coder huge",
                   one_block("hello", std::string("\x01\x11\x00", 3) + kHuge + kHuge, num(5)), Op::List, Damaged));
    t.push_back(mk("count bind pairs beyond inputs",
                   one_block("hello", std::string("\x01\x11\x00", 3) + num(1) + num(3), num(5) + num(5) + num(5)),
                   Op::List, Damaged));
    t.push_back(mk("count bind pair indices outside",
                   one_block("hello", std::string("\x02\x01\x00\x01\x00", 5) + num(9) + num(0), num(5) + num(5)),
                   Op::List, Damaged));
    t.push_back(mk("count packed streams beyond the pack list",
                   one_block("hello", std::string("\x01\x11\x00", 3) + num(3) + num(1) + num(0) + num(1) + num(2), num(5)),
                   Op::List, Damaged));
    t.push_back(mk("count pack streams huge", streams("\x06" + num(0) + kHuge + '\0'), Op::List, Damaged));
    t.push_back(mk("count substreams huge",
                   streams(pack1 + "\x07\x0B\x01" + std::string(1, '\0') + copy_record() + "\x0C" + num(5) + '\0' +
                           "\x08\x0D" + kHuge + '\0'),
                   Op::List, Damaged));
    t.push_back(mk("count substream sizes past the block",
                   streams(pack1 + "\x07\x0B\x01" + std::string(1, '\0') + copy_record() + "\x0C" + num(5) + '\0' +
                           "\x08\x0D" + num(2) + "\x09" + num(9) + '\0' + '\0'),
                   Op::List, Damaged));
    t.push_back(mk("count files huge", seal("", "\x01\x05" + kHuge + std::string(2, '\0')), Op::List, Damaged));
    t.push_back(mk("count files more than streams",
                   [] {
                       std::string a = build({file("a", "hello")});
                       std::string h = header_of(a);
                       auto at = h.rfind(std::string("\x05\x01\x11", 3));
                       h[at + 1] = '\x03';
                       return with_header(a, h);
                   }(),
                   Op::List, Damaged));
    t.push_back(mk("count empty-stream bits short",
                   seal("", "\x01\x05" + num(40) + "\x0E" + num(1) + "\xFF" + '\0' + '\0'), Op::List, Damaged));
    t.push_back(mk("count empty-stream bits leave a stream unused",
                   [] {
                       std::string a = build({file("a", "hello"), folder("b")});
                       std::string h = header_of(a);
                       auto at = h.find(std::string("\x0E\x01\x40", 3));
                       h[at + 2] = '\xC0';  // both empty: the stream has no file
                       return with_header(a, h);
                   }(),
                   Op::List, Damaged));
    t.push_back(mk("count empty files huge", seal("", "\x01\x05" + num(2) + "\x0E\x01\xC0\x0F" + kHuge + '\0' + '\0'),
                   Op::List, Damaged));

    // --- sizes and offsets past the end
    t.push_back(mk("size pack 2^64-1", one_block("hello", copy_record(), num(5), std::nullopt,
                                                  "\x06" + num(0) + num(1) + "\x09" + kHuge + '\0'),
                   Op::List, Damaged));
    t.push_back(mk("size pack past the end of the file", one_block("hello", copy_record(), num(5), std::nullopt,
                                                        "\x06" + num(0) + num(1) + "\x09" + num(1000) + '\0'),
                   Op::List, Damaged));
    t.push_back(mk("offset pack 2^64-1", one_block("hello", copy_record(), num(5), std::nullopt,
                                                    "\x06" + kHuge + num(1) + "\x09" + num(5) + '\0'),
                   Op::List, Damaged));
    t.push_back(mk("size unpack 2^64-1 lists as stored", one_block("hello", copy_record(), kHuge), Op::List,
                   std::nullopt, Tree{{"a", "S:18446744073709551615"}}));
    t.push_back(mk("size unpack 2^64-1", one_block("hello", copy_record(), kHuge), Op::Extract, Damaged, nothing));
    t.push_back(mk("size unpack larger than data", one_block("hello", copy_record(), num(6)), Op::Extract, Damaged,
                   nothing));
    t.push_back(mk("size unpack smaller than data", one_block("hello", copy_record(), num(3)), Op::Extract,
                   std::nullopt, Tree{{"a", "F:hel"}}));
    t.push_back(mk("offset next header 2^64-1",
                   [] {
                       std::string a = small();
                       a.replace(12, 8, std::string(8, '\xFF'));
                       return reseal_start(a);
                   }(),
                   Op::List, Damaged));
    t.push_back(mk("size next header 2^64-1",
                   [] {
                       std::string a = small();
                       a.replace(20, 8, std::string(8, '\xFF'));
                       return reseal_start(a);
                   }(),
                   Op::List, Damaged));
    t.push_back(mk("offset next header into packed data",
                   [] {
                       std::string a = small();
                       a.replace(12, 8, le(0, 8));
                       return reseal_start(a);
                   }(),
                   Op::List, Damaged));
    t.push_back(mk("size header shorter than the signature header",
                   one_block(std::string(100, 'h'), copy_record(), num(100)), Op::Extract, std::nullopt,
                   Tree{{"a", F(std::string(100, 'h'))}}));
    // The start header alone with a zero next header is an empty archive; with bytes after it,
    // a header that was lost.
    t.push_back(mk("size next header zero alone means empty", reseal_start(small().substr(0, 12) + le(0, 8) + le(0, 8) + le(0, 4)),
                   Op::Extract, std::nullopt, nothing));
    t.push_back(mk("size next header zero with an offset", reseal_start(small().substr(0, 20) + le(0, 8) + le(0, 4)),
                   Op::List, Damaged));
    t.push_back(mk("size next header zero before data",
                   reseal_start(small().substr(0, 12) + le(0, 8) + le(0, 8) + le(0, 4) + small().substr(32)), Op::List,
                   Damaged));

    // --- checksums
    t.push_back(mk("crc start header", flip(small(), 9), Op::List, Damaged));
    t.push_back(mk("crc next header", flip(small(), small().size() - 3), Op::List, Damaged));
    t.push_back(mk("crc of the next header's own field", flip(small(), 29), Op::List, Damaged));
    t.push_back(mk("crc data", flip(small(), 33), Op::Extract, Damaged));
    t.push_back(mk("crc data lists fine", flip(small(), 33), Op::List, std::nullopt,
                   Tree{{"d", "D"}, {"d/a.txt", "S:5"}, {"b.txt", "S:6"}, {"e.txt", "S:0"}}));
    t.push_back(mk("crc data in the integrity test", flip(small(), 33), Op::Test, Damaged));
    t.push_back(mk("crc good archive in the integrity test", small(), Op::Test, std::nullopt, Tree{{"count", "3"}}));
    t.push_back(mk("crc data of a later file", flip(small(), small().find("bravo")), Op::Extract, Damaged,
                   Tree{{"d", "D"}, {"d/a.txt", "F:alpha"}}));
    t.push_back(mk("crc encoded header",
                   [](const Ctx&) {
                       std::string a = engine_write({{"x.txt", std::string(5000, 'x')}}, std::string("pw"), true);
                       std::string h = header_of(a);
                       auto at = h.rfind(std::string("\x0A\x01", 2));
                       h[at + 2] = static_cast<char>(h[at + 2] ^ 1);
                       return with_header(a, h);
                   },
                   Op::List, WrongPw));
    t.back().password = "pw";

    // --- AES
    t.push_back(with_password(mk("aes good password", LAZY(enc()), Op::Extract, std::nullopt, Tree{{"s.txt", "F:secret data"}}),
                              "right"));
    t.push_back(mk("aes data without password", LAZY(enc()), Op::Extract, NeedPw, nothing));
    t.push_back(with_password(mk("aes data wrong password", LAZY(enc()), Op::Extract, WrongPw, nothing), "wrong"));
    t.push_back(with_password(mk("aes data empty password", LAZY(enc()), Op::Extract, WrongPw, nothing), ""));
    t.push_back(with_password(mk("aes data wrong password test", LAZY(enc()), Op::Test, WrongPw), "wrong"));
    t.push_back(mk("aes data lists without password", LAZY(enc()), Op::List, std::nullopt, Tree{{"s.txt", "S:11 E"}}));
    t.push_back(mk("aes header without password", LAZY(enc_h()), Op::List, NeedPw));
    t.push_back(with_password(mk("aes header wrong password", LAZY(enc_h()), Op::List, WrongPw), "wrong"));
    t.push_back(with_password(mk("aes header wrong password extract", LAZY(enc_h()), Op::Extract, WrongPw, nothing), "wrong"));
    t.push_back(mk("aes header preview", LAZY(enc_h()), Op::Preview, std::nullopt, Tree{{"page", "unavailable"}}));
    t.push_back(with_password(mk("aes flipped ciphertext", LAZY(flip(enc(), 40)), Op::Extract, WrongPw, nothing), "right"));
    t.push_back(with_password(mk("aes flipped header ciphertext", LAZY(flip(enc_h(), encoded_header_stream_at(enc_h()) + 5)), Op::List, WrongPw), "right"));
    t.push_back(with_password(mk("aes cycles 25", LAZY(set_cycles(enc(), 25)), Op::Extract, WrongPw, nothing), "right"));
    t.push_back(mk("aes cycles 25 lists", LAZY(set_cycles(enc(), 25)), Op::List, std::nullopt, Tree{{"s.txt", "S:11 E"}}));
    t.push_back(with_password(mk("aes cycles 63", LAZY(set_cycles(enc(), 63)), Op::Extract, WrongPw, nothing), "right"));
    t.push_back(with_password(mk("aes header cycles 25", LAZY(set_cycles(enc_h(), 25)), Op::List, Damaged), "right"));
    t.push_back(with_password(mk("aes header cycles 63", LAZY(set_cycles(enc_h(), 63)), Op::List, WrongPw), "right"));
    t.push_back(with_password(mk("aes header cycles 24 allowed but wrong key", LAZY(set_cycles(enc_h(), 9)), Op::List, WrongPw),
                              "right"));
    auto props_case = [&](const std::string& label, const std::function<std::string(std::string)>& edit) {
        t.push_back(with_password(mk("aes props " + label, LAZY(edit_aes_props(enc(), edit)), Op::Extract, WrongPw, nothing),
                                  "right"));
        t.push_back(with_password(mk("aes header props " + label, LAZY(edit_aes_props(enc_h(), edit)), Op::List, Damaged),
                                  "right"));
    };
    props_case("salt and iv sizes above the properties", [](std::string p) { return p.substr(0, 20); });
    props_case("iv size 1 with 16 bytes", [](std::string p) {
        p[1] = '\xF0';
        return p;
    });
    props_case("empty", [](std::string) { return std::string(); });
    props_case("one byte with salt flag", [](std::string p) { return p.substr(0, 1); });

    // --- methods
    t.push_back(mk("method unknown id", one_block("hello", std::string("\x01\x03\x7A\x7B\x7C", 5), num(5)),
                   Op::Extract, Damaged, nothing));
    t.push_back(mk("method unknown id lists", one_block("hello", std::string("\x01\x03\x7A\x7B\x7C", 5), num(5)),
                   Op::List, std::nullopt, Tree{{"a", "S:5"}}));
    t.push_back(mk("method id of 15 bytes", one_block("hello", "\x01\x0F" + std::string(15, '\x01'), num(5)),
                   Op::Extract, Damaged, nothing));
    t.push_back(mk("method alternative coders flag", one_block("hello", std::string("\x01\x81\x00", 3), num(5)),
                   Op::List, Damaged));
    t.push_back(mk("method lzma2 property out of range", one_block(lzma2_stored("hello"), lzma2_record(41), num(5)),
                   Op::Extract, Damaged, nothing));
    t.push_back(mk("method lzma2 stored chunks", one_block(lzma2_stored("hello"), lzma2_record(16), num(5)),
                   Op::Extract, std::nullopt, Tree{{"a", "F:hello"}}));
    t.push_back(mk("method lzma2 garbage", one_block("\xE0garbage", lzma2_record(16), num(5)), Op::Extract, Damaged,
                   nothing));

    // --- bombs: memory stays bounded, sizes are held to what the header says
    t.push_back(bounded(mk("bomb 64 MiB of zeros", [](const Ctx&) { return zeros_archive(); }, Op::Extract,
                           std::nullopt, Tree{{"zeros.bin", F(std::string(64u << 20, '\0'))}}),
                        32));
    t.push_back(bounded(mk("bomb declared 2^64-1",
                           [](const Ctx&) {
                               auto [packed, prop] = zeros_stream();
                               return one_block(packed, lzma2_record(prop), kHuge);
                           },
                           Op::Extract, Damaged),
                        32));
    t.push_back(bounded(mk("bomb declared 1 KiB",
                           [](const Ctx&) {
                               auto [packed, prop] = zeros_stream();
                               return one_block(packed, lzma2_record(prop), num(1024));
                           },
                           Op::Extract, std::nullopt, Tree{{"a", F(std::string(1024, '\0'))}}),
                        32));
    // The window grows with what the output needs (64 MiB here), never to the 4 GiB declared.
    t.push_back(bounded(mk("bomb with a 4 GiB dictionary",
                           [](const Ctx&) {
                               auto [packed, prop] = zeros_stream();
                               return one_block(packed, lzma2_record(40), num(64u << 20));
                           },
                           Op::Test, std::nullopt, Tree{{"count", "1"}}),
                        96));
    t.push_back(bounded(mk("bomb encoded header claims 2^40",
                           [] {
                               std::string stream = lzma2_stored(std::string(10, '\0'));
                               std::string body = "\x17\x06" + num(0) + num(1) + "\x09" + num(stream.size()) + '\0' +
                                                  "\x07\x0B\x01" + std::string(1, '\0') + lzma2_record(16) + "\x0C" +
                                                  num(std::uint64_t(1) << 40) + '\0' + '\0';
                               return seal(stream, body);
                           }(),
                           Op::List, Damaged),
                        32));
    // An encoded header that decodes to 64 MiB of zeros from an archive of a few KiB is refused
    // before anything is decoded: no file list compresses several thousandfold.
    t.push_back(bounded(mk("bomb encoded header far beyond the archive's size",
                           [](const Ctx&) {
                               auto [packed, prop] = zeros_stream();
                               std::string body = "\x17\x06" + num(0) + num(1) + "\x09" + num(packed.size()) + '\0' +
                                                  "\x07\x0B\x01" + std::string(1, '\0') + lzma2_record(prop) + "\x0C" +
                                                  num(64u << 20) + '\0' + '\0';
                               return seal(packed, body);
                           },
                           Op::List, Damaged),
                        32));
    t.push_back(mk("bomb encoded header nested too deep",
                   [] {
                       // An encoded header whose content is again an encoded header, five times.
                       std::string inner = "\x01" + files_info({folder("d")}) + '\0';
                       std::string packed;
                       for (int i = 0; i < 6; ++i) {
                           std::string stream = lzma2_stored(inner);
                           std::string body = "\x17\x06" + num(packed.size()) + num(1) + "\x09" + num(stream.size()) +
                                              '\0' + "\x07\x0B\x01" + std::string(1, '\0') + lzma2_record(16) + "\x0C" +
                                              num(inner.size()) + "\x0A\x01" + le(crc32_of(inner), 4) + '\0' + '\0';
                           packed += stream;
                           inner = body;
                       }
                       return seal(packed, inner);
                   }(),
                   Op::List, Damaged));
    {
        ExtractOptions nested;
        nested.nested = true;
        Tree want;
        std::string at;
        for (int i = 2; i <= 9; ++i) {
            at += (i > 2 ? "/" : "") + std::string("level") + std::to_string(i);
            want[at] = "D";
        }
        want[at + "/level10.7z"] = "F:*";
        t.push_back(with_options(mk("bomb nesting beyond the limit", [](const Ctx&) { return chain(12, false); },
                                    Op::Extract, std::nullopt, want),
                                 nested));
        Tree self;
        at.clear();
        for (int i = 1; i <= 8; ++i) {
            at += (i > 1 ? "/" : "") + std::string("self");
            self[at] = "D";
        }
        self[at + "/self.7z"] = "F:*";
        t.push_back(with_options(mk("bomb archive holding itself", [](const Ctx&) { return chain(12, true); },
                                    Op::Extract, std::nullopt, self),
                                 nested));
        t.push_back(with_options(
            mk("nested archive escaping stays a file",
               [](const Ctx&) {
                   ScratchDir dir;
                   write_file(dir / "inner.7z", build({file("ok.txt", "ok"), file("../../escape.txt", "x")}));
                   CreateOptions o;
                   o.format = Format::SevenZip;
                   if (!create({dir / "inner.7z"}, dir / "outer.7z", o)) return std::string();
                   return read_file(dir / "outer.7z");
               },
               Op::Extract, std::nullopt,
               Tree{{"inner.7z", F(build({file("ok.txt", "ok"), file("../../escape.txt", "x")}))},
                    {"inner", "D"},
                    {"inner/ok.txt", "F:ok"}}),
            nested));
    }
    return t;
}

class MalformedSevenz : public ::testing::TestWithParam<Case> {};

TEST_P(MalformedSevenz, Case) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, MalformedSevenz, ::testing::ValuesIn(cases()), case_label);

}  // namespace
