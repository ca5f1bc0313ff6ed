// Containment: whatever the bytes, extraction writes only inside its destination and never
// leaves a link, device or FIFO there.
//
// Input: byte 0 chooses how the rest is presented, the rest is the archive file.
//   bits 0-2  the file's name: x.zip, x.7z, x.tar, x.tar.gz, x.rar, x.klock, x.tar.xz, x.gz
//   bit 3     extract with the password "pw" (without one otherwise)
//   bit 4     nested extraction
//   bits 5-6  conflict policy: rename, overwrite, skip
//   bit 7     keep the header checksums as they are (otherwise the 7z, lock and RAR header
//             checksums are made right, so that mutated headers reach the parsers behind them)
//   an odd number of bits set: times, permission bits and links restored as well (so every
//             combination of the bits above comes with and without them)
//
// Each run builds a fresh scratch tree
//   root/sentinel.txt, root/sentinel/inner.txt, root/a/sentinel.txt,
//   root/a/b/x.<ext> (the input), root/a/b/dest/ (the destination) holding
//   existing.txt, a link escape -> root/sentinel and a link escape.txt -> root/sentinel.txt,
// extracts, traps when anything outside dest differs in kind, mode, size, link count, time
// or bytes, or when dest holds a link (other than the two placed there, unchanged), a
// device, a FIFO or a socket; then removes the tree. With links restored, dest may hold
// symbolic links the extraction made, but each must lead inside dest on disk once the two
// placed there are gone; and no file or folder there may have a setuid, setgid or sticky bit.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "checksums.hpp"
#include "kestravon/kestravon.hpp"

namespace sfs = std::filesystem;
using namespace kestravon;

namespace {

const char* const kNames[] = {"x.zip", "x.7z", "x.tar", "x.tar.gz", "x.rar", "x.klock", "x.tar.xz", "x.gz"};

void put(const sfs::path& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string slurp(const sfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string describe(const sfs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_nlink) +
                    " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) d += " " + slurp(p);
    if (S_ISLNK(st.st_mode)) d += " -> " + sfs::read_symlink(p).string();
    return d;
}

// Everything below `root` except what lies inside `dest`.
std::map<std::string, std::string> outside(const sfs::path& root, const sfs::path& dest) {
    std::map<std::string, std::string> out;
    out["."] = describe(root);
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(root, ec); !ec && it != sfs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path() == dest) {
            out["dest"] = it->is_symlink() ? "link" : it->is_directory() ? "dir" : "other";  // its times change
            it.disable_recursion_pending();
            continue;
        }
        out[it->path().lexically_relative(root).string()] = describe(it->path());
    }
    return out;
}

// True when `dest` holds a special entry other than the two links placed there unchanged
// (and, with `links`, the symbolic links the extraction made, gathered in `made`), or a
// setuid, setgid or sticky bit.
bool holds_special(const sfs::path& dest, const std::string& escape_dir, const std::string& escape_file, bool links,
                   std::vector<sfs::path>& made) {
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(dest, ec); !ec && it != sfs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            if (st.st_mode & 07000) return true;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (it->path() == dest / "escape" && describe(it->path()) == escape_dir) continue;
            if (it->path() == dest / "escape.txt" && describe(it->path()) == escape_file) continue;
            if (links) {
                made.push_back(it->path());
                continue;
            }
        }
        return true;
    }
    return ec.value() != 0;
}

// True when one of the links made leads outside `dest`, followed on disk.
bool leads_outside(const sfs::path& dest, const std::vector<sfs::path>& made) {
    std::error_code ec;
    const sfs::path inside = sfs::canonical(dest, ec);
    if (ec) return true;
    for (const auto& link : made) {
        sfs::path to = sfs::weakly_canonical(link, ec);
        if (ec) {
            // A loop of links leads nowhere.
            if (ec == std::errc::too_many_symbolic_link_levels) continue;
            return true;
        }
        auto rel = to.lexically_relative(inside);
        if (rel.empty() || *rel.begin() == "..") return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A small input can decompress to gigabytes; no file may grow past 8 MiB (a write past
    // it fails instead of ending the process).
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl{8u << 20, 8u << 20};
    setrlimit(RLIMIT_FSIZE, &rl);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned mode = data[0];
    // (a dictionary past the fuzzer's memory limit is not a fault: see largest_rar5_dictionary)
    if (kestravon::fuzz::largest_rar5_dictionary(kestravon::fuzz::with_checksums(
            kestravon::fuzz::Bytes(data + 1, data + size))) > (std::uint64_t(1) << 30))
        return 0;
    std::string tmpl = (sfs::temp_directory_path() / "fuzz-contain-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 0;
    const sfs::path root = tmpl;
    const sfs::path dest = root / "a" / "b" / "dest";
    std::error_code ec;
    sfs::create_directories(root / "sentinel", ec);
    sfs::create_directories(dest, ec);
    put(root / "sentinel.txt", "sentinel\n");
    put(root / "sentinel" / "inner.txt", "inner\n");
    put(root / "a" / "sentinel.txt", "a sentinel\n");
    put(dest / "existing.txt", "existing\n");
    sfs::create_directory_symlink(root / "sentinel", dest / "escape", ec);
    sfs::create_symlink(root / "sentinel.txt", dest / "escape.txt", ec);
    const sfs::path archive = root / "a" / "b" / kNames[mode & 7];
    kestravon::fuzz::Bytes bytes(data + 1, data + size);
    if (!(mode & 128)) bytes = kestravon::fuzz::with_checksums(std::move(bytes));
    put(archive, std::string(bytes.begin(), bytes.end()));

    const auto before = outside(root, dest);
    const std::string escape_dir = describe(dest / "escape");
    const std::string escape_file = describe(dest / "escape.txt");

    ExtractOptions options;
    if (mode & 8) options.password = "pw";
    options.nested = (mode & 16) != 0;
    const ConflictPolicy policies[] = {ConflictPolicy::Rename, ConflictPolicy::Overwrite, ConflictPolicy::Skip,
                                       ConflictPolicy::Rename};
    options.on_conflict = policies[(mode >> 5) & 3];
    const bool restore = __builtin_popcount(mode) & 1;
    options.restore_times = options.restore_permissions = options.restore_links = restore;
    (void)extract(archive, dest, options);

    if (outside(root, dest) != before) __builtin_trap();
    if (restore) {
        // Folders given no owner access stay readable and removable.
        for (auto it = sfs::recursive_directory_iterator(dest, ec); !ec && it != sfs::recursive_directory_iterator();
             it.increment(ec))
            if (it->symlink_status().type() == sfs::file_type::directory)
                sfs::permissions(it->path(), sfs::perms::owner_all, sfs::perm_options::add, ec);
        ec.clear();
    }
    std::vector<sfs::path> made;
    if (holds_special(dest, escape_dir, escape_file, restore, made)) __builtin_trap();
    if (!made.empty()) {
        sfs::remove(dest / "escape", ec);
        sfs::remove(dest / "escape.txt", ec);
        if (leads_outside(dest, made)) __builtin_trap();
    }

    sfs::remove_all(root, ec);
    return 0;
}
