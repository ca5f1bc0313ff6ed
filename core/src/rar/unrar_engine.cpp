// The RAR engine on the UnRAR library. The library reads and decodes every RAR version, follows
// volume sets and decrypts; it never writes a file here: every member is processed in test mode
// and its data is handed over piece by piece through the library's callback. Link and
// redirection records are hidden from extraction.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include <unistd.h>

#include "rar/headers.hpp"
#include "rar/rar.hpp"
#include "text/text.hpp"

// The library's header wants the platform named and defines the codes, modes and flags as
// macros with the same values as the enumerators above; it comes last so that those stay intact.
#ifndef _UNIX
#define _UNIX
#endif
#include <unrar/dll.hpp>

namespace kestravon::rar {
namespace {

// Unix-style link bits in a member's attributes (RAR 3/4 archives made on Unix store symbolic
// links so, without a redirection record).
constexpr unsigned kHostUnix = 3;
constexpr unsigned kModeTypeMask = 0170000, kModeLink = 0120000;

// Where the library cannot turn a name into characters by the process's locale (a RAR 3/4 name
// without the Unicode form, in some code page), it puts this mark and then each byte at or
// above 0x80 as a character of a private area.
constexpr wchar_t kMappedMark = 0xFFFE;
constexpr wchar_t kMapStart = 0xE000;

// The library turns header times into local time with localtime(), whose one result buffer
// all threads share, when it opens an archive, reads a header and processes a member (which
// reads the headers of the volumes that follow): those calls are made one thread at a time.
std::recursive_mutex g_header_mutex;

// Times a caller may answer "go on" for a missing volume without providing it.
constexpr int kMaxVolumeAsks = 2;

// The library sizes its pool of decoding threads by the processor count sysconf() reports
// (all of the machine's, whatever the process may run on) and offers no way to choose it; a
// RAR 5 member is then decoded by the pool in pieces, at about 10 % (20 % solid) more CPU than
// on one thread, and a caller that asked for one thread gets fifteen. While this thread is in
// a library call, the processor count sysconf() answers is the thread count the archive was
// opened with; every other call, and every other thread, gets the system's answer.
thread_local long t_library_threads = 0;

class LibraryThreads {
public:
    explicit LibraryThreads(unsigned threads) : saved_(t_library_threads) {
        t_library_threads = static_cast<long>(std::max(threads, 1u));
    }
    ~LibraryThreads() { t_library_threads = saved_; }
    LibraryThreads(const LibraryThreads&) = delete;
    LibraryThreads& operator=(const LibraryThreads&) = delete;

private:
    long saved_;
};

}  // namespace

struct Archive {
    ~Archive() {
        if (handle) RARCloseArchive(handle);
    }

    void* handle = nullptr;
    std::wstring name;
    std::wstring current_volume;  // the volume the library reads
    int version = 0;              // 4 (RAR 1.5 to 4.x) or 5, from the first volume's signature
    unsigned mode = RAR_OM_LIST;
    bool show_links = false;  // link members are read in RAR_OM_EXTRACT too
    unsigned threads = 1;     // the library's decoding threads
    std::optional<std::wstring> password;
    Callback callback = nullptr;
    std::intptr_t user_data = 0;

    // The library asked for a password while the archive was opened and none was known yet: the
    // archive's headers are encrypted and it is opened again at the first header read.
    bool reopen_with_password = false;
    bool encrypted_headers = false;
    bool header_seen = false;  // a member's header was read
    // What the library's callback saw during the last call.
    bool password_refused = false;  // a password was asked for and none was there
    bool volume_missing = false;    // a volume was asked for and the caller gave up on it
    bool volume_damaged = false;    // a volume's headers fail their checksums
    bool stopped = false;           // the caller stopped the data
    int volume_asks = 0;
    std::wstring asked_volume;

    RARHeaderDataEx header{};
    wchar_t redir_name[NAME_CAPACITY] = {};  // the library writes a link's target here
    bool pending = false;  // a header was read and not yet processed
    bool entry_encrypted = false;
    int sticky = ERAR_SUCCESS;  // once a header could not be read, every later call fails alike

    void reset_events() {
        password_refused = volume_missing = volume_damaged = stopped = false;
        volume_asks = 0;
        asked_volume.clear();
    }

    // The code of a failed library call, with what the callback saw put first.
    int explain(int code) const {
        if (code == ERAR_SUCCESS) return code;
        if (stopped) return ERAR_UNKNOWN;
        if (volume_damaged) return ERAR_BAD_DATA;
        if (volume_missing) return ERAR_EOPEN;
        if (password_refused) return ERAR_MISSING_PASSWORD;
        return code;
    }

    int on_message(unsigned msg, std::intptr_t p1, std::intptr_t p2) {
        switch (msg) {
            case UCM_CHANGEVOLUMEW: {
                const auto* vol = reinterpret_cast<const wchar_t*>(p1);
                if (p2 == RAR_VOL_ASK) {
                    std::wstring v = vol ? std::wstring(vol, ::wcsnlen(vol, NAME_CAPACITY)) : std::wstring();
                    if (v != asked_volume) {
                        asked_volume = v;
                        volume_asks = 0;
                    }
                    int answer = callback ? callback(UCM_CHANGEVOLUMEW, user_data, p1, p2) : -1;
                    if (answer == -1 || ++volume_asks >= kMaxVolumeAsks) {
                        volume_missing = true;
                        return -1;
                    }
                    return 0;
                }
                if (vol) current_volume.assign(vol, ::wcsnlen(vol, NAME_CAPACITY));
                if (!volume_intact(current_volume, false)) {
                    volume_damaged = true;
                    return -1;
                }
                // A caller that will not have the set go on leaves it as cut short as a missing volume.
                int answer = callback ? callback(UCM_CHANGEVOLUMEW, user_data, p1, p2) : 0;
                if (answer == -1) volume_missing = true;
                return answer == -1 ? -1 : 0;
            }
            case UCM_CHANGEVOLUME: return 0;  // the narrow form follows the wide one; answered there
            case UCM_NEEDPASSWORDW: {
                auto* buf = reinterpret_cast<wchar_t*>(p1);
                auto size = static_cast<std::size_t>(p2);
                if (!password || !buf || size == 0) {
                    password_refused = true;
                    return -1;
                }
                std::size_t n = std::min(password->size(), size - 1);
                std::copy_n(password->data(), n, buf);
                buf[n] = L'\0';
                return 1;
            }
            case UCM_NEEDPASSWORD: {
                // Asked only when the wide form gave nothing, which means there is no password.
                password_refused = true;
                return -1;
            }
            case UCM_PROCESSDATA: {
                if (callback && callback(UCM_PROCESSDATA, user_data, p1, p2) == -1) {
                    stopped = true;
                    return -1;
                }
                return 0;
            }
            default: return 0;
        }
    }

    // Opens the archive with the library; the library's result code.
    int open() {
        RAROpenArchiveDataEx data{};
        data.ArcNameW = name.data();
        data.OpenMode = mode == RAR_OM_LIST_INCSPLIT ? RAR_OM_LIST : mode;
        data.Callback = &Archive::trampoline;
        data.UserData = reinterpret_cast<LPARAM>(this);
        reset_events();
        if (auto file = io::File::open_read(Path(text::wide_to_utf8(name))); file && !main_extra_sound(*file))
            return ERAR_BAD_DATA;
        // The headers are checked before the library parses any of them: it does not survive
        // every damaged header it is given.
        if (!volume_intact(name, true)) return ERAR_BAD_DATA;
        {
            std::lock_guard lock(g_header_mutex);
            LibraryThreads pool(threads);
            handle = RAROpenArchiveEx(&data);
        }
        if (handle && data.OpenResult != ERAR_SUCCESS) {
            RARCloseArchive(handle);
            handle = nullptr;
        }
        if (!handle) return data.OpenResult == ERAR_SUCCESS ? ERAR_UNKNOWN : static_cast<int>(data.OpenResult);
        // A set opened at a later volume would silently lose the members before it. RAR 5 and
        // RAR 3.0 and later (which number volumes the newer way) mark the first volume.
        const bool later = (data.Flags & ROADF_VOLUME) && !(data.Flags & ROADF_FIRSTVOLUME) &&
                           (version == 5 || (data.Flags & ROADF_NEWNUMBERING));
        if (later) {
            RARCloseArchive(handle);
            handle = nullptr;
            return ERAR_BAD_DATA;
        }
        return ERAR_SUCCESS;
    }

    // The library reads past a header that fails its checksum (and says so only as a warning),
    // so the headers of each volume are checked before it reads them.
    bool volume_intact(const std::wstring& volume, bool first) {
        auto file = io::File::open_read(Path(text::wide_to_utf8(volume)));
        if (!file) return true;  // the library tells what is wrong with it
        auto info = read_info(*file);
        if (!info || !*info) return true;
        if (!(*info)->main_header_ok) return false;
        if ((*info)->encrypted_headers) return true;
        return headers_intact(*file, (*info)->version, first ? (*info)->start : 0);
    }

    static int CALLBACK trampoline(UINT msg, LPARAM user, LPARAM p1, LPARAM p2) {
        return reinterpret_cast<Archive*>(user)->on_message(msg, static_cast<std::intptr_t>(p1),
                                                           static_cast<std::intptr_t>(p2));
    }

    int process(int operation) {
        reset_events();
        int r;
        {
            std::lock_guard lock(g_header_mutex);
            LibraryThreads pool(threads);
            r = RARProcessFileW(handle, operation, nullptr, nullptr);
        }
        // Without a check value in the archive (RAR 3/4), a wrong password shows only as data
        // that fails its checksum.
        if (r == ERAR_BAD_DATA && entry_encrypted && password && !stopped && !volume_missing)
            r = ERAR_BAD_PASSWORD;
        return explain(r);
    }

    // Whether the volume the library ended in is whole. The library ends quietly where a RAR 5
    // archive is cut short, but RAR 5 archives always close with an end header; the bytes after
    // it (padding, another archive, anything) are not read.
    bool ends_whole() const {
        Path path(text::wide_to_utf8(current_volume.empty() ? name : current_volume));
        auto file = io::File::open_read(path);
        if (!file) return true;  // nothing to tell; the library read it
        auto info = read_info(*file);
        if (!info || !*info) return true;
        if (!(*info)->main_header_ok) return false;
        if ((*info)->encrypted_headers) return true;
        if ((*info)->version != 5 || has_next_volume(*file, 5)) return true;
        return reaches_end_header5(*file, current_volume.empty() ? (*info)->start : 0);
    }

    // Clears what read_header takes from the library's header record before the library fills
    // it: the record is 14 KB, most of it fields this engine never reads, and clearing all of it
    // for every member took a twentieth of the time of listing an archive of tiny files.
    void clear_header() {
        header.FileNameW[0] = L'\0';
        header.Flags = 0;
        header.UnpSize = header.UnpSizeHigh = 0;
        header.HostOS = header.FileAttr = 0;
        header.MtimeLow = header.MtimeHigh = 0;
        header.RedirType = 0;
    }

    bool entry_is_link() const {
        if (header.RedirType != 0) return true;
        return header.HostOS == kHostUnix && (header.FileAttr & kModeTypeMask) == kModeLink;
    }
};

namespace {

// The member's name as UTF-8. Where the library could not convert a name, the characters it
// did convert come first, then the mark, then the rest byte by byte; those bytes are read as
// UTF-8 where they are that, and repaired where they are not.
std::string name_utf8(std::wstring_view w) {
    std::size_t mark = w.find(kMappedMark);
    if (mark == std::wstring_view::npos) return text::wide_to_utf8(w);
    std::string raw = text::wide_to_utf8(w.substr(0, mark));
    for (wchar_t c : w.substr(mark + 1)) {
        if (c >= kMapStart + 0x80 && c <= kMapStart + 0xFF) raw += static_cast<char>(c - kMapStart);
        else raw += text::wide_to_utf8(std::wstring_view(&c, 1));
    }
    return text::utf8_valid(raw) ? raw : text::utf8_repair(raw);
}

// Puts the member's name into `out` (NAME_CAPACITY characters) as the characters of
// name_utf8's text, without the terminating NUL; its length. A name the library converted
// whole is those characters already, each one that is no Unicode character made U+FFFD.
std::size_t copy_name(std::wstring_view w, wchar_t* out) {
    if (w.find(kMappedMark) == std::wstring_view::npos) {
        std::size_t n = std::min(w.size(), NAME_CAPACITY - 1);
        for (std::size_t i = 0; i < n; ++i) {
            auto c = static_cast<std::uint32_t>(w[i]);
            out[i] = c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? wchar_t(0xFFFD) : w[i];
        }
        return n;
    }
    std::wstring name = text::utf8_to_wide(name_utf8(w));
    std::size_t n = std::min(name.size(), NAME_CAPACITY - 1);
    std::copy_n(name.data(), n, out);
    return n;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Archive* open_archive(OpenArchiveData& data) {
    data.open_result = ERAR_SUCCESS;
    if (!data.arc_name) {
        data.open_result = ERAR_EOPEN;
        return nullptr;
    }
    auto arc = std::make_unique<Archive>();
    arc->name.assign(data.arc_name, ::wcsnlen(data.arc_name, 65536));
    arc->mode = data.open_mode;
    arc->show_links = data.show_links;
    arc->threads = std::max(data.threads, 1u);
    if (auto file = io::File::open_read(Path(text::wide_to_utf8(arc->name)))) {
        if (auto info = read_info(*file); info && *info) {
            arc->version = (*info)->version;
            // A damaged main or encryption header fails before any password is asked for.
            if (!(*info)->main_header_ok) {
                data.open_result = ERAR_BAD_DATA;
                return nullptr;
            }
        }
    }
    int r = arc->open();
    if (r != ERAR_SUCCESS) {
        // The headers are encrypted; the password comes after the open.
        if (arc->password_refused) {
            arc->reopen_with_password = true;
            return arc.release();
        }
        data.open_result = r;
        return nullptr;
    }
    return arc.release();
}

void set_password(Archive* arc, const char* password) {
    if (!arc) return;
    if (!password) {
        arc->password.reset();
        return;
    }
    arc->password = text::utf8_to_wide(password);
    // The library turns a narrow password into characters by the process's locale; only an ASCII
    // one means the same in every locale. Any other is handed over, as characters, when the
    // library asks for it.
    if (arc->handle && is_ascii(password)) {
        std::string copy(password);
        RARSetPassword(arc->handle, copy.data());
    }
}

void set_callback(Archive* arc, Callback callback, std::intptr_t user_data) {
    if (!arc) return;
    arc->callback = callback;
    arc->user_data = user_data;
}

int read_header(Archive* arc, HeaderData& header) {
    if (!arc) return ERAR_UNKNOWN;
    if (arc->sticky != ERAR_SUCCESS) return arc->sticky;
    if (arc->reopen_with_password) {
        if (!arc->password) return ERAR_MISSING_PASSWORD;
        arc->reopen_with_password = false;
        arc->encrypted_headers = true;
        int r = arc->open();
        if (r != ERAR_SUCCESS) {
            // A header that fails its check after decryption is the password's fault.
            if (r == ERAR_BAD_DATA || r == ERAR_BAD_ARCHIVE) r = ERAR_BAD_PASSWORD;
            return arc->sticky = arc->explain(r);
        }
    }
    arc->pending = false;
    for (;;) {
        arc->reset_events();
        arc->clear_header();
        arc->redir_name[0] = L'\0';
        arc->header.RedirName = arc->redir_name;
        arc->header.RedirNameSize = static_cast<unsigned>(NAME_CAPACITY);
        int r;
        {
            std::lock_guard lock(g_header_mutex);
            LibraryThreads pool(arc->threads);
            r = RARReadHeaderEx(arc->handle, &arc->header);
        }
        if (r == ERAR_END_ARCHIVE && arc->volume_missing) r = ERAR_EOPEN;
        if (r == ERAR_END_ARCHIVE && !arc->ends_whole()) r = ERAR_BAD_DATA;
        // Without a check value (RAR 3/4), headers decrypted with a wrong password read as damaged.
        if (arc->encrypted_headers && !arc->header_seen && (r == ERAR_BAD_DATA || r == ERAR_BAD_ARCHIVE))
            r = ERAR_BAD_PASSWORD;
        if (r != ERAR_SUCCESS) return arc->sticky = arc->explain(r);
        // Every member has a name; a header without one was cut short or is damaged.
        if (arc->header.FileNameW[0] == L'\0')
            return arc->sticky = arc->encrypted_headers && !arc->header_seen ? ERAR_BAD_PASSWORD : ERAR_BAD_DATA;
        arc->header_seen = true;
        // Links are never written unless asked for; else extraction does not see them at all.
        if (arc->mode == RAR_OM_EXTRACT && !arc->show_links && arc->entry_is_link()) {
            int s = arc->process(RAR_SKIP);
            if (s != ERAR_SUCCESS) return arc->sticky = s;
            continue;
        }
        break;
    }
    const RARHeaderDataEx& h = arc->header;
    std::size_t n = copy_name(std::wstring_view(h.FileNameW, ::wcsnlen(h.FileNameW, std::size(h.FileNameW))),
                              header.file_name);
    header.file_name[n] = L'\0';
    const bool dir = (h.Flags & RHDF_DIRECTORY) != 0;
    arc->entry_encrypted = (h.Flags & RHDF_ENCRYPTED) != 0;
    header.flags = (dir ? RHDF_DIRECTORY : 0u) | (arc->entry_encrypted ? RHDF_ENCRYPTED : 0u);
    header.unp_size = h.UnpSize;
    header.unp_size_high = h.UnpSizeHigh;
    header.host_os = h.HostOS;
    header.file_attr = h.FileAttr;
    header.mtime_low = h.MtimeLow;
    header.mtime_high = h.MtimeHigh;
    header.redir_type = h.RedirType;
    // RAR 3/4 archives made on Unix keep a symbolic link as a member of link type whose data is
    // the target; the target is not in the header then.
    if (header.redir_type == REDIR_NONE && h.HostOS == kHostUnix && (h.FileAttr & kModeTypeMask) == kModeLink)
        header.redir_type = REDIR_UNIX_SYMLINK;
    std::size_t k = ::wcsnlen(arc->redir_name, NAME_CAPACITY - 1);
    std::copy_n(arc->redir_name, k, header.redir_name);
    header.redir_name[k] = L'\0';
    arc->pending = true;
    return ERAR_SUCCESS;
}

int process_file(Archive* arc, int operation) {
    if (!arc) return ERAR_UNKNOWN;
    if (arc->sticky != ERAR_SUCCESS) return arc->sticky;
    if (!arc->pending) return ERAR_UNKNOWN;
    arc->pending = false;

    if (operation == RAR_SKIP || operation == RAR_TEST) return arc->process(operation);
    return ERAR_UNKNOWN;
}

int close_archive(Archive* arc) {
    delete arc;
    return ERAR_SUCCESS;
}

const char* engine_name() { return "unrar"; }

}  // namespace kestravon::rar

// The processor count the library sees (see LibraryThreads); the C library's own sysconf does
// everything else. Linked into a program (the command, a host of the static library), this
// definition takes the place of the C library's for the whole process; the shared library
// exports nothing beyond its interface, so there the UnRAR library keeps its own pool.
// ThreadSanitizer's runtime asks sysconf() before it can run instrumented code, so a build
// with it keeps the C library's.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRAVON_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KESTRAVON_THREAD_SANITIZER 1
#endif
#if defined(__GLIBC__) && !defined(KESTRAVON_THREAD_SANITIZER)
extern "C" long __sysconf(int name);

extern "C" __attribute__((visibility("default"))) long sysconf(int name) noexcept {
    if ((name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF) && kestravon::rar::t_library_threads > 0)
        return kestravon::rar::t_library_threads;
    return __sysconf(name);
}
#endif
