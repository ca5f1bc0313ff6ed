// Kestravon core library: the operations offered to a host application.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "kestravon/kestravon.h"

namespace kestravon {

using Path = std::filesystem::path;

// The library's version, "MAJOR.MINOR.PATCH"; the headers' own is KESTRAVON_VERSION_STRING.
const char* version() noexcept;

// ---------------------------------------------------------------- errors

enum class ErrorKind : std::uint8_t {
    Io = 0,
    UnknownFormat = 1,
    CannotCreate = 2,
    PasswordRequired = 3,
    WrongPassword = 4,
    UnsafePath = 5,
    Damaged = 6,
    Other = 7,
};

// The kind's name as it is spelled in the API ("WrongPassword", ...).
const char* kind_name(ErrorKind kind) noexcept;

// A failure of the file system or of a library's own I/O.
struct IoError {
    int code = 0;         // the operating system's error number; 0 when a library raised it
    std::string message;  // the library's own text; with a code, words after the system's (the path it concerns)

    static IoError os(int code);
    static IoError msg(std::string text);
    static IoError unexpected_eof();
    // "<system description> (os error N)" or the library's message.
    std::string text() const;
};

class Error {
public:
    static Error io(IoError e);
    static Error unknown_format();
    static Error cannot_create(const char* display_name);
    static Error password_required();
    static Error wrong_password();
    static Error unsafe_path(std::string member);
    static Error damaged(std::string text);
    static Error other(std::string text);
    // The error of an operation that its observer cancelled: the Other error "cancelled".
    static Error cancelled();

    ErrorKind kind() const noexcept { return kind_; }
    // True for the error of a cancelled operation (and for nothing else: an Other error that
    // merely carries the same text is not a cancellation), so hosts need not compare texts.
    bool is_cancelled() const noexcept { return cancelled_; }
    // The payload text of UnsafePath, Damaged, Other and CannotCreate; empty otherwise.
    const std::string& payload() const noexcept { return text_; }
    // The I/O error of an Io error; null for the other kinds.
    const IoError* io_error() const noexcept { return kind_ == ErrorKind::Io ? &io_ : nullptr; }
    // The display text, the only rendering of an error.
    std::string display() const;
    void display(std::string& sink) const;

private:
    Error(ErrorKind k) : kind_(k) {}
    ErrorKind kind_;
    bool cancelled_ = false;
    std::string text_;
    IoError io_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// ---------------------------------------------------------------- formats

enum class Format : std::uint8_t {
    Zip = 0,
    SevenZip,
    Rar,
    Tar,
    TarGz,
    TarXz,
    TarBz2,
    TarZst,
    Gz,
    Xz,
    Bz2,
    Zst,
    Lock,
};

// The format named by the end of a file name or path, ignoring case.
std::optional<Format> from_name(std::string_view name);
// Canonical extension without the dot ("tar.gz").
const char* extension(Format f) noexcept;
// Display name for Rar..Zst ("TAR.GZ"); null for the others.
const char* display_name(Format f) noexcept;
// Recognises a file by its content, then by its name.
Result<Format> detect(const Path& path);
// The name under which a single compressed stream's content is listed and written.
std::string single_stream_name(const Path& path);

// ---------------------------------------------------------------- progress

// Where a running operation stands. A total is 0 while it is not known; the last report of a
// successful operation has every total equal to its count. Operations that pass over the data
// twice (convert: extract, then create; lock: create, then read back) count both passes.
struct Progress {
    std::uint64_t bytes_done = 0;     // member data read or written so far
    std::uint64_t bytes_total = 0;
    std::uint64_t members_done = 0;   // members (or parts) finished so far
    std::uint64_t members_total = 0;
    std::string_view member;          // the member in work; valid during the call only
};

// Called on the operation's own thread, at most a few times a second while it runs and once
// more when it has succeeded. Answering false cancels: the operation stops at the next safe
// point and fails with the Other error "cancelled" (Error::is_cancelled() tells it apart),
// cleaning up as on any other failure. The
// answer to the last report, after success, is not looked at. An exception thrown by the
// observer counts as false.
using ProgressObserver = std::function<bool(const Progress&)>;

// ---------------------------------------------------------------- names

struct DecodedName {
    std::string text;
    bool legacy = false;  // decoded from a guessed legacy encoding
};

DecodedName decode_name(std::string_view raw);
Result<Path> safe_join(const Path& dest, std::string_view name);
Path unique_path(const Path& p);
bool is_junk(std::string_view path);

// ---------------------------------------------------------------- presets

enum class Preset : std::uint8_t { Fast = 0, Normal = 1, Best = 2 };

int level(Preset p) noexcept;
int zstd_level(Preset p) noexcept;
// The zstd level of a level 0..9 of CreateOptions::level (out of range: clamped).
int zstd_level(int level) noexcept;
double estimate_ratio(std::string_view extension, Preset p);

// ---------------------------------------------------------------- listing

// A moment as seconds since 1970-01-01 00:00:00 UTC and the nanoseconds past them.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0 to 999,999,999
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

// The kind of link a member is.
enum class LinkKind : std::uint8_t {
    None = 0,
    Symbolic = 1,  // `link_target` is the link's text, a path relative to the member's folder or absolute
    Hard = 2,      // `link_target` names an earlier member of the same archive
};

struct Entry {
    std::string name;
    std::uint64_t size = 0;
    bool is_dir = false;
    bool encrypted = false;
    bool legacy_name = false;
    // What the archive states besides, each absent where the format (or this member) does not say:
    std::optional<FileTime> mtime;             // last modification
    std::optional<std::uint32_t> mode;         // Unix permission bits, setuid, setgid and sticky (07777)
    std::optional<std::uint64_t> packed_size;  // bytes the member's data takes in the archive
    std::optional<std::string> method;         // how the data is stored: "Deflate", "LZMA2", "BCJ LZMA2 AES", ...
    LinkKind link = LinkKind::None;
    // The link's target where the archive's directory states it (TAR, RAR, ZIP); a 7z link
    // keeps its target in its data, which listing does not decode.
    std::optional<std::string> link_target;
};

Result<std::vector<Entry>> list(const Path& archive, const std::optional<std::string>& password = std::nullopt);
// The same reporting to an observer (which may be empty): members as they are listed, with the
// count the archive's directory states as the total where it states one. Answering false
// cancels the listing.
Result<std::vector<Entry>> list(const Path& archive, const std::optional<std::string>& password,
                                const ProgressObserver& progress);
// The same with up to `threads` workers (0: one per core), as list_into() below takes them.
Result<std::vector<Entry>> list(const Path& archive, const std::optional<std::string>& password,
                                const ProgressObserver& progress, std::uint32_t threads);

// Receives the entries of a listing one at a time, so that a caller that needs only a
// summary, or writes each entry out, never holds them all.
class EntrySink {
public:
    virtual ~EntrySink() = default;
    virtual void entry(Entry&& e) = 0;
    // About `n` entries will follow (the count the archive's directory states).
    virtual void expect(std::uint64_t n) { (void)n; }
    // Everything received so far is void: the listing starts over from the first entry.
    virtual void restart() = 0;
    // The sink wants no more entries: the listing stops with the cancelled error.
    virtual bool stopped() const { return false; }
};

// list() into a sink: the same entries in the same order, or the same error (after which
// the entries received are void as well).
Result<void> list_into(const Path& archive, const std::optional<std::string>& password, EntrySink& sink);
// The same with up to `threads` workers (0: one per core) where a compressed TAR stream's parts
// decode apart (bzip2 blocks, xz blocks); the entries, their order and the errors are the same
// as with one, and every worker is joined before the call returns.
Result<void> list_into(const Path& archive, const std::optional<std::string>& password, EntrySink& sink,
                       std::uint32_t threads);

// ---------------------------------------------------------------- extraction

enum class ConflictPolicy : std::uint8_t { Rename = 0, Overwrite = 1, Skip = 2 };

struct ExtractOptions {
    std::optional<std::string> password;
    std::optional<std::vector<std::string>> only;
    bool skip_junk = false;
    bool nested = false;
    ConflictPolicy on_conflict = ConflictPolicy::Rename;
    ProgressObserver progress;  // optional
    // With `nested`: what the nested archives may write in all, as a multiple of the archive's
    // size (an archive under 1 MiB counts as 1 MiB). Past it the nested archive being extracted
    // fails as one that does not extract, and it and those not yet expanded stay files.
    // 0: no bound. The default lets every ordinary archive through.
    std::uint32_t nested_budget = 1000;
    // Members that one of these selects are skipped. Like the entries of `only`, each is a
    // member or folder name, or a pattern: "*" and "?" within one folder level, "[...]",
    // "**" across levels; a pattern that matches a folder selects what is inside it.
    std::optional<std::vector<std::string>> exclude;
    // Worker threads the operation may use besides the calling one: 1 keeps everything on the
    // calling thread, 0 means one per core. Workers end before the call returns; progress
    // reports and cancellation stay on the calling thread.
    std::uint32_t threads = 1;
    // What is given back of each member besides its data, where the archive records it.
    // Modification times: of files, and of folders once their contents are written.
    bool restore_times = false;
    // Permission bits: read, write and execute for owner, group and others (never setuid,
    // setgid or sticky), less the process's umask. Owners and groups are never set.
    bool restore_permissions = false;
    // Links: a symbolic link whose target is relative and stays inside the destination (seen
    // from the link's own folder), and a hard link to a member this extraction wrote (a copy
    // of it where the file system refuses the link). Links are made after every other member;
    // the others are skipped and counted in ExtractReport::skipped_links. Without it, ZIP and
    // 7z links are written as files holding their target, and TAR and RAR links are skipped.
    bool restore_links = false;
    // A descriptor open for writing: the data of every selected file member goes to it, one
    // member after another in archive order, and nothing is written under `dest` (no file,
    // no folder; `nested` and `on_conflict` do not apply). The report's files are then the
    // members' names. -1: members are written as files.
    int data_fd = -1;
};

// The files an extraction wrote, kept compactly (the text of the paths in blocks of 1 MiB), so
// that an archive of a million members does not take a million path objects. It reads like a
// std::vector<Path>: size(), [i], at(), front(), back(), iteration (each path is made as it
// is read), comparison, and conversion to a vector; it is appended to with push_back(),
// emplace_back() and insert() at its end.
class PathList {
public:
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Path;
        using difference_type = std::ptrdiff_t;
        using pointer = const Path*;
        using reference = const Path&;
        const_iterator() = default;
        const_iterator(const PathList* list, std::size_t i) : list_(list), i_(i) {}
        const Path& operator*() const {
            cur_ = (*list_)[i_];
            return cur_;
        }
        const Path* operator->() const { return &**this; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old(list_, i_);
            ++i_;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
        std::size_t index() const { return i_; }

    private:
        const PathList* list_ = nullptr;
        std::size_t i_ = 0;
        mutable Path cur_;
    };
    using iterator = const_iterator;
    using value_type = Path;
    using size_type = std::size_t;

    PathList() = default;
    PathList(std::initializer_list<Path> paths) {
        for (const Path& p : paths) push_back(p);
    }
    PathList(const std::vector<Path>& paths) {
        for (const Path& p : paths) push_back(p);
    }

    std::size_t size() const noexcept { return starts_.size(); }
    bool empty() const noexcept { return starts_.empty(); }
    // The text of path i, without making a Path.
    std::string_view native(std::size_t i) const {
        const Start at = starts_[i];
        const std::string& block = blocks_[at.block];
        const bool next_here = i + 1 < starts_.size() && starts_[i + 1].block == at.block;
        return std::string_view(block).substr(at.offset, (next_here ? starts_[i + 1].offset : block.size()) - at.offset);
    }
    Path operator[](std::size_t i) const { return Path(std::string(native(i))); }
    Path at(std::size_t i) const {
        if (i >= size()) throw std::out_of_range("PathList::at");
        return (*this)[i];
    }
    Path front() const { return (*this)[0]; }
    Path back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    void push_back(const Path& p) {
        const std::string& text = p.native();
        // Blocks of fixed size, each filled before the next is begun: the text never moves
        // (or takes twice its room) as the list grows; a path longer than a block gets its own.
        if (blocks_.empty() || blocks_.back().size() + text.size() > kBlock) {
            blocks_.emplace_back();
            blocks_.back().reserve(text.size() > kBlock ? text.size() : kBlock);
        }
        starts_.push_back(Start{static_cast<std::uint32_t>(blocks_.size() - 1),
                                static_cast<std::uint32_t>(blocks_.back().size())});
        blocks_.back() += text;
    }
    template <class... Args>
    void emplace_back(Args&&... args) {
        push_back(Path(std::forward<Args>(args)...));
    }
    // Appends the paths of [first, last) (any iterators over paths).
    template <class It>
    void insert(const_iterator at, It first, It last) {
        if (at != end()) {
            std::vector<Path> all = *this;
            all.insert(all.begin() + static_cast<std::ptrdiff_t>(at.index()), first, last);
            *this = PathList(all);
            return;
        }
        for (; first != last; ++first) push_back(*first);
    }
    // Drops the paths for which `pred` holds; how many went.
    template <class Pred>
    std::size_t remove_if(Pred pred) {
        PathList kept;
        for (std::size_t i = 0; i < size(); ++i)
            if (!pred(static_cast<const Path&>((*this)[i]))) kept.push_back((*this)[i]);
        const std::size_t gone = size() - kept.size();
        *this = std::move(kept);
        return gone;
    }
    void clear() noexcept {
        blocks_.clear();
        starts_.clear();
    }
    void reserve(std::size_t n) { starts_.reserve(n); }
    void shrink_to_fit() {
        if (!blocks_.empty()) blocks_.back().shrink_to_fit();
        starts_.shrink_to_fit();
    }

    operator std::vector<Path>() const {
        std::vector<Path> out;
        out.reserve(size());
        for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
        return out;
    }
    friend bool operator==(const PathList& a, const PathList& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a.native(i) != b.native(i)) return false;
        return true;
    }
    friend bool operator==(const PathList& a, const std::vector<Path>& b) { return a == PathList(b); }

private:
    static constexpr std::size_t kBlock = std::size_t(1) << 20;
    struct Start {
        std::uint32_t block, offset;  // a path runs to the next one's start in its block, or the block's end
    };
    std::vector<std::string> blocks_;
    std::vector<Start> starts_;
};

// std::erase_if for a PathList.
template <class Pred>
std::size_t erase_if(PathList& list, Pred pred) {
    return list.remove_if(pred);
}

struct ExtractReport {
    PathList files;
    std::uint64_t legacy_names = 0;
    std::uint64_t skipped_junk = 0;
    // With `only`: for each of its entries, how many members it selected (0 for an entry
    // that matched nothing; empty when no member was looked at).
    std::vector<std::uint64_t> only_matches;
    // With restore_links: links not made because their target is absolute, leads outside the
    // destination, or (for a hard link) is no file this extraction wrote.
    std::uint64_t skipped_links = 0;
};

Result<ExtractReport> extract(const Path& archive, const Path& dest, const ExtractOptions& options);
bool is_archive_file(const Path& path);

// ---------------------------------------------------------------- creation

struct CreateOptions {
    std::optional<std::string> password;
    bool encrypt_names = false;
    bool skip_junk = false;
    Preset preset = Preset::Normal;
    Format format = Format::Zip;
    ProgressObserver progress;  // optional; convert reports through it too
    // Files and folders whose archive name one of these selects are left out (names and
    // patterns as for ExtractOptions::exclude).
    std::optional<std::vector<std::string>> exclude;
    // Threads that compress (as for ExtractOptions::threads): 1 keeps everything on the
    // calling thread. With 2 or more the archive's bytes are the same whatever their number.
    std::uint32_t threads = 1;
    // A compression level from 0 (fastest, or none) to 9 (smallest) in place of the preset's,
    // mapped onto each codec's own scale: ZIP 0 stores and 1..9 are Deflate's levels; gzip
    // and xz take 0..9 as they are; bzip2 takes 1..9 (0 counts as 1); zstd's 1..19 scale is
    // reached as 0,1 -> 1, 2..6 -> 2..6, 7 -> 9, 8 -> 14, 9 -> 19; 7z and lock files take the
    // LZMA2 preset 0..9. The presets are levels 1 (fast), 6 (normal) and 9 (best). A level
    // outside 0..9 fails with Other before anything is read.
    std::optional<int> level;
    // Store each symbolic link below an input as a link (its target, its own time) instead of
    // leaving it out. An input given as a link is followed (TAR stores one that leads to a
    // file as that link, as it always has).
    bool store_links = false;
    // A descriptor open for writing (a pipe, standard output): the TAR family and single
    // streams are written to it as they are made, and `output` is not looked at; there is no
    // temporary file and nothing to replace. The other formats seek back while they are
    // written and fail with Other. -1: the archive is written to `output`.
    int output_fd = -1;
};

struct Item {
    Path path;
    std::string name;
    bool is_dir = false;
};

Result<void> create(const std::vector<Path>& inputs, const Path& output, const CreateOptions& options);

// ---------------------------------------------------------------- transformations

Result<void> convert(const Path& source, const Path& dest, const std::optional<std::string>& source_password,
                     const CreateOptions& options);

Result<std::vector<Path>> split(const Path& source, std::uint64_t part_size);
Result<void> join(const Path& member, const Path& dest);
std::vector<Path> find_parts(const Path& path);

Result<Path> lock(const Path& source, const std::string& password, bool remove_source);
Result<std::vector<Path>> unlock(const Path& lock_file, const std::string& password, bool remove_source);

Result<std::uint64_t> test_archive(const Path& archive, const std::optional<std::string>& password);
Result<std::string> sha256(const Path& file);

// The same operations reporting to an observer (which may be empty). Split and join count
// parts as members.
Result<std::vector<Path>> split(const Path& source, std::uint64_t part_size, const ProgressObserver& progress);
Result<void> join(const Path& member, const Path& dest, const ProgressObserver& progress);
Result<Path> lock(const Path& source, const std::string& password, bool remove_source,
                  const ProgressObserver& progress);
Result<std::vector<Path>> unlock(const Path& lock_file, const std::string& password, bool remove_source,
                                 const ProgressObserver& progress);
// The same giving back what `restore` asks for of its restore_times, restore_permissions
// and restore_links, with its threads (its other fields are not used).
Result<std::vector<Path>> unlock(const Path& lock_file, const std::string& password, bool remove_source,
                                 const ProgressObserver& progress, const ExtractOptions& restore);
Result<std::uint64_t> test_archive(const Path& archive, const std::optional<std::string>& password,
                                   const ProgressObserver& progress);
Result<std::string> sha256(const Path& file, const ProgressObserver& progress);

// What lock_with_report() made and, with remove_source, what stayed where it was.
struct LockReport {
    Path output;
    // Removing the source removes exactly what the lock file holds, each file, link and folder
    // only while it is still what was locked: these stayed (named pipes, sockets, devices, links
    // when links are not stored, anything replaced meanwhile, folders holding something else).
    // The source folder itself goes only when it ends up empty.
    std::vector<Path> stayed;
};
// lock() storing symbolic links as links when `store` asks (its store_links and threads are
// used, its other fields are not).
Result<LockReport> lock_with_report(const Path& source, const std::string& password, bool remove_source,
                                    const ProgressObserver& progress, const CreateOptions& store);

// The same with `threads` as for CreateOptions::threads and ExtractOptions::threads (0: one
// per core); the overloads above use one.
Result<Path> lock(const Path& source, const std::string& password, bool remove_source,
                  const ProgressObserver& progress, std::uint32_t threads);
Result<std::vector<Path>> unlock(const Path& lock_file, const std::string& password, bool remove_source,
                                 const ProgressObserver& progress, std::uint32_t threads);
Result<std::uint64_t> test_archive(const Path& archive, const std::optional<std::string>& password,
                                   const ProgressObserver& progress, std::uint32_t threads);

// ---------------------------------------------------------------- standard input

// Standard input (a pipe, a terminal, a file it was redirected from) as the archive, for hosts
// that take "-" for one. Its format is recognised by content alone. The TAR family and single
// compressed streams are decoded as the bytes arrive, without seeking; ZIP, 7z, RAR and lock
// files are first copied to a temporary file that has no name while it is read (so that
// nothing is left behind however the process ends). A single stream's member is "stdin.out".
// One operation at a time reads standard input; its observer sees the copying too.
// From then on every read of standard input by these operations fails at once, a wait for more
// input included (Io, "Operation canceled"), so that a host can end an operation that standard
// input holds up, which its observer cannot do while no data comes. Safe to call from a signal
// handler and from any thread.
void interrupt_stdin() noexcept;
Result<std::vector<Entry>> list_stdin(const std::optional<std::string>& password, const ProgressObserver& progress);
Result<ExtractReport> extract_stdin(const Path& dest, const ExtractOptions& options);
Result<std::uint64_t> test_stdin(const std::optional<std::string>& password, const ProgressObserver& progress,
                                 std::uint32_t threads);

// Standard input copied whole to an unnamed temporary file, readable through path() by every
// operation that takes an archive's path while this lives; closing it frees the space.
class SpooledInput {
public:
    SpooledInput(SpooledInput&&) noexcept;
    SpooledInput& operator=(SpooledInput&&) noexcept;
    ~SpooledInput();
    const Path& path() const noexcept { return path_; }
    explicit SpooledInput(int fd);

private:
    int fd_ = -1;
    Path path_;
};
Result<SpooledInput> spool_stdin(const ProgressObserver& progress);

// ---------------------------------------------------------------- members read in place

// How one member is read without extracting anything.
struct ReadOptions {
    std::optional<std::string> password;
    // Called while the archive is decoded up to the member and while its data is read;
    // answering false cancels.
    ProgressObserver progress;
    // Compressed TAR archives carry their checksums at the end of the stream, after the last
    // member: with this set, the member's end is reported only once the rest of the stream
    // has been decoded and checked (as extraction does), so damaged data is never passed as
    // whole. Clear it to stop at the member's own end.
    bool check_stream_end = true;
};

// One member's data, read from the archive as the caller asks for it. ZIP and 7z seek to the
// member (a solid 7z block and the TAR family decode up to it), a RAR member is decoded
// through the RAR engine into an unnamed temporary file first. Failures have the kinds that
// extracting the member would give. A Reader belongs to one thread at a time.
class Reader {
public:
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    // The member's name, size and flags as listed.
    const Entry& entry() const noexcept;
    // Reads up to out.size() bytes of the member; 0 at its end, once its checks have passed.
    Result<std::size_t> read(std::span<std::uint8_t> out);

    struct State;
    explicit Reader(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// Opens the member `name` (as list() names it) of an archive. A name that is not in the
// archive, or names a folder, fails as the ZIP reader's "specified file not found in archive".
Result<Reader> open_member(const Path& archive, std::string_view name, const ReadOptions& options = {});
// The whole data of one member in memory. A member larger than `max_size` bytes fails with
// "decompressed size N exceeds limit M" (Damaged) before more than `max_size` bytes are held.
Result<std::vector<std::uint8_t>> read_member(const Path& archive, std::string_view name, std::uint64_t max_size,
                                              const ReadOptions& options = {});

// ---------------------------------------------------------------- preview page

std::string format_size(std::uint64_t bytes);
std::string escape(std::string_view text);

// How much work the preview may spend reading a TAR-family archive, whose listing decodes the
// whole stream: past either limit the page is the "Contents unavailable" one, so that a small
// file that expands without end cannot hold the preview. The defaults let every ordinary
// archive through.
struct PreviewBudget {
    // Decoded bytes at most; 0 means 1000 times the archive's size, and at least 256 MiB.
    std::uint64_t decoded_bytes = 0;
    // Wall time of the listing at most, in milliseconds; 0 means no limit.
    std::uint32_t milliseconds = 10000;
};

// The preview page of kestravon_preview, with a budget of the caller's.
std::string preview_page(const Path& archive, const PreviewBudget& budget);

}  // namespace kestravon
