// The ZIP engine on its own: the reader's checks on hostile input, the writer's
// records, both kinds of encryption, and the peers reading what the writer makes.
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "error.hpp"
#include "kestravon/kestravon.hpp"
#include "test_util.hpp"
#include "zip/crypto.hpp"
#include "zip/reader.hpp"
#include "zip/writer.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace zip = kestravon::zip;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One entry to be written by build(). The constructor's defaults let a test give a plain file as
// just a name and its content.
struct Member {
    Member(std::string n, std::string d, bool is_dir = false, std::optional<std::string> pw = std::nullopt, bool big = false)
        : name(std::move(n)), data(std::move(d)), dir(is_dir), password(std::move(pw)), large(big) {}
    std::string name;
    std::string data;
    // For a directory, build() ignores data; the name must bring its own trailing slash where a
    // test wants one.
    bool dir = false;
    std::optional<std::string> password;
    // Passed on as large_file, which asks for ZIP64 fields even when the content is tiny.
    bool large = false;
};

// Writes members with the engine, stored (no codec involved), into memory.
Bytes build(const std::vector<Member>& members, std::uint32_t when = zip::dos_time(1700000000)) {
    io::VectorWriter out;
    zip::Writer w(out);
    for (const auto& m : members) {
        // Settings are made anew for each member, so a password or the large-file flag does not
        // carry over to the next.
        zip::EntrySettings s;
        s.method = zip::kStored;
        s.dos_time = when;
        s.large_file = m.large;
        // Only a view is handed over; the characters stay in the caller's members, which outlive
        // the writer.
        if (m.password) s.password = std::string_view(*m.password);
        if (m.dir) {
            EXPECT_TRUE(w.add_directory(m.name, s));
            continue;
        }
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns Bytes. No call closes an entry: the next one or finish() does that.
        EXPECT_TRUE(w.start_file(m.name, s));
        EXPECT_TRUE(w.write({reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size()}));
    }
    // The central directory and the end record are written here, so the buffer is no archive until
    // this has run.
    EXPECT_TRUE(w.finish());
    return out.data;
}

void save(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes load(const std::filesystem::path& p) {
    std::string s = read_file(p);
    return Bytes(s.begin(), s.end());
}

// Reads an entry's data to the end; the failure is rendered as the Error the
// extraction driver would report for a read failure (Io) or an open failure.
struct ReadOutcome {
    // Whatever was read before a failure stays here. At most one of the two errors below is set,
    // and neither means that the entry was read to its end.
    std::string data;
    std::optional<ZipError> open_error;
    std::optional<IoError> read_error;
};

ReadOutcome read_entry(zip::Archive& a, std::size_t i, std::optional<std::string> pw = std::nullopt) {
    ReadOutcome o;
    // No password and an empty password are different inputs: the first leaves the optional unset,
    // the second passes a span of length zero. The span points into pw, which lives until the
    // function returns.
    std::optional<std::span<const std::uint8_t>> p;
    if (pw) p = std::span(reinterpret_cast<const std::uint8_t*>(pw->data()), pw->size());
    auto r = a.open_entry(i, p);
    if (!r) {
        o.open_error = r.error();
        return o;
    }
    // Smaller than the larger test entries, so those pass through several reads.
    std::uint8_t buf[1000];
    for (;;) {
        auto n = (*r)->read(buf);
        if (!n) {
            o.read_error = n.error();
            return o;
        }
        // Zero bytes marks the end. The loop has to go that far, because a wrong checksum may be
        // reported only once the data is used up.
        if (*n == 0) return o;
        o.data.append(reinterpret_cast<char*>(buf), *n);
    }
}

// Opens bytes as an archive through a scratch file.
struct Opened {
    // Members are destroyed in reverse order: the archive goes first, then the open file, then the
    // folder that holds it. Reordering these fields would change that.
    ScratchDir dir;
    io::File file;
    std::optional<zip::Archive> archive;
    std::optional<ZipError> error;
};

// Returned by pointer because ScratchDir can be neither copied nor moved, and so neither can
// Opened. It also means that the file handed to Archive::open keeps its address afterwards.
std::unique_ptr<Opened> open_bytes(const Bytes& b) {
    auto o = std::make_unique<Opened>();
    save(o->dir / "a.zip", b);
    o->file = std::move(*io::File::open_read(o->dir / "a.zip"));
    auto a = zip::Archive::open(o->file);
    // Exactly one of archive and error is set from here on.
    if (a) o->archive.emplace(std::move(*a));
    else o->error = a.error();
    return o;
}

// Plain byte search for a four-byte signature, returning npos when there is none. It knows nothing
// of record structure, so entry data containing the same bytes would match as well. The bound i +
// 4 keeps the read inside the buffer, even an empty one.
std::size_t find(const Bytes& b, std::uint32_t sig, std::size_t from = 0) {
    for (std::size_t i = from; i + 4 <= b.size(); ++i)
        if (zip::get32(&b[i]) == sig) return i;
    return std::string::npos;
}

// Message for assertions. It can be evaluated when the archive did open, where there is no error
// to print.
std::string error_text(const std::unique_ptr<Opened>& o) { return o->error ? o->error->text() : "(opened)"; }

}  // namespace

// ---------------------------------------------------------------- round trips

TEST(ZipEngine, StoredRoundTripKeepsNamesDataAndOrder) {
    std::string big(300000, 'x');  // larger than what the writer holds back
    // Every seventh byte changes, so a block that is lost, repeated or moved is likely to show in
    // the comparison.
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
    auto bytes = build({{"dir/", "", true}, {"dir/a.txt", "hello"}, {"empty", ""}, {"big.bin", big}, {"café.txt", "é"}});
    auto o = open_bytes(bytes);
    ASSERT_TRUE(o->archive) << error_text(o);
    auto& a = *o->archive;
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a.name(0), "dir/");
    EXPECT_EQ(a.name(4), "café.txt");
    // The UTF-8 flag is set for the name with an accent and left clear for the pure ASCII one.
    EXPECT_EQ(a.entry(4).flags & zip::kFlagUtf8, zip::kFlagUtf8);
    EXPECT_EQ(a.entry(1).flags & zip::kFlagUtf8, 0);
    // The upper 16 bits hold the Unix type and permissions; the low part holds 0x10, the DOS
    // attribute for a directory. A regular file has zero there.
    EXPECT_EQ(a.entry(0).external_attr, (040755u << 16) | 0x10u);
    EXPECT_EQ(a.entry(1).external_attr, 0100644u << 16);
    // The high byte of this field names the host system, which tells a reader that the upper
    // attribute bits are a Unix mode.
    EXPECT_EQ(a.entry(1).version_made_by >> 8, zip::kHostUnix);
    EXPECT_EQ(read_entry(a, 1).data, "hello");
    EXPECT_EQ(read_entry(a, 2).data, "");
    EXPECT_EQ(read_entry(a, 3).data, big);
    EXPECT_EQ(a.entry(3).size, big.size());
}

TEST(ZipEngine, DuplicateNamesAreRefused) {
    io::VectorWriter out;
    zip::Writer w(out);
    zip::EntrySettings s;
    s.method = zip::kStored;
    ASSERT_TRUE(w.start_file("a", s));
    // The first "a" is still open at this point. The refusal leaves the writer usable, as the
    // directory added at the end shows.
    auto again = w.start_file("a", s);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "invalid Zip archive: Duplicate filename: a");
    EXPECT_EQ(from_zip(again.error()).display(), "archive is damaged: invalid Zip archive: Duplicate filename: a");
    EXPECT_TRUE(w.add_directory("a/", s));  // a directory entry of the same base name is another name
}

TEST(ZipEngine, DosTime) {
    // The date is in the upper half: year since 1980 shifted by 9, month by 5, then the day.
    // January 1, 1980 gives 0 + 32 + 1 = 0x21, with a time of zero.
    EXPECT_EQ(zip::dos_time(0), 0x00210000u);            // before 1980: 1980-01-01 00:00
    EXPECT_EQ(zip::dos_time(315532800), 0x00210000u);    // 1980-01-01 00:00:00 UTC
    // 2023-11-14 22:13:20 UTC: seconds stored halved.
    std::uint32_t t = zip::dos_time(1700000000);
    EXPECT_EQ(t >> 16, ((2023u - 1980) << 9) | (11u << 5) | 14u);
    // Hours are shifted by 11 and minutes by 5. The last five bits count pairs of seconds, so 20
    // is stored as 10 and an odd second would be lost.
    EXPECT_EQ(t & 0xFFFF, (22u << 11) | (13u << 5) | 10u);
    // The year field has seven bits and ends at 1980 + 127 = 2107. Later times fall back to the
    // same value as those that are too early.
    EXPECT_EQ(zip::dos_time(4354819200), 0x00210000u);   // 2108-01-01: past the range
}

// ---------------------------------------------------------------- AES

TEST(ZipEngine, AesVendorVersionFollowsTheTwentyByteRule) {
    std::string pw = "sesame";
    // The two files lie on either side of the limit: 19 bytes gives version 2 and 20 bytes gives
    // version 1.
    auto bytes = build({{"d/", "", true, pw}, {"19", std::string(19, 'a'), false, pw}, {"20", std::string(20, 'b'), false, pw}});
    auto o = open_bytes(bytes);
    ASSERT_TRUE(o->archive) << error_text(o);
    auto& a = *o->archive;
    EXPECT_FALSE(a.entry(0).encrypted());  // directories are never encrypted
    EXPECT_EQ(a.entry(1).aes_version, 2);
    // Version 2 leaves the CRC out, since the checksum of a very short text would reveal much
    // about its content. The authentication code still guards the data.
    EXPECT_EQ(a.entry(1).crc, 0u);
    // Strength 3 stands for a 256-bit key.
    EXPECT_EQ(a.entry(1).aes_strength, 3);
    EXPECT_EQ(a.entry(2).aes_version, 1);
    EXPECT_EQ(a.entry(2).crc, crc32(0, reinterpret_cast<const Bytef*>(std::string(20, 'b').data()), 20));
    EXPECT_EQ(read_entry(a, 1, pw).data, std::string(19, 'a'));
    EXPECT_EQ(read_entry(a, 2, pw).data, std::string(20, 'b'));
    // The local headers carry the settled version and CRC too.
    std::size_t l19 = find(bytes, zip::kLocalSig, 1), l20 = find(bytes, zip::kLocalSig, l19 + 1);
    // The first search starts at 1 to pass over the directory's header at offset 0, and the second
    // goes on from the 19-byte entry. If the second signature is found, so was the first.
    ASSERT_NE(l20, std::string::npos);
    // The CRC sits 14 bytes into a local header. The version can be settled only once the length
    // is known, so these fields show that the header agrees with the central record.
    EXPECT_EQ(zip::get32(&bytes[l19 + 14]), 0u);
    // 30 bytes of fixed header, 2 of name ("19"), and 4 for the extra field's id and length lead
    // to the version.
    EXPECT_EQ(zip::get16(&bytes[l19 + 30 + 2 + 4]), 2);  // the AES field's vendor version
    EXPECT_EQ(zip::get32(&bytes[l20 + 14]), a.entry(2).crc);
    EXPECT_EQ(zip::get16(&bytes[l20 + 30 + 2 + 4]), 1);
}

TEST(ZipEngine, AesPasswordErrors) {
    std::string pw = "right";
    auto bytes = build({{"f", std::string(100, 'z'), false, pw}});
    auto o = open_bytes(bytes);
    ASSERT_TRUE(o->archive);
    auto none = read_entry(*o->archive, 0);
    ASSERT_TRUE(none.open_error);
    // A missing password and a wrong one both fail when the entry is opened, before any data is
    // returned, but they map to different kinds so that a caller can tell whether to ask for one.
    EXPECT_EQ(from_zip(*none.open_error).kind(), ErrorKind::PasswordRequired);
    // A wrong password is caught by the verifier (1 in 65,536 slip past; "wrong" does not).
    auto wrong = read_entry(*o->archive, 0, "wrong");
    ASSERT_TRUE(wrong.open_error);
    EXPECT_EQ(from_zip(*wrong.open_error).kind(), ErrorKind::WrongPassword);
}

TEST(ZipEngine, AesAuthenticationMismatchFailsTheRead) {
    std::string pw = "pw";
    auto bytes = build({{"f", std::string(5000, 'q'), false, pw}});
    std::size_t cd = find(bytes, zip::kCentralSig);
    // The archive has a single entry, so its authentication code ends right before the central
    // directory. Going back 200 bytes from there lands inside the 5000 bytes of ciphertext.
    for (std::size_t victim : {cd - 1 /* the code itself */, cd - 200 /* ciphertext */}) {
        Bytes bad = bytes;
        // Flipping one bit is enough; lengths and offsets stay as they were, and the archive still
        // opens.
        bad[victim] ^= 0x40;
        auto o = open_bytes(bad);
        ASSERT_TRUE(o->archive);
        auto r = read_entry(*o->archive, 0, pw);
        // The password is right, so opening succeeds and the damage has to come out of a read.
        ASSERT_TRUE(r.read_error) << victim;
        if (victim == cd - 1) {
            EXPECT_EQ(r.read_error->text(), "authentication code mismatch");
        }
    }
}

// ---------------------------------------------------------------- traditional encryption

TEST(ZipEngine, TraditionalEncryptionFromZip) {
    if (!have_tool("zip")) GTEST_SKIP() << "zip is not installed";
    ScratchDir d;
    write_file(d / "in/secret.txt", "the traditional cipher is weak\n");
    // -0 stores the data without compression, so reading it back exercises the cipher alone.
    ASSERT_EQ(run("cd " + q(d / "in") + " && zip -q -0 -P letmein ../t.zip secret.txt"), 0);
    ASSERT_EQ(run("cd " + q(d / "in") + " && zip -q -9 -P letmein ../td.zip secret.txt"), 0);
    auto o = open_bytes(load(d / "t.zip"));
    ASSERT_TRUE(o->archive);
    EXPECT_TRUE(o->archive->entry(0).encrypted());
    EXPECT_EQ(read_entry(*o->archive, 0, "letmein").data, "the traditional cipher is weak\n");
    // This cipher's early check is a single byte, so about one wrong password in 256 gets past it.
    // Which of the two errors appears depends on the random bytes in the file's encryption header,
    // and the test accepts both.
    auto wrong = read_entry(*o->archive, 0, "nope");
    // Either the check byte rejects it at once or the CRC does at the end.
    EXPECT_TRUE(wrong.open_error || wrong.read_error);
    if (wrong.open_error) {
        EXPECT_EQ(from_zip(*wrong.open_error).kind(), ErrorKind::WrongPassword);
    }
}

// ---------------------------------------------------------------- names

TEST(ZipEngine, UnicodePathFieldNamesLegacyEntriesWhenItsCrcMatches) {
    // Entries written with a code-page name and the UTF-8 name in field 0x7075.
    auto make = [](std::string_view stored, std::string_view utf8, std::uint32_t crc) {
        Bytes b = build({{std::string(stored), "x"}});
        // Flags are at offset 6 in a local header and at 8 in a central record. Both are cleared
        // so that neither claims the name is UTF-8.
        zip::put16(&b[6], 0);  // no UTF-8 flag
        zip::put16(&b[find(b, zip::kCentralSig) + 8], 0);
        // Rebuild the central record with the extra field (local header untouched).
        std::size_t cd = find(b, zip::kCentralSig);
        // With one entry the central directory is a single record, so the bytes from cd to here
        // are that record.
        std::size_t end = find(b, zip::kEndSig);
        Bytes field;
        zip::ByteSink s{field};
        s.u16(zip::kExtraUnicodePath);
        // The length covers what follows it: one version byte, four bytes of CRC and the UTF-8
        // name.
        s.u16(static_cast<std::uint16_t>(5 + utf8.size()));
        // The sink appends to this same vector, so pushing the version byte directly keeps it in
        // sequence between the length and the CRC.
        field.push_back(1);
        s.u32(crc);
        s.bytes(utf8);
        Bytes rec(b.begin() + static_cast<std::ptrdiff_t>(cd), b.begin() + static_cast<std::ptrdiff_t>(end));
        // The central record's extra length is at offset 30. It is added to rather than replaced,
        // so a field already there would be kept.
        zip::put16(&rec[30], static_cast<std::uint16_t>(zip::get16(&rec[30]) + field.size()));
        // The new field goes behind the existing extra data. The length at 30 already includes it
        // by now, so its size is taken off again: 46 + name + old extra length.
        rec.insert(rec.begin() + 46 + static_cast<std::ptrdiff_t>(stored.size()) + zip::get16(&rec[30]) -
                       static_cast<std::ptrdiff_t>(field.size()),
                   field.begin(), field.end());
        Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cd));
        out.insert(out.end(), rec.begin(), rec.end());
        Bytes eocd(b.begin() + static_cast<std::ptrdiff_t>(end), b.end());
        // The directory has grown, so its size at offset 12 of the end record must follow. Its
        // start has not moved, and the offset field can stay.
        zip::put32(&eocd[12], static_cast<std::uint32_t>(rec.size()));
        out.insert(out.end(), eocd.begin(), eocd.end());
        return out;
    };
    std::string stored = "\x8f\xa8\xe1\xec\xac\xae.txt";  // "Письмо.txt" in code page 866
    // The CRC is taken over the stored name's bytes, not the UTF-8 ones. That is how the field
    // shows which name it belongs to.
    auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size())));
    {
        auto o = open_bytes(make(stored, "Письмо.txt", crc));
        ASSERT_TRUE(o->archive) << error_text(o);
        EXPECT_EQ(o->archive->name(0), "Письмо.txt");
        EXPECT_EQ(read_entry(*o->archive, 0).data, "x");
    }
    {
        // A stale field (the name was changed after it was written) is ignored: the stored
        // name is read in its detected code page.
        auto o = open_bytes(make(stored, "Другое.txt", crc ^ 1));
        ASSERT_TRUE(o->archive);
        // Both names differ from the stored bytes, so the result tells the two paths apart:
        // "Другое" would mean the stale field was used.
        EXPECT_EQ(o->archive->name(0), "Письмо.txt");
        // The flag marks a name that had to be decoded from a code page.
        EXPECT_TRUE(o->archive->decoded_name(0).legacy);
    }
}

// ---------------------------------------------------------------- records as other writers make them

namespace {

// Replaces the name bytes `from` with `to` (the same length) in every local and central
// record, and clears bit 11, as writers that store names in a code page leave it.
void store_name_as(Bytes& b, const std::string& from, const std::string& to) {
    // Equal lengths mean that no record moves, so no length or offset elsewhere needs adjusting.
    EXPECT_EQ(from.size(), to.size());
    for (std::uint32_t sig : {zip::kLocalSig, zip::kCentralSig}) {
        // A central record has a longer fixed part than a local header, 46 bytes against 30, and
        // its flags sit two bytes further on.
        std::size_t name_at = sig == zip::kLocalSig ? 30 : 46, flags_at = sig == zip::kLocalSig ? 6 : 8;
        for (std::size_t at = find(b, sig); at != std::string::npos; at = find(b, sig, at + 4)) {
            // Only from.size() bytes are compared, so a longer name that begins with `from` would
            // match too. Callers need placeholders that no other name starts with.
            if (std::memcmp(&b[at + name_at], from.data(), from.size()) != 0) continue;
            std::memcpy(&b[at + name_at], to.data(), to.size());
            zip::put16(&b[at + flags_at], zip::get16(&b[at + flags_at]) & ~zip::kFlagUtf8);
        }
    }
}

// What the public calls made of one archive, listing and extraction side by side.
struct Listed {
    std::vector<Entry> entries;
    std::optional<ExtractReport> report;
    std::string error;
    std::map<std::string, std::string> tree;  // what extraction wrote: "D" or the contents
};

// The archive and the output folder vanish on return, so everything a test looks at is copied into
// the result first.
Listed list_and_extract(const Bytes& b) {
    Listed out;
    ScratchDir d;
    save(d / "a.zip", b);
    auto l = list(d / "a.zip");
    if (l) out.entries = std::move(*l);
    else out.error = l.error().display();
    // Extraction is tried even when the listing failed, and its message is appended to the other.
    // An empty error therefore means that both succeeded.
    auto x = extract(d / "a.zip", d / "out", ExtractOptions{});
    if (!x) {
        out.error += x.error().display();
        return out;
    }
    out.report = std::move(*x);
    // The walk comes after a successful extraction, when the output folder can be expected to
    // exist. Paths are taken relative to it, so keys look like entry names.
    for (auto& e : std::filesystem::recursive_directory_iterator(d / "out")) {
        std::string rel = e.path().lexically_relative(d / "out").string();
        out.tree[rel] = e.is_directory() ? "D" : read_file(e.path());
    }
    return out;
}

}  // namespace

TEST(ZipEngine, NamesWithoutTheUtf8Flag) {
    // Placeholders of the stored names' lengths, replaced by the stored bytes afterwards.
    auto ph = [](std::size_t n, char c) { return std::string(n, c); };
    // A literal is broken in some strings of this test where the next character could be read as
    // another hex digit of the escape.
    const std::string koi8_report = "\xef\xd4\xde\xa3\xd4 \xda\xc1 \xd1\xce\xd7\xc1\xd2\xd8.txt";  // KOI8-R
    const std::string koi8_dir = "\xe4\xcf\xcb\xd5\xcd\xc5\xce\xd4\xd9";
    const std::string koi8_letter = koi8_dir + "/\xf0\xc9\xd3\xd8\xcd\xcf \xc4\xd2\xd5\xc7\xd5.txt";
    struct Case {
        const char* what;
        std::vector<std::string> stored;  // the names' bytes, bit 11 clear
        std::vector<std::string> want;    // the names read
        // Expected for each non-ASCII name of the case. UTF-8 without the flag counts as
        // recognised, not as legacy.
        bool legacy;
    };
    const Case cases[] = {
        // macOS's archiver and Info-ZIP on Unix store UTF-8 without the flag.
        {"UTF-8", {"\xc3\x9c" "bersicht.txt", "caf\xc3\xa9/cr\xc3\xa8me.txt"}, {"Übersicht.txt", "café/crème.txt"}, false},
        // KOI8-R, told apart only over the names together.
        {"KOI8-R", {koi8_report, koi8_letter}, {"Отчёт за январь.txt", "Документы/Письмо другу.txt"}, true},
        // No confident answer: code page 437.
        {"code page 437", {"\x9a" "bersicht.txt", "Gr\x94\xe1" "e.doc"}, {"Übersicht.txt", "Größe.doc"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Member> members;
        // Each placeholder is a run of its own letter, "aaa..." then "bbb...", as long as the
        // bytes that will replace it. Distinct letters let store_name_as() find each one
        // separately.
        for (std::size_t i = 0; i < c.stored.size(); ++i)
            members.push_back({ph(c.stored[i].size(), static_cast<char>('a' + i)), "data" + std::to_string(i)});
        // An ASCII name in each archive, to show that the chosen code page does not mark it as
        // legacy.
        members.push_back({"plain.txt", "p"});
        Bytes b = build(members);
        // The swap happens in the finished bytes, after the writer has laid out the records and
        // set its flags.
        for (std::size_t i = 0; i < c.stored.size(); ++i) store_name_as(b, members[i].name, c.stored[i]);
        auto got = list_and_extract(b);
        ASSERT_EQ(got.error, "");
        ASSERT_EQ(got.entries.size(), c.want.size() + 1);
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(got.entries[i].name, c.want[i]);
            EXPECT_EQ(got.entries[i].legacy_name, c.legacy);
            EXPECT_EQ(got.tree[c.want[i]], "data" + std::to_string(i));
        }
        EXPECT_FALSE(got.entries.back().legacy_name);  // plain ASCII is no legacy name
        // The report counts entries, not archives: two for each legacy case, since plain.txt does
        // not add to it.
        EXPECT_EQ(got.report->legacy_names, c.legacy ? c.want.size() : 0u);
    }
}

TEST(ZipEngine, DosDirectoryAttributeMakesAFolder) {
    // DOS and Windows writers mark a folder by the attribute 0x10 alone, without a "/".
    Bytes b = build({{"folder", ""}, {"folder/a.txt", "A"}, {"flagged.txt", "has data"}});
    // All three entries get the attribute, so the test separates them by their content alone: the
    // empty one becomes a folder, the two with data stay files.
    for (std::size_t at = find(b, zip::kCentralSig); at != std::string::npos; at = find(b, zip::kCentralSig, at + 4)) {
        // The high byte of this field is the host system, and zero is MS-DOS. The Unix mode the
        // writer left would otherwise speak for a regular file; the next line overwrites it as
        // well.
        zip::put16(&b[at + 4], 0);  // made by MS-DOS
        zip::put32(&b[at + 38], 0x10);
    }
    auto got = list_and_extract(b);
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.entries.size(), 3u);
    EXPECT_TRUE(got.entries[0].is_dir);
    EXPECT_FALSE(got.entries[1].is_dir);
    // The attribute on an entry with data does not throw the data away.
    EXPECT_FALSE(got.entries[2].is_dir);
    EXPECT_EQ(got.tree, (std::map<std::string, std::string>{
                            {"folder", "D"}, {"folder/a.txt", "A"}, {"flagged.txt", "has data"}}));
}

TEST(ZipEngine, LocalHeaderWithOtherNameAndExtraLengths) {
    // The local header of the last entry carries a longer name and an extra field that the
    // central record does not: the data follows the local header's own lengths, and the
    // name is the central directory's.
    Bytes good = build({{"a.txt", "first"}, {"b.txt", "second"}});
    // Starting at 4 steps past the first entry's signature at offset 0.
    std::size_t local2 = find(good, zip::kLocalSig, 4);
    std::size_t cd = find(good, zip::kCentralSig);
    std::size_t end = find(good, zip::kEndSig);
    const std::string local_name = "other/b.txt";
    const Bytes extra = {0x55, 0x54, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};  // a timestamp field
    // Keeps everything up to and including the second local header's 30 fixed bytes; its name and
    // extra data are written afresh after them.
    Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(local2 + 30));
    // Offsets 26 and 28 of a local header hold the name's length and the extra data's length.
    zip::put16(&b[local2 + 26], static_cast<std::uint16_t>(local_name.size()));
    zip::put16(&b[local2 + 28], static_cast<std::uint16_t>(extra.size()));
    b.insert(b.end(), local_name.begin(), local_name.end());
    b.insert(b.end(), extra.begin(), extra.end());
    // The added 5 skips the old name "b.txt"; the entry's data, the central directory and the end
    // record follow unchanged.
    b.insert(b.end(), good.begin() + static_cast<std::ptrdiff_t>(local2 + 30 + 5), good.end());
    // 11 bytes of name and 9 of extra data in place of 5 make 15.
    std::size_t delta = b.size() - good.size();
    // The directory starts 15 bytes later, so its offset in the end record moves too. The second
    // entry's own offset stays valid, as the insertion lies behind the start of its header.
    zip::put32(&b[end + delta + 16], static_cast<std::uint32_t>(cd + delta));
    auto got = list_and_extract(b);
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.entries.size(), 2u);
    EXPECT_EQ(got.entries[1].name, "b.txt");
    EXPECT_EQ(got.tree, (std::map<std::string, std::string>{{"a.txt", "first"}, {"b.txt", "second"}}));
    if (have_tool("unzip")) {
        ScratchDir d;
        save(d / "m.zip", b);
        // A second opinion that this is a legal archive, not just one that our reader happens to
        // accept.
        EXPECT_EQ(capture("unzip -p " + q(d / "m.zip") + " b.txt 2>/dev/null"), "second");
    }
}

// ---------------------------------------------------------------- hostile input

TEST(ZipEngine, HostileArchivesAreRefused) {
    Bytes good = build({{"a.txt", "aaaa"}, {"b.txt", "bbbbbbbb"}});
    std::size_t cd = find(good, zip::kCentralSig);
    std::size_t cd2 = find(good, zip::kCentralSig, cd + 1);
    std::size_t end = find(good, zip::kEndSig);
    std::size_t local2 = find(good, zip::kLocalSig, 1);

    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* expect;  // part of the error text
    };
    std::vector<Case> cases = {
        {"empty file", [](Bytes& b) { b.clear(); }, "could not find central directory end"},
        {"truncated in the central directory", [&](Bytes& b) { b.resize(cd + 10); }, "could not find central directory end"},
        {"no end record", [&](Bytes& b) { b.resize(end); }, "could not find central directory end"},
        {"central directory offset past the file", [&](Bytes& b) { zip::put32(&b[end + 16], 0x7FFFFFF0); }, "out of range"},
        {"central directory size past the file", [&](Bytes& b) { zip::put32(&b[end + 12], 0x7FFFFFF0); }, "out of range"},
        {"huge entry count", [&](Bytes& b) { zip::put16(&b[end + 10], 0xFFF0); zip::put16(&b[end + 8], 0xFFF0); }, "entry count"},
        {"local offset past the data", [&](Bytes& b) { zip::put32(&b[cd2 + 42], 0x70000000); }, "outside the archive's data"},
        {"two entries share one local header", [&](Bytes& b) { zip::put32(&b[cd2 + 42], 0); }, "overlap"},
        {"compressed size reaching into the next entry",
         [&](Bytes& b) { zip::put32(&b[cd + 20], 100); }, "overlaps entry \"b.txt\""},
        {"compressed size reaching into the central directory",
         [&](Bytes& b) { zip::put32(&b[cd2 + 20], 40); }, "overlaps the central directory"},
        {"central signature broken", [&](Bytes& b) { b[cd2] = 'X'; }, "central directory"},
    };
    for (auto& c : cases) {
        Bytes b = good;
        c.damage(b);
        auto o = open_bytes(b);
        ASSERT_FALSE(o->archive) << c.what;
        EXPECT_NE(o->error->text().find(c.expect), std::string::npos) << c.what << ": " << o->error->text();
        EXPECT_EQ(from_zip(*o->error).kind(), ErrorKind::Damaged) << c.what;
    }

    // Faults found at the local header.
    struct LocalCase {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* expect;
    };
    std::vector<LocalCase> local = {
        {"local signature", [&](Bytes& b) { b[local2] = 'X'; }, "local file header signature"},
        {"method disagrees", [&](Bytes& b) { zip::put16(&b[local2 + 8], 8); }, "disagrees with the central directory"},
        {"local extra field pushes the data into the central directory",
         [&](Bytes& b) { zip::put16(&b[local2 + 28], 200); }, "overlaps the central directory"},
    };
    for (auto& c : local) {
        Bytes b = good;
        c.damage(b);
        auto o = open_bytes(b);
        ASSERT_TRUE(o->archive) << c.what << ": " << error_text(o);
        EXPECT_TRUE(o->archive->locate(0));
        auto r = o->archive->locate(1);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().text().find(c.expect), std::string::npos) << c.what << ": " << r.error().text();
    }

    // Faults found in the data.
    {
        Bytes b = good;
        b[local2 + 30 + 5] ^= 1;  // one data byte of b.txt
        auto o = open_bytes(b);
        auto r = read_entry(*o->archive, 1);
        ASSERT_TRUE(r.read_error);
        EXPECT_EQ(r.read_error->text(), "Invalid checksum");
        EXPECT_EQ(Error::io(*r.read_error).display(), "io: Invalid checksum");
    }
    {
        Bytes b = good;
        zip::put32(&b[cd + 24], 2);  // declared size smaller than the stored data
        auto o = open_bytes(b);
        auto r = read_entry(*o->archive, 0);
        ASSERT_TRUE(r.read_error);
        EXPECT_NE(r.read_error->text().find("longer than its declared size"), std::string::npos);
    }
    {
        Bytes b = good;
        zip::put16(&b[cd + 10], 7);  // Tokenize
        zip::put16(&b[8], 7);
        auto o = open_bytes(b);
        auto r = read_entry(*o->archive, 0);
        ASSERT_TRUE(r.open_error);
        EXPECT_EQ(from_zip(*r.open_error).display(), "archive is damaged: compression method not supported: 7");
    }
}

TEST(ZipEngine, PrefixedArchiveOffsetsAreShifted) {
    // A self-extractor stub in front: offsets in the archive count from its own start.
    Bytes b = build({{"a.txt", "aaaa"}});
    // The offsets inside the archive are left as they were, so each is now 1000 bytes short of the
    // real position.
    Bytes stub(1000, 0x90);
    stub.insert(stub.end(), b.begin(), b.end());
    auto o = open_bytes(stub);
    ASSERT_TRUE(o->archive) << error_text(o);
    EXPECT_EQ(read_entry(*o->archive, 0).data, "aaaa");
}

TEST(ZipEngine, TrailingCommentIsSkipped) {
    Bytes b = build({{"a.txt", "aaaa"}});
    std::string comment(300, 'c');
    // The end record closes with the comment's length, and without a comment these are the file's
    // last two bytes. With 300 bytes added, the record is no longer at the very end and has to be
    // searched for.
    zip::put16(&b[b.size() - 2], static_cast<std::uint16_t>(comment.size()));
    b.insert(b.end(), comment.begin(), comment.end());
    auto o = open_bytes(b);
    ASSERT_TRUE(o->archive) << error_text(o);
    EXPECT_EQ(o->archive->name(0), "a.txt");
}

TEST(ZipEngine, Zip64RecordsAreWrittenAndRead) {
    // The large-file flag on a small file: ZIP64 local and central fields.
    auto bytes = build({{"big", "not so big", false, std::nullopt, true}});
    auto o = open_bytes(bytes);
    ASSERT_TRUE(o->archive) << error_text(o);
    // Ten characters, although the entry was written in the form meant for sizes that do not fit
    // in 32 bits.
    EXPECT_EQ(o->archive->entry(0).size, 10u);
    EXPECT_EQ(read_entry(*o->archive, 0).data, "not so big");
    // The checks above have run by now; only the peer's part is skipped.
    if (!have_tool("unzip")) GTEST_SKIP() << "unzip is not installed";
    ScratchDir d;
    save(d / "z.zip", bytes);
    EXPECT_EQ(run("unzip -tq " + q(d / "z.zip") + " >/dev/null"), 0);
}

TEST(ZipEngine, Zip64EndRecordsForManyEntries) {
    std::vector<Member> many;
    // More than the 65,535 that the end record's 16-bit count can express. Empty contents keep the
    // archive small.
    for (int i = 0; i < 70000; ++i) many.push_back({"f" + std::to_string(i), ""});
    auto bytes = build(many);
    // Looking at the last 200 bytes is enough: the ZIP64 end record (56), its locator (20) and the
    // ordinary end record (22) take 98.
    EXPECT_NE(find(bytes, zip::kZip64EndSig, bytes.size() - 200), std::string::npos);
    auto o = open_bytes(bytes);
    ASSERT_TRUE(o->archive) << error_text(o);
    EXPECT_EQ(o->archive->size(), 70000u);
    EXPECT_EQ(o->archive->name(69999), "f69999");
    // Without the ZIP64 records the 16-bit count wraps; the reader follows the records.
    Bytes plain = bytes;
    std::size_t z = find(plain, zip::kZip64EndSig, plain.size() - 200);
    // Without a comment the end record is exactly the last 22 bytes.
    Bytes eocd(plain.end() - 22, plain.end());
    // 70000 - 65536 = 4464, the count as a writer without ZIP64 would leave it.
    zip::put16(&eocd[8], 70000 & 0xFFFF);
    zip::put16(&eocd[10], 70000 & 0xFFFF);
    // Cutting here removes the ZIP64 end record, the locator and the old end record together; the
    // edited end record is put back below.
    plain.resize(z);
    // The directory's size is worked out again as the distance from its first record to the cut.
    zip::put32(&eocd[12], static_cast<std::uint32_t>(z - find(plain, zip::kCentralSig)));
    plain.insert(plain.end(), eocd.begin(), eocd.end());
    auto p = open_bytes(plain);
    ASSERT_TRUE(p->archive) << error_text(p);
    // All entries are found, not just the 4464 the count admits to.
    EXPECT_EQ(p->archive->size(), 70000u);
}

TEST(ZipEngine, Zip64OverflowingFieldsAreRefused) {
    auto bytes = build({{"big", "0123456789", false, std::nullopt, true}});
    std::size_t cd = find(bytes, zip::kCentralSig);
    // The compressed size in the ZIP64 field: claim 2^64 - 1.
    std::size_t field = cd + 46 + 3 + 4;
    // The field lists the uncompressed size first, so the compressed one is 8 bytes in. With this
    // value, the sum of start and length wraps around 2^64 to a small number, and the overlap has
    // to be noticed all the same.
    zip::put64(&bytes[field + 8], ~std::uint64_t(0));
    auto o = open_bytes(bytes);
    ASSERT_FALSE(o->archive);
    EXPECT_NE(o->error->text().find("overlaps"), std::string::npos) << o->error->text();
    // A ZIP64 field too short for the values it must hold.
    bytes = build({{"big", "0123456789", false, std::nullopt, true}});
    // The two bytes before the values are the field's length. The rebuilt archive has the same
    // layout, so the offset still holds. Eight bytes leave room for one size where two are needed.
    zip::put16(&bytes[field - 2], 8);
    o = open_bytes(bytes);
    ASSERT_FALSE(o->archive);
    EXPECT_EQ(o->error->text(), "invalid Zip archive: ZIP64 extra field of entry \"big\" is too short");
}

// ---------------------------------------------------------------- peers read what we write

TEST(ZipEngine, PeersAcceptAesEntries) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir d;
    // The non-ASCII letter checks that both programs derive the key from the same bytes.
    std::string pw = "pässword";
    save(d / "aes.zip", build({{"dir/", "", true, pw}, {"dir/small", "tiny", false, pw},
                               {"dir/large", std::string(5000, 'L'), false, pw}}));
    EXPECT_EQ(run("7zz t -p" + q(pw) + " " + q(d / "aes.zip") + " >/dev/null"), 0);
    std::string slt = capture("7zz l -slt -p" + q(pw) + " " + q(d / "aes.zip"));
    // The peer names the key size it found and confirms that the data is stored, not compressed.
    EXPECT_NE(slt.find("Method = AES-256 Store"), std::string::npos) << slt;
    // AE-2 stores no CRC, so the peer shows none for the small entry; AE-1 keeps it.
    auto block = [&](const std::string& path) {
        // Cuts one entry's paragraph out of the listing, from its path to the next blank line. An
        // unknown path gives an empty string, which makes the searches below fail.
        std::size_t at = slt.find("Path = " + path + "\n");
        return at == std::string::npos ? std::string() : slt.substr(at, slt.find("\n\n", at) - at);
    };
    EXPECT_NE(block("dir/small").find("CRC = \n"), std::string::npos) << block("dir/small");
    char crc_text[16];
    // Eight upper-case digits with leading zeros, to match the way the peer prints a CRC.
    std::snprintf(crc_text, sizeof crc_text, "%08X", static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(std::string(5000, 'L').data()), 5000)));
    EXPECT_NE(block("dir/large").find(std::string("CRC = ") + crc_text), std::string::npos) << block("dir/large");
    EXPECT_EQ(capture("7zz x -so -p" + q(pw) + " " + q(d / "aes.zip") + " dir/large 2>/dev/null"), std::string(5000, 'L'));
    // The peer must also refuse a wrong password, which shows that its success above was no
    // accident.
    EXPECT_NE(run("7zz t -pwrong " + q(d / "aes.zip") + " >/dev/null 2>&1"), 0);
}

namespace {
// A seekable sink that keeps nothing.
class NullWriter final : public io::Writer {
public:
    io::IoResult<void> write(std::span<const std::uint8_t> d) override {
        pos_ += d.size();
        // The end is the furthest position reached, so going back to rewrite a header does not
        // shorten the imagined file.
        end_ = std::max(end_, pos_);
        return {};
    }
    io::IoResult<std::uint64_t> seek(std::int64_t off, io::Whence wh) override {
        // A negative offset becomes a huge unsigned number, and the addition wraps to the right
        // result: from an end of 100, -4 gives 96.
        pos_ = (wh == io::Whence::End ? end_ : wh == io::Whence::Cur ? pos_ : 0) + static_cast<std::uint64_t>(off);
        return pos_;
    }

private:
    std::uint64_t pos_ = 0, end_ = 0;
};
}  // namespace

TEST(ZipEngine, FourGigabytesNeedTheLargeFileFlag) {
    // 0xFFFFFFFE bytes fit; one more without the flag is refused as the data arrives.
    NullWriter out;
    zip::Writer w(out);
    zip::EntrySettings s;
    s.method = zip::kStored;
    ASSERT_TRUE(w.start_file("huge", s));
    // One block of 1 MiB is written over and over, so four gigabytes pass through without being
    // held in memory or on disk.
    std::vector<std::uint8_t> chunk(1 << 20, 0);
    // This makes 4095 full blocks and a last one that is two bytes short; each write has to be
    // accepted.
    std::uint64_t left = 0xFFFFFFFEull;
    while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        ASSERT_TRUE(w.write(std::span(chunk).first(n)));
        left -= n;
    }
    // The total would become 0xFFFFFFFF, the value that a 32-bit size field reserves to say that
    // the real size is in a ZIP64 field.
    auto over = w.write(std::span(chunk).first(1));
    // The refusal comes from this write, not from a later finish(), so a caller learns of it
    // before sending more data.
    ASSERT_FALSE(over);
    EXPECT_EQ(from_zip(over.error()).display(), "io: Large file option has not been set");
}
