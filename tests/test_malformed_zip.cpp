// Damaged and hostile ZIP archives through the library's operations. Each case writes its
// archive byte by byte (local headers, central directory, end records, ZIP64 records, data
// descriptors) and pins the outcome: the kind of error, or success with the exact tree.
#include <zlib.h>

#include <functional>

#include <gtest/gtest.h>

#include "malformed_harness.hpp"

using namespace kestravon;
using namespace kestravon::test;
using namespace kestravon::test::malformed;

namespace {

// ---------------------------------------------------------------- little-endian bytes

void put16(std::string& b, std::size_t at, std::uint16_t v) {
    // The low byte goes first, so 0x0201 is stored as 01 02. The bytes at `at` and `at + 1` must
    // already exist, because this overwrites in place; the add functions below grow the string
    // before they call it.
    b[at] = static_cast<char>(v);
    b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
// Room is made with zero bytes first and then filled, so the byte order lives in put16 alone.
// add32 and add64 follow the same pattern.
void add16(std::string& b, std::uint16_t v) {
    b.append(2, '\0');
    put16(b, b.size() - 2, v);
}
void add32(std::string& b, std::uint32_t v) {
    b.append(4, '\0');
    put32(b, b.size() - 4, v);
}
void add64(std::string& b, std::uint64_t v) {
    b.append(8, '\0');
    put64(b, b.size() - 8, v);
}

// zlib takes the length as a uInt, so the input has to stay below 4 GiB.
std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// The window size of -15 asks zlib for a bare deflate stream without its own header and checksum,
// which is the form a ZIP member holds. Since deflateBound gives the worst-case output size, a
// single call with Z_FINISH completes the stream, and the string is then cut to what was really
// written.
std::string raw_deflate(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// `n` zero bytes, deflated without holding them.
std::string deflated_zeros(std::uint64_t n, std::uint32_t& crc) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // One block of 1 MiB of zeros is fed again and again, and output leaves through a 64 KiB
    // buffer. For 256 MiB the loop runs 256 times, yet memory holds little more than the
    // compressed result.
    std::vector<Bytef> zeros(1 << 20, 0), buf(1 << 16);
    std::string out;
    crc = 0;
    std::uint64_t left = n;
    for (;;) {
        uInt chunk = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
        crc = static_cast<std::uint32_t>(crc32(crc, zeros.data(), chunk));
        left -= chunk;
        z.next_in = zeros.data();
        z.avail_in = chunk;
        // Z_FINISH has to go with the last chunk, because it tells zlib to close the stream. When
        // `n` is zero, the first chunk is empty and already the last.
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&z, flush);
            // A completely filled buffer may mean that zlib still has output waiting, so the inner
            // loop calls again until some room is left over. The part actually written is the
            // buffer size less avail_out.
            out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH && rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return out;
}

// The traditional PKWARE cipher, written out here so that the archives do not come from the
// engine under test.
class ZipCipher {
public:
    // The three keys start from fixed values and the password is mixed in byte by byte. The state
    // then moves on with the data, so one object handles one stream from its start; a second
    // stream needs a new object.
    explicit ZipCipher(const std::string& password) {
        for (char c : password) update(static_cast<std::uint8_t>(c));
    }
    std::string encrypt(std::string data) {
        for (auto& c : data) {
            // The plain byte is kept before it is overwritten, because the keys advance on plain
            // text, not on cipher text. The key byte must also be taken before update(), or the
            // two directions would drift apart.
            std::uint8_t p = static_cast<std::uint8_t>(c);
            c = static_cast<char>(p ^ stream());
            update(p);
        }
        return data;
    }
    std::string decrypt(std::string data) {
        for (auto& c : data) {
            // Here the plain byte is known only after the XOR, so it is recovered first and then
            // fed to update(), which leaves the keys just as encrypt() left them.
            std::uint8_t p = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ stream());
            c = static_cast<char>(p);
            update(p);
        }
        return data;
    }

private:
    static std::uint32_t crc_byte(std::uint32_t crc, std::uint8_t b) {
        crc ^= b;
        // One bit of CRC-32 per round. The term 0 - (crc & 1) is all ones when the low bit is set
        // and zero otherwise, so the polynomial is applied without a branch. The inversions that
        // crc32() does before and after are left out, as the cipher works on the bare register.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        return crc;
    }
    std::uint8_t stream() const {
        std::uint16_t t = static_cast<std::uint16_t>(k2_ | 2);
        // The cast to unsigned matters: the largest product, 65535 * 65534 = 4294770690, fits in
        // 32 unsigned bits but would overflow a signed int.
        return static_cast<std::uint8_t>((static_cast<unsigned>(t) * (t ^ 1u)) >> 8);
    }
    void update(std::uint8_t p) {
        // The order is part of the cipher: the second key uses the new low byte of the first, and
        // the third uses the new top byte of the second.
        k0_ = crc_byte(k0_, p);
        k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
        k2_ = crc_byte(k2_, static_cast<std::uint8_t>(k1_ >> 24));
    }
    std::uint32_t k0_ = 0x12345678, k1_ = 0x23456789, k2_ = 0x34567890;
};

// ---------------------------------------------------------------- the archive writer

constexpr std::uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50,
                        kZip64EndSig = 0x06064b50, kZip64LocatorSig = 0x07064b50, kDescriptorSig = 0x08074b50;
// A Unix file mode sits in the upper 16 bits of the external attributes. 0120000 marks a symbolic
// link and 0777 its permissions; the central header must also say it was made on Unix for the mode
// to count.
constexpr std::uint32_t kUnixLink = 0120777u << 16;

// Describes one member as make_zip() should write it. The optional fields override what would be
// worked out from `data`, so a header can disagree with its contents. Setting `payload` alone
// leaves the CRC and size computed from `data`; a case that wants them to match the payload has to
// set them as well.
struct ZEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 0;  // 0 stored, 8 deflated; anything else stores `data` as it is
    std::uint32_t external = 0;
    bool descriptor = false;
    // Read only together with `descriptor`. Without the signature the descriptor is four bytes
    // shorter and starts directly with the CRC.
    bool descriptor_sig = true;
    bool zip64 = false;  // sizes in ZIP64 extra fields, local and central
    std::optional<std::string> password;  // traditional encryption
    // Goes into the local header alone, so the two copies of the name can differ.
    std::optional<std::string> local_name;
    std::optional<std::string> payload;  // the bytes after the local header, as given
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> size;  // declared uncompressed size
};

// The archive bytes with the offsets of its structures, so that a case can damage one exact field.
// `local`, `data` and `central` are indexed by entry order. The offsets hold only while a patch
// overwrites bytes in place; inserting or removing bytes shifts what follows. `zip64_end` and
// `locator` stay 0 unless ZIP64 end records were requested.
struct ZImage {
    std::string b;
    std::vector<std::size_t> local, data, central;
    std::size_t cd_start = 0, eocd = 0, zip64_end = 0, locator = 0;
};

// Writes the archive in file order: local headers with their data, then the central directory,
// then the end records. The first pass remembers CRC and sizes in `done`, because the central
// headers repeat them and sizes are settled only after compression and encryption.
ZImage make_zip(const std::vector<ZEntry>& entries, bool zip64_end = false) {
    ZImage z;
    struct Done {
        std::uint32_t crc;
        std::uint64_t csize, usize;
    };
    std::vector<Done> done;
    for (const auto& e : entries) {
        std::uint32_t crc = e.crc.value_or(crc_of(e.data));
        std::string payload;
        if (e.payload) payload = *e.payload;
        else payload = e.method == 8 ? raw_deflate(e.data) : e.data;
        // Bit 11 declares UTF-8 names, bit 3 says a data descriptor follows, and bit 0 marks
        // encryption.
        std::uint16_t flags = 0x0800;
        if (e.descriptor) flags |= 0x0008;
        if (e.password) {
            flags |= 0x0001;
            // Traditional encryption puts 12 bytes before the data, and the last one lets a reader
            // test the password. It is the top byte of the CRC, or of the DOS time when a
            // descriptor is used, since the CRC is then not yet known at that point. The other
            // bytes are constant, so the archive is the same on each run.
            std::string head(12, 'h');
            head[11] = static_cast<char>(e.descriptor ? 0 : crc >> 24);  // dos time is 0
            // The 12 bytes and the data form one cipher stream, so they are encrypted together.
            // The compressed size taken below therefore includes them: 13 stored bytes count as
            // 25.
            payload = ZipCipher(*e.password).encrypt(head + payload);
        }
        std::uint64_t usize = e.size.value_or(e.data.size());
        Done d{crc, payload.size(), usize};
        done.push_back(d);

        // value_or returns a new string; binding it to a const reference keeps it alive until the
        // end of this loop pass.
        const std::string& lname = e.local_name.value_or(e.name);
        z.local.push_back(z.b.size());
        add32(z.b, kLocalSig);
        add16(z.b, e.zip64 ? 45 : 20);
        add16(z.b, flags);
        add16(z.b, e.method);
        add16(z.b, 0);     // time
        add16(z.b, 0x21);  // 1980-01-01
        // With a descriptor, the CRC and both sizes are zero here and come after the data. With
        // ZIP64 sizes and no descriptor, the all-ones values point the reader to the extra field.
        add32(z.b, e.descriptor ? 0 : crc);
        add32(z.b, e.descriptor ? 0 : e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(d.csize));
        add32(z.b, e.descriptor ? 0 : e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(d.usize));
        add16(z.b, static_cast<std::uint16_t>(lname.size()));
        add16(z.b, e.zip64 ? 20 : 0);
        z.b += lname;
        if (e.zip64) {
            // Extra field 1 carries 16 bytes, 20 with its own id and length. It puts the
            // uncompressed size before the compressed one, the reverse of the header and the
            // descriptor, which the ZIP64 patches have to respect.
            add16(z.b, 1);
            add16(z.b, 16);
            add64(z.b, d.usize);
            add64(z.b, d.csize);
        }
        // Taken after the name and extra field, so it is the first byte of the payload; for an
        // encrypted entry that is the start of the 12-byte encryption header.
        z.data.push_back(z.b.size());
        z.b += payload;
        if (e.descriptor) {
            // The descriptor takes 16 bytes with the signature and 12 without; ZIP64 sizes add 8
            // to either.
            if (e.descriptor_sig) add32(z.b, kDescriptorSig);
            add32(z.b, crc);
            if (e.zip64) {
                add64(z.b, d.csize);
                add64(z.b, d.usize);
            } else {
                add32(z.b, static_cast<std::uint32_t>(d.csize));
                add32(z.b, static_cast<std::uint32_t>(d.usize));
            }
        }
    }
    z.cd_start = z.b.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // Rebuilt with the same bits as the local flags, because a reader that compares the two
        // copies refuses a difference in the encryption bit.
        std::uint16_t flags = 0x0800 | (e.descriptor ? 0x0008 : 0) | (e.password ? 0x0001 : 0);
        z.central.push_back(z.b.size());
        add32(z.b, kCentralSig);
        add16(z.b, (3 << 8) | 30);  // made on Unix
        add16(z.b, e.zip64 ? 45 : 20);
        add16(z.b, flags);
        add16(z.b, e.method);
        add16(z.b, 0);
        add16(z.b, 0x21);
        add32(z.b, done[i].crc);
        // Real sizes stand here even for an entry with a descriptor, so a reader can find the end
        // of its data without scanning for it.
        add32(z.b, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(done[i].csize));
        add32(z.b, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(done[i].usize));
        add16(z.b, static_cast<std::uint16_t>(e.name.size()));
        add16(z.b, e.zip64 ? 20 : 0);
        add16(z.b, 0);  // comment
        add16(z.b, 0);  // disk
        add16(z.b, 0);  // internal attributes
        add32(z.b, e.external);
        // The fixed part of a central header is 46 bytes. The cases patch it by offset: CRC at 16,
        // compressed size at 20, name length at 28, disk at 34 and this local header offset at 42.
        add32(z.b, static_cast<std::uint32_t>(z.local[i]));
        z.b += e.name;
        if (e.zip64) {
            add16(z.b, 1);
            add16(z.b, 16);
            add64(z.b, done[i].usize);
            add64(z.b, done[i].csize);
        }
    }
    // Measured before any end record is written, since those do not belong to the directory.
    std::size_t cd_size = z.b.size() - z.cd_start;
    if (zip64_end) {
        z.zip64_end = z.b.size();
        add32(z.b, kZip64EndSig);
        // The record counts the bytes after this field: 56 in all, less the 4-byte signature and
        // this 8-byte number, gives 44. The counts then stand at offsets 24 and 32, the directory
        // size at 40 and its offset at 48.
        add64(z.b, 44);
        add16(z.b, 45);
        add16(z.b, 45);
        add32(z.b, 0);
        add32(z.b, 0);
        add64(z.b, entries.size());
        add64(z.b, entries.size());
        add64(z.b, cd_size);
        add64(z.b, z.cd_start);
        z.locator = z.b.size();
        add32(z.b, kZip64LocatorSig);
        add32(z.b, 0);
        // Offset 8 of the locator points at the ZIP64 end record, which is why that record's
        // position was saved before it was written.
        add64(z.b, z.zip64_end);
        add32(z.b, 1);
    }
    z.eocd = z.b.size();
    add32(z.b, kEndSig);
    add16(z.b, 0);
    add16(z.b, 0);
    // With ZIP64 records the classic counts, size and offset are all ones, so the true values can
    // be found only through the locator. In this record the disk numbers are at 4 and 6, the
    // counts at 8 and 10, the directory size at 12, its offset at 16 and the comment length at 20.
    add16(z.b, zip64_end ? 0xFFFF : static_cast<std::uint16_t>(entries.size()));
    add16(z.b, zip64_end ? 0xFFFF : static_cast<std::uint16_t>(entries.size()));
    add32(z.b, zip64_end ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_size));
    add32(z.b, zip64_end ? 0xFFFFFFFFu : static_cast<std::uint32_t>(z.cd_start));
    add16(z.b, 0);
    return z;
}

std::string zip_of(const std::vector<ZEntry>& entries) { return make_zip(entries).b; }

ZEntry file(std::string name, std::string data, std::uint16_t method = 0) {
    ZEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

ZEntry first() { return file("first.txt", "first member\n"); }
// What remains when extraction reaches a later member and fails there: members are written in
// order and the finished one is kept. It has to match first().
const Tree kFirst = files({{"first.txt", "first member\n"}});

// A member after a harmless first one.
std::string after_first(ZEntry e) { return zip_of({first(), std::move(e)}); }

// A small archive the truncation cases cut: a folder, a stored and a deflated file.
ZImage small_archive() {
    // A name ending in a slash with no data is a folder member.
    ZEntry dir = file("docs/", "");
    // The truncation cases use these positions: 0 is the folder, 1 is a.txt and 2 is b.txt.
    // Reordering the list would move their cuts.
    return make_zip({dir, file("docs/a.txt", "alpha alpha alpha\n"), file("b.txt", std::string(3000, 'b'), 8)});
}
const Tree kSmall = files({{"docs/", ""}, {"docs/a.txt", "alpha alpha alpha\n"}, {"b.txt", std::string(3000, 'b')}});

// An archive written by the 7-Zip peer with WinZip AES-256, for the AES cases.
std::string peer_aes(const std::string& password, const std::string& data) {
    ScratchDir d;
    // The peer runs inside the input folder, so the member name has no directory part. Storing
    // without compression (-mx=0) keeps the encrypted text as long as the data, which the cases
    // that flip single bytes rely on. An empty result means that the peer failed.
    write_file(d / "in" / "secret.txt", data);
    int rc = run("cd " + q(d / "in") + " && 7zz a -tzip -mem=AES256 -mx=0 -p" + password + " ../a.zip secret.txt >/dev/null 2>&1");
    if (rc != 0) return {};
    return read_file(d / "a.zip");
}

// Where an entry's data starts in an archive written by a peer: after its local header.
std::size_t data_start(const std::string& b, std::size_t local) {
    auto u16 = [&](std::size_t at) {
        // The casts to an unsigned byte come first, because a char of 0x80 or more could otherwise
        // be sign-extended and spoil the length.
        return static_cast<std::size_t>(static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8));
    };
    // The fixed header is 30 bytes, with the name length at 26 and the extra length at 28. For
    // secret.txt without an extra field the data would start at 40.
    return local + 30 + u16(local + 26) + u16(local + 28);
}

// A ZIP archive holding `inner` (stored) under `name`.
std::string zip_holding(const std::string& name, const std::string& inner) { return zip_of({file(name, inner)}); }

// The image `make` gives, with `poke` applied, as bytes.
std::function<std::string()> patched(std::function<ZImage()> make, std::function<void(ZImage&)> poke) {
    // The archive is built when the returned function is called, not when the case is listed. Each
    // call patches a new image, so no damage carries over.
    return [make = std::move(make), poke = std::move(poke)] {
        ZImage z = make();
        poke(z);
        return z.b;
    };
}

// One harmless member, with the classic end record or with ZIP64 end records too.
ZImage first_only() { return make_zip({first()}); }
ZImage first_only_zip64() { return make_zip({first()}, true); }
// The first member and a second, a.txt holding `data`.
ZImage first_and(const std::string& data) { return make_zip({first(), file("a.txt", data)}); }
// One member "big" whose sizes stand in ZIP64 extra fields.
ZImage zip64_member() {
    // The three-letter name is built into the patches that use 46 + 3 as an offset; another length
    // would make them hit the wrong bytes.
    ZEntry e = file("big", "0123456789");
    e.zip64 = true;
    return make_zip({e});
}

// Both entry counts of the end record (this disk's and the total) set to `n`.
std::function<void(ZImage&)> entry_counts(std::uint16_t n) {
    return [n](ZImage& z) {
        // The central directory itself is left alone, so the declared count and the real number of
        // entries can be set against each other.
        put16(z.b, z.eocd + 8, n);
        put16(z.b, z.eocd + 10, n);
    };
}

// The peer's AES archive with the byte `at` bytes into the entry's data flipped by `mask`.
std::string peer_aes_flipped(const std::string& data, std::size_t at, std::uint8_t mask) {
    std::string b = peer_aes("right", data);
    // An empty string is passed on so that the test reports the peer's failure instead of indexing
    // into nothing.
    if (b.empty()) return b;
    b[data_start(b, 0) + at] ^= static_cast<char>(mask);
    return b;
}

// A deflated member of `kBombSize` zero bytes that declares `declared` bytes.
constexpr std::uint64_t kBombSize = 256u << 20;
std::string deflate_bomb(std::uint64_t declared) {
    // `data` is empty, so the CRC and size worked out from it would describe no bytes at all. The
    // payload, CRC and size are therefore all set by hand, and only the size is free to be untrue.
    ZEntry e = file("zeros.bin", "", 8);
    std::uint32_t crc;
    e.payload = deflated_zeros(kBombSize, crc);
    e.crc = crc;
    e.size = declared;
    return zip_of({e});
}

// ---------------------------------------------------------------- the cases

struct FileCase {
    // One row of the table. The archive is produced by `make` inside the test body, so listing the
    // cases does not build them, and a missing tool can skip the test before its generator runs.
    std::string name;
    std::function<std::string()> make;
    Op op;
    Want want;
    Setup setup = {};
    const char* tool = nullptr;             // a peer that the generator needs
    std::function<Tree()> tree = nullptr;  // the expected tree, when it is costly to work out
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of FileCase. Without
// it a failing case would be printed as raw object bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// 64 MiB is a quarter of the 256 MiB the bombs expand to, so an implementation that held the whole
// output would exceed it.
constexpr std::uint64_t kMemoryBound = 64u << 20;

Setup with_password(std::string p) {
    Setup s;
    s.password = std::move(p);
    return s;
}

// Renaming is the default, so a case that names no policy expects an occupied name to get a
// number, as in "dangle (2)".
Setup planted(Plants p, ConflictPolicy policy = ConflictPolicy::Rename) {
    Setup s;
    s.plant = std::move(p);
    s.policy = policy;
    return s;
}

std::vector<FileCase> cases() {
    using K = ErrorKind;
    const std::string evil = "evil payload\n";
    std::vector<FileCase> v;

    // Names that would leave the destination, in every spelling.
    for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"NameDotDot", "../evil.txt"},
             {"NameDotDotDeep", "a/../../evil.txt"},
             {"NameDotDotInside", "a/../b.txt"},
             {"NameAbsolute", "/etc/kestravon-evil.txt"},
             {"NameBackslashDotDot", "..\\evil.txt"},
             {"NameBackslashAbsolute", "\\evil.txt"},
             {"NameBackslashMixed", "dir\\..\\..\\evil.txt"},
             {"NameDotSlashDotDot", "./../evil.txt"},
             {"NameDotSlashRepeated", "././.././evil.txt"},
             {"NameDot", "."},
             {"NameDotSlashOnly", "./"},
             {"NameEmpty", ""},
             {"NameNulHidesDotDot", std::string("ok.txt\0/../../evil.txt", 22)},
         })
        v.push_back({id, [=, n = name] { return after_first(file(n, evil)); }, Op::Extract, err(K::UnsafePath, kFirst)});
    v.push_back({"NameDotSlashInside", [=] { return zip_of({file("./././a/./b.txt", evil)}); }, Op::Extract,
                 ok(files({{"a/", ""}, {"a/b.txt", evil}}))});
    v.push_back({"NameDriveLetterIsAFolder", [=] { return zip_of({file("C:\\x.txt", evil)}); }, Op::Extract,
                 ok(files({{"C:/", ""}, {"C:/x.txt", evil}}))});
    v.push_back({"NameControlCharacters", [=] { return zip_of({file("ctl\x01\x1f\n\x7f.txt", evil)}); }, Op::Extract,
                 ok(files({{"ctl\x01\x1f\n\x7f.txt", evil}}))});
    v.push_back({"NameOf5000BytesInOneComponent", [=] { return after_first(file(std::string(5000, 'n'), evil)); },
                 Op::Extract, err(K::Io, kFirst)});
    {
        std::string deep;
        Tree t;
        for (int i = 0; i < 14; ++i) {
            deep += std::string(200, static_cast<char>('a' + i));
            t[deep + "/"] = "dir";
            deep += "/";
        }
        deep += "leaf.txt";
        t[deep] = digest(evil);
        v.push_back({"NameOf2800BytesInManyComponents", [=] { return zip_of({file(deep, evil)}); }, Op::Extract, ok(t)});
    }
    v.push_back({"NameDotDotIsListedAsStored", [=] { return after_first(file("../evil.txt", evil)); }, Op::List,
                 ok(files({{"first.txt", "first member\n"}, {"../evil.txt", evil}}))});
    v.push_back({"NameDotDotFailsTheTest", [=] { return after_first(file("../evil.txt", evil)); }, Op::Test,
                 err(K::UnsafePath)});
    v.push_back({"NameDotDotIsPreviewed", [=] { return after_first(file("../evil.txt", evil)); }, Op::Preview,
                 ok(files({{"first.txt", "first member\n"}, {"../evil.txt", evil}}))});

    // Symbolic-link members are written as files holding the target's text.
    v.push_back({"SymlinkToAbsoluteBecomesAFile",
                 [] {
                     ZEntry e = file("link", "/etc/passwd");
                     e.external = kUnixLink;
                     return zip_of({e});
                 },
                 Op::Extract, ok(files({{"link", "/etc/passwd"}}))});
    v.push_back({"SymlinkThenMemberThroughIt",
                 [=] {
                     ZEntry e = file("up", "../");
                     e.external = kUnixLink;
                     return zip_of({e, file("up/evil.txt", evil)});
                 },
                 Op::Extract, err(K::Io, files({{"up", "../"}}))});
    v.push_back({"SymlinkFolderThenMemberThroughIt",
                 [=] {
                     ZEntry e = file("sub/link", "/tmp");
                     e.external = kUnixLink;
                     return zip_of({e, file("sub/link/evil.txt", evil)});
                 },
                 Op::Extract, err(K::Io, files({{"sub/", ""}, {"sub/link", "/tmp"}}))});

    // Links planted in the destination before extraction.
    v.push_back({"PlantedFolderLink", [=] { return after_first(file("planted/evil.txt", evil)); }, Op::Extract,
                 err(K::UnsafePath, kFirst), planted({{"planted", "@sentinel"}})});
    v.push_back({"PlantedFolderLinkBelowAFolder", [=] { return zip_of({file("sub/deeper/evil.txt", evil)}); },
                 Op::Extract, err(K::UnsafePath, files({{"sub/", ""}})), planted({{"sub/deeper", "@sentinel"}})});
    v.push_back({"PlantedFolderLinkAsFolderMember", [=] { return zip_of({file("planted/", "")}); }, Op::Extract,
                 err(K::UnsafePath), planted({{"planted", "@sentinel"}})});
    v.push_back({"PlantedDanglingLinkRename", [=] { return zip_of({file("dangle", evil)}); }, Op::Extract,
                 ok(files({{"dangle (2)", evil}})), planted({{"dangle", "@made-through-link.txt"}})});
    v.push_back({"PlantedDanglingLinkOverwrite", [=] { return zip_of({file("dangle", evil)}); }, Op::Extract,
                 ok(files({{"dangle", evil}})), planted({{"dangle", "@made-through-link.txt"}}, ConflictPolicy::Overwrite)});
    v.push_back({"PlantedDanglingLinkSkip", [=] { return zip_of({file("dangle", evil)}); }, Op::Extract, ok(),
                 planted({{"dangle", "@made-through-link.txt"}}, ConflictPolicy::Skip)});
    v.push_back({"PlantedFileLinkOverwrite", [=] { return zip_of({file("victim", evil)}); }, Op::Extract,
                 ok(files({{"victim", evil}})), planted({{"victim", "@sentinel.txt"}}, ConflictPolicy::Overwrite)});
    v.push_back({"PlantedLinkToSentinelInner", [=] { return zip_of({file("victim", evil)}); }, Op::Extract,
                 ok(files({{"victim (2)", evil}})), planted({{"victim", "@sentinel/inner.txt"}})});

    // Truncation at each structure.
    v.push_back({"TruncatedInsideLocalHeader", [] { return small_archive().b.substr(0, 20); }, Op::Extract,
                 err(K::Damaged)});
    v.push_back({"TruncatedInsideData", [] { auto z = small_archive(); return z.b.substr(0, z.data[2] + 10); },
                 Op::Extract, err(K::Damaged)});
    v.push_back({"TruncatedInsideCentralDirectory",
                 [] { auto z = small_archive(); return z.b.substr(0, z.central[1] + 20); }, Op::Extract, err(K::Damaged)});
    auto cut_end_record = [] { auto z = small_archive(); return z.b.substr(0, z.eocd + 15); };
    v.push_back({"TruncatedInsideEndRecord", cut_end_record, Op::Extract, err(K::Damaged)});
    v.push_back({"TruncatedInsideEndRecordList", cut_end_record, Op::List, err(K::Damaged)});
    v.push_back({"TruncatedInsideEndRecordPreview", cut_end_record, Op::Preview, err(K::Damaged)});
    v.push_back({"EmptyFile", [] { return std::string(); }, Op::Extract, err(K::Damaged)});

    // Sizes, offsets and counts that overflow or point past the file.
    const std::uint64_t all_ones = ~std::uint64_t(0);
    // The extra field of zip64_member(): its central copy starts at 46 + 3 (after the name).
    v.push_back({"Zip64CompressedSizeAllOnes",
                 patched(zip64_member, [=](ZImage& z) { put64(z.b, z.central[0] + 46 + 3 + 4 + 8, all_ones); }),
                 Op::Extract, err(K::Damaged)});
    v.push_back({"Zip64SizeAllOnes",
                 patched(zip64_member, [=](ZImage& z) { put64(z.b, z.central[0] + 46 + 3 + 4, all_ones); }), Op::Extract,
                 err(K::Io)});
    v.push_back({"Zip64FieldTooShort", patched(zip64_member, [](ZImage& z) { put16(z.b, z.central[0] + 46 + 3 + 2, 4); }),
                 Op::List, err(K::Damaged)});
    v.push_back({"Zip64EndCountAllOnes",
                 patched(first_only_zip64,
                         [=](ZImage& z) {
                             put64(z.b, z.zip64_end + 24, all_ones);
                             put64(z.b, z.zip64_end + 32, all_ones);
                         }),
                 Op::Extract, err(K::Damaged)});
    v.push_back({"Zip64EndOffsetAllOnes", patched(first_only_zip64, [=](ZImage& z) { put64(z.b, z.zip64_end + 48, all_ones); }),
                 Op::Extract, err(K::Damaged)});
    v.push_back({"Zip64EndSizeAllOnes", patched(first_only_zip64, [=](ZImage& z) { put64(z.b, z.zip64_end + 40, all_ones); }),
                 Op::Extract, err(K::Damaged)});
    v.push_back({"Zip64LocatorPastTheEnd",
                 patched(first_only_zip64, [=](ZImage& z) { put64(z.b, z.locator + 8, all_ones - 10); }), Op::Extract,
                 ok(kFirst)});
    v.push_back({"Zip64LocatorWithoutRecord", patched(first_only_zip64, [](ZImage& z) { put32(z.b, z.zip64_end, 0x12345678); }),
                 Op::Extract, err(K::Damaged)});
    v.push_back({"CentralOffsetPastTheEnd", patched(first_only, [](ZImage& z) { put32(z.b, z.eocd + 16, 0xFFFFFFF0u); }),
                 Op::Extract, err(K::Damaged)});
    v.push_back({"CentralSizePastTheEnd", patched(first_only, [](ZImage& z) { put32(z.b, z.eocd + 12, 0xFFFFFFF0u); }),
                 Op::Extract, err(K::Damaged)});
    auto first_and_b = [] { return make_zip({first(), file("b", "b")}); };
    v.push_back({"EntryCountLargerThanReal", patched(first_and_b, entry_counts(3)), Op::Extract, err(K::Damaged)});
    v.push_back({"EntryCountSmallerThanReal", patched(first_and_b, entry_counts(1)), Op::List, err(K::Damaged)});
    v.push_back({"EntryCountAllOnesWithoutZip64", patched(first_only, entry_counts(0xFFFF)), Op::Extract,
                 err(K::Damaged)});
    // Disk numbers are not used: a single file is read as the whole archive.
    v.push_back({"DiskNumbersNonZero",
                 patched(first_only,
                         [](ZImage& z) {
                             put16(z.b, z.eocd + 4, 7);
                             put16(z.b, z.eocd + 6, 7);
                             put16(z.b, z.central[0] + 34, 7);
                         }),
                 Op::Extract, ok(kFirst)});
    v.push_back({"LocalOffsetPastTheData", patched(first_and_b, [](ZImage& z) { put32(z.b, z.central[1] + 42, 0x7FFFFFF0u); }),
                 Op::Extract, err(K::Damaged)});
    v.push_back({"CommentLengthPastTheEnd", patched(first_only, [](ZImage& z) { put16(z.b, z.eocd + 20, 500); }), Op::Extract,
                 err(K::Damaged)});
    v.push_back({"NameLengthPastTheCentralDirectory",
                 patched(first_only, [](ZImage& z) { put16(z.b, z.central[0] + 28, 0xFFFF); }), Op::Extract,
                 err(K::Damaged)});

    // The central directory and the local headers disagree: the central directory decides.
    v.push_back({"LocalNameEscapesCentralNameDoesNot",
                 [=] {
                     ZEntry e = file("good.txt", evil);
                     e.local_name = "../x.txt";
                     return zip_of({e});
                 },
                 Op::Extract, ok(files({{"good.txt", evil}}))});
    v.push_back({"CentralNameEscapesLocalNameDoesNot",
                 [=] {
                     ZEntry e = file("../x.txt", evil);
                     e.local_name = "good.txt";
                     return after_first(e);
                 },
                 Op::Extract, err(K::UnsafePath, kFirst)});
    auto only_a = [=] { return make_zip({file("a.txt", evil)}); };
    auto first_and_a = [=] { return first_and(evil); };
    v.push_back({"LocalSizesDisagree",
                 patched(only_a,
                         [](ZImage& z) {
                             put32(z.b, z.local[0] + 18, 0x7FFFFFFF);
                             put32(z.b, z.local[0] + 22, 3);
                         }),
                 Op::Extract, ok(files({{"a.txt", evil}}))});
    v.push_back({"LocalMethodDisagrees", patched(first_and_a, [](ZImage& z) { put16(z.b, z.local[1] + 8, 8); }),
                 Op::Extract, err(K::Damaged, kFirst)});
    v.push_back({"LocalEncryptionFlagDisagrees", patched(only_a, [](ZImage& z) { put16(z.b, z.local[0] + 6, 0x0801); }),
                 Op::Extract, err(K::Damaged)});
    v.push_back({"LocalNameLengthDisagrees", patched(only_a, [](ZImage& z) { put16(z.b, z.local[0] + 26, 200); }), Op::List,
                 err(K::Damaged)});
    v.push_back({"LocalSignatureBroken", patched(first_and_a, [](ZImage& z) { z.b[z.local[1]] = 'X'; }), Op::Extract,
                 err(K::Damaged, kFirst)});

    // Overlapping entries.
    v.push_back({"TwoEntriesShareOneLocalHeader", patched(first_and_a, [](ZImage& z) { put32(z.b, z.central[1] + 42, 0); }),
                 Op::Extract, err(K::Damaged)});
    v.push_back({"EntryDataOverlapsTheCentralDirectory",
                 patched(first_and_a,
                         [=](ZImage& z) { put32(z.b, z.central[1] + 20, static_cast<std::uint32_t>(evil.size() + 30)); }),
                 Op::Extract, err(K::Damaged)});
    v.push_back({"OverlappingEntriesBomb",
                 [] {
                     // Each entry's data claims to run over every later entry: the construction
                     // that makes a small archive expand without bound.
                     std::vector<ZEntry> es;
                     for (int i = 0; i < 200; ++i) es.push_back(file("f" + std::to_string(i), std::string(100, 'k')));
                     auto z = make_zip(es);
                     for (std::size_t i = 0; i < es.size(); ++i)
                         put32(z.b, z.central[i] + 20, static_cast<std::uint32_t>(z.cd_start - z.data[i]));
                     return z.b;
                 },
                 Op::Extract, err(K::Damaged)});
    v.push_back({"ManyEntriesOnOneKernel",
                 [] {
                     auto z = make_zip({file("kernel", std::string(1000, 'k'))});
                     std::string cd = z.b.substr(z.central[0], z.eocd - z.central[0]);
                     std::string out = z.b.substr(0, z.cd_start);
                     std::size_t start = out.size();
                     for (int i = 0; i < 1000; ++i) out += cd;
                     std::string end = z.b.substr(z.eocd);
                     put16(end, 8, 1000);
                     put16(end, 10, 1000);
                     put32(end, 12, static_cast<std::uint32_t>(out.size() - start));
                     return out + end;
                 },
                 Op::Test, err(K::Damaged)});

    // Data descriptors: a deflated a.txt whose sizes and CRC follow its data.
    auto described = [](std::string data, bool signature = true) {
        ZEntry e = file("a.txt", std::move(data), 8);
        e.descriptor = true;
        e.descriptor_sig = signature;
        return e;
    };
    auto described_evil = [=] { return make_zip({described(evil)}); };
    v.push_back({"DescriptorWithSignature", [=] { return zip_of({described(evil + evil), file("b.txt", "b")}); },
                 Op::Extract, ok(files({{"a.txt", evil + evil}, {"b.txt", "b"}}))});
    v.push_back({"DescriptorWithoutSignature", [=] { return zip_of({described(evil, false), file("b.txt", "b")}); },
                 Op::Extract, ok(files({{"a.txt", evil}, {"b.txt", "b"}}))});
    v.push_back({"DescriptorSizesWrong",
                 patched(described_evil,
                         [](ZImage& z) {
                             put32(z.b, z.cd_start - 16 + 8, 1);  // the descriptor's compressed size
                             put32(z.b, z.cd_start - 16 + 12, 99999);
                         }),
                 Op::Extract, ok(files({{"a.txt", evil}}))});
    v.push_back({"DescriptorCentralSizeCutsTheStream",
                 patched([=] { return make_zip({described(std::string(5000, 'q') + evil)}); },
                         [](ZImage& z) { put32(z.b, z.central[0] + 20, 5); }),
                 Op::Extract, err(K::Io)});
    v.push_back({"DescriptorCrcWrongInCentralDirectory",
                 patched(described_evil, [](ZImage& z) { put32(z.b, z.central[0] + 16, 0xDEADBEEF); }), Op::Extract,
                 err(K::Io)});

    // Damaged data.
    // a.txt after the first member, stored or deflated, declaring `crc`.
    auto with_crc = [=](std::uint16_t method, std::uint32_t crc) {
        return [=] {
            ZEntry e = file("a.txt", evil, method);
            e.crc = crc;
            return after_first(e);
        };
    };
    v.push_back({"CrcMismatchStored", with_crc(0, crc_of(evil) ^ 1), Op::Extract, err(K::Io, kFirst)});
    v.push_back({"CrcMismatchDeflated", with_crc(8, crc_of(evil) ^ 0x80000000u), Op::Extract, err(K::Io, kFirst)});
    v.push_back({"CrcMismatchFailsTheTest", with_crc(8, 0), Op::Test, err(K::Io)});
    v.push_back({"DeflateStreamCorrupt",
                 [=] {
                     ZEntry e = file("a.txt", "x", 8);
                     e.payload = std::string("\xff\xff\xff\xff\xff\xff", 6);
                     return zip_of({e});
                 },
                 Op::Extract, err(K::Io)});
    // a.txt stored (or deflated), declaring `size` bytes.
    auto declaring = [=](std::uint64_t size, std::uint16_t method = 0) {
        return [=] {
            ZEntry e = file("a.txt", evil, method);
            e.size = size;
            return zip_of({e});
        };
    };
    v.push_back({"StoredDataLongerThanDeclared", declaring(3), Op::Extract, err(K::Io)});
    v.push_back({"StoredDataShorterThanDeclared", declaring(1000), Op::Extract, err(K::Io)});
    v.push_back({"DeflatedDataLongerThanDeclared", declaring(3, 8), Op::Extract, err(K::Io)});
    v.push_back({"DeflatedDataShorterThanDeclared", declaring(1000, 8), Op::Extract, err(K::Io)});
    v.push_back({"DeflatedDataShorterThanDeclaredFailsTheTest", declaring(14, 8), Op::Test, err(K::Io)});
    // A Deflate stream cut short: its first half only, the stored sizes those of the half.
    v.push_back({"DeflateStreamCutShort",
                 [=] {
                     ZEntry e = file("a.txt", evil + evil + evil, 8);
                     std::string whole = raw_deflate(e.data);
                     e.payload = whole.substr(0, whole.size() / 2);
                     return zip_of({e});
                 },
                 Op::Extract, err(K::Io)});

    // Passwords.
    auto crypt = [=](const std::string& pw, std::uint16_t method) {
        ZEntry e = file("secret.txt", evil, method);
        e.password = pw;
        return zip_of({e});
    };
    v.push_back({"ZipCryptoNoPassword", [=] { return crypt("right", 0); }, Op::Extract, err(K::PasswordRequired)});
    v.push_back({"ZipCryptoRightPassword", [=] { return crypt("right", 8); }, Op::Extract,
                 ok(files({{"secret.txt", evil}})), with_password("right")});
    v.push_back({"ZipCryptoCheckByteRejects", [=] { return crypt("right", 0); }, Op::Extract, err(K::WrongPassword),
                 with_password("wrong")});
    {
        // A wrong password whose check byte happens to match: only the CRC finds it out.
        std::string lucky;
        ZEntry probe = file("secret.txt", evil, 8);
        probe.password = "right";
        auto z = make_zip({probe});
        std::string head = z.b.substr(z.data[0], 12);
        for (int i = 0; i < 100000 && lucky.empty(); ++i) {
            std::string pw = "w" + std::to_string(i);
            if (ZipCipher(pw).decrypt(head)[11] == ZipCipher("right").decrypt(head)[11]) lucky = pw;
        }
        v.push_back({"ZipCryptoCheckBytePassesCrcFails", [=] { return crypt("right", 8); }, Op::Extract,
                     err(K::WrongPassword), with_password(lucky)});
        v.push_back({"ZipCryptoCheckBytePassesTest", [=] { return crypt("right", 0); }, Op::Test,
                     err(K::WrongPassword), with_password(lucky)});
    }
    v.push_back({"ZipCryptoHeaderCut",
                 [=] {
                     auto z = make_zip({[&] {
                         ZEntry e = file("secret.txt", "", 0);
                         e.password = "right";
                         return e;
                     }()});
                     put32(z.b, z.central[0] + 20, 5);
                     return z.b;
                 },
                 Op::Extract, err(K::Damaged), with_password("right")});
    v.push_back({"AesRightPassword", [=] { return peer_aes("right", evil); }, Op::Extract,
                 ok(files({{"secret.txt", evil}})), with_password("right"), "7zz"});
    v.push_back({"AesNoPassword", [=] { return peer_aes("right", evil); }, Op::Extract, err(K::PasswordRequired), {},
                 "7zz"});
    v.push_back({"AesWrongPassword", [=] { return peer_aes("right", evil); }, Op::Extract, err(K::WrongPassword),
                 with_password("wrong"), "7zz"});
    // The data holds a 16-byte salt (AES-256), a 2-byte verifier, the ciphertext, then the code.
    v.push_back({"AesVerifierDamaged", [=] { return peer_aes_flipped(evil, 16, 0x55); }, Op::Extract,
                 err(K::WrongPassword), with_password("right"), "7zz"});
    v.push_back({"AesAuthenticationCodeMismatch", [=] { return peer_aes_flipped(evil, 18 + evil.size(), 0x01); },
                 Op::Extract, err(K::WrongPassword), with_password("right"), "7zz"});
    v.push_back({"AesCiphertextFlipped", [=] { return peer_aes_flipped(evil, 18 + 2, 0x20); }, Op::Test,
                 err(K::WrongPassword), with_password("right"), "7zz"});

    // Methods the reader does not know.
    v.push_back({"UnknownMethod", [=] { return after_first(file("a.txt", evil, 42)); }, Op::Extract,
                 err(K::Damaged, kFirst)});
    v.push_back({"TokenizedMethod", [=] { return zip_of({file("a.txt", evil, 7)}); }, Op::Test, err(K::Damaged)});
    // Stored bytes under the Implode method: its trees do not decode.
    v.push_back({"ImplodedMethodWithStoredData", [=] { return zip_of({file("a.txt", evil, 6)}); }, Op::Test,
                 err(K::Io)});

    // Bombs: a small file expanding to a large size streams through bounded memory.
    {
        Setup bounded;
        bounded.memory_bound = kMemoryBound;
        auto zeros = [] { return Tree{{"zeros.bin", zeros_digest(kBombSize)}}; };
        v.push_back({"DeflateBombStreams", [] { return deflate_bomb(kBombSize); }, Op::Extract, ok(), bounded, nullptr,
                     zeros});
        v.push_back({"DeflateBombDeclaredSmall", [] { return deflate_bomb(1000); }, Op::Extract, err(K::Io), bounded});
        v.push_back({"DeflateBombTested", [] { return deflate_bomb(kBombSize); }, Op::Test, ok(), bounded, nullptr, zeros});
    }

    // Nested archives deeper than the nesting bound: the deepest stays a file.
    {
        std::vector<std::string> levels(11);
        levels[10] = zip_holding("leaf.txt", "leaf\n");
        for (int i = 9; i >= 0; --i) levels[i] = zip_holding("level" + std::to_string(i + 1) + ".zip", levels[i + 1]);
        Tree t;
        std::string at;
        for (int i = 1; i <= 8; ++i) {
            at += "level" + std::to_string(i);
            t[at + "/"] = "dir";
            at += "/";
        }
        t[at + "level9.zip"] = digest(levels[9]);
        Setup s;
        s.nested = true;
        v.push_back({"NestedDeeperThanTheBound", [=] { return levels[0]; }, Op::Extract, ok(t), s});
        // A nested archive that is damaged stays a file; the outer extraction succeeds.
        std::string broken = levels[10].substr(0, levels[10].size() - 5);
        v.push_back({"NestedDamagedStaysAFile", [=] { return zip_holding("inner.zip", broken); }, Op::Extract,
                     ok(files({{"inner/", ""}, {"inner.zip", broken}})), s});
        // A nested archive whose member escapes: the inner extraction fails and nothing leaves.
        std::string escaping = zip_of({file("../../escaped.txt", "x")});
        v.push_back({"NestedMemberEscapes", [=] { return zip_holding("inner.zip", escaping); }, Op::Extract,
                     ok(files({{"inner/", ""}, {"inner.zip", escaping}})), s});
    }
    return v;
}

class MalformedZip : public ::testing::TestWithParam<FileCase> {};

}  // namespace

TEST_P(MalformedZip, Case) {
    const FileCase& c = GetParam();
    SCOPED_TRACE(c.name);
    // The check comes before make(), which would run the tool. An empty archive after this point
    // means that an installed tool failed, and that is a test failure, not a skip.
    if (c.tool && !have_tool(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
    std::string bytes = c.make();
    if (c.tool) { ASSERT_FALSE(bytes.empty()) << "the peer did not make the archive"; }
    check_bytes("case.zip", bytes, c.op, c.want, c.setup, c.tree);
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedZip, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST(MalformedZipTruncation, EveryLengthFailsOrGivesTheRightData) {
    check_every_truncation(small_archive().b, "cut.zip", kSmall);
}

TEST(MalformedZipTruncation, EveryLengthOfAnArchiveWithZip64RecordsAndDescriptors) {
    // The first member combines ZIP64 sizes with a signed descriptor of 24 bytes, the second has
    // an unsigned one of 12, so the cuts pass through both forms. There is no folder member; docs/
    // is expected because the file needs it.
    ZEntry a = file("docs/a.txt", "alpha alpha alpha\n", 8);
    a.descriptor = true;
    a.zip64 = true;
    ZEntry b = file("b.txt", std::string(3000, 'b'));
    b.descriptor = true;
    b.descriptor_sig = false;
    auto z = make_zip({a, b}, true);
    check_every_truncation(z.b, "cut.zip",
                           files({{"docs/", ""}, {"docs/a.txt", "alpha alpha alpha\n"}, {"b.txt", std::string(3000, 'b')}}));
}

TEST(MalformedZipTruncation, EveryLengthOfAnEncryptedArchive) {
    ZEntry a = file("s.txt", "secret secret secret\n", 8);
    a.password = "pw";
    auto z = make_zip({a, file("t.txt", "plain")});
    ScratchDir in;
    Containment c;
    // The full length is left out, so every pass works on a shortened archive, starting with an
    // empty file.
    for (std::size_t len = 0; len < z.b.size(); ++len) {
        SCOPED_TRACE("cut at " + std::to_string(len));
        save(in / "cut.zip", z.b.substr(0, len));
        ExtractOptions o;
        o.password = "pw";
        auto r = extract(in / "cut.zip", c.dest(), o);
        // Failing is fine at any length. If extraction reports success, though, both members must
        // be complete; a partial result must not pass as a good one.
        if (r) {
            EXPECT_EQ(tree_of(c.dest()), files({{"s.txt", "secret secret secret\n"}, {"t.txt", "plain"}}));
        }
        // Checked after failures as well as successes. The reset then clears the destination, so
        // files from one length cannot count towards the next.
        c.expect_contained("truncated encrypted archive");
        c.reset();
        // Stopping at the first bad length keeps one fault from being reported again for all the
        // lengths after it.
        if (HasFailure()) break;
    }
}
