/* Kestravon core library: the C entry points.
 *
 * Conventions of every function below:
 * - Paths, names and passwords are NUL-terminated UTF-8; a null password means none.
 * - A fallible function returns KESTRAVON_OK (0) or a kestravon_code saying why it failed; when
 *   its last argument `error` is not null, a failure also fills that record (kind, cancellation,
 *   operating-system error number, display text), which the caller releases with
 *   kestravon_error_clear. No exception or other failure ever leaves these functions.
 * - Option records begin with `struct_size`, which the caller sets to sizeof the record it was
 *   compiled with, so that later versions can add fields at the end; a null record means every
 *   default. Records the library fills for the caller (entries, progress, reports) carry the
 *   size the library filled in.
 * - Memory the library hands over is released with the function named beside it, never with
 *   the caller's own allocator.
 * - Threads: every function may be called on any thread; none keeps or shares state between
 *   calls, so calls on different threads do not interact. Callbacks run on the calling thread,
 *   before the function returns.
 */
#ifndef KESTRAVON_H
#define KESTRAVON_H

#include <stddef.h>
#include <stdint.h>

#include "kestravon/version.h"

#if defined(_WIN32)
#define KESTRAVON_EXPORT __declspec(dllexport)
#else
#define KESTRAVON_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- preview */

/* Lists the archive at `path` (NUL-terminated UTF-8, never null) and returns a
 * newly allocated NUL-terminated HTML page describing it. Never returns null;
 * every failure becomes a page of its own. Release with kestravon_preview_free. */
KESTRAVON_EXPORT char *kestravon_preview(const char *path);

/* Releases a page returned by kestravon_preview. Null is accepted. */
KESTRAVON_EXPORT void kestravon_preview_free(char *page);

/* ---------------------------------------------------------------- version */

/** The library's version, "MAJOR.MINOR.PATCH": a static text, never null. A host built against
 *  other headers compares it (or kestravon_version_number()) with KESTRAVON_VERSION_STRING. */
KESTRAVON_EXPORT const char *kestravon_version(void);

/** The library's version as MAJOR * 10000 + MINOR * 100 + PATCH (see KESTRAVON_VERSION_NUMBER). */
KESTRAVON_EXPORT unsigned kestravon_version_number(void);

/* ---------------------------------------------------------------- errors */

/** What a function returns: KESTRAVON_OK, or why it failed. The codes from KESTRAVON_E_IO to
 *  KESTRAVON_E_OTHER are the error kinds (kind tag + 1); the last two are Other errors that a
 *  host usually treats apart. */
typedef enum kestravon_code {
    KESTRAVON_OK = 0,
    KESTRAVON_E_IO = 1,                /**< the file system or a library's own I/O failed */
    KESTRAVON_E_UNKNOWN_FORMAT = 2,    /**< not an archive this library knows */
    KESTRAVON_E_CANNOT_CREATE = 3,     /**< the format can be read but not written (RAR) */
    KESTRAVON_E_PASSWORD_REQUIRED = 4, /**< encrypted, and no password was given */
    KESTRAVON_E_WRONG_PASSWORD = 5,    /**< the password does not decrypt it */
    KESTRAVON_E_UNSAFE_PATH = 6,       /**< a member would be written outside the destination */
    KESTRAVON_E_DAMAGED = 7,           /**< the archive's content is damaged or unsupported */
    KESTRAVON_E_OTHER = 8,             /**< any other condition; the message says which */
    KESTRAVON_E_CANCELLED = 9,         /**< a callback cancelled the operation (kind Other, "cancelled") */
    KESTRAVON_E_INVALID_ARGUMENT = 10  /**< a required pointer is null or a record too small (kind Other) */
} kestravon_code;

/** The error kinds, with the tags of the C++ ErrorKind. */
typedef enum kestravon_error_kind {
    KESTRAVON_KIND_IO = 0,
    KESTRAVON_KIND_UNKNOWN_FORMAT = 1,
    KESTRAVON_KIND_CANNOT_CREATE = 2,
    KESTRAVON_KIND_PASSWORD_REQUIRED = 3,
    KESTRAVON_KIND_WRONG_PASSWORD = 4,
    KESTRAVON_KIND_UNSAFE_PATH = 5,
    KESTRAVON_KIND_DAMAGED = 6,
    KESTRAVON_KIND_OTHER = 7
} kestravon_error_kind;

/** A failure in detail. The caller sets struct_size (sizeof(kestravon_error)) and the rest to
 *  zero, for instance with KESTRAVON_ERROR_INIT; a failing function fills it, first releasing a
 *  message already there. */
typedef struct kestravon_error {
    size_t struct_size;
    kestravon_code code;       /**< what the function returned */
    kestravon_error_kind kind; /**< the error's kind */
    int cancelled;             /**< nonzero when a callback cancelled the operation */
    int os_error;              /**< the operating system's error number of an Io error; else 0 */
    char *message;             /**< the display text (UTF-8), owned by the record; release with kestravon_error_clear */
} kestravon_error;

/** An empty error record, ready to be passed. */
#define KESTRAVON_ERROR_INIT {sizeof(kestravon_error), KESTRAVON_OK, KESTRAVON_KIND_OTHER, 0, 0, NULL}

/** Releases the message of `error` and empties the record (struct_size stays). Null is accepted. */
KESTRAVON_EXPORT void kestravon_error_clear(kestravon_error *error);

/** The kind's name as the C++ interface spells it ("WrongPassword", ...): a static text. */
KESTRAVON_EXPORT const char *kestravon_kind_name(kestravon_error_kind kind);

/** Releases a text the library returned (kestravon_lock's path, ...). Null is accepted. */
KESTRAVON_EXPORT void kestravon_string_free(char *text);

/** Releases a memory block the library returned (kestravon_read_member's data). Null is accepted. */
KESTRAVON_EXPORT void kestravon_free(void *block);

/** A list of paths the library returned (split parts, unlocked files, extracted files). */
typedef struct kestravon_paths {
    char **paths; /**< `count` NUL-terminated UTF-8 paths */
    size_t count;
} kestravon_paths;

/** Releases the paths of `paths` and empties it. Null is accepted. */
KESTRAVON_EXPORT void kestravon_paths_free(kestravon_paths *paths);

/* ---------------------------------------------------------------- progress */

/** Where a running operation stands; valid during the callback only. A total is 0 while it is
 *  not known. */
typedef struct kestravon_progress {
    size_t struct_size;
    uint64_t bytes_done;    /**< member data read or written so far */
    uint64_t bytes_total;
    uint64_t members_done;  /**< members (or parts) finished so far */
    uint64_t members_total;
    const char *member;     /**< the member in work (UTF-8, NUL-terminated), never null */
} kestravon_progress;

/** Called on the operation's thread a few times a second, and once more after success.
 *  Return nonzero to go on, 0 to cancel: the operation then fails with KESTRAVON_E_CANCELLED,
 *  having cleaned up as on any failure. `user` is the pointer given beside the callback. */
typedef int (*kestravon_progress_fn)(const kestravon_progress *progress, void *user);

/* ---------------------------------------------------------------- formats */

/** The file kinds, with the tags of the C++ Format. */
typedef enum kestravon_format {
    KESTRAVON_FORMAT_ZIP = 0,
    KESTRAVON_FORMAT_7Z,
    KESTRAVON_FORMAT_RAR,
    KESTRAVON_FORMAT_TAR,
    KESTRAVON_FORMAT_TAR_GZ,
    KESTRAVON_FORMAT_TAR_XZ,
    KESTRAVON_FORMAT_TAR_BZ2,
    KESTRAVON_FORMAT_TAR_ZST,
    KESTRAVON_FORMAT_GZ,
    KESTRAVON_FORMAT_XZ,
    KESTRAVON_FORMAT_BZ2,
    KESTRAVON_FORMAT_ZST,
    KESTRAVON_FORMAT_LOCK
} kestravon_format;

/** Recognises the file at `path` by its content, then by its name, into `*format`. */
KESTRAVON_EXPORT kestravon_code kestravon_detect(const char *path, kestravon_format *format, kestravon_error *error);

/** The format named by the end of a file name or path, ignoring case: 1 and `*format` set when
 *  there is one, else 0. */
KESTRAVON_EXPORT int kestravon_from_name(const char *name, kestravon_format *format);

/** The format's canonical extension without the dot ("tar.gz"): a static text; null for a value
 *  that is no format. */
KESTRAVON_EXPORT const char *kestravon_extension(kestravon_format format);

/* ---------------------------------------------------------------- listing */

/** The kind of link a member is, with the tags of the C++ LinkKind. */
typedef enum kestravon_link {
    KESTRAVON_LINK_NONE = 0,
    KESTRAVON_LINK_SYMBOLIC = 1, /**< link_target is the link's text */
    KESTRAVON_LINK_HARD = 2      /**< link_target names an earlier member of the same archive */
} kestravon_link;

/** One member of an archive; valid during the entry callback only. */
typedef struct kestravon_entry {
    size_t struct_size;
    const char *name;   /**< the member's path inside the archive (UTF-8, NUL-terminated) */
    size_t name_length; /**< bytes of `name` (a ZIP name may hold a NUL byte) */
    uint64_t size;      /**< unpacked size in bytes */
    int is_dir;
    int encrypted;
    int legacy_name;    /**< the name was decoded from a guessed legacy encoding */
    /* What the archive states besides; each has_ field is 0 where the format (or this member)
     * does not say, and the texts are null then. */
    int has_mtime;
    int64_t mtime_seconds;        /**< last modification, seconds since 1970-01-01 UTC */
    uint32_t mtime_nanoseconds;   /**< 0 to 999,999,999 */
    int has_mode;
    uint32_t mode;                /**< Unix permission bits, setuid, setgid and sticky (07777) */
    int has_packed_size;
    uint64_t packed_size;         /**< bytes the member's data takes in the archive */
    const char *method;           /**< how the data is stored ("Deflate", "LZMA2", ...), or null */
    kestravon_link link;          /**< whether the member is a link, and which kind */
    const char *link_target;      /**< the link's target as stored, or null */
    size_t link_target_length;
} kestravon_entry;

/** Receives each entry in archive order. Return nonzero to go on, 0 to stop the listing, which
 *  then fails with KESTRAVON_E_CANCELLED. */
typedef int (*kestravon_entry_fn)(const kestravon_entry *entry, void *user);

/** For the `threads` fields: one thread per core. 0 (a zeroed record) and 1 keep to the calling
 *  thread, as a shorter record does. */
#define KESTRAVON_THREADS_PER_CORE UINT32_MAX

/** What a listing is asked to do. */
typedef struct kestravon_list_options {
    size_t struct_size;
    const char *password;           /**< for encrypted 7z headers and lock files; null: none */
    kestravon_progress_fn progress; /**< optional */
    void *progress_user;
    uint32_t threads;               /**< workers for a compressed TAR stream whose parts decode apart (bzip2, xz blocks): 0 or 1 (and a shorter record) keep to the calling thread; KESTRAVON_THREADS_PER_CORE is one per core */
} kestravon_list_options;

/** Lists the members of `archive`, calling `on_entry` (not null) with each one after the whole
 *  directory has been read and checked, so that a failing archive yields no entries. */
KESTRAVON_EXPORT kestravon_code kestravon_list(const char *archive, const kestravon_list_options *options,
                                               kestravon_entry_fn on_entry, void *entry_user,
                                               kestravon_error *error);

/* ---------------------------------------------------------------- extraction */

/** What to do with a member whose path exists already. */
typedef enum kestravon_conflict {
    KESTRAVON_CONFLICT_RENAME = 0, /**< write it as "name (2).ext" */
    KESTRAVON_CONFLICT_OVERWRITE = 1,
    KESTRAVON_CONFLICT_SKIP = 2
} kestravon_conflict;

/** What an extraction is asked to do. */
typedef struct kestravon_extract_options {
    size_t struct_size;
    const char *password;      /**< null: none */
    const char *const *only;   /**< members (or folders) to extract; null: all */
    size_t only_count;
    int skip_junk;             /**< leave out .DS_Store, __MACOSX/ and the like */
    int nested;                /**< extract archives found inside too */
    kestravon_conflict on_conflict;
    kestravon_progress_fn progress; /**< optional */
    void *progress_user;
    uint32_t threads;          /**< threads it may use: 0 or 1 (and a shorter record) keep to the calling one; KESTRAVON_THREADS_PER_CORE is one per core */
    int restore_times;         /**< give files, and folders once filled, their modification times (0 in a shorter record) */
    int restore_permissions;   /**< give them their read, write and execute bits, less the umask; never setuid, setgid or sticky */
    int restore_links;         /**< make the symbolic links that stay inside `dest` and the hard links to members written, last */
} kestravon_extract_options;

/** What an extraction did. Release with kestravon_extract_report_free. */
typedef struct kestravon_extract_report {
    size_t struct_size;
    kestravon_paths files;  /**< the files written */
    uint64_t legacy_names;  /**< members whose names were decoded from a legacy encoding */
    uint64_t skipped_junk;  /**< members left out as junk */
    uint64_t skipped_links; /**< with restore_links: links not made (absolute, leading outside, or to no file written) */
} kestravon_extract_report;

/** Extracts `archive` safely into the folder `dest` (created when missing). `report` may be null;
 *  when given, the caller sets its struct_size and later releases it. */
KESTRAVON_EXPORT kestravon_code kestravon_extract(const char *archive, const char *dest,
                                                  const kestravon_extract_options *options,
                                                  kestravon_extract_report *report, kestravon_error *error);

/** Releases the files of `report` and empties it. Null is accepted. */
KESTRAVON_EXPORT void kestravon_extract_report_free(kestravon_extract_report *report);

/* ---------------------------------------------------------------- creation */

/** The compression presets, with the tags of the C++ Preset. */
typedef enum kestravon_preset {
    KESTRAVON_PRESET_FAST = 0,
    KESTRAVON_PRESET_NORMAL = 1,
    KESTRAVON_PRESET_BEST = 2
} kestravon_preset;

/** What a creation (or the creating half of a conversion) is asked to do. A null record means
 *  ZIP at the Normal preset without a password. */
typedef struct kestravon_create_options {
    size_t struct_size;
    const char *password;  /**< ZIP and 7z only; null: none */
    int encrypt_names;     /**< 7z: encrypt the file list too */
    int skip_junk;
    kestravon_preset preset;
    kestravon_format format;
    kestravon_progress_fn progress; /**< optional */
    void *progress_user;
    uint32_t threads;      /**< threads that compress: 0 or 1 (and a shorter record) keep to the calling one; KESTRAVON_THREADS_PER_CORE is one per core */
} kestravon_create_options;

/** Creates the archive `output` from `inputs` (files and folders; `input_count` of them) in the
 *  options' format. Nothing existing is replaced: the archive is written under a temporary name
 *  and moved into place at the end. */
KESTRAVON_EXPORT kestravon_code kestravon_create(const char *const *inputs, size_t input_count, const char *output,
                                                 const kestravon_create_options *options, kestravon_error *error);

/** The expected compressed size over the original size for files with `extension` ("jpg") at
 *  `preset`; never fails. */
KESTRAVON_EXPORT double kestravon_estimate(const char *extension, kestravon_preset preset);

/* ---------------------------------------------------------------- transformations */

/** Converts `source` (opened with `source_password`, null: none) into a new archive `dest` as the
 *  creation options say; progress goes to the options' callback. */
KESTRAVON_EXPORT kestravon_code kestravon_convert(const char *source, const char *dest, const char *source_password,
                                                  const kestravon_create_options *options, kestravon_error *error);

/** Splits `source` into parts of `part_size` bytes (source.001, .002, ...) beside it; their paths
 *  go to `parts` (may be null; release with kestravon_paths_free). `progress` may be null. */
KESTRAVON_EXPORT kestravon_code kestravon_split(const char *source, uint64_t part_size, kestravon_progress_fn progress,
                                                void *progress_user, kestravon_paths *parts, kestravon_error *error);

/** Joins the series that `member` (any of its parts) belongs to into the file `dest`. */
KESTRAVON_EXPORT kestravon_code kestravon_join(const char *member, const char *dest, kestravon_progress_fn progress,
                                               void *progress_user, kestravon_error *error);

/** The existing parts of the series `path` belongs to, in order, into `parts` (release with
 *  kestravon_paths_free); none when it is not a part. */
KESTRAVON_EXPORT kestravon_code kestravon_find_parts(const char *path, kestravon_paths *parts, kestravon_error *error);

/** Locks the file or folder `source` into a password-protected ".klock" file beside it, whose
 *  path goes to `*lock_file` (may be null; release with kestravon_string_free). With
 *  `remove_source` nonzero the source is removed once the lock file has been tested. */
KESTRAVON_EXPORT kestravon_code kestravon_lock(const char *source, const char *password, int remove_source,
                                               kestravon_progress_fn progress, void *progress_user, char **lock_file,
                                               kestravon_error *error);

/** Unlocks `lock_file` beside itself; the restored paths go to `restored` (may be null; release
 *  with kestravon_paths_free). */
KESTRAVON_EXPORT kestravon_code kestravon_unlock(const char *lock_file, const char *password, int remove_source,
                                                 kestravon_progress_fn progress, void *progress_user,
                                                 kestravon_paths *restored, kestravon_error *error);

/** Tests that every member of `archive` extracts; the number of files goes to `*files` (may be null). */
KESTRAVON_EXPORT kestravon_code kestravon_test(const char *archive, const char *password, kestravon_progress_fn progress,
                                               void *progress_user, uint64_t *files, kestravon_error *error);

/** kestravon_lock, kestravon_unlock and kestravon_test on up to `threads` threads (0 and 1 keep to
 *  the calling one, KESTRAVON_THREADS_PER_CORE is one per core); the result is the same with any
 *  count, every worker ends before the call returns and the callbacks run on the calling thread. */
KESTRAVON_EXPORT kestravon_code kestravon_lock_threaded(const char *source, const char *password, int remove_source,
                                                        uint32_t threads, kestravon_progress_fn progress,
                                                        void *progress_user, char **lock_file, kestravon_error *error);
KESTRAVON_EXPORT kestravon_code kestravon_unlock_threaded(const char *lock_file, const char *password,
                                                          int remove_source, uint32_t threads,
                                                          kestravon_progress_fn progress, void *progress_user,
                                                          kestravon_paths *restored, kestravon_error *error);
KESTRAVON_EXPORT kestravon_code kestravon_test_threaded(const char *archive, const char *password, uint32_t threads,
                                                        kestravon_progress_fn progress, void *progress_user,
                                                        uint64_t *files, kestravon_error *error);

/** The SHA-256 of the file `path` as 64 lower-case hexadecimal digits and a NUL, into the
 *  caller's buffer `digest` of 65 bytes. */
KESTRAVON_EXPORT kestravon_code kestravon_sha256(const char *path, kestravon_progress_fn progress, void *progress_user,
                                                 char digest[65], kestravon_error *error);

/* ---------------------------------------------------------------- members read in place */

/** How one member is read without extracting anything. */
typedef struct kestravon_read_options {
    size_t struct_size;
    const char *password;           /**< null: none */
    kestravon_progress_fn progress; /**< optional; covers decoding up to the member and its data */
    void *progress_user;
    int skip_stream_end_check;      /**< compressed TAR: stop at the member's end instead of checking the rest of the stream */
} kestravon_read_options;

/** Reads the whole member `name` (as the listing names it) of `archive` into a new block: its
 *  address to `*data` (release with kestravon_free; null for an empty member), its length to
 *  `*size`. A member larger than `max_size` bytes fails as Damaged ("decompressed size N exceeds
 *  limit M") before more than `max_size` bytes are held. A missing name fails as Damaged
 *  ("specified file not found in archive"). */
KESTRAVON_EXPORT kestravon_code kestravon_read_member(const char *archive, const char *name, uint64_t max_size,
                                                      const kestravon_read_options *options, void **data,
                                                      size_t *size, kestravon_error *error);

/** An open member of an archive, read piece by piece. It belongs to one thread at a time. */
typedef struct kestravon_reader kestravon_reader;

/** Opens the member `name` of `archive` for reading into `*reader` (release with
 *  kestravon_reader_close). The options' progress callback and its user pointer are called
 *  while the reader lives (the password is copied). */
KESTRAVON_EXPORT kestravon_code kestravon_reader_open(const char *archive, const char *name,
                                                      const kestravon_read_options *options,
                                                      kestravon_reader **reader, kestravon_error *error);

/** Reads up to `capacity` bytes of the member into `buffer`; the count goes to `*got`, 0 at the
 *  member's end once its checks have passed. */
KESTRAVON_EXPORT kestravon_code kestravon_reader_read(kestravon_reader *reader, void *buffer, size_t capacity,
                                                      size_t *got, kestravon_error *error);

/** The member's unpacked size as the archive states it. */
KESTRAVON_EXPORT uint64_t kestravon_reader_size(const kestravon_reader *reader);

/** Closes a reader and releases everything it holds. Null is accepted. */
KESTRAVON_EXPORT void kestravon_reader_close(kestravon_reader *reader);

#ifdef __cplusplus
}
#endif

#endif /* KESTRAVON_H */
