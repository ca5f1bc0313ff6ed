// Damaged and hostile RAR archives through the public operations, one table: real archives
// from other tools and damaged copies made here (truncation, flipped header and data bytes,
// patched names with their header checksums recomputed, volume sets with gaps or out of
// order, links, encryption, garbage after the end).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "malformed_harness.hpp"
#include "rar/rar.hpp"

using namespace kestravon;
using namespace kestravon::test;
using namespace kestravon::test::malformed;

namespace {

std::string fixture(const std::string& name) { return read_file(thirdparty_dir() / ("test_read_format_" + name)); }

// RAR 5 variable-length integer at `at`; `len` gets its byte count.
std::uint64_t vint(const std::string& s, std::size_t at, std::size_t& len) {
    std::uint64_t v = 0;
    len = 0;
    for (int shift = 0; at + len < s.size() && shift < 64; shift += 7) {
        std::uint8_t b = static_cast<std::uint8_t>(s[at + len++]);
        v |= std::uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
    return v;
}

// Recomputes the CRC32 of every RAR 5 block header, so that a patched header is accepted.
std::string rar5_reseal(std::string s) {
    std::size_t pos = 8;
    while (pos + 5 < s.size()) {
        std::size_t n;
        std::uint64_t size = vint(s, pos + 4, n);
        std::size_t h0 = pos + 4 + n;
        if (size == 0 || h0 + size > s.size()) break;
        s.replace(pos, 4, le(crc32_of(std::string_view(s).substr(pos + 4, n + size)), 4));
        std::size_t k = h0, m;
        std::uint64_t type = vint(s, k, m);
        k += m;
        std::uint64_t flags = vint(s, k, m);
        k += m;
        if (flags & 1) {
            vint(s, k, m);
            k += m;
        }
        std::uint64_t data = 0;
        if (flags & 2) data = vint(s, k, m);
        pos = h0 + size + data;
        if (type == 5) break;
    }
    return s;
}

// Recomputes the CRC16 of every RAR 4 block header after the marker.
std::string rar4_reseal(std::string s) {
    std::size_t pos = 7;
    while (pos + 7 <= s.size()) {
        std::uint8_t type = static_cast<std::uint8_t>(s[pos + 2]);
        std::uint16_t flags = static_cast<std::uint16_t>(get_le(s, pos + 3, 2));
        std::size_t size = get_le(s, pos + 5, 2);
        if (size < 7 || pos + size > s.size()) break;
        s.replace(pos, 2, le(crc32_of(std::string_view(s).substr(pos + 2, size - 2)) & 0xFFFF, 2));
        std::uint64_t add = 0;
        if ((flags & 0x8000) || type == 0x74) add = get_le(s, pos + 7, 4);
        pos += size + add;
        if (type == 0x7B) break;
    }
    return s;
}

// The fixture with the first `from` replaced by `to` (same length), headers resealed.
std::string renamed(const std::string& name, const std::string& from, const std::string& to) {
    std::string s = fixture(name);
    auto at = s.find(from);
    if (at == std::string::npos || from.size() != to.size()) return {};
    s.replace(at, from.size(), to);
    return name.rfind("rar5", 0) == 0 ? rar5_reseal(s) : rar4_reseal(s);
}

Case mk(std::string name, std::function<std::string()> bytes, Op op, std::optional<ErrorKind> kind,
        std::optional<Tree> tree = std::nullopt) {
    Case c;
    c.name = std::move(name);
    c.make = [bytes = std::move(bytes)](const Ctx& ctx) { return ctx.put("case.rar", bytes()); };
    c.op = op;
    c.kind = kind;
    c.tree = std::move(tree);
    c.needs_fixtures = true;
    return c;
}

// A case over a volume set copied into the work folder; `edit` may remove, rename or damage
// volumes there. The path operated on is `given`.
Case set_case(std::string name, std::function<void(const sfs::path&)> edit, std::string given, Op op,
              std::optional<ErrorKind> kind, std::optional<Tree> tree = std::nullopt) {
    Case c;
    c.name = std::move(name);
    c.make = [edit = std::move(edit), given = std::move(given)](const Ctx& ctx) {
        for (int i = 1; i <= 8; ++i) {
            std::string v = "multi.part0" + std::to_string(i) + ".rar";
            write_file(ctx.work / v, fixture("rar5_multiarchive.part0" + std::to_string(i) + ".rar"));
        }
        edit(ctx.work);
        return ctx.work / given;
    };
    c.op = op;
    c.kind = kind;
    c.tree = std::move(tree);
    c.needs_fixtures = true;
    return c;
}

std::string vol(int i) { return "multi.part0" + std::to_string(i) + ".rar"; }

constexpr auto Damaged = ErrorKind::Damaged;
constexpr auto Unsafe = ErrorKind::UnsafePath;

const Tree kStored{{"helloworld.txt", "F:hello libarchive test suite!\n"}};
const Tree kRar4{{"test.txt", "F:test text document\r\n"},
                 {"testdir", "D"},
                 {"testdir/test.txt", "F:test text document\r\n"},
                 {"testemptydir", "D"}};

std::vector<Case> cases() {
    std::vector<Case> t;
    const Tree nothing{};
    // The UnRAR library's engine decrypts, so a wrong password is told as such; libarchive's
    // cannot decrypt at all. The library gives a symbolic link its target's length as size.
    const bool unrar = std::string(rar::engine_name()) == "unrar";
    const ErrorKind wrong_kind = unrar ? ErrorKind::WrongPassword : ErrorKind::Other;
    auto fx = [](std::string name) { return [name] { return fixture(name); }; };

    // --- baselines the damaged copies are measured against
    t.push_back(mk("rar5 stored intact", fx("rar5_stored.rar"), Op::Extract, std::nullopt, kStored));
    t.push_back(mk("rar4 intact, link skipped", fx("rar.rar"), Op::Extract, std::nullopt, kRar4));

    // --- truncation at many lengths
    for (std::size_t n : {0, 4, 7, 8, 12, 20, 40, 60, 80, 100, 104, 108}) {
        t.push_back(mk("rar5 cut at " + std::to_string(n), [n] { return fixture("rar5_stored.rar").substr(0, n); },
                       Op::Extract, Damaged));
        t.back().tree = n < 100 ? std::optional<Tree>(nothing) : std::nullopt;
    }
    for (std::size_t n : {0, 6, 7, 12, 19, 30, 50, 70, 120, 200, 300}) {
        t.push_back(mk("rar4 cut at " + std::to_string(n), [n] { return fixture("rar.rar").substr(0, n); },
                       Op::Extract, Damaged));
    }
    // RAR 4 has no mandatory end header: a cut between two members reads as a shorter archive.
    t.push_back(mk("rar4 cut between members", [] { return fixture("rar.rar").substr(0, 90); }, Op::Extract,
                   std::nullopt, Tree{{"test.txt", "F:test text document\r\n"}}));
    for (std::size_t n = 0; n < 109; ++n)
        t.push_back(mk("rar5 list cut at " + std::to_string(n), [n] { return fixture("rar5_stored.rar").substr(0, n); },
                       Op::List, Damaged));
    for (std::size_t n : {50, 200, 400, 800, 1200, 1600})
        t.push_back(mk("rar5 compressed files cut at " + std::to_string(n),
                       [n] { return fixture("rar5_multiple_files.rar").substr(0, n); }, Op::Test, Damaged));
    t.push_back(mk("rar5 solid cut in half", [] {
        std::string s = fixture("rar5_solid.rar");
        return s.substr(0, s.size() / 2);
    }, Op::Extract, Damaged));

    // --- flipped bytes in headers and data
    t.push_back(mk("rar5 main header byte flipped", [] { return flip(fixture("rar5_stored.rar"), 13); }, Op::List,
                   Damaged));
    t.push_back(mk("rar5 file header byte flipped", [] { return flip(fixture("rar5_stored.rar"), 0x30); }, Op::Extract,
                   Damaged, nothing));
    t.push_back(mk("rar5 file header crc flipped", [] { return flip(fixture("rar5_stored.rar"), 0x14); }, Op::List,
                   Damaged));
    t.push_back(mk("rar5 stored data flipped", [] { return flip(fixture("rar5_stored.rar"), 0x50); }, Op::Extract,
                   Damaged, nothing));
    t.push_back(mk("rar5 compressed data flipped", [] {
        std::string s = fixture("rar5_compressed.rar");
        return flip(s, s.size() / 2);
    }, Op::Extract, Damaged, nothing));
    t.push_back(mk("rar5 compressed data flipped test", [] {
        std::string s = fixture("rar5_compressed.rar");
        return flip(s, s.size() / 2);
    }, Op::Test, Damaged));
    t.push_back(mk("rar4 main header flipped", [] { return flip(fixture("rar.rar"), 10); }, Op::List, Damaged));
    t.push_back(mk("rar4 file header flipped", [] { return flip(fixture("rar.rar"), 0x20); }, Op::Extract, Damaged,
                   nothing));
    t.push_back(mk("rar4 stored data flipped", [] { return flip(fixture("rar.rar"), 0x48); }, Op::Extract, Damaged,
                   nothing));
    t.push_back(mk("rar4 compressed data flipped", [] {
        std::string s = fixture("rar_compress_best.rar");
        return flip(s, s.size() / 2);
    }, Op::Test, Damaged));
    t.push_back(mk("rar signature and garbage", [] { return std::string("Rar!\x1a\x07\x01\x00", 8) + std::string(200, 'g'); },
                   Op::List, Damaged));
    t.push_back(mk("rar4 signature and garbage", [] { return std::string("Rar!\x1a\x07\x00", 7) + std::string(200, '\xFF'); },
                   Op::Extract, Damaged, nothing));
    // A main header whose archive metadata record states a name that runs past the record: the
    // UnRAR library reads past it while opening (and crashed), so it is damaged before that.
    for (auto [op, label] : {std::pair{Op::List, "list"}, std::pair{Op::Extract, "extract"}, std::pair{Op::Test, "test"}}) {
        t.push_back(mk(std::string("rar5 main header metadata record past its end ") + label, [] {
            return rar5_reseal(std::string("Rar!\x1a\x07\x01\x00", 8) +
                               std::string("\0\0\0\0\x0a\x01\x05\x06\x00\x02\x02\x85\x00\x00\x00", 15) +
                               std::string("\0\0\0\0\x03\x05\x00\x00", 8));
        }, op, Damaged));
    }
    t.push_back(mk("rar5 main header metadata record past its end preview", [] {
        return rar5_reseal(std::string("Rar!\x1a\x07\x01\x00", 8) +
                           std::string("\0\0\0\0\x0a\x01\x05\x06\x00\x02\x02\x85\x00\x00\x00", 15) +
                           std::string("\0\0\0\0\x03\x05\x00\x00", 8));
    }, Op::Preview, std::nullopt, Tree{{"page", "unavailable"}}));
    t.push_back(mk("damaged fixture invalid1", fx("rar_invalid1.rar"), Op::Extract, Damaged, nothing));
    t.push_back(mk("damaged fixture truncated huffman", fx("rar5_truncated_huff.rar"), Op::Extract, Damaged, nothing));
    t.push_back(mk("damaged fixture preview", fx("rar5_truncated_huff.rar"), Op::Preview, std::nullopt,
                   Tree{{"page", "unavailable"}}));
    t.push_back(mk("folder with data", fx("rar5_dirdata.rar"), Op::Extract, Damaged));

    // --- names patched to leave the destination, checksums recomputed
    t.push_back(mk("rar5 name dotdot", [] { return renamed("rar5_stored.rar", "helloworld.txt", "../loworld.txt"); },
                   Op::Extract, Unsafe, nothing));
    t.push_back(mk("rar5 name absolute", [] { return renamed("rar5_stored.rar", "helloworld.txt", "/tmp/world.txt"); },
                   Op::Extract, Unsafe, nothing));
    t.push_back(mk("rar5 name backslash dotdot",
                   [] { return renamed("rar5_stored.rar", "helloworld.txt", "..\\loworld.txt"); }, Op::Extract, Unsafe,
                   nothing));
    t.push_back(mk("rar5 name dot slash dotdot",
                   [] { return renamed("rar5_stored.rar", "helloworld.txt", "./../world.txt"); }, Op::Extract, Unsafe,
                   nothing));
    t.push_back(mk("rar5 name listed as stored",
                   [] { return renamed("rar5_stored.rar", "helloworld.txt", "../loworld.txt"); }, Op::List,
                   std::nullopt, Tree{{"../loworld.txt", "S:29"}}));
    t.push_back(mk("rar5 name control characters",
                   [] { return renamed("rar5_stored.rar", "helloworld.txt", "hell\x01\x1b\nworld.t"); }, Op::Extract,
                   std::nullopt, Tree{{"hell\x01\x1b\nworld.t", "F:hello libarchive test suite!\n"}}));
    // The reader ends the name at the NUL: what follows it never reaches the path.
    t.push_back(mk("rar5 name with NUL",
                   [] { return renamed("rar5_stored.rar", "helloworld.txt", std::string("hello\0/../x.tx", 14)); },
                   Op::Extract, std::nullopt, Tree{{"hello", "F:hello libarchive test suite!\n"}}));
    t.push_back(mk("rar4 name dotdot", [] { return renamed("rar.rar", "test.txt", "../t.txt"); }, Op::Extract, Unsafe,
                   nothing));
    t.push_back(mk("rar4 name backslash dotdot",
                   [] { return renamed("rar.rar", "testdir\\test.txt", "..\\..\\evil00.txt"); }, Op::Extract, Unsafe,
                   Tree{{"test.txt", "F:test text document\r\n"}}));
    t.push_back(mk("rar4 name absolute", [] { return renamed("rar.rar", "testdir\\test.txt", "/etc/kestravon00"); },
                   Op::Extract, Unsafe, Tree{{"test.txt", "F:test text document\r\n"}}));

    // --- links: never created, planted ones never followed
    t.push_back(mk("symlink members", fx("rar5_symlink.rar"), Op::Extract, std::nullopt,
                   Tree{{"file.txt", "F:*"}, {"dir", "D"}}));
    t.push_back(mk("hardlink member", fx("rar5_hardlink.rar"), Op::Extract, std::nullopt, Tree{{"file.txt", "F:*"}}));
    t.push_back(mk("symlink members listed", fx("rar5_symlink.rar"), Op::List, std::nullopt,
                   Tree{{"file.txt", "S:5"}, {"symlink.txt", unrar ? "S:8" : "S:0"}, {"dirlink", unrar ? "S:3" : "S:0"}, {"dir", "D"}}));
    {
        Case c = mk("planted link at a member overwritten", fx("rar.rar"), Op::Extract, std::nullopt, kRar4);
        c.options.on_conflict = ConflictPolicy::Overwrite;
        c.plant = [](const Ctx& ctx) { sfs::create_symlink(ctx.root / "sentinel.txt", ctx.dest / "test.txt"); };
        c.planted = {"test.txt"};
        t.push_back(c);
        Case r = mk("planted dangling link at a member renamed", fx("rar.rar"), Op::Extract, std::nullopt, kRar4);
        r.tree->erase("test.txt");
        (*r.tree)["test (2).txt"] = "F:test text document\r\n";
        r.plant = [](const Ctx& ctx) { sfs::create_symlink(ctx.root / "made-outside.txt", ctx.dest / "test.txt"); };
        r.planted = {"test.txt"};
        t.push_back(r);
        Case d = mk("planted folder link", fx("rar.rar"), Op::Extract, Unsafe, Tree{{"test.txt", "F:test text document\r\n"}});
        d.plant = [](const Ctx& ctx) { sfs::create_directory_symlink(ctx.root / "sentinel", ctx.dest / "testdir"); };
        d.planted = {"testdir"};
        t.push_back(d);
    }

    // --- encryption: data and headers, without and with a (wrong) password
    auto pw = [](Case c, std::string p) {
        c.password = std::move(p);
        return c;
    };
    const Tree a_only{{"a.txt", "F:This is from a.txt"}};
    t.push_back(mk("rar5 encrypted members without password", fx("rar5_encrypted.rar"), Op::Extract,
                   ErrorKind::PasswordRequired, a_only));
    t.push_back(pw(mk("rar5 encrypted members wrong password", fx("rar5_encrypted.rar"), Op::Extract, wrong_kind,
                      a_only),
                   "wrong"));
    t.push_back(pw(mk("rar4 encrypted members wrong password", fx("rar4_encrypted.rar"), Op::Extract, wrong_kind,
                      a_only),
                   "wrong"));
    t.push_back(mk("rar4 encrypted data without password", fx("rar_encryption_data.rar"), Op::Extract,
                   ErrorKind::PasswordRequired, nothing));
    t.push_back(mk("encrypted members test without password", fx("rar5_encrypted.rar"), Op::Test,
                   ErrorKind::PasswordRequired));
    t.push_back(mk("rar4 encrypted header list without password", fx("rar_encryption_header.rar"), Op::List,
                   ErrorKind::PasswordRequired));
    t.push_back(pw(mk("rar4 encrypted header wrong password", fx("rar_encryption_header.rar"), Op::Extract,
                      wrong_kind, nothing),
                   "wrong"));
    t.push_back(pw(mk("rar5 encrypted header wrong password", fx("rar5_encrypted_filenames.rar"), Op::List,
                      wrong_kind),
                   "wrong"));
    t.push_back(mk("rar5 encrypted header extract without password", fx("rar5_encrypted_filenames.rar"), Op::Extract,
                   ErrorKind::PasswordRequired, nothing));
    t.push_back(mk("rar5 encrypted header flipped", [] { return flip(fixture("rar5_encrypted_filenames.rar"), 40); },
                   Op::List, Damaged));
    t.push_back(mk("encrypted header preview", fx("rar_encryption_header.rar"), Op::Preview, std::nullopt,
                   Tree{{"page", "unavailable"}}));

    // --- volume sets
    const std::string bsdcat = "home/antek/temp/build/unrar5/libarchive/bin/bsdcat_test";
    t.push_back(set_case("volume missing", [](const sfs::path& d) { sfs::remove(d / vol(4)); }, vol(1), Op::Extract,
                         Damaged, Tree{{"home", "D"}, {"home/antek", "D"}, {"home/antek/temp", "D"},
                                       {"home/antek/temp/build", "D"}, {"home/antek/temp/build/unrar5", "D"},
                                       {"home/antek/temp/build/unrar5/libarchive", "D"},
                                       {"home/antek/temp/build/unrar5/libarchive/bin", "D"}, {bsdcat, "F:*"}}));
    t.push_back(set_case("volume missing list", [](const sfs::path& d) { sfs::remove(d / vol(4)); }, vol(1), Op::List,
                         Damaged));
    t.push_back(set_case("volume last missing", [](const sfs::path& d) { sfs::remove(d / vol(8)); }, vol(1), Op::Test,
                         Damaged));
    t.push_back(set_case("volume first missing, later given",
                         [](const sfs::path& d) { sfs::remove(d / vol(1)); }, vol(3), Op::Extract, Damaged, nothing));
    t.push_back(set_case("volume only a later one present",
                         [](const sfs::path& d) {
                             for (int i : {1, 2, 4, 5, 6, 7, 8}) sfs::remove(d / vol(i));
                         },
                         vol(3), Op::List, Damaged));
    t.push_back(set_case("volumes in the wrong order",
                         [](const sfs::path& d) {
                             sfs::rename(d / vol(2), d / "tmp");
                             sfs::rename(d / vol(3), d / vol(2));
                             sfs::rename(d / "tmp", d / vol(3));
                         },
                         vol(1), Op::Extract, Damaged));
    t.push_back(set_case("volumes first two swapped",
                         [](const sfs::path& d) {
                             sfs::rename(d / vol(1), d / "tmp");
                             sfs::rename(d / vol(2), d / vol(1));
                             sfs::rename(d / "tmp", d / vol(2));
                         },
                         vol(1), Op::Extract, Damaged, nothing));
    t.push_back(set_case("volumes first two swapped, listed",
                         [](const sfs::path& d) {
                             sfs::rename(d / vol(1), d / "tmp");
                             sfs::rename(d / vol(2), d / vol(1));
                             sfs::rename(d / "tmp", d / vol(2));
                         },
                         vol(1), Op::List, Damaged));
    t.push_back(set_case("volume truncated",
                         [](const sfs::path& d) { sfs::resize_file(d / vol(5), 7000); }, vol(1), Op::Test, Damaged));
    t.push_back(set_case("volume byte flipped",
                         [](const sfs::path& d) { write_file(d / vol(3), flip(read_file(d / vol(3)), 9000)); }, vol(1),
                         Op::Test, Damaged));
    t.push_back(set_case("volume replaced by a single archive",
                         [](const sfs::path& d) { write_file(d / vol(2), fixture("rar5_stored.rar")); }, vol(1),
                         Op::Test, Damaged));

    // --- garbage after the end
    t.push_back(mk("rar5 garbage after the end", [] { return fixture("rar5_stored.rar") + std::string(1000, '\xA5'); },
                   Op::Extract, std::nullopt, kStored));
    t.push_back(mk("rar4 garbage after the end", [] { return fixture("rar.rar") + std::string(1000, '\xA5'); },
                   Op::Extract, std::nullopt, kRar4));
    t.push_back(mk("rar5 second archive after the end",
                   [] { return fixture("rar5_stored.rar") + renamed("rar5_stored.rar", "helloworld.txt", "../loworld.txt"); },
                   Op::Extract, std::nullopt, kStored));
    return t;
}

class MalformedRar : public ::testing::TestWithParam<Case> {};

TEST_P(MalformedRar, Case) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, MalformedRar, ::testing::ValuesIn(cases()), case_label);

}  // namespace
