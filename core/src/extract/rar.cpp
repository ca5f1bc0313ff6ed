// Listing and extraction of RAR archives through the RAR engine's interface.
#include <algorithm>
#include <cctype>
#include <cwchar>
#include <functional>
#include <optional>
#include <regex>
#include <span>
#include <string>

#include "error.hpp"
#include "extract/extract.hpp"
#include "extract/member.hpp"
#include "fs/filetime.hpp"
#include "rar/rar.hpp"
#include "text/text.hpp"
#include "threads.hpp"

namespace kestravon {
namespace {

// A set is always opened at its first volume: set.part3.rar as set.part1.rar, set.part03.rar as
// set.part01.rar. In the older naming the first volume is set.rar and the later ones set.r00,
// set.r01, ... (set.s00 after set.r99), so set.r00 and set.r07 open set.rar.
Path first_volume(const Path& archive) {
    static const std::regex part(R"((\.part)(\d+)(\.rar)$)", std::regex::icase);
    static const std::regex older(R"(\.([r-z])\d\d$)", std::regex::icase);
    static const std::regex numbered(R"((\.)(\d+)$)");
    std::string s = archive.string();
    std::smatch m;
    if (std::regex_search(s, m, part) || std::regex_search(s, m, numbered)) {
        std::string digits = std::string(static_cast<std::size_t>(m.length(2)) - 1, '0') + "1";
        return Path(m.prefix().str() + m.str(1) + digits + (m.size() > 3 ? m.str(3) : std::string()));
    }
    if (std::regex_search(s, m, older)) {
        bool upper = std::isupper(static_cast<unsigned char>(m.str(1)[0]));
        return Path(m.prefix().str() + (upper ? ".RAR" : ".rar"));
    }
    return archive;
}

std::string member_name(const rar::HeaderData& h) {
    std::string name = text::wide_to_utf8(std::wstring_view(h.file_name, ::wcsnlen(h.file_name, rar::NAME_CAPACITY)));
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// The volume the engine asked for last, where the member data goes and where it is reported.
struct VolumeRequest {
    std::wstring name;
    ProgressTracker* progress = nullptr;
    io::Writer* out = nullptr;           // the member's output while its data is taken
    std::optional<IoError> out_failure;  // why the output refused the data
};

// Follows a set through volumes that are present; gives up on one that is missing. Passes the
// data the engine hands over to the member's output, counts it and stops the engine once the
// output fails or the operation is cancelled.
int volume_callback(unsigned msg, std::intptr_t user_data, std::intptr_t p1, std::intptr_t p2) {
    auto* request = reinterpret_cast<VolumeRequest*>(user_data);
    if (msg == rar::UCM_PROCESSDATA) {
        if (request->out) {
            std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(p1), static_cast<std::size_t>(p2));
            if (auto ok = request->out->write(piece); !ok) {
                request->out_failure = std::move(ok.error());
                return -1;
            }
        }
        return request->progress->bytes(static_cast<std::uint64_t>(p2)) ? 0 : -1;
    }
    if (msg != rar::UCM_CHANGEVOLUMEW) return 0;
    const auto* name = reinterpret_cast<const wchar_t*>(p1);
    request->name.assign(name, ::wcsnlen(name, rar::NAME_CAPACITY));
    return p2 == rar::RAR_VOL_NOTIFY ? 0 : -1;
}

Result<rar::ArchivePtr> open_set(const Path& archive, unsigned mode, const std::optional<std::string>& password,
                                 bool links = false, unsigned threads = 1) {
    std::wstring name = text::utf8_to_wide(first_volume(archive).string());
    rar::OpenArchiveData data;
    data.arc_name = name.c_str();
    data.open_mode = mode;
    data.show_links = links;
    data.threads = threads;
    rar::ArchivePtr arc(rar::open_archive(data));
    if (!arc) return fail(rar::to_error(data.open_result, RarStage::Open));
    if (password) rar::set_password(arc.get(), password->c_str());
    return arc;
}

}  // namespace

namespace {

void fill_facts(Entry& e, const rar::HeaderData& h) {
    if (h.mtime_low || h.mtime_high) e.mtime = from_filetime((std::uint64_t(h.mtime_high) << 32) | h.mtime_low);
    if (h.host_os == rar::HOST_UNIX) e.mode = h.file_attr & 07777;
    if (h.redir_type == rar::REDIR_UNIX_SYMLINK || h.redir_type == rar::REDIR_HARDLINK) {
        e.link = h.redir_type == rar::REDIR_HARDLINK ? LinkKind::Hard : LinkKind::Symbolic;
        std::string target = text::wide_to_utf8(std::wstring_view(h.redir_name, ::wcsnlen(h.redir_name, rar::NAME_CAPACITY)));
        std::replace(target.begin(), target.end(), '\\', '/');
        // RAR 3/4 keeps a link's target in its data instead.
        if (!target.empty()) e.link_target = std::move(target);
    }
}

}  // namespace

Result<std::deque<Entry>> list_rar(const Path& path, const std::optional<std::string>& password) {
    auto arc = open_set(path, rar::RAR_OM_LIST, password);
    if (!arc) return fail(std::move(arc.error()));
    std::deque<Entry> entries;
    rar::HeaderData header;
    for (;;) {
        int r = rar::read_header(arc->get(), header);
        if (r == ERAR_END_ARCHIVE) break;
        if (r != ERAR_SUCCESS) return fail(rar::to_error(r, RarStage::ReadHeader));
        Entry e;
        e.name = member_name(header);
        e.size = (std::uint64_t(header.unp_size_high) << 32) | header.unp_size;
        e.is_dir = header.flags & rar::RHDF_DIRECTORY;
        e.encrypted = header.flags & rar::RHDF_ENCRYPTED;
        fill_facts(e, header);
        entries.push_back(std::move(e));
        r = rar::process_file(arc->get(), rar::RAR_SKIP);
        if (r != ERAR_SUCCESS) return fail(rar::to_error(r, RarStage::Process));
    }
    return entries;
}

namespace {

// A RAR member's data, which the engine hands over piece by piece while it tests the member.
class RarData final : public MemberData {
public:
    RarData(rar::Archive* arc, VolumeRequest& request) : arc_(arc), request_(request) {}

    Result<void> skip(std::span<std::uint8_t>) override {
        rar::set_callback(arc_, volume_callback, reinterpret_cast<std::intptr_t>(&request_));
        int r = rar::process_file(arc_, rar::RAR_SKIP);
        if (r != ERAR_SUCCESS) return fail(rar::to_error(r, RarStage::Process));
        return {};
    }

    Result<void> pour(io::Writer& out, std::span<std::uint8_t>) override {
        rar::set_callback(arc_, volume_callback, reinterpret_cast<std::intptr_t>(&request_));
        request_.out = &out;
        request_.out_failure.reset();
        int r = rar::process_file(arc_, rar::RAR_TEST);
        request_.out = nullptr;
        // The output's own failure (a full disk) says more than the code.
        if (request_.out_failure) return fail(Error::io(std::move(*request_.out_failure)));
        if (r != ERAR_SUCCESS) return fail(rar::to_error(r, RarStage::Process));
        return {};
    }

private:
    rar::Archive* arc_;
    VolumeRequest& request_;
};

}  // namespace

Result<void> extract_rar(const Path& archive, MemberStep& step) {
    const ExtractOptions& options = step.options();
    auto arc = open_set(archive, rar::RAR_OM_EXTRACT, options.password, options.restore_links,
                        worker_count(options.threads));
    if (!arc) return fail(std::move(arc.error()));
    VolumeRequest request;
    request.progress = &step.progress();
    step.expect_hard_links();
    rar::HeaderData header;
    for (;;) {
        int r = rar::read_header(arc->get(), header);
        if (r == ERAR_END_ARCHIVE) break;
        if (r != ERAR_SUCCESS) return fail(rar::to_error(r, RarStage::ReadHeader));
        if (!options.password && (header.flags & rar::RHDF_ENCRYPTED)) return fail(Error::password_required());
        Member m;
        m.name = member_name(header);
        m.is_dir = header.flags & rar::RHDF_DIRECTORY;
        m.size = (std::uint64_t(header.unp_size_high) << 32) | header.unp_size;
        Entry facts;
        fill_facts(facts, header);
        m.mtime = facts.mtime;
        m.mode = facts.mode;
        if (options.restore_links && !m.is_dir) {
            m.link = facts.link;
            m.link_target = std::move(facts.link_target);
        }
        RarData data(arc->get(), request);
        if (auto ok = step(m, data); !ok) return ok;
    }
    return {};
}

}  // namespace kestravon

namespace kestravon {

Result<void> read_rar_member(const Path& archive, std::string_view name, const std::optional<std::string>& password,
                             Entry& entry, io::Writer& out, ProgressTracker& progress) {
    auto arc = open_set(archive, rar::RAR_OM_EXTRACT, password);
    if (!arc) return fail(std::move(arc.error()));
    VolumeRequest request;
    request.progress = &progress;
    rar::HeaderData header;
    for (;;) {
        int r = rar::read_header(arc->get(), header);
        if (r == ERAR_END_ARCHIVE) break;
        if (r != ERAR_SUCCESS) return fail(rar::to_error(r, RarStage::ReadHeader));
        std::string member = member_name(header);
        if (!progress.member(member)) return fail(cancelled_error());
        RarData data(arc->get(), request);
        if (member != name || (header.flags & rar::RHDF_DIRECTORY)) {
            if (auto ok = data.skip({}); !ok) return ok;
            continue;
        }
        entry.name = std::move(member);
        entry.size = (std::uint64_t(header.unp_size_high) << 32) | header.unp_size;
        entry.encrypted = header.flags & rar::RHDF_ENCRYPTED;
        if (!password && entry.encrypted) return fail(Error::password_required());
        progress.totals(entry.size, 1);
        return data.pour(out, {});
    }
    ZipError missing;
    missing.kind = ZipError::Kind::FileNotFound;
    return fail(from_zip(std::move(missing)));
}

}  // namespace kestravon
