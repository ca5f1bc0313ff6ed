// The C entry points: each operation gives what the C++ interface gives, errors arrive as
// code, kind and message, option records are checked by their size, and the callbacks cancel.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/kestravon.h"
#include "kestravon/kestravon.hpp"
#include "transform_test_util.hpp"

namespace k = kestravon;
namespace fs = std::filesystem;
using k::test::random_bytes;
using k::test::read_file;
using k::test::ScratchDir;
using k::test::write_file;

namespace {

// An error record that releases its message.
struct CError {
    // The record starts from the initialiser, so the destructor has a valid record to clear even
    // when no call ever filled it.
    kestravon_error e = KESTRAVON_ERROR_INIT;
    // Clearing in the destructor releases the message also when an ASSERT macro leaves the test
    // early.
    ~CError() { kestravon_error_clear(&e); }
    // Lets a test write &err where the C functions take a kestravon_error*. The address of the
    // CError itself is then only to be had through std::addressof.
    kestravon_error* operator&() { return &e; }
    // A null message reads as the empty string, because building a std::string from a null pointer
    // is undefined.
    std::string message() const { return e.message ? e.message : ""; }
};

// An owned copy of one entry, so that it can be compared after the listing call has returned. Each
// optional stays empty where the C record clears its has_ flag or leaves its pointer null, which
// lets the tests compare it directly with the optionals of the C++ entry.
struct Listed {
    std::string name;
    std::uint64_t size = 0;
    bool is_dir = false, encrypted = false;
    std::optional<std::pair<std::int64_t, std::uint32_t>> mtime;
    std::optional<std::uint32_t> mode;
    std::optional<std::uint64_t> packed_size;
    std::optional<std::string> method, link_target;
    // Kept as the plain number of the C field; the test of entry details compares it with the C++
    // link enum cast to int.
    int link = 0;
};

// Entry callback for kestravon_list: `user` must point to a std::vector<Listed>, which gets one
// copy per call in the order of arrival. It answers 1 to go on; an answer of 0 would cancel the
// listing, as the cancellation test shows. The check inside is an EXPECT because the ASSERT macros
// return without a value and so do not compile in a function that returns int.
int collect(const kestravon_entry* e, void* user) {
    auto* out = static_cast<std::vector<Listed>*>(user);
    // At least, not exactly, the size known here: a record that has grown at its end is still
    // readable by this code.
    EXPECT_GE(e->struct_size, sizeof(kestravon_entry));
    Listed l;
    // The name is taken by its stated length rather than up to a terminator, so a zero byte inside
    // it would not cut it short.
    l.name.assign(e->name, e->name_length);
    l.size = e->size;
    l.is_dir = e->is_dir != 0;
    l.encrypted = e->encrypted != 0;
    // The seconds and nanoseconds count only when the flag is set; without it the optional stays
    // empty instead of holding the time 0.
    if (e->has_mtime) l.mtime = std::pair(e->mtime_seconds, e->mtime_nanoseconds);
    if (e->has_mode) l.mode = e->mode;
    if (e->has_packed_size) l.packed_size = e->packed_size;
    if (e->method) l.method = e->method;
    if (e->link_target) l.link_target = std::string(e->link_target, e->link_target_length);
    l.link = e->link;
    out->push_back(std::move(l));
    return 1;
}

// State shared between a test and on_progress through the user pointer. Calls are counted from 0,
// so the default cancel_at of -1 matches no call and the operation runs to its end.
struct Reports {
    int calls = 0;
    int cancel_at = -1;  // answer 0 at this call
    std::uint64_t last_bytes = 0, last_members = 0;
};

// Progress callback that records the latest totals and cancels on request. `user` must point to a
// Reports that outlives the operation.
int on_progress(const kestravon_progress* p, void* user) {
    auto* r = static_cast<Reports*>(user);
    EXPECT_NE(p->member, nullptr);
    r->last_bytes = p->bytes_done;
    r->last_members = p->members_done;
    // The count is compared before it is raised: with cancel_at 0 the first call sees 0 == 0 and
    // answers 0, with cancel_at 2 the third one does.
    return r->calls++ == r->cancel_at ? 0 : 1;
}

// Copies the strings out, so the result stays usable after kestravon_paths_free. A count of 0
// gives an empty vector without touching the array pointer.
std::vector<std::string> paths_of(const kestravon_paths& p) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < p.count; ++i) out.emplace_back(p.paths[i]);
    return out;
}

}  // namespace

// The linked library and the headers must state one version. The string, the packed number and the
// three separate parts are distinct macros, so a release that changes only some of them fails
// here.
TEST(CApi, VersionMatchesTheHeaders) {
    EXPECT_STREQ(kestravon_version(), KESTRAVON_VERSION_STRING);
    EXPECT_STREQ(k::version(), KESTRAVON_VERSION_STRING);
    EXPECT_EQ(kestravon_version_number(), static_cast<unsigned>(KESTRAVON_VERSION_NUMBER));
    EXPECT_EQ(std::string(KESTRAVON_VERSION_STRING), std::to_string(KESTRAVON_VERSION_MAJOR) + "." +
                                                         std::to_string(KESTRAVON_VERSION_MINOR) + "." +
                                                         std::to_string(KESTRAVON_VERSION_PATCH));
}

// Takes one archive with encrypted names through create, list, extract, read and test. The listing
// is checked against the C++ interface, the other steps against the source files and the known
// counts.
TEST(CApi, EncryptedSevenZipRoundTripMatchesTheCppInterface) {
    ScratchDir dir;
    write_file(dir / "src" / "a.txt", "alpha");
    write_file(dir / "src" / "sub" / "b.bin", random_bytes(100'000, 3));
    std::string src = (dir / "src").string(), out = (dir / "s.7z").string();
    const char* inputs[] = {src.c_str()};

    // Zeroing the record first gives every field not named below its zero value. struct_size must
    // then be set by hand, since a record whose stated size is too small is refused.
    kestravon_create_options co{};
    co.struct_size = sizeof co;
    co.password = "pw";
    co.encrypt_names = 1;
    co.format = KESTRAVON_FORMAT_7Z;
    co.preset = KESTRAVON_PRESET_FAST;
    Reports made;
    co.progress = on_progress;
    co.progress_user = &made;
    CError err;
    ASSERT_EQ(kestravon_create(inputs, 1, out.c_str(), &co, &err), KESTRAVON_OK) << err.message();
    // Shows that the callback and its user pointer both arrived: the counter lives in `made` and
    // can only rise through them.
    EXPECT_GT(made.calls, 0);

    // The file list is encrypted: no password, no listing.
    std::vector<Listed> entries;
    // Null options carry no password. The call has to fail before it hands over any entry, so
    // `entries` is still empty afterwards and can be reused for the listing below.
    EXPECT_EQ(kestravon_list(out.c_str(), nullptr, collect, &entries, &err), KESTRAVON_E_PASSWORD_REQUIRED);
    EXPECT_EQ(err.e.kind, KESTRAVON_KIND_PASSWORD_REQUIRED);
    EXPECT_EQ(err.message(), "a password is required");
    EXPECT_TRUE(entries.empty());

    kestravon_list_options lo{};
    lo.struct_size = sizeof lo;
    lo.password = "pw";
    ASSERT_EQ(kestravon_list(out.c_str(), &lo, collect, &entries, &err), KESTRAVON_OK) << err.message();
    auto cpp = k::list(out, std::string("pw"));
    ASSERT_TRUE(cpp);
    // An ASSERT, because the loop indexes both lists by the same i and would read past the shorter
    // one.
    ASSERT_EQ(entries.size(), cpp->size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, (*cpp)[i].name);
        EXPECT_EQ(entries[i].size, (*cpp)[i].size);
        EXPECT_EQ(entries[i].is_dir, (*cpp)[i].is_dir);
        EXPECT_EQ(entries[i].encrypted, (*cpp)[i].encrypted);
    }

    std::string dest = (dir / "out").string();
    kestravon_extract_options eo{};
    eo.struct_size = sizeof eo;
    eo.password = "pw";
    // Naming a folder selects what lies below it: b.bin is the only file reported, and a.txt must
    // not appear on disk.
    const char* only[] = {"src/sub"};
    eo.only = only;
    eo.only_count = 1;
    // The report is filled by the call, yet its own size has to be set beforehand, as with the
    // option records.
    kestravon_extract_report report{};
    report.struct_size = sizeof report;
    ASSERT_EQ(kestravon_extract(out.c_str(), dest.c_str(), &eo, &report, &err), KESTRAVON_OK) << err.message();
    EXPECT_EQ(paths_of(report.files), std::vector<std::string>{(dir / "out" / "src" / "sub" / "b.bin").string()});
    // Freeing also sets the count back to 0, so the record no longer claims paths that are gone.
    // The paths are compared before this line for that reason.
    kestravon_extract_report_free(&report);
    EXPECT_EQ(report.files.count, 0u);
    EXPECT_EQ(read_file(dir / "out" / "src" / "sub" / "b.bin"), read_file(dir / "src" / "sub" / "b.bin"));
    EXPECT_FALSE(fs::exists(dir / "out" / "src" / "a.txt"));

    kestravon_read_options ro{};
    ro.struct_size = sizeof ro;
    ro.password = "pw";
    void* data = nullptr;
    std::size_t size = 0;
    // The 100 is the most bytes the caller accepts; a.txt has 5. On success the buffer belongs to
    // the caller and goes back through kestravon_free.
    ASSERT_EQ(kestravon_read_member(out.c_str(), "src/a.txt", 100, &ro, &data, &size, &err), KESTRAVON_OK);
    // The text is built from the returned size, without counting on a terminator after the data.
    EXPECT_EQ(std::string(static_cast<char*>(data), size), "alpha");
    kestravon_free(data);

    std::uint64_t files = 0;
    ASSERT_EQ(kestravon_test(out.c_str(), "pw", nullptr, nullptr, &files, &err), KESTRAVON_OK) << err.message();
    // The two files a.txt and b.bin; the folders src and src/sub do not add to the count.
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(kestravon_test(out.c_str(), "bad", nullptr, nullptr, &files, &err), KESTRAVON_E_WRONG_PASSWORD);
    EXPECT_EQ(err.message(), "wrong password");
}

// Runs a table of failing calls. Each must return a code, store the same code in the record with
// its kind and a message, and give the same code again when no record is passed.
TEST(CApi, ErrorsCarryKindCodeAndTheDisplayText) {
    ScratchDir dir;
    write_file(dir / "plain.txt", "not an archive");
    write_file(dir / "src" / "f.txt", "data");
    std::string missing = (dir / "missing.zip").string(), plain = (dir / "plain.txt").string();
    std::string src = (dir / "src").string(), rar = (dir / "x.rar").string(), dest = (dir / "d").string();
    const char* inputs[] = {src.c_str()};
    kestravon_create_options rar_options{};
    rar_options.struct_size = sizeof rar_options;
    rar_options.format = KESTRAVON_FORMAT_RAR;
    rar_options.preset = KESTRAVON_PRESET_NORMAL;
    // Only the stated size differs from rar_options. The failure expected is the one about the
    // size, not the one about RAR, so the size must be checked before the format is used.
    kestravon_create_options short_record = rar_options;
    short_record.struct_size = sizeof(std::size_t);
    kestravon_create_options bad_format = rar_options;
    // A C caller may put any number there; C++ writes it through the field's bytes.
    const int ninety_nine = 99;
    std::memcpy(&bad_format.format, &ninety_nine, sizeof ninety_nine);

    // `call` leaves just the error record open, so the loop can run the same operation once with a
    // record and once with null.
    struct Case {
        const char* what;
        std::function<kestravon_code(kestravon_error*)> call;
        kestravon_code code;
        kestravon_error_kind kind;
        std::string message;  // empty: not compared
    };
    // The lambdas hold references to the strings and option records above, which therefore have to
    // outlive this table.
    const Case cases[] = {
        {"missing file", [&](kestravon_error* e) { return kestravon_extract(missing.c_str(), dest.c_str(), nullptr, nullptr, e); },
         KESTRAVON_E_IO, KESTRAVON_KIND_IO, "io: No such file or directory (os error 2)"},
        {"not an archive", [&](kestravon_error* e) { kestravon_format f; return kestravon_detect(plain.c_str(), &f, e); },
         KESTRAVON_E_UNKNOWN_FORMAT, KESTRAVON_KIND_UNKNOWN_FORMAT, "unknown or unsupported archive format"},
        {"create RAR", [&](kestravon_error* e) { return kestravon_create(inputs, 1, rar.c_str(), &rar_options, e); },
         KESTRAVON_E_CANNOT_CREATE, KESTRAVON_KIND_CANNOT_CREATE, "this format can be opened but not created: RAR"},
        {"split by 0", [&](kestravon_error* e) { return kestravon_split(plain.c_str(), 0, nullptr, nullptr, nullptr, e); },
         KESTRAVON_E_OTHER, KESTRAVON_KIND_OTHER, "part size must be > 0"},
        {"null path", [&](kestravon_error* e) { return kestravon_extract(nullptr, dest.c_str(), nullptr, nullptr, e); },
         KESTRAVON_E_INVALID_ARGUMENT, KESTRAVON_KIND_OTHER, ""},
        {"short record", [&](kestravon_error* e) { return kestravon_create(inputs, 1, rar.c_str(), &short_record, e); },
         KESTRAVON_E_INVALID_ARGUMENT, KESTRAVON_KIND_OTHER, "option record too small"},
        {"unknown format value", [&](kestravon_error* e) { return kestravon_create(inputs, 1, rar.c_str(), &bad_format, e); },
         KESTRAVON_E_INVALID_ARGUMENT, KESTRAVON_KIND_OTHER, "unknown format"},
        {"missing member", [&](kestravon_error* e) {
             kestravon_reader* r = nullptr;
             auto c = kestravon_reader_open(missing.c_str(), "x", nullptr, &r, e);
             // A failed open must leave no reader behind. The check sits inside the lambda, so it
             // also covers the run without an error record.
             EXPECT_EQ(r, nullptr);
             return c;
         }, KESTRAVON_E_IO, KESTRAVON_KIND_IO, ""},
    };
    CError err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is reused: each failure replaces the message before it.
        EXPECT_EQ(c.call(&err), c.code);
        EXPECT_EQ(err.e.code, c.code);
        EXPECT_EQ(err.e.kind, c.kind);
        // Ordinary failures leave the flag at 0; it tells a cancellation apart from other errors
        // of kind OTHER.
        EXPECT_EQ(err.e.cancelled, 0);
        // Every failure brings a text, including those whose wording the table leaves open.
        ASSERT_NE(err.e.message, nullptr);
        if (!c.message.empty()) {
            EXPECT_EQ(err.message(), c.message);
        }
        // No record at all is fine too.
        EXPECT_EQ(c.call(nullptr), c.code);
    }
    EXPECT_EQ(kestravon_extract(missing.c_str(), dest.c_str(), nullptr, nullptr, &err), KESTRAVON_E_IO);
    // The system's error number is passed on as a field of its own, so a caller need not parse it
    // out of the message.
    EXPECT_EQ(err.e.os_error, ENOENT);
    EXPECT_STREQ(kestravon_kind_name(KESTRAVON_KIND_WRONG_PASSWORD), "WrongPassword");
    // Clearing empties the record but leaves it usable. The destructor of `err` clears it a second
    // time, so clearing an already cleared record has to work.
    kestravon_error_clear(&err);
    EXPECT_EQ(err.e.message, nullptr);
    EXPECT_EQ(err.e.code, KESTRAVON_OK);
    // Three of the cases tried to create this path, each twice; none may leave a file there.
    EXPECT_FALSE(fs::exists(dir / "x.rar"));
}

// Cancels by the progress callback in list, extract, sha256 and read, and by the entry callback in
// list. Each way must end in the same code, kind, flag and message.
TEST(CApi, CallbacksCancelEveryKindOfOperation) {
    ScratchDir dir;
    write_file(dir / "src" / "a.txt", random_bytes(50'000, 1));
    write_file(dir / "src" / "b.txt", random_bytes(50'000, 2));
    std::string src = (dir / "src").string(), zip = (dir / "a.zip").string(), dest = (dir / "d").string();
    const char* inputs[] = {src.c_str()};
    CError err;
    ASSERT_EQ(kestravon_create(inputs, 1, zip.c_str(), nullptr, &err), KESTRAVON_OK) << err.message();

    // The C call is written as the first argument, so it has finished and filled `err` before this
    // body reads the record by reference.
    auto expect_cancelled = [&](kestravon_code c, const char* what) {
        EXPECT_EQ(c, KESTRAVON_E_CANCELLED) << what;
        EXPECT_EQ(err.e.kind, KESTRAVON_KIND_OTHER) << what;
        EXPECT_EQ(err.e.cancelled, 1) << what;
        EXPECT_EQ(err.message(), "cancelled") << what;
    };
    Reports r;
    r.cancel_at = 0;
    // Filled by position, so this line depends on the order of the fields in the record.
    kestravon_list_options lo{sizeof lo, nullptr, on_progress, &r, 0};
    std::vector<Listed> entries;
    expect_cancelled(kestravon_list(zip.c_str(), &lo, collect, &entries, &err), "list by progress");
    // Cancels at the first entry. It needs no state, so the user pointer may be null.
    auto stop = [](const kestravon_entry*, void*) { return 0; };
    expect_cancelled(kestravon_list(zip.c_str(), nullptr, stop, nullptr, &err), "list by entry");

    // The counter must go back to 0 before each operation. The cancelled call raised it to 1, and
    // a cancel_at of 0 would not match again, so the next operation would run through.
    r = Reports{};
    r.cancel_at = 0;
    kestravon_extract_options eo{};
    eo.struct_size = sizeof eo;
    eo.progress = on_progress;
    eo.progress_user = &r;
    expect_cancelled(kestravon_extract(zip.c_str(), dest.c_str(), &eo, nullptr, &err), "extract");
    // Either outcome is accepted, a folder never created or one left empty; what must not remain
    // is a file from the cancelled extraction.
    EXPECT_TRUE(!fs::exists(dir / "d") || fs::is_empty(dir / "d"));

    r = Reports{};
    r.cancel_at = 0;
    // A SHA-256 value is 32 bytes, so 64 hex digits plus the terminating zero.
    char digest[65];
    expect_cancelled(kestravon_sha256(zip.c_str(), on_progress, &r, digest, &err), "sha256");
    r = Reports{};
    r.cancel_at = 0;
    kestravon_read_options ro{sizeof ro, nullptr, on_progress, &r, 0};
    void* data = nullptr;
    std::size_t size = 0;
    expect_cancelled(kestravon_read_member(zip.c_str(), "src/a.txt", 1 << 20, &ro, &data, &size, &err), "read");
    // Nothing is handed over on cancellation, so there is no buffer for the caller to free.
    EXPECT_EQ(data, nullptr);

    // A cancelled C++ operation is the same error.
    auto cpp = k::sha256(zip, [](const k::Progress&) { return false; });
    ASSERT_FALSE(cpp);
    EXPECT_TRUE(cpp.error().is_cancelled());
}

// Runs the operations that work on whole files, and the small helpers, in one folder: hash, split
// and join, lock and unlock, convert, then names, extensions and estimates.
TEST(CApi, TransformationsAndHelpersGiveWhatTheCppInterfaceGives) {
    ScratchDir dir;
    std::string content = random_bytes(250'000, 9);
    write_file(dir / "big.bin", content);
    write_file(dir / "tree" / "t.txt", "tree");
    std::string big = (dir / "big.bin").string(), joined = (dir / "joined.bin").string();
    CError err;

    char digest[65];
    ASSERT_EQ(kestravon_sha256(big.c_str(), nullptr, nullptr, digest, &err), KESTRAVON_OK);
    EXPECT_EQ(std::string(digest), *k::sha256(dir / "big.bin"));

    kestravon_paths parts{};
    Reports r;
    ASSERT_EQ(kestravon_split(big.c_str(), 100'000, on_progress, &r, &parts, &err), KESTRAVON_OK) << err.message();
    // 250,000 bytes in parts of 100,000 give two full parts and one of 50,000, hence three names
    // and a last report of three members.
    EXPECT_EQ(paths_of(parts), (std::vector<std::string>{big + ".001", big + ".002", big + ".003"}));
    EXPECT_EQ(r.last_members, 3u);
    kestravon_paths found{};
    // Starting from the middle part must still find the whole set, in order from .001.
    ASSERT_EQ(kestravon_find_parts((big + ".002").c_str(), &found, &err), KESTRAVON_OK);
    EXPECT_EQ(paths_of(found), paths_of(parts));
    kestravon_paths_free(&found);
    kestravon_paths_free(&parts);
    // Freeing the two lists released memory only; the parts are still on disk for the join to
    // read.
    ASSERT_EQ(kestravon_join((big + ".001").c_str(), joined.c_str(), nullptr, nullptr, &err), KESTRAVON_OK);
    EXPECT_EQ(k::test::digest(read_file(joined)), k::test::digest(content));

    std::string tree = (dir / "tree").string();
    char* lock_file = nullptr;
    ASSERT_EQ(kestravon_lock(tree.c_str(), "pw", 1, nullptr, nullptr, &lock_file, &err), KESTRAVON_OK) << err.message();
    ASSERT_NE(lock_file, nullptr);
    EXPECT_EQ(std::string(lock_file), (dir / "tree.klock").string());
    // The source is gone once it is locked, so the unlock below can restore it under the same path
    // and the final read proves that the content came from the lock file.
    EXPECT_FALSE(fs::exists(dir / "tree"));
    kestravon_format f{};
    ASSERT_EQ(kestravon_detect(lock_file, &f, &err), KESTRAVON_OK);
    EXPECT_EQ(f, KESTRAVON_FORMAT_LOCK);
    kestravon_paths restored{};
    ASSERT_EQ(kestravon_unlock(lock_file, "pw", 1, nullptr, nullptr, &restored, &err), KESTRAVON_OK) << err.message();
    EXPECT_EQ(paths_of(restored), std::vector<std::string>{tree});
    kestravon_paths_free(&restored);
    // The returned path belongs to the caller and is freed only here, because detect and unlock
    // both still read it.
    kestravon_string_free(lock_file);
    EXPECT_EQ(read_file(dir / "tree" / "t.txt"), "tree");

    std::string zip = (dir / "t.zip").string(), tgz = (dir / "t.tar.gz").string();
    const char* inputs[] = {tree.c_str()};
    ASSERT_EQ(kestravon_create(inputs, 1, zip.c_str(), nullptr, &err), KESTRAVON_OK);
    kestravon_create_options co{};
    co.struct_size = sizeof co;
    co.format = KESTRAVON_FORMAT_TAR_GZ;
    co.preset = KESTRAVON_PRESET_BEST;
    ASSERT_EQ(kestravon_convert(zip.c_str(), tgz.c_str(), nullptr, &co, &err), KESTRAVON_OK) << err.message();
    ASSERT_EQ(kestravon_detect(tgz.c_str(), &f, &err), KESTRAVON_OK);
    EXPECT_EQ(f, KESTRAVON_FORMAT_TAR_GZ);

    // `known` is the expected return value, `format` what the output variable must hold after the
    // call.
    struct Named {
        const char* name;
        int known;
        kestravon_format format;
    };
    for (const Named& n : {Named{"a.TAR.GZ", 1, KESTRAVON_FORMAT_TAR_GZ}, Named{"x.7z", 1, KESTRAVON_FORMAT_7Z},
                           Named{"b.klock", 1, KESTRAVON_FORMAT_LOCK}, Named{"notes.txt", 0, KESTRAVON_FORMAT_ZIP}}) {
        // Starts as ZIP so that notes.txt can show the rule for unknown names: the call returns 0
        // and the variable still holds ZIP.
        kestravon_format got = KESTRAVON_FORMAT_ZIP;
        EXPECT_EQ(kestravon_from_name(n.name, &got), n.known) << n.name;
        EXPECT_EQ(got, n.format) << n.name;
    }
    EXPECT_STREQ(kestravon_extension(KESTRAVON_FORMAT_TAR_ZST), "tar.zst");
    EXPECT_EQ(kestravon_extension(static_cast<kestravon_format>(15)), nullptr);  // no format has the tag
    EXPECT_DOUBLE_EQ(kestravon_estimate("jpg", KESTRAVON_PRESET_NORMAL), k::estimate_ratio("jpg", k::Preset::Normal));
    EXPECT_DOUBLE_EQ(kestravon_estimate("txt", KESTRAVON_PRESET_BEST), k::estimate_ratio("txt", k::Preset::Best));
}

// Reads a member through a buffer far smaller than itself, then asks for it whole with a limit
// that is too low.
TEST(CApi, ReaderReadsAMemberInPieces) {
    ScratchDir dir;
    std::string content = random_bytes(123'457, 4);
    write_file(dir / "src" / "m.bin", content);
    std::string src = (dir / "src").string(), tgz = (dir / "a.tar.gz").string();
    const char* inputs[] = {src.c_str()};
    kestravon_create_options co{};
    co.struct_size = sizeof co;
    co.format = KESTRAVON_FORMAT_TAR_GZ;
    co.preset = KESTRAVON_PRESET_FAST;
    CError err;
    ASSERT_EQ(kestravon_create(inputs, 1, tgz.c_str(), &co, &err), KESTRAVON_OK) << err.message();

    kestravon_reader* reader = nullptr;
    ASSERT_EQ(kestravon_reader_open(tgz.c_str(), "src/m.bin", nullptr, &reader, &err), KESTRAVON_OK) << err.message();
    EXPECT_EQ(kestravon_reader_size(reader), content.size());
    std::string got;
    // With 1000 bytes at a time, the 123,457 bytes need at least 124 reads that carry data, so the
    // reader has to keep its place between calls.
    char buf[1000];
    for (;;) {
        std::size_t n = 0;
        ASSERT_EQ(kestravon_reader_read(reader, buf, sizeof buf, &n, &err), KESTRAVON_OK) << err.message();
        // Success with 0 bytes marks the end of the member. Errors leave through the ASSERT above,
        // so a failure is not mistaken for the end.
        if (n == 0) break;
        got.append(buf, n);
    }
    kestravon_reader_close(reader);
    // Closing a null reader is allowed, like freeing a null pointer.
    kestravon_reader_close(nullptr);
    EXPECT_EQ(k::test::digest(got), k::test::digest(content));

    void* data = nullptr;
    std::size_t size = 0;
    // A member above the limit is refused as a whole: the caller gets an error and a null pointer,
    // not the first 1000 bytes.
    EXPECT_EQ(kestravon_read_member(tgz.c_str(), "src/m.bin", 1000, nullptr, &data, &size, &err), KESTRAVON_E_DAMAGED);
    EXPECT_EQ(err.message(), "archive is damaged: decompressed size 123457 exceeds limit 1000");
    EXPECT_EQ(data, nullptr);
}

TEST(CApi, EntriesCarryWhatTheArchiveStates) {
    ScratchDir dir;
    write_file(dir / "src" / "run.sh", "#!/bin/sh\n");
    fs::permissions(dir / "src" / "run.sh", fs::perms(0750));
    fs::create_symlink("run.sh", dir / "src" / "link");
    // The archives come from tar and zip rather than from the library, so they hold what other
    // tools write. The -y makes zip store the link itself instead of the file it points to.
    ASSERT_EQ(k::test::run("cd " + k::test::q(dir / "src") + " && tar czf " + k::test::q(dir / "a.tar.gz") +
                           " run.sh link && zip -qy " + k::test::q(dir / "a.zip") + " run.sh link"),
              0);
    for (const char* name : {"a.tar.gz", "a.zip"}) {
        SCOPED_TRACE(name);
        std::string archive = (dir / name).string();
        std::vector<Listed> entries;
        CError err;
        ASSERT_EQ(kestravon_list(archive.c_str(), nullptr, collect, &entries, &err), KESTRAVON_OK) << err.message();
        auto cpp = k::list(archive);
        ASSERT_TRUE(cpp);
        ASSERT_EQ(entries.size(), cpp->size());
        bool saw_link = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const k::Entry& e = (*cpp)[i];
            SCOPED_TRACE(e.name);
            // Presence is compared first, so a time that only one of the interfaces reports fails
            // even though the values are then not compared.
            EXPECT_EQ(entries[i].mtime.has_value(), e.mtime.has_value());
            if (e.mtime) {
                EXPECT_EQ(entries[i].mtime, std::pair(e.mtime->seconds, e.mtime->nanoseconds));
            }
            EXPECT_EQ(entries[i].mode, e.mode);
            EXPECT_EQ(entries[i].packed_size, e.packed_size);
            EXPECT_EQ(entries[i].method, e.method);
            EXPECT_EQ(entries[i].link_target, e.link_target);
            EXPECT_EQ(entries[i].link, static_cast<int>(e.link));
            if (e.link_target) saw_link = true;
        }
        // Without this, the loop would also pass if neither interface reported a link target.
        EXPECT_TRUE(saw_link);
    }
}

namespace {

// The restore options of a full record are the C++ ones; a record without them restores nothing.
TEST(CApi, ExtractionRestoresWhatTheRecordAsks) {
    ScratchDir dir;
    write_file(dir / "src" / "run.sh", "#!/bin/sh\n");
    fs::permissions(dir / "src" / "run.sh", fs::perms(0750));
    fs::create_symlink("run.sh", dir / "src" / "link");
    // An absolute target outside the destination: this is the link that the full record expects to
    // be skipped and counted.
    fs::create_symlink("/etc/hostname", dir / "src" / "abs");
    // The file gets a whole-second time long past. A fresh file might otherwise match the source's
    // time by chance, and a fraction of a second might be lost in the archive.
    ASSERT_EQ(k::test::run("cd " + k::test::q(dir / "src") + " && touch -d @1000000000 run.sh && tar cf " +
                           k::test::q(dir / "a.tar") + " run.sh link abs"),
              0);
    std::string archive = (dir / "a.tar").string();
    for (bool full : {true, false}) {
        SCOPED_TRACE(full);
        std::string dest = (dir / (full ? "full" : "short")).string();
        kestravon_extract_options eo{};
        // The short size ends just before restore_times, like a record from a caller that does not
        // know the restore fields.
        eo.struct_size = full ? sizeof eo : offsetof(kestravon_extract_options, restore_times);
        // Set in both rounds on purpose: in the short one these fields lie beyond the stated size
        // and must be ignored.
        eo.restore_times = eo.restore_permissions = eo.restore_links = 1;
        kestravon_extract_report report{};
        report.struct_size = sizeof report;
        CError err;
        ASSERT_EQ(kestravon_extract(archive.c_str(), dest.c_str(), &eo, &report, &err), KESTRAVON_OK) << err.message();
        EXPECT_EQ(fs::is_symlink(fs::path(dest) / "link"), full);
        // The full record restores `link` and skips `abs`, so it counts 1. The short one asks for
        // no links, so none count as skipped.
        EXPECT_EQ(report.skipped_links, full ? 1u : 0u);
        EXPECT_EQ(fs::last_write_time(fs::path(dest) / "run.sh") ==
                      fs::last_write_time(dir / "src" / "run.sh"),
                  full);
        kestravon_extract_report_free(&report);
        // The free call resets the plain counters of the report too, not just its lists.
        EXPECT_EQ(report.skipped_links, 0u);
    }
}

}  // namespace

// A zeroed record keeps to the calling thread, as the C++ options do by default: a large
// member comes out as one thread writes it. KESTRAVON_THREADS_PER_CORE cuts it into pieces
// (where there is more than one core), and unzip still reads it.
TEST(CApi, ZeroedThreadsKeepToOneThread) {
    ScratchDir dir;
    std::string text;
    // Multiplying by 7919 modulo 100,003 scatters the numbers (0, 7919, 15838 and so on), so the
    // lines are not one repeated text. The size is checked before each line is added, so the text
    // ends at or slightly above 6 MiB.
    for (std::uint64_t i = 0; text.size() < (6u << 20); ++i) text += "line " + std::to_string(i * 7919 % 100'003) + "\n";
    write_file(dir / "src" / "big.txt", text);
    std::string src = (dir / "src").string();
    const char* inputs[] = {src.c_str()};
    // The reference archive uses the default C++ options. The records below must choose the same
    // format and preset, or the bytes would differ for reasons other than threads.
    k::CreateOptions cpp_options;
    ASSERT_TRUE(k::create({dir / "src"}, dir / "cpp.zip", cpp_options));

    struct Case {
        const char* name;
        std::uint32_t threads;
        bool like_one_thread;
    };
    const bool several_cores = std::thread::hardware_concurrency() > 1;
    for (const Case& c : {Case{"zeroed.zip", 0, true}, Case{"one.zip", 1, true},
                          Case{"all.zip", KESTRAVON_THREADS_PER_CORE, !several_cores}}) {
        SCOPED_TRACE(c.name);
        kestravon_create_options co{};
        co.struct_size = sizeof co;
        co.format = KESTRAVON_FORMAT_ZIP;
        co.preset = KESTRAVON_PRESET_NORMAL;
        co.threads = c.threads;
        std::string out = (dir / c.name).string();
        CError err;
        ASSERT_EQ(kestravon_create(inputs, 1, out.c_str(), &co, &err), KESTRAVON_OK) << err.message();
        // The result is compared with the flag, so all.zip must differ from the reference on
        // several cores, not merely be allowed to. Comparing truth values also keeps megabytes of
        // archive out of a failure message.
        EXPECT_EQ(read_file(dir / c.name) == read_file(dir / "cpp.zip"), c.like_one_thread);
        EXPECT_EQ(k::test::run("unzip -tqq " + k::test::q(dir / c.name)), 0);
    }
}

TEST(CApi, ThreadedCallsGiveWhatOneThreadGives) {
    ScratchDir dir;
    std::string text;
    // A bzip2 block holds at most 900,000 bytes, so more than 3 MiB spans at least four blocks and
    // the workers have something to share.
    for (std::uint64_t i = 0; text.size() < (3u << 20); ++i) text += "row " + std::to_string(i * 7919 % 100'003) + "\n";
    write_file(dir / "src" / "big.txt", text);
    write_file(dir / "src" / "small.txt", "small");
    std::string src = (dir / "src").string(), tbz = (dir / "t.tar.bz2").string();
    const char* inputs[] = {src.c_str()};
    kestravon_create_options co{};
    co.struct_size = sizeof co;
    co.format = KESTRAVON_FORMAT_TAR_BZ2;
    co.preset = KESTRAVON_PRESET_NORMAL;
    co.threads = 3;
    CError err;
    ASSERT_EQ(kestravon_create(inputs, 1, tbz.c_str(), &co, &err), KESTRAVON_OK) << err.message();

    // A listing whose stream decodes on workers: the same entries in the same order.
    std::vector<Listed> one, three;
    kestravon_list_options lo{};
    lo.struct_size = sizeof lo;
    ASSERT_EQ(kestravon_list(tbz.c_str(), &lo, collect, &one, &err), KESTRAVON_OK) << err.message();
    lo.threads = 3;
    ASSERT_EQ(kestravon_list(tbz.c_str(), &lo, collect, &three, &err), KESTRAVON_OK) << err.message();
    ASSERT_EQ(one.size(), three.size());
    // The folder src and its two files.
    ASSERT_EQ(one.size(), 3u);
    for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].name, three[i].name);
        EXPECT_EQ(one[i].size, three[i].size);
    }

    // Each round locks the source, which removes it, and has to restore it in full, because the
    // next round locks the same path again.
    for (std::uint32_t threads : {0u, 3u, KESTRAVON_THREADS_PER_CORE}) {
        SCOPED_TRACE(threads);
        std::uint64_t files = 0;
        ASSERT_EQ(kestravon_test_threaded(tbz.c_str(), nullptr, threads, nullptr, nullptr, &files, &err), KESTRAVON_OK)
            << err.message();
        EXPECT_EQ(files, 2u);

        char* lock_file = nullptr;
        ASSERT_EQ(kestravon_lock_threaded(src.c_str(), "pw", 1, threads, nullptr, nullptr, &lock_file, &err),
                  KESTRAVON_OK)
            << err.message();
        ASSERT_NE(lock_file, nullptr);
        EXPECT_FALSE(fs::exists(dir / "src"));
        kestravon_paths restored{};
        EXPECT_EQ(kestravon_unlock_threaded(lock_file, "bad", 0, threads, nullptr, nullptr, &restored, &err),
                  KESTRAVON_E_WRONG_PASSWORD);
        // Opens the lock file that the wrong password has just failed on, so that attempt must
        // have left it in place and unchanged.
        ASSERT_EQ(kestravon_unlock_threaded(lock_file, "pw", 1, threads, nullptr, nullptr, &restored, &err),
                  KESTRAVON_OK)
            << err.message();
        EXPECT_EQ(paths_of(restored), std::vector<std::string>{src});
        kestravon_paths_free(&restored);
        kestravon_string_free(lock_file);
        // Compared as a truth value so that a failure does not print two texts of 3 MiB.
        EXPECT_TRUE(read_file(dir / "src" / "big.txt") == text);
        EXPECT_EQ(read_file(dir / "src" / "small.txt"), "small");
    }
}
