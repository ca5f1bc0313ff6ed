// The C entry points: each converts its arguments, calls the C++ operation and turns the result
// into a code and an error record. Nothing thrown inside leaves them.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "kestravon/kestravon.h"
#include "kestravon/kestravon.hpp"

namespace kestravon {

// The same compile-time string as kestravon_version() hands to C callers, so both interfaces
// report one value.
const char* version() noexcept { return KESTRAVON_VERSION_STRING; }

namespace {

// A C record's thread count as the library takes it: a zeroed record keeps to one thread, as
// the C++ options do by default; KESTRAVON_THREADS_PER_CORE asks for one per core.
std::uint32_t threads_of(std::uint32_t given) {
    // The two sides give 0 different meanings, so the marker is tested before the zero case. A
    // given 0 becomes 1, 4 stays 4, and KESTRAVON_THREADS_PER_CORE becomes 0, which the C++
    // options read as one thread per core.
    if (given == KESTRAVON_THREADS_PER_CORE) return 0;
    return given == 0 ? 1 : given;
}

// The smallest size an option record may give: its fields up to and including the last one
// of the first version.
#define KESTRAVON_FIELDS_UNTIL(type, field) (offsetof(type, field) + sizeof(static_cast<type*>(nullptr)->field))

// The number a caller put into an enumeration field or argument. A C caller may pass any
// integer there, which C++ must not load as the enumeration: its bytes are read instead.
template <class E>
long long raw(const E& e) noexcept {
    // Gives a clear compile error for a non-enumeration argument, for which the underlying type
    // below would have no meaning.
    static_assert(std::is_enum_v<E>);
    // Copied through memcpy into the underlying integer, so no value of type E is ever loaded. The
    // underlying type may be signed or unsigned, depending on the compiler.
    std::underlying_type_t<E> v;
    std::memcpy(&v, &e, sizeof v);
    // Widened so that callers can compare against both ends of a range. A caller's -1 arrives as
    // -1 from a signed 32-bit type and as 4294967295 from an unsigned one; either way a check with
    // a lower and an upper bound rejects it.
    return static_cast<long long>(v);
}

// Copies text into a malloc block that the C caller will own. It has to be malloc, because
// kestravon_string_free, kestravon_paths_free and kestravon_error_clear all release with free.
// Empty text gives a one-byte block holding the terminator, not null. Failure is thrown, so
// callers need a handler around it: fill has its own, the others run under guarded.
char* copy_text(std::string_view s) {
    // One byte more than the text for the terminator, since a string_view need not have one after
    // its last character.
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Maps a C++ error to the returned code. Cancellation is tested first because it has a code of its
// own, whatever kind the error carries.
kestravon_code code_of(const Error& e) {
    if (e.is_cancelled()) return KESTRAVON_E_CANCELLED;
    // Kinds are shifted up by one: kind 0 becomes code 1, so no kind maps to code 0. The C codes
    // therefore have to follow the order of the C++ kinds; inserting a kind on one side shifts the
    // meaning of those after it.
    return static_cast<kestravon_code>(static_cast<int>(e.kind()) + 1);
}

// Writes one failure into the caller's record and leaves struct_size as it was. The message must
// not point into out->message, which is freed before the new text is copied.
void fill(kestravon_error* out, kestravon_code code, kestravon_error_kind kind, bool cancelled, int os_error,
          std::string_view message) noexcept {
    // A missing record, or one too small to hold the fields up to message, is left untouched. The
    // caller still learns the outcome from the returned code.
    if (!out || out->struct_size < KESTRAVON_FIELDS_UNTIL(kestravon_error, message)) return;
    // Releases the text of an earlier failure, so one record can serve many calls. This requires
    // message to be null or a block from copy_text when the record comes in; an uninitialised
    // pointer would be passed to free.
    std::free(out->message);
    out->message = nullptr;
    out->code = code;
    out->kind = kind;
    out->cancelled = cancelled ? 1 : 0;
    out->os_error = os_error;
    try {
        // This runs inside a noexcept function, so a failed allocation must be caught here. The
        // code, kind and flags are already set by then, and the record simply carries a null
        // message.
        out->message = copy_text(message);
    } catch (...) {
        out->message = nullptr;
    }
}

// Turns an operation's error into the record and the code to return, so a body can end with a
// single return statement.
kestravon_code report(const Error& e, kestravon_error* out) noexcept {
    kestravon_code code = code_of(e);
    // The system error number exists just for errors that carry an IoError; for the rest os_error
    // is reported as 0.
    const IoError* io = e.io_error();
    std::string text;
    try {
        // Building the text may itself run out of memory. The exception is swallowed and the text
        // stays empty, so the real code and kind still reach the caller instead of the program
        // terminating at noexcept.
        text = e.display();
    } catch (...) {
    }
    fill(out, code, static_cast<kestravon_error_kind>(e.kind()), e.is_cancelled(), io ? io->code : 0, text);
    return code;
}

// Used for arguments rejected before the library operation starts. The kind is Other, so the code
// is what tells a bad argument from other failures. It returns that code so checks can write
// "return invalid(...)".
kestravon_code invalid(kestravon_error* out, const char* what) noexcept {
    fill(out, KESTRAVON_E_INVALID_ARGUMENT, KESTRAVON_KIND_OTHER, false, 0, what);
    return KESTRAVON_E_INVALID_ARGUMENT;
}

// Runs `body` (which returns a kestravon_code), turning anything thrown into an Other error.
template <class Body>
kestravon_code guarded(kestravon_error* out, Body&& body) noexcept {
    // On success the record is not touched, so it may still describe an earlier failure. Callers
    // have to go by the returned code.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, from which bad_alloc derives. The wording is fixed, but
        // fill still allocates a copy of it; if that fails too, the message is null and the code
        // stands.
        fill(out, KESTRAVON_E_OTHER, KESTRAVON_KIND_OTHER, false, 0, "out of memory");
        return KESTRAVON_E_OTHER;
    } catch (const std::exception& e) {
        fill(out, KESTRAVON_E_OTHER, KESTRAVON_KIND_OTHER, false, 0, e.what());
        return KESTRAVON_E_OTHER;
    } catch (...) {
        fill(out, KESTRAVON_E_OTHER, KESTRAVON_KIND_OTHER, false, 0, "internal failure");
        return KESTRAVON_E_OTHER;
    }
}

// Null and empty are kept apart: a null pointer means no value, while "" gives a value that is
// present and empty.
std::optional<std::string> optional_text(const char* s) {
    if (!s) return std::nullopt;
    return std::string(s);
}

// The C progress callback as an observer; empty without a callback.
ProgressObserver observer(kestravon_progress_fn fn, void* user) {
    // No callback gives an empty observer rather than one that would call through a null pointer.
    if (!fn) return {};
    // Both pointers are captured by value, so the option record they came from may go away, but
    // what `user` points to must stay valid as long as the observer can be called.
    return [fn, user](const Progress& p) {
        // Copied to get a terminated string for C. It lives for this one call, so a callback that
        // wants to keep the member name must copy it.
        std::string member(p.member);
        kestravon_progress c{};
        c.struct_size = sizeof c;
        c.bytes_done = p.bytes_done;
        c.bytes_total = p.bytes_total;
        c.members_done = p.members_done;
        c.members_total = p.members_total;
        c.member = member.c_str();
        return fn(&c, user) != 0;
    };
}

// Fills a path list; the list is left empty on failure.
template <class Paths>
void set_paths(kestravon_paths* out, const Paths& paths) {
    // Overwrites whatever the list held without freeing it. A list still owning paths must go
    // through kestravon_paths_free before it is passed in again.
    out->paths = nullptr;
    out->count = 0;
    // An empty result is a null array with count 0, not an allocated array of no entries.
    if (paths.empty()) return;
    auto** list = static_cast<char**>(std::calloc(paths.size(), sizeof(char*)));
    if (!list) throw std::bad_alloc();
    // Tracks how much has been copied, so cleanup knows what to free. `out` receives the list in
    // one assignment once every copy has succeeded.
    kestravon_paths filled{list, 0};
    try {
        for (const Path& p : paths) {
            list[filled.count] = copy_text(p.native());
            // Raised after the copy succeeds. If the second of three copies throws, the count is
            // 1, and the handler frees the first string and the array.
            ++filled.count;
        }
    } catch (...) {
        kestravon_paths_free(&filled);
        throw;
    }
    *out = filled;
}

// Relies on Lock being the last format and on the values running from 0 without gaps. It also
// relies on the C and C++ enumerations sharing numbers, since callers cast straight between them.
bool valid_format(long long f) { return f >= 0 && f <= static_cast<int>(Format::Lock); }

// Converts and checks a creation record for both kestravon_create and kestravon_convert. A null
// record gives the C++ defaults. Errors made here are turned into invalid arguments by
// invalid_options.
Result<CreateOptions> create_options(const kestravon_create_options* in) {
    CreateOptions o;
    if (!in) return o;
    // Tested before any other field is read, because a smaller record may not contain them.
    // progress_user closes the first version of this record.
    if (in->struct_size < KESTRAVON_FIELDS_UNTIL(kestravon_create_options, progress_user))
        return fail(Error::other("option record too small"));
    o.password = optional_text(in->password);
    o.encrypt_names = in->encrypt_names != 0;
    o.skip_junk = in->skip_junk != 0;
    const long long preset = raw(in->preset), format = raw(in->format);
    // Checked as a plain number before the cast, so an out-of-range value never becomes a Preset.
    if (preset < KESTRAVON_PRESET_FAST || preset > KESTRAVON_PRESET_BEST) return fail(Error::other("unknown preset"));
    o.preset = static_cast<Preset>(preset);
    if (!valid_format(format)) return fail(Error::other("unknown format"));
    o.format = static_cast<Format>(format);
    o.progress = observer(in->progress, in->progress_user);
    // A field added after the first version. A caller built against the older layout gives a
    // smaller struct_size and has no such bytes, so the field is not read and the default stays.
    if (in->struct_size >= KESTRAVON_FIELDS_UNTIL(kestravon_create_options, threads)) o.threads = threads_of(in->threads);
    return o;
}

Result<ReadOptions> read_options(const kestravon_read_options* in) {
    ReadOptions o;
    if (!in) return o;
    if (in->struct_size < KESTRAVON_FIELDS_UNTIL(kestravon_read_options, skip_stream_end_check))
        return fail(Error::other("option record too small"));
    o.password = optional_text(in->password);
    o.progress = observer(in->progress, in->progress_user);
    // The C flag is worded the other way round, so that a zeroed record keeps the check on.
    o.check_stream_end = in->skip_stream_end_check == 0;
    return o;
}

// An option record that does not convert is an invalid argument, not an operation's failure.
template <class T>
kestravon_code invalid_options(const Result<T>& r, kestravon_error* out) {
    // Takes the error's bare payload as the message. The result must hold an error, which callers
    // establish before coming here.
    return invalid(out, r.error().payload().c_str());
}

}  // namespace

}  // namespace kestravon

// The C reader: a C++ Reader behind an opaque handle.
struct kestravon_reader {
    // Held by value, so deleting the handle destroys the Reader with it.
    kestravon::Reader reader;
};

using namespace kestravon;

extern "C" {

const char* kestravon_version(void) { return KESTRAVON_VERSION_STRING; }

unsigned kestravon_version_number(void) { return KESTRAVON_VERSION_NUMBER; }

// Frees the message and resets the record to success, leaving struct_size alone so the record can
// be used again. A second call is harmless, since message is null by then.
void kestravon_error_clear(kestravon_error* error) {
    if (!error) return;
    std::free(error->message);
    error->message = nullptr;
    error->code = KESTRAVON_OK;
    error->kind = KESTRAVON_KIND_OTHER;
    error->cancelled = 0;
    error->os_error = 0;
}

const char* kestravon_kind_name(kestravon_error_kind kind) {
    // Read as a number first; a value outside the known kinds is answered with "Other" and never
    // cast to ErrorKind.
    const long long k = raw(kind);
    if (k < KESTRAVON_KIND_IO || k > KESTRAVON_KIND_OTHER) return "Other";
    return kind_name(static_cast<ErrorKind>(k));
}

// For text handed to the caller, such as the lock file's path from kestravon_lock.
void kestravon_string_free(char* text) { std::free(text); }

// For the data block from kestravon_read_member.
void kestravon_free(void* block) { std::free(block); }

// Frees each string, then the array, and resets both fields, so a repeated call or a zeroed list
// does nothing. set_paths also uses it to release a partly filled list.
void kestravon_paths_free(kestravon_paths* paths) {
    if (!paths) return;
    for (std::size_t i = 0; i < paths->count; ++i) std::free(paths->paths[i]);
    std::free(paths->paths);
    paths->paths = nullptr;
    paths->count = 0;
}

// The format is written on success alone; after a failure the caller's variable keeps its old
// value.
kestravon_code kestravon_detect(const char* path, kestravon_format* format, kestravon_error* error) {
    return guarded(error, [&] {
        if (!path || !format) return invalid(error, "null argument");
        auto f = detect(Path(path));
        if (!f) return report(f.error(), error);
        *format = static_cast<kestravon_format>(*f);
        return KESTRAVON_OK;
    });
}

// There is no error record here: a null name, an unknown name and an exception all give 0.
// `format` may be null when the caller just wants to know whether the name is recognised.
int kestravon_from_name(const char* name, kestravon_format* format) {
    try {
        if (!name) return 0;
        auto f = from_name(name);
        if (!f) return 0;
        if (format) *format = static_cast<kestravon_format>(*f);
        return 1;
    } catch (...) {
        return 0;
    }
}

const char* kestravon_extension(kestravon_format format) {
    const long long f = raw(format);
    // A number that is no known format gives null, so callers must check before using the result
    // as a string.
    if (!valid_format(f)) return nullptr;
    return extension(static_cast<Format>(f));
}

// The listing is completed before the first callback, so an archive that fails to list produces no
// entries at all. The strings in each record belong to that listing and are freed when this
// function returns; a callback must copy what it keeps.
kestravon_code kestravon_list(const char* archive, const kestravon_list_options* options, kestravon_entry_fn on_entry,
                              void* entry_user, kestravon_error* error) {
    return guarded(error, [&] {
        if (!archive || !on_entry) return invalid(error, "null argument");
        std::optional<std::string> password;
        ProgressObserver progress;
        // Holds when there is no option record, or when the record is from before the threads
        // field.
        std::uint32_t threads = 1;
        if (options) {
            if (options->struct_size < KESTRAVON_FIELDS_UNTIL(kestravon_list_options, progress_user))
                return invalid(error, "option record too small");
            password = optional_text(options->password);
            progress = observer(options->progress, options->progress_user);
            if (options->struct_size >= KESTRAVON_FIELDS_UNTIL(kestravon_list_options, threads))
                threads = threads_of(options->threads);
        }
        auto entries = list(Path(archive), password, progress, threads);
        if (!entries) return report(entries.error(), error);
        for (const Entry& e : *entries) {
            // Zeroed for each entry, so the has_ flags and values of absent properties stay 0 and
            // nothing carries over from the entry before.
            kestravon_entry c{};
            c.struct_size = sizeof c;
            c.name = e.name.c_str();
            // Given beside the pointer because a name may contain zero bytes, at which a C string
            // would appear to end.
            c.name_length = e.name.size();
            c.size = e.size;
            c.is_dir = e.is_dir;
            c.encrypted = e.encrypted;
            c.legacy_name = e.legacy_name;
            if (e.mtime) {
                c.has_mtime = 1;
                c.mtime_seconds = e.mtime->seconds;
                c.mtime_nanoseconds = e.mtime->nanoseconds;
            }
            if (e.mode) {
                c.has_mode = 1;
                c.mode = *e.mode;
            }
            if (e.packed_size) {
                c.has_packed_size = 1;
                c.packed_size = *e.packed_size;
            }
            c.method = e.method ? e.method->c_str() : nullptr;
            c.link = static_cast<kestravon_link>(e.link);
            c.link_target = e.link_target ? e.link_target->c_str() : nullptr;
            c.link_target_length = e.link_target ? e.link_target->size() : 0;
            // A zero return from the callback stops the walk and is reported as a cancellation,
            // with KESTRAVON_E_CANCELLED as the code.
            if (!on_entry(&c, entry_user)) return report(Error::cancelled(), error);
        }
        return KESTRAVON_OK;
    });
}

kestravon_code kestravon_extract(const char* archive, const char* dest, const kestravon_extract_options* options,
                                 kestravon_extract_report* out, kestravon_error* error) {
    return guarded(error, [&] {
        if (!archive || !dest) return invalid(error, "null argument");
        // Checked before extraction begins, so a report record that is too small is refused while
        // nothing has been written.
        if (out && out->struct_size < KESTRAVON_FIELDS_UNTIL(kestravon_extract_report, skipped_junk))
            return invalid(error, "report record too small");
        ExtractOptions o;
        if (options) {
            if (options->struct_size < KESTRAVON_FIELDS_UNTIL(kestravon_extract_options, progress_user))
                return invalid(error, "option record too small");
            o.password = optional_text(options->password);
            // A null list leaves the filter unset, while a non-null list with only_count 0 sets a
            // filter that is empty. The two reach extract as different options.
            if (options->only) {
                std::vector<std::string> only;
                // Null names are skipped here, unlike in kestravon_create, where a null input is
                // an error.
                for (std::size_t i = 0; i < options->only_count; ++i)
                    if (options->only[i]) only.emplace_back(options->only[i]);
                o.only = std::move(only);
            }
            o.skip_junk = options->skip_junk != 0;
            o.nested = options->nested != 0;
            const long long conflict = raw(options->on_conflict);
            if (conflict < KESTRAVON_CONFLICT_RENAME || conflict > KESTRAVON_CONFLICT_SKIP)
                return invalid(error, "unknown conflict policy");
            o.on_conflict = static_cast<ConflictPolicy>(conflict);
            o.progress = observer(options->progress, options->progress_user);
            if (options->struct_size >= KESTRAVON_FIELDS_UNTIL(kestravon_extract_options, threads))
                o.threads = threads_of(options->threads);
            // One size check covers the three restore flags: a record ending before restore_links
            // leaves all of them at the C++ defaults.
            if (options->struct_size >= KESTRAVON_FIELDS_UNTIL(kestravon_extract_options, restore_links)) {
                o.restore_times = options->restore_times != 0;
                o.restore_permissions = options->restore_permissions != 0;
                o.restore_links = options->restore_links != 0;
            }
        }
        auto r = extract(Path(archive), Path(dest), o);
        if (!r) return report(r.error(), error);
        // The report is optional and is filled after a successful extraction; on a failed one it
        // is left as it came in.
        if (out) {
            set_paths(&out->files, r->files);
            out->legacy_names = r->legacy_names;
            out->skipped_junk = r->skipped_junk;
            // Written just when the caller's record reaches this far; otherwise the store would
            // land beyond the end of an older, smaller record.
            if (out->struct_size >= KESTRAVON_FIELDS_UNTIL(kestravon_extract_report, skipped_links))
                out->skipped_links = r->skipped_links;
        }
        return KESTRAVON_OK;
    });
}

// Frees the file list and zeroes the counters but keeps struct_size, so the record can go straight
// into another extraction.
void kestravon_extract_report_free(kestravon_extract_report* report) {
    if (!report) return;
    kestravon_paths_free(&report->files);
    report->legacy_names = report->skipped_junk = 0;
    if (report->struct_size >= KESTRAVON_FIELDS_UNTIL(kestravon_extract_report, skipped_links)) report->skipped_links = 0;
}

kestravon_code kestravon_create(const char* const* inputs, std::size_t input_count, const char* output,
                                const kestravon_create_options* options, kestravon_error* error) {
    return guarded(error, [&] {
        // A null input array is accepted together with a count of 0; what an empty input list
        // means is left to create.
        if (!output || (input_count > 0 && !inputs)) return invalid(error, "null argument");
        auto o = create_options(options);
        if (!o) return invalid_options(o, error);
        std::vector<Path> paths;
        for (std::size_t i = 0; i < input_count; ++i) {
            // One null entry rejects the whole call before anything is created, rather than
            // leaving an input out unnoticed.
            if (!inputs[i]) return invalid(error, "null argument");
            paths.emplace_back(inputs[i]);
        }
        auto r = create(paths, Path(output), *o);
        if (!r) return report(r.error(), error);
        return KESTRAVON_OK;
    });
}

double kestravon_estimate(const char* ext, kestravon_preset preset) {
    try {
        long long p = raw(preset);
        // An unknown preset falls back to the normal one, whereas create_options refuses it: this
        // function has no way to report an error.
        if (p < KESTRAVON_PRESET_FAST || p > KESTRAVON_PRESET_BEST) p = KESTRAVON_PRESET_NORMAL;
        return estimate_ratio(ext ? std::string_view(ext) : std::string_view(), static_cast<Preset>(p));
    } catch (...) {
        // The fallback ratio when estimating throws, as there is no error code to return.
        return 1.0;
    }
}

// Two passwords are involved: source_password goes with the archive being read, and the one inside
// `options` goes with the creation options. A null source_password means none is given.
kestravon_code kestravon_convert(const char* source, const char* dest, const char* source_password,
                                 const kestravon_create_options* options, kestravon_error* error) {
    return guarded(error, [&] {
        if (!source || !dest) return invalid(error, "null argument");
        auto o = create_options(options);
        if (!o) return invalid_options(o, error);
        auto r = convert(Path(source), Path(dest), optional_text(source_password), *o);
        if (!r) return report(r.error(), error);
        return KESTRAVON_OK;
    });
}

kestravon_code kestravon_split(const char* source, std::uint64_t part_size, kestravon_progress_fn progress,
                               void* progress_user, kestravon_paths* parts, kestravon_error* error) {
    return guarded(error, [&] {
        if (!source) return invalid(error, "null argument");
        auto r = split(Path(source), part_size, observer(progress, progress_user));
        if (!r) return report(r.error(), error);
        // The list of parts is optional; with a null pointer the split still takes place.
        if (parts) set_paths(parts, *r);
        return KESTRAVON_OK;
    });
}

kestravon_code kestravon_join(const char* member, const char* dest, kestravon_progress_fn progress, void* progress_user,
                              kestravon_error* error) {
    return guarded(error, [&] {
        if (!member || !dest) return invalid(error, "null argument");
        auto r = join(Path(member), Path(dest), observer(progress, progress_user));
        if (!r) return report(r.error(), error);
        return KESTRAVON_OK;
    });
}

kestravon_code kestravon_find_parts(const char* path, kestravon_paths* parts, kestravon_error* error) {
    return guarded(error, [&] {
        if (!path || !parts) return invalid(error, "null argument");
        // find_parts returns a plain list with no error to examine, so failures here are thrown
        // ones, which guarded reports.
        set_paths(parts, find_parts(Path(path)));
        return KESTRAVON_OK;
    });
}

kestravon_code kestravon_lock(const char* source, const char* password, int remove_source,
                              kestravon_progress_fn progress, void* progress_user, char** lock_file,
                              kestravon_error* error) {
    // Forwards with one thread. No guard is needed here, as the threaded form catches everything
    // itself.
    return kestravon_lock_threaded(source, password, remove_source, 1, progress, progress_user, lock_file, error);
}

kestravon_code kestravon_lock_threaded(const char* source, const char* password, int remove_source,
                                       std::uint32_t threads, kestravon_progress_fn progress, void* progress_user,
                                       char** lock_file, kestravon_error* error) {
    return guarded(error, [&] {
        // A password is required, unlike in kestravon_test, where null means none. An empty string
        // passes this check.
        if (!source || !password) return invalid(error, "null argument");
        auto r = lock(Path(source), std::string(password), remove_source != 0, observer(progress, progress_user),
                      threads_of(threads));
        if (!r) return report(r.error(), error);
        // The caller owns this copy and releases it with kestravon_string_free. It is written
        // after success, so the pointer keeps its old value when locking fails.
        if (lock_file) *lock_file = copy_text(r->native());
        return KESTRAVON_OK;
    });
}

kestravon_code kestravon_unlock(const char* lock_file, const char* password, int remove_source,
                                kestravon_progress_fn progress, void* progress_user, kestravon_paths* restored,
                                kestravon_error* error) {
    return kestravon_unlock_threaded(lock_file, password, remove_source, 1, progress, progress_user, restored, error);
}

kestravon_code kestravon_unlock_threaded(const char* lock_file, const char* password, int remove_source,
                                         std::uint32_t threads, kestravon_progress_fn progress, void* progress_user,
                                         kestravon_paths* restored, kestravon_error* error) {
    return guarded(error, [&] {
        if (!lock_file || !password) return invalid(error, "null argument");
        auto r = unlock(Path(lock_file), std::string(password), remove_source != 0, observer(progress, progress_user),
                        threads_of(threads));
        if (!r) return report(r.error(), error);
        // Optional, like the other path lists; when given, the caller releases it with
        // kestravon_paths_free.
        if (restored) set_paths(restored, *r);
        return KESTRAVON_OK;
    });
}

kestravon_code kestravon_test(const char* archive, const char* password, kestravon_progress_fn progress,
                              void* progress_user, std::uint64_t* files, kestravon_error* error) {
    return kestravon_test_threaded(archive, password, 1, progress, progress_user, files, error);
}

kestravon_code kestravon_test_threaded(const char* archive, const char* password, std::uint32_t threads,
                                       kestravon_progress_fn progress, void* progress_user, std::uint64_t* files,
                                       kestravon_error* error) {
    return guarded(error, [&] {
        if (!archive) return invalid(error, "null argument");
        // A null password is passed on as "none given", so unencrypted archives can be tested
        // without one.
        auto r = test_archive(Path(archive), optional_text(password), observer(progress, progress_user),
                              threads_of(threads));
        if (!r) return report(r.error(), error);
        if (files) *files = *r;
        return KESTRAVON_OK;
    });
}

kestravon_code kestravon_sha256(const char* path, kestravon_progress_fn progress, void* progress_user, char digest[65],
                                kestravon_error* error) {
    return guarded(error, [&] {
        if (!path || !digest) return invalid(error, "null argument");
        auto r = sha256(Path(path), observer(progress, progress_user));
        if (!r) return report(r.error(), error);
        // Guards the fixed-size copy below. A SHA-256 digest is 32 bytes, or 64 hexadecimal
        // characters, and with the terminator that fills the caller's 65 bytes exactly.
        if (r->size() != 64) return report(Error::other("unexpected digest length"), error);
        std::memcpy(digest, r->data(), 64);
        digest[64] = '\0';
        return KESTRAVON_OK;
    });
}

// Returns a whole member in one block that the caller releases with kestravon_free. Both outputs
// are reset as soon as the pointers are checked, so later failures leave null and 0. The block has
// no terminator; `size` is the sole measure of its length.
kestravon_code kestravon_read_member(const char* archive, const char* name, std::uint64_t max_size,
                                     const kestravon_read_options* options, void** data, std::size_t* size,
                                     kestravon_error* error) {
    return guarded(error, [&] {
        if (!archive || !name || !data || !size) return invalid(error, "null argument");
        *data = nullptr;
        *size = 0;
        auto o = read_options(options);
        if (!o) return invalid_options(o, error);
        // A block in memory cannot exceed SIZE_MAX. Where size_t has 32 bits, a limit of
        // 5000000000 becomes 4294967295; where it has 64 bits this changes nothing.
        if (max_size > SIZE_MAX) max_size = SIZE_MAX;
        auto r = read_member(Path(archive), name, max_size, *o);
        if (!r) return report(r.error(), error);
        // An empty member succeeds with null data and size 0. Skipping malloc matters because
        // malloc(0) may return null, which would be mistaken for running out of memory.
        if (!r->empty()) {
            void* block = std::malloc(r->size());
            if (!block) throw std::bad_alloc();
            std::memcpy(block, r->data(), r->size());
            *data = block;
        }
        *size = r->size();
        return KESTRAVON_OK;
    });
}

// Opens a member for reading in pieces. The handle is set to null before the options are
// converted, so a failure from there on leaves null, which kestravon_reader_close accepts. On
// success the caller owns the handle.
kestravon_code kestravon_reader_open(const char* archive, const char* name, const kestravon_read_options* options,
                                     kestravon_reader** reader, kestravon_error* error) {
    return guarded(error, [&] {
        if (!archive || !name || !reader) return invalid(error, "null argument");
        *reader = nullptr;
        auto o = read_options(options);
        if (!o) return invalid_options(o, error);
        auto r = open_member(Path(archive), name, *o);
        if (!r) return report(r.error(), error);
        *reader = new kestravon_reader{std::move(*r)};
        return KESTRAVON_OK;
    });
}

kestravon_code kestravon_reader_read(kestravon_reader* reader, void* buffer, std::size_t capacity, std::size_t* got,
                                     kestravon_error* error) {
    return guarded(error, [&] {
        // A null buffer is allowed when the capacity is 0, since nothing can be written to it.
        if (!reader || !got || (!buffer && capacity > 0)) return invalid(error, "null argument");
        *got = 0;
        auto n = reader->reader.read(std::span(static_cast<std::uint8_t*>(buffer), capacity));
        // `got` was set to 0 beforehand, so a failed read never leaves the count of an earlier
        // one.
        if (!n) return report(n.error(), error);
        *got = *n;
        return KESTRAVON_OK;
    });
}

// The size recorded in the member's entry, not the amount read so far. A null reader gives 0, the
// same as an empty member.
std::uint64_t kestravon_reader_size(const kestravon_reader* reader) { return reader ? reader->reader.entry().size : 0; }

// Accepts null, as delete does. The handle must not be used after this.
void kestravon_reader_close(kestravon_reader* reader) { delete reader; }

}  // extern "C"
