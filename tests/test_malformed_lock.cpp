// Damaged and hostile lock files through unlock, list and extract, one table: the magic wrong,
// cut or followed by something else, truncation at every structure boundary and at every
// length, damaged encrypted headers and ciphertext, inner archives with escaping names or
// links, a lock inside a lock, and declared sizes far beyond the file.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "malformed_harness.hpp"
#include "sevenz_builder.hpp"

using namespace kestravon;
using namespace kestravon::test;
using namespace kestravon::test::malformed;

namespace {

// The magic is 16 bytes long, line feed included, and the archive follows it directly. Hence the
// 16 in the offsets below and each substr(16), which cuts an archive free of its magic; a magic of
// another length would shift them all.
const std::string kMagic = "KESTRAVON-LOCK1\n";
const std::string kPw = "lock pw";

// A lock file made by lock() of a folder Photos {a.txt, sub/b.txt}.
const std::string& photos_lock() {
    // Made once, on the first call; each case takes a copy before damaging it. The bytes are read
    // before ScratchDir goes out of scope, and a failed lock() yields an empty string.
    static const std::string bytes = [] {
        ScratchDir dir;
        write_file(dir / "Photos" / "a.txt", "alpha");
        write_file(dir / "Photos" / "sub" / "b.txt", "bravo");
        auto made = lock(dir / "Photos", kPw, false);
        return made ? read_file(*made) : std::string();
    }();
    return bytes;
}

// A lock file of one small file, for truncation at every length.
const std::string& tiny_lock() {
    static const std::string bytes = [] {
        ScratchDir dir;
        write_file(dir / "t.txt", "t");
        auto made = lock(dir / "t.txt", kPw, false);
        return made ? read_file(*made) : std::string();
    }();
    return bytes;
}

// A lock file holding a lock file (x.txt.klock inside x.txt.klock.klock).
const std::string& lock_in_lock() {
    static const std::string bytes = [] {
        ScratchDir dir;
        write_file(dir / "x.txt", "inner content");
        auto inner = lock(dir / "x.txt", kPw, true);
        if (!inner) return std::string();
        auto outer = lock(*inner, kPw, true);
        return outer ? read_file(*outer) : std::string();
    }();
    return bytes;
}

// The 7z archive behind the magic: where its header lies, in file offsets.
std::size_t header_at(const std::string& lockfile) { return 16 + 32 + get_le(lockfile, 16 + 12, 8); }

// A path maps to D for a folder, F: with the content of an extracted file, or S: with the size of
// a listed one. The E follows for entries of encrypted archives and is absent for the plain 7z
// below.
const Tree kPhotos{{"Photos", "D"}, {"Photos/a.txt", "F:alpha"}, {"Photos/sub", "D"}, {"Photos/sub/b.txt", "F:bravo"}};
const Tree kPhotosListed{{"Photos", "D"}, {"Photos/a.txt", "S:5 E"}, {"Photos/sub", "D"}, {"Photos/sub/b.txt", "S:5 E"}};

// A kind of nullopt expects success. A tree of nullopt leaves the resulting entries unstated,
// while the empty tree `nothing` says that no entry remains. The file name matters because a
// .klock name alone can get a file treated as a lock.
Case mk(std::string name, std::function<std::string()> bytes, Op op, std::optional<ErrorKind> kind,
        std::optional<Tree> tree = std::nullopt, std::string file_name = "case.klock") {
    Case c;
    c.name = std::move(name);
    // The bytes are produced when make runs, not when the row is built, so building the table
    // creates no lock file. The closure owns both captures, since a row outlives the call that
    // made it.
    c.make = [bytes = std::move(bytes), file_name = std::move(file_name)](const Ctx& ctx) {
        return ctx.put(file_name, bytes());
    };
    c.op = op;
    c.kind = kind;
    c.tree = std::move(tree);
    c.password = kPw;
    return c;
}

// Replaces the password mk() put in. nullopt means that none is given; an empty string is given
// but expected to count as none.
Case pw(Case c, std::optional<std::string> p) {
    c.password = std::move(p);
    return c;
}

constexpr auto Damaged = ErrorKind::Damaged;
constexpr auto WrongPw = ErrorKind::WrongPassword;
constexpr auto Unsafe = ErrorKind::UnsafePath;

// Runs when GoogleTest registers the suite, before the first test, so the rows hold functions
// rather than finished files. The intact rows show that the undamaged bytes work, without which
// the expected errors further down would prove little.
std::vector<Case> cases() {
    std::vector<Case> t;
    const Tree nothing{};
    auto good = [] { return photos_lock(); };
    auto behind = [](std::function<std::string()> archive) { return [archive] { return kMagic + archive(); }; };

    // --- the intact lock file, as the baseline
    t.push_back(mk("intact unlock", good, Op::Unlock, std::nullopt, kPhotos));
    t.push_back(mk("intact list", good, Op::List, std::nullopt, kPhotosListed));
    // Listing needs the password as well, because the entry names lie in the encrypted header.
    t.push_back(pw(mk("intact list without password", good, Op::List, ErrorKind::PasswordRequired), std::nullopt));
    t.push_back(pw(mk("intact extract without password", good, Op::Extract, ErrorKind::PasswordRequired, nothing),
                   std::nullopt));
    t.push_back(pw(mk("intact preview", good, Op::Preview, std::nullopt, Tree{{"page", "unavailable"}}), std::nullopt));

    // --- passwords
    t.push_back(pw(mk("wrong password unlock", good, Op::Unlock, WrongPw, nothing), "not it"));
    t.push_back(pw(mk("wrong password list", good, Op::List, WrongPw), "not it"));
    t.push_back(pw(mk("empty password unlock", good, Op::Unlock, ErrorKind::PasswordRequired, nothing), ""));
    t.push_back(pw(mk("password differing in case", good, Op::Unlock, WrongPw, nothing), "LOCK PW"));

    // --- the magic
    t.push_back(mk("magic wrong, named klock", [] { return "KESTRAVON-LOCK2\n" + photos_lock().substr(16); },
                   Op::Unlock, std::nullopt, kPhotos));
    // The same bytes as in the row above under another name. The changed digit breaks the magic,
    // so case.klock still opens by its name while case.bin is an unknown format.
    t.push_back(mk("magic wrong, named bin", [] { return "KESTRAVON-LOCK2\n" + photos_lock().substr(16); }, Op::Unlock,
                   ErrorKind::UnknownFormat, nothing, "case.bin"));
    t.push_back(mk("magic lower case, named bin", [] { return "kestravon-lock1\n" + photos_lock().substr(16); },
                   Op::List, ErrorKind::UnknownFormat, std::nullopt, "case.bin"));
    // Dropping the line feed puts the archive at offset 15 instead of 16, so its signature is not
    // where an intact file has it.
    t.push_back(mk("magic without line feed", [] { return kMagic.substr(0, 15) + photos_lock().substr(16); },
                   Op::Unlock, Damaged, nothing));
    t.push_back(mk("magic only, named bin", [] { return kMagic; }, Op::Unlock, Damaged, nothing, "case.bin"));
    t.push_back(mk("magic truncated", [] { return kMagic.substr(0, 9); }, Op::Unlock, Damaged, nothing));
    t.push_back(mk("magic followed by nothing", [] { return kMagic; }, Op::Unlock, Damaged, nothing));
    t.push_back(mk("magic followed by garbage", [] { return kMagic + std::string(300, '\x5A'); }, Op::Unlock, Damaged,
                   nothing));
    t.push_back(mk("magic followed by a zip", [] { return kMagic + std::string("PK\x03\x04", 4) + std::string(100, '\0'); },
                   Op::List, Damaged));
    t.push_back(mk("magic twice", [] { return kMagic + photos_lock(); }, Op::Unlock, Damaged, nothing));
    t.push_back(mk("magic followed by a plain 7z",
                   behind([] { return build({folder("p"), file("p/x.txt", "plain")}); }), Op::Unlock, std::nullopt,
                   Tree{{"p", "D"}, {"p/x.txt", "F:plain"}}));
    t.push_back(mk("magic followed by a plain 7z, listed",
                   behind([] { return build({folder("p"), file("p/x.txt", "plain")}); }), Op::List, std::nullopt,
                   Tree{{"p", "D"}, {"p/x.txt", "S:5"}}));
    t.push_back(mk("magic followed by a content-encrypted 7z",
                   behind([] { return engine_write({{"c.txt", std::string("content")}}, kPw, false); }), Op::Unlock,
                   std::nullopt, Tree{{"c.txt", "F:content"}}));

    // --- truncation at every structure boundary
    auto cut_at = [&](const std::string& label, std::function<std::size_t(const std::string&)> where) {
        // `where` gets the whole lock file so that a cut can be placed relative to its header or
        // its end. It is captured by value since the inner lambda runs after cut_at() has
        // returned.
        t.push_back(mk("cut " + label, [where] { return photos_lock().substr(0, where(photos_lock())); }, Op::Unlock,
                       Damaged, nothing));
    };
    // A 7z file opens with a 6-byte signature inside a 32-byte start header, and the packed data
    // follows. In the lock file these end at 22 and 48, and the cuts fall before and on each end.
    cut_at("inside the signature", [](const std::string&) { return std::size_t(16 + 4); });
    cut_at("after the signature", [](const std::string&) { return std::size_t(16 + 6); });
    cut_at("inside the start header", [](const std::string&) { return std::size_t(16 + 20); });
    cut_at("after the start header", [](const std::string&) { return std::size_t(16 + 32); });
    cut_at("inside the packed data", [](const std::string&) { return std::size_t(16 + 32 + 20); });
    // The start header stores the distance from its own end to the next header, so the file ends
    // right where that header should begin: a stored distance of 200 gives a cut at 16 + 32 + 200
    // = 248.
    cut_at("at the encoded header", [](const std::string& s) { return header_at(s); });
    cut_at("inside the encoded header", [](const std::string& s) { return header_at(s) + 10; });
    cut_at("last byte", [](const std::string& s) { return s.size() - 1; });
    t.push_back(mk("cut at the encoded header, listed", [] { return photos_lock().substr(0, header_at(photos_lock())); },
                   Op::List, Damaged));

    // --- ... and at a hundred lengths spread over a small lock file
    for (std::size_t n = 0; n < 100; ++n) {
        // Integer division rounds down and n stops at 99, so the file is cut short each time: of
        // 250 bytes, n = 1 keeps 2 and n = 99 keeps 247. n = 0 gives an empty file, expected to be
        // Damaged too.
        auto cut = [n] {
            const std::string& s = tiny_lock();
            return s.substr(0, s.size() * n / 100);
        };
        t.push_back(mk("list cut at " + std::to_string(n) + " percent", cut, Op::List, Damaged));
        if (n % 5 == 0) t.push_back(mk("unlock cut at " + std::to_string(n) + " percent", cut, Op::Unlock, Damaged, nothing));
    }

    // --- damage inside: encrypted header, ciphertext, checksums
    // A flip in the last cipher block may land in the padding or in the compressed stream's final
    // bytes, which the decoder never needs; these flips garble a block that is always read.
    t.push_back(mk("encrypted header ciphertext flipped",
                   [] { return flip(photos_lock(), 16 + encoded_header_stream_at(photos_lock().substr(16)) + 5); },
                   Op::Unlock, WrongPw, nothing));
    // The encrypted header stream ends where the encoded header begins. Twenty bytes back lies
    // before the last 16-byte cipher block, inside the one preceding it. The garbled result looks
    // just like a wrong key, so the error is WrongPassword.
    t.push_back(mk("encrypted header ciphertext flipped, listed",
                   [] { return flip(photos_lock(), header_at(photos_lock()) - 20); }, Op::List, WrongPw));
    // The fifth byte of the packed data. The header is untouched, so unlock fails on the content,
    // while the listing in the next row, which needs no content, still succeeds.
    t.push_back(mk("data ciphertext flipped", [] { return flip(photos_lock(), 16 + 32 + 4); }, Op::Unlock, WrongPw));
    t.push_back(mk("data ciphertext flipped, listed", [] { return flip(photos_lock(), 16 + 32 + 4); }, Op::List,
                   std::nullopt, kPhotosListed));
    // The start header is stored in the clear with its CRC at archive offset 8, so a mismatch
    // cannot come from a wrong password and counts as damage.
    t.push_back(mk("start header crc flipped", [] { return flip(photos_lock(), 16 + 8); }, Op::Unlock, Damaged, nothing));
    t.push_back(mk("header description flipped", [] { return flip(photos_lock(), header_at(photos_lock()) + 3); },
                   Op::List, Damaged));
    t.push_back(mk("encoded header crc changed and resealed",
                   [] {
                       // 0A 01 introduces checksums present for all streams, and the CRC bytes
                       // follow. rfind takes the last such pair, and one bit of its first CRC byte
                       // is changed. With the outer checksums sealed again, the mismatch shows up
                       // after decryption, where it reads as a wrong password.
                       std::string s = photos_lock();
                       std::string a = s.substr(16);
                       std::string h = header_of(a);
                       auto at = h.rfind(std::string("\x0A\x01", 2));
                       h[at + 2] = static_cast<char>(h[at + 2] ^ 1);
                       return kMagic + with_header(a, h);
                   },
                   Op::Unlock, WrongPw, nothing));
    t.push_back(mk("aes cycles 30 in the header description",
                   [] {
                       // The pattern is the coder's flag byte and the four-byte id of 7z AES; the
                       // property size follows at +5 and the first property byte at +6. Its low
                       // six bits are the cycle exponent, and the upper two are flags that must
                       // stay: 0x53, exponent 19, becomes 0x5E. An exponent of 30 means 2^30 hash
                       // rounds and is expected to be refused.
                       std::string a = photos_lock().substr(16);
                       std::string h = header_of(a);
                       auto at = h.find(std::string("\x24\x06\xF1\x07\x01", 5));
                       h[at + 6] = static_cast<char>((static_cast<std::uint8_t>(h[at + 6]) & 0xC0) | 30);
                       return kMagic + with_header(a, h);
                   },
                   Op::List, Damaged));
    // The start header says where the archive ends, so bytes behind that are ignored.
    t.push_back(mk("garbage after the archive", [] { return photos_lock() + std::string(500, '\x33'); }, Op::Unlock,
                   std::nullopt, kPhotos));

    // --- huge declared sizes and offsets
    t.push_back(mk("next header offset 2^64-1",
                   [] {
                       // Bytes 12 to 19 of the archive hold the next header offset. Added to the
                       // 32 bytes of the start header, 2^64-1 wraps around to 31, a position
                       // inside the file, so a bounds check on the plain sum would pass. The start
                       // header is resealed so that its CRC does not fail first.
                       std::string a = photos_lock().substr(16);
                       a.replace(12, 8, std::string(8, '\xFF'));
                       return kMagic + reseal_start(a);
                   },
                   Op::Unlock, Damaged, nothing));
    t.push_back(mk("next header size past the end",
                   [] {
                       std::string a = photos_lock().substr(16);
                       // The header size is at 20. An intact archive ends with its header, so 17
                       // more bytes reach 17 past the end.
                       a.replace(20, 8, le(get_le(a, 20, 8) + 17, 8));
                       return kMagic + reseal_start(a);
                   },
                   Op::List, Damaged));
    t.push_back(mk("next header offset counted from the file start",
                   [] {
                       // An archive written as if it began at offset 0 of the file: 16 bytes off.
                       std::string a = photos_lock().substr(16);
                       a.replace(12, 8, le(get_le(a, 12, 8) + 16, 8));
                       return kMagic + reseal_start(a);
                   },
                   Op::List, Damaged));
    t.push_back(mk("declared pack size 2^64-1",
                   behind([] {
                       // FF as the first byte of a 7z number says that eight bytes follow, here
                       // all FF. The closing NUL is added as a char, because a string literal
                       // holding just a NUL would append nothing.
                       return one_block("hello", copy_record(), num(5), std::nullopt,
                                        "\x06" + num(0) + num(1) + "\x09" + std::string(1, '\xFF') +
                                            std::string(8, '\xFF') + '\0');
                   }),
                   Op::Unlock, Damaged, nothing));
    t.push_back(mk("declared file size 2^64-1",
                   behind([] { return one_block("hello", copy_record(), std::string(1, '\xFF') + std::string(8, '\xFF')); }),
                   Op::Unlock, Damaged, nothing));
    // The size is shown as declared, as an unsigned 64-bit number; a listing does not hold it
    // against the five bytes of data.
    t.push_back(mk("declared file size 2^64-1, listed",
                   behind([] { return one_block("hello", copy_record(), std::string(1, '\xFF') + std::string(8, '\xFF')); }),
                   Op::List, std::nullopt, Tree{{"a", "S:18446744073709551615"}}));
    t.push_back(mk("declared file count 2^64-1",
                   behind([] { return seal("", "\x01\x05" + std::string(1, '\xFF') + std::string(8, '\xFF') + std::string(2, '\0')); }),
                   Op::List, Damaged));

    // --- inner archives that try to leave the destination
    auto hostile = [&](const std::string& label, const std::string& name) {
        // A harmless entry comes before the bad one. Unlock must leave neither, so one unsafe name
        // undoes the whole operation.
        t.push_back(mk("inner name " + label,
                       behind([name] {
                           return engine_write({{"first.txt", std::string("1")}, {name, std::string("evil")}}, kPw, true);
                       }),
                       Op::Unlock, Unsafe, nothing));
    };
    hostile("dotdot", "../evil.txt");
    hostile("deep dotdot", "a/../../evil.txt");
    hostile("absolute", "/tmp/kestravon-evil.txt");
    hostile("backslash", "..\\evil.txt");
    hostile("empty", "");
    t.push_back(mk("inner name dotdot, extracted",
                   behind([] {
                       // Extract, unlike unlock, keeps what it wrote before it met the bad name,
                       // so first.txt remains.
                       return engine_write({{"first.txt", std::string("1")}, {"../evil.txt", std::string("evil")}}, kPw,
                                           true);
                   }),
                   Op::Extract, Unsafe, Tree{{"first.txt", "F:1"}}));
    t.push_back(mk("inner name dotdot, listed as stored",
                   behind([] { return engine_write({{"../evil.txt", std::string("evil")}}, kPw, true); }), Op::List,
                   std::nullopt, Tree{{"../evil.txt", "S:4 E"}}));
    t.push_back(mk("inner symlink entries",
                   behind([] {
                       // The attributes mark both entries as symbolic links, with the content as
                       // the target. They come out as regular files that hold the target text, so
                       // there is no link to follow.
                       return engine_write({{"l1", std::string("/etc/passwd")}, {"l2", std::string("../../../x")}}, kPw,
                                           true, unix_attr(S_IFLNK | 0777));
                   }),
                   Op::Unlock, std::nullopt, Tree{{"l1", "F:/etc/passwd"}, {"l2", "F:../../../x"}}));
    t.push_back(mk("inner duplicate top-level names",
                   behind([] { return engine_write({{"d.txt", std::string("1")}, {"d.txt", std::string("2")}}, kPw, true); }),
                   Op::Unlock, std::nullopt, Tree{{"d.txt", "F:1"}, {"d (2).txt", "F:2"}}));
    {
        // The name is taken by a link to the sentinel folder outside the destination. Writing into
        // Photos would land there, so the restored folder becomes Photos (2).
        Case c = mk("planted link at the restored name", good, Op::Unlock, std::nullopt,
                    Tree{{"Photos (2)", "D"}, {"Photos (2)/a.txt", "F:alpha"}, {"Photos (2)/sub", "D"},
                         {"Photos (2)/sub/b.txt", "F:bravo"}});
        c.plant = [](const Ctx& ctx) { sfs::create_directory_symlink(ctx.root / "sentinel", ctx.dest / "Photos"); };
        c.planted = {"Photos"};
        t.push_back(c);
        // A link that leads nowhere is still an entry at that name: the folder takes the next
        // free name and the link stays as it was, neither followed nor replaced.
        Case d = mk("planted dangling link at the restored name", good, Op::Unlock, std::nullopt,
                    Tree{{"Photos (2)", "D"}, {"Photos (2)/a.txt", "F:alpha"}, {"Photos (2)/sub", "D"},
                         {"Photos (2)/sub/b.txt", "F:bravo"}});
        d.plant = [](const Ctx& ctx) { sfs::create_directory_symlink(ctx.root / "made-outside", ctx.dest / "Photos"); };
        d.planted = {"Photos"};
        t.push_back(d);
        Case f = mk("planted dangling link at the restored file name", [] { return tiny_lock(); }, Op::Unlock,
                    std::nullopt, Tree{{"t (2).txt", "F:t"}});
        f.plant = [](const Ctx& ctx) { sfs::create_symlink(ctx.root / "made-outside.txt", ctx.dest / "t.txt"); };
        f.planted = {"t.txt"};
        t.push_back(f);
        // The search for a free name must test each candidate without following it: Photos and
        // Photos (2) are both dangling links, so the first free name is Photos (3).
        Case n = mk("planted dangling links at the restored name and its first variant", good, Op::Unlock, std::nullopt,
                    Tree{{"Photos (3)", "D"}, {"Photos (3)/a.txt", "F:alpha"}, {"Photos (3)/sub", "D"},
                         {"Photos (3)/sub/b.txt", "F:bravo"}});
        n.plant = [](const Ctx& ctx) {
            sfs::create_directory_symlink(ctx.root / "made-outside", ctx.dest / "Photos");
            sfs::create_directory_symlink(ctx.root / "made-outside-2", ctx.dest / "Photos (2)");
        };
        n.planted = {"Photos", "Photos (2)"};
        t.push_back(n);
    }

    // --- a lock inside a lock
    t.push_back(mk("lock inside a lock", [] { return lock_in_lock(); }, Op::Unlock, std::nullopt,
                   Tree{{"x.txt.klock", "F:*"}}));
    {
        // With nested set, the inner lock file is opened too, with the same password. It turns
        // into a folder named after it without .klock, which is why x.txt is a folder holding
        // x.txt.
        Case c = mk("lock inside a lock, nested extraction", [] { return lock_in_lock(); }, Op::Extract, std::nullopt,
                    Tree{{"x.txt", "D"}, {"x.txt/x.txt", "F:inner content"}});
        c.options.nested = true;
        t.push_back(c);
        Case w = pw(mk("lock inside a lock, wrong password", [] { return lock_in_lock(); }, Op::Unlock, WrongPw, nothing),
                    "nope");
        t.push_back(w);
    }
    return t;
}

class MalformedLock : public ::testing::TestWithParam<Case> {};

TEST_P(MalformedLock, Case) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, MalformedLock, ::testing::ValuesIn(cases()), case_label);

}  // namespace
