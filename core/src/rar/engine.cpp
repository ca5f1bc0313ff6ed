// The RAR engine on libarchive's RAR and RAR 5 readers. libarchive decodes; this file finds the
// volumes of a set and feeds them to it as one stream, tells missing volumes to the caller's
// callback, recognises encryption (libarchive cannot decrypt RAR), hides link members from
// extraction and hands member data to the caller's callback.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "codec/crc32.hpp"
#include "fs/filetime.hpp"
#include "rar/headers.hpp"
#include "rar/rar.hpp"
#include "text/text.hpp"

namespace kestravon::rar {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

struct Volume {
    Path path;
    std::uint64_t start = 0;  // offset of its first byte in the stream handed to libarchive
    std::uint64_t size = 0;
};

}  // namespace

struct Archive {
    ~Archive() {
        if (reader) archive_read_free(reader);
    }

    ArchiveInfo info;
    unsigned mode = RAR_OM_LIST;
    bool show_links = false;  // link members are read in RAR_OM_EXTRACT too
    Callback callback = nullptr;
    std::intptr_t user_data = 0;
    bool password_set = false;

    // The stream: the volumes opened so far, the one being read and the position in it.
    std::vector<Volume> volumes;
    io::File current;
    std::uint64_t current_pos = 0;
    std::vector<std::uint8_t> stream_buffer = std::vector<std::uint8_t>(kBufferSize);
    // What went wrong in the stream (ERAR_EOPEN, ERAR_EREAD); libarchive sees only a failed read.
    int stream_error = ERAR_SUCCESS;

    struct archive* reader = nullptr;
    struct archive_entry* entry = nullptr;
    bool pending = false;  // a header was read and not yet processed
    bool entry_encrypted = false;
    std::optional<std::uint32_t> entry_crc;  // checked here: the decoder does not check stored data
    int sticky = ERAR_SUCCESS;  // once the reader has failed, every later call fails alike
    std::vector<std::uint8_t> data_buffer;

    int notify(const Path& volume, std::intptr_t kind) {
        if (!callback) return kind == RAR_VOL_NOTIFY ? 0 : -1;
        std::wstring name = text::utf8_to_wide(volume.string());
        if (name.size() >= NAME_CAPACITY) name.resize(NAME_CAPACITY - 1);
        return callback(UCM_CHANGEVOLUMEW, user_data, reinterpret_cast<std::intptr_t>(name.c_str()), kind);
    }

    // At the end of the current volume: 1 when the next one is open, 0 at the end of the set,
    // -1 when the set cannot go on (stream_error says why).
    int next_volume() {
        if (!info.volume) return 0;
        std::optional<bool> more = has_next_volume(current, info.version);
        if (more && !*more) return 0;
        std::optional<Path> name = next_volume_name(volumes.back().path);
        if (!name) return 0;
        for (int attempt = 0;; ++attempt) {
            auto file = io::File::open_archive(*name);
            if (file) {
                auto size = file->size();
                if (!size) {
                    stream_error = ERAR_EREAD;
                    return -1;
                }
                std::uint64_t start = volumes.back().start + volumes.back().size;
                volumes.push_back(Volume{*name, start, *size});
                current = std::move(*file);
                current_pos = 0;
                if (notify(*name, RAR_VOL_NOTIFY) == -1) {
                    stream_error = ERAR_EOPEN;
                    return -1;
                }
                return 1;
            }
            // Without an end header that asks for more, what was read is judged by the reader.
            if (!more) return 0;
            if (attempt > 0 || notify(*name, RAR_VOL_ASK) == -1) {
                stream_error = ERAR_EOPEN;
                return -1;
            }
        }
    }

    // The code for a failure that libarchive reported, `fallback` when nothing explains it better.
    int failure(int fallback) const {
        if (stream_error != ERAR_SUCCESS) return stream_error;
        if (reader && archive_errno(reader) == ENOMEM) return ERAR_NO_MEMORY;
        const char* msg = reader ? archive_error_string(reader) : nullptr;
        if (msg && (std::strstr(msg, "ncryption") || std::strstr(msg, "ncrypted")))
            return password_set ? ERAR_NO_DECRYPTION : ERAR_MISSING_PASSWORD;
        return fallback;
    }

    // Facts about the member whose header libarchive read last that it does not give itself:
    // whether a RAR 5 member is encrypted, and a stored member's CRC. Its file header is read
    // here, found from where libarchive started reading the header.
    MemberFacts member_facts() {
        MemberFacts facts;
        std::uint64_t pos = static_cast<std::uint64_t>(archive_read_header_position(reader));
        std::size_t i = volumes.size();
        while (i > 0 && volumes[i - 1].start > pos) --i;
        if (i == 0) return facts;
        for (--i; i < volumes.size(); ++i) {
            if (volumes[i].start > pos) pos = volumes[i].start;
            const Volume& v = volumes[i];
            io::File other;
            io::File* file = &current;
            if (i + 1 != volumes.size()) {
                auto f = io::File::open_archive(v.path);
                if (!f) return facts;
                other = std::move(*f);
                file = &other;
            }
            if (rar::member_facts(*file, info.version, pos - v.start, v.size, facts) != Walk::EndOfVolume) break;
        }
        return facts;
    }
};

namespace {

la_ssize_t read_callback(struct archive* a, void* user, const void** buffer) {
    auto* arc = static_cast<Archive*>(user);
    for (;;) {
        auto n = arc->current.read(arc->stream_buffer);
        if (!n) {
            arc->stream_error = ERAR_EREAD;
            archive_set_error(a, n.error().code ? n.error().code : EIO, "Read error");
            return -1;
        }
        if (*n > 0) {
            arc->current_pos += *n;
            *buffer = arc->stream_buffer.data();
            return static_cast<la_ssize_t>(*n);
        }
        int next = arc->next_volume();
        if (next == 0) return 0;
        if (next < 0) {
            archive_set_error(a, EIO, "Could not open next volume");
            return -1;
        }
    }
}

// Skips within the current volume only; libarchive reads whatever is left.
la_int64_t skip_callback(struct archive*, void* user, la_int64_t request) {
    auto* arc = static_cast<Archive*>(user);
    const Volume& v = arc->volumes.back();
    if (request <= 0 || arc->current_pos >= v.size) return 0;
    std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), v.size - arc->current_pos);
    if (!arc->current.seek(static_cast<std::int64_t>(n), io::Whence::Cur)) return 0;
    arc->current_pos += n;
    return static_cast<la_int64_t>(n);
}

bool is_link(struct archive_entry* e) {
    return archive_entry_filetype(e) == AE_IFLNK || archive_entry_hardlink_utf8(e) != nullptr ||
           archive_entry_hardlink(e) != nullptr || archive_entry_hardlink_w(e) != nullptr;
}

std::string entry_name(struct archive_entry* e) {
    if (const char* u = archive_entry_pathname_utf8(e)) return u;
    if (const wchar_t* w = archive_entry_pathname_w(e)) return text::wide_to_utf8(w);
    if (const char* m = archive_entry_pathname(e)) return text::utf8_repair(m);
    return {};
}

Path to_path(const wchar_t* w) { return Path(text::wide_to_utf8(std::wstring_view(w, ::wcsnlen(w, 65536)))); }

}  // namespace

Archive* open_archive(OpenArchiveData& data) {
    data.open_result = ERAR_SUCCESS;
    if (!data.arc_name) {
        data.open_result = ERAR_EOPEN;
        return nullptr;
    }
    auto arc = std::make_unique<Archive>();
    arc->mode = data.open_mode;
    arc->show_links = data.show_links;
    Path path = to_path(data.arc_name);
    auto file = io::File::open_archive(path);
    if (!file) {
        data.open_result = ERAR_EOPEN;
        return nullptr;
    }
    auto info = read_info(*file);
    auto size = file->size();
    if (!info || !size) {
        data.open_result = ERAR_EREAD;
        return nullptr;
    }
    if (!*info) {
        data.open_result = ERAR_BAD_ARCHIVE;
        return nullptr;
    }
    arc->info = **info;
    if (!arc->info.main_header_ok) {
        data.open_result = ERAR_BAD_DATA;
        return nullptr;
    }
    arc->volumes.push_back(Volume{path, 0, *size});
    arc->current = std::move(*file);
    // Encrypted headers cannot be read here at all; what that means depends on whether a
    // password is set next, so the first header read tells.
    if (arc->info.encrypted_headers) return arc.release();

    arc->reader = archive_read_new();
    if (!arc->reader) {
        data.open_result = ERAR_NO_MEMORY;
        return nullptr;
    }
    archive_read_support_format_rar(arc->reader);
    archive_read_support_format_rar5(arc->reader);
    archive_read_set_read_callback(arc->reader, read_callback);
    archive_read_set_skip_callback(arc->reader, skip_callback);
    archive_read_set_callback_data(arc->reader, arc.get());
    errno = 0;
    if (archive_read_open1(arc->reader) != ARCHIVE_OK) {
        data.open_result = arc->failure(ERAR_BAD_ARCHIVE);
        return nullptr;
    }
    arc->data_buffer.resize(kBufferSize);
    return arc.release();
}

void set_password(Archive* arc, const char* password) {
    if (arc) arc->password_set = password != nullptr;
}

void set_callback(Archive* arc, Callback callback, std::intptr_t user_data) {
    if (!arc) return;
    arc->callback = callback;
    arc->user_data = user_data;
}

int read_header(Archive* arc, HeaderData& header) {
    if (!arc) return ERAR_UNKNOWN;
    if (arc->sticky != ERAR_SUCCESS) return arc->sticky;
    if (arc->info.encrypted_headers) return arc->password_set ? ERAR_NO_DECRYPTION : ERAR_MISSING_PASSWORD;
    arc->pending = false;
    for (;;) {
        // libarchive ends the process when it cannot convert a member's name while errno holds
        // ENOMEM, whatever left it there; each call starts with errno clear.
        errno = 0;
        int r = archive_read_next_header(arc->reader, &arc->entry);
        if (arc->stream_error != ERAR_SUCCESS) return arc->sticky = arc->stream_error;
        if (r == ARCHIVE_EOF) {
            // libarchive ends quietly where a RAR 5 archive is cut short; RAR 5 archives always
            // close with an end header, so one without it is damaged.
            // The reader stopped in a volume whose end header announces another one: the
            // volumes are out of order or not all of one set, and the members were not all seen.
            if (arc->info.volume && has_next_volume(arc->current, arc->info.version).value_or(false))
                return arc->sticky = ERAR_BAD_DATA;
            // Bytes after the end header (padding, a second archive, garbage) are not read.
            if (arc->info.version == 5 && !has_next_volume(arc->current, 5) &&
                !reaches_end_header5(arc->current, arc->volumes.size() == 1 ? arc->info.start : 0))
                return arc->sticky = ERAR_BAD_DATA;
            return arc->sticky = ERAR_END_ARCHIVE;
        }
        if (r < ARCHIVE_WARN) return arc->sticky = arc->failure(ERAR_BAD_DATA);
        // Links are never written unless asked for; else extraction does not see them at all.
        if (arc->mode == RAR_OM_EXTRACT && !arc->show_links && is_link(arc->entry)) continue;
        break;
    }
    const bool dir = archive_entry_filetype(arc->entry) == AE_IFDIR;
    MemberFacts facts = arc->member_facts();
    arc->entry_encrypted = archive_entry_is_data_encrypted(arc->entry) == 1 || facts.encrypted;
    arc->entry_crc = dir ? std::nullopt : facts.stored_crc;

    std::wstring name = text::utf8_to_wide(entry_name(arc->entry));
    std::size_t n = std::min(name.size(), NAME_CAPACITY - 1);
    std::copy_n(name.begin(), n, header.file_name);
    header.file_name[n] = L'\0';
    header.flags = (dir ? RHDF_DIRECTORY : 0u) | (arc->entry_encrypted ? RHDF_ENCRYPTED : 0u);
    std::uint64_t size = archive_entry_size_is_set(arc->entry) ? static_cast<std::uint64_t>(archive_entry_size(arc->entry)) : 0;
    header.unp_size = static_cast<unsigned>(size & 0xFFFFFFFFu);
    header.unp_size_high = static_cast<unsigned>(size >> 32);
    header.host_os = HOST_UNIX;  // the reader gives every member a Unix mode
    header.file_attr = static_cast<unsigned>(archive_entry_mode(arc->entry));
    header.mtime_low = header.mtime_high = 0;
    if (archive_entry_mtime_is_set(arc->entry)) {
        std::uint64_t ticks = to_filetime(FileTime{static_cast<std::int64_t>(archive_entry_mtime(arc->entry)),
                                                   static_cast<std::uint32_t>(archive_entry_mtime_nsec(arc->entry))});
        header.mtime_low = static_cast<unsigned>(ticks & 0xFFFFFFFFu);
        header.mtime_high = static_cast<unsigned>(ticks >> 32);
    }
    header.redir_type = REDIR_NONE;
    header.redir_name[0] = L'\0';
    std::string target;
    if (const char* h = archive_entry_hardlink_utf8(arc->entry)) {
        header.redir_type = REDIR_HARDLINK;
        target = h;
    } else if (archive_entry_filetype(arc->entry) == AE_IFLNK) {
        header.redir_type = REDIR_UNIX_SYMLINK;
        if (const char* t = archive_entry_symlink_utf8(arc->entry)) target = t;
    }
    if (header.redir_type != REDIR_NONE) {
        std::wstring w = text::utf8_to_wide(text::utf8_repair(target));
        std::size_t k = std::min(w.size(), NAME_CAPACITY - 1);
        std::copy_n(w.begin(), k, header.redir_name);
        header.redir_name[k] = L'\0';
    }
    arc->pending = true;
    return ERAR_SUCCESS;
}

namespace {

// Reads the member's data, checks it and hands it to the callback.
int copy_data(Archive* arc) {
    std::uint32_t crc = 0;
    for (;;) {
        errno = 0;  // as before archive_read_next_header: a volume change reads headers too
        la_ssize_t n = archive_read_data(arc->reader, arc->data_buffer.data(), arc->data_buffer.size());
        if (arc->stream_error != ERAR_SUCCESS) return arc->sticky = arc->stream_error;
        if (n < 0) return arc->failure(ERAR_BAD_DATA);
        if (n == 0) return (!arc->entry_crc || *arc->entry_crc == crc) ? ERAR_SUCCESS : ERAR_BAD_DATA;
        if (arc->entry_crc) crc = codec::crc32_update(crc, std::span(arc->data_buffer.data(), static_cast<std::size_t>(n)));
        if (arc->callback && arc->callback(UCM_PROCESSDATA, arc->user_data,
                                           reinterpret_cast<std::intptr_t>(arc->data_buffer.data()), n) == -1)
            return ERAR_UNKNOWN;  // stopped by the caller
    }
}

}  // namespace

int process_file(Archive* arc, int operation) {
    if (!arc) return ERAR_UNKNOWN;
    if (arc->sticky != ERAR_SUCCESS) return arc->sticky;
    if (arc->info.encrypted_headers) return arc->password_set ? ERAR_NO_DECRYPTION : ERAR_MISSING_PASSWORD;
    if (!arc->pending) return ERAR_UNKNOWN;
    arc->pending = false;

    if (operation == RAR_SKIP) {
        errno = 0;
        int r = archive_read_data_skip(arc->reader);
        if (arc->stream_error != ERAR_SUCCESS) return arc->sticky = arc->stream_error;
        return r == ARCHIVE_OK ? ERAR_SUCCESS : arc->failure(ERAR_BAD_DATA);
    }
    if (arc->entry_encrypted) return arc->password_set ? ERAR_NO_DECRYPTION : ERAR_MISSING_PASSWORD;
    if (operation == RAR_TEST) return copy_data(arc);
    return ERAR_UNKNOWN;
}

int close_archive(Archive* arc) {
    delete arc;
    return ERAR_SUCCESS;
}

const char* engine_name() { return "libarchive"; }

}  // namespace kestravon::rar
