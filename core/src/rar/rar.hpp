// The RAR engine: the operations of the UnRAR library's interface (open, set password, read
// header, set callback, process file, close) with its modes, flags and result codes. The
// listing and extraction branches talk to RAR archives only through this header, so the
// engine behind it can be exchanged without touching them.
#pragma once

#include <cstdint>
#include <memory>

#include "kestravon/kestravon.hpp"
#include "rar/error.hpp"

namespace kestravon::rar {

// Open modes.
enum : unsigned {
    RAR_OM_LIST = 0,           // one header per member, even when it spans volumes
    RAR_OM_EXTRACT = 1,
    RAR_OM_LIST_INCSPLIT = 2,  // accepted; behaves like RAR_OM_LIST
};

// Operations of process_file.
enum : int { RAR_SKIP = 0, RAR_TEST = 1 };

// Callback messages and the two kinds of volume change.
enum : unsigned {
    UCM_CHANGEVOLUME = 0,
    UCM_PROCESSDATA = 1,    // p1: a piece of member data, p2: its size; answer -1 to stop
    UCM_NEEDPASSWORD = 2,
    UCM_CHANGEVOLUMEW = 3,  // p1: the volume's name (const wchar_t*), p2: RAR_VOL_ASK or RAR_VOL_NOTIFY
    UCM_NEEDPASSWORDW = 4,
};
enum : std::intptr_t {
    RAR_VOL_ASK = 0,     // the volume is missing; answer -1 to give up
    RAR_VOL_NOTIFY = 1,  // the engine moved on to the volume; answer -1 to stop
};

// Header flags.
constexpr unsigned RHDF_ENCRYPTED = 0x04;
constexpr unsigned RHDF_DIRECTORY = 0x20;

// Hosts and link kinds of HeaderData.
constexpr unsigned HOST_WINDOWS = 2;
constexpr unsigned HOST_UNIX = 3;
constexpr unsigned REDIR_NONE = 0;
constexpr unsigned REDIR_UNIX_SYMLINK = 1;
constexpr unsigned REDIR_HARDLINK = 4;

// Result codes: ERAR_SUCCESS and ERAR_END_ARCHIVE .. ERAR_BAD_PASSWORD (rar/error.hpp), and one
// of this engine's own: it recognises encrypted archives but cannot decrypt them.
constexpr int ERAR_NO_DECRYPTION = 100;

// Longest name handed over, in wide characters, the terminating NUL included.
constexpr std::size_t NAME_CAPACITY = 2048;

struct OpenArchiveData {
    const wchar_t* arc_name = nullptr;  // in: the archive (first volume of a set)
    unsigned open_mode = RAR_OM_LIST;   // in
    // in: with RAR_OM_EXTRACT, link members are read too (else extraction never sees them)
    bool show_links = false;
    // in: the threads the engine may decode with (the UnRAR library's own pool); at least 1
    unsigned threads = 1;
    int open_result = ERAR_SUCCESS;     // out
};

struct HeaderData {
    wchar_t file_name[NAME_CAPACITY] = {};  // NUL-terminated; as stored, separators included
    unsigned flags = 0;                     // RHDF_*
    unsigned unp_size = 0;                  // unpacked size, low and high 32 bits
    unsigned unp_size_high = 0;
    unsigned host_os = 0;                   // HOST_*
    unsigned file_attr = 0;                 // a Unix mode (type and permission bits) for HOST_UNIX
    unsigned mtime_low = 0, mtime_high = 0; // modification time, 100 ns ticks since 1601; 0 when absent
    unsigned redir_type = 0;                // REDIR_*: what kind of link the member is
    wchar_t redir_name[NAME_CAPACITY] = {}; // the link's target, NUL-terminated
};

// Answers a callback message: 0 to go on, -1 to stop the current operation.
using Callback = int (*)(unsigned msg, std::intptr_t user_data, std::intptr_t p1, std::intptr_t p2);

struct Archive;

// Null on failure, with data.open_result set.
Archive* open_archive(OpenArchiveData& data);
void set_password(Archive* arc, const char* password);
// Reads the next member's header; ERAR_END_ARCHIVE after the last one.
int read_header(Archive* arc, HeaderData& header);
void set_callback(Archive* arc, Callback callback, std::intptr_t user_data);
// Skips the member whose header was read last, or tests it: its data goes to the callback
// (UCM_PROCESSDATA) and is checked against its checksum. Members are never written to a path
// here; the caller writes the data it is handed.
int process_file(Archive* arc, int operation);
int close_archive(Archive* arc);

struct Closer {
    void operator()(Archive* arc) const noexcept { close_archive(arc); }
};
using ArchivePtr = std::unique_ptr<Archive, Closer>;

// Which engine this build carries: "unrar" (the UnRAR library) or "libarchive".
const char* engine_name();

}  // namespace kestravon::rar
