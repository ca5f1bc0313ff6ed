// Locking a file or folder into a password-protected .klock file beside it, and unlocking it.
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "create/create.hpp"
#include "extract/extract.hpp"
#include "final_name.hpp"
#include "fs/fs.hpp"
#include "fs/output.hpp"
#include "io/io.hpp"
#include "names.hpp"
#include "progress.hpp"

namespace kestravon {
namespace {

// Moves `from` to `wanted`, or to its first free numbered variant; never replaces anything.
// Whatever is at a name counts as taken, a symbolic link too (even a dangling one, which is
// neither followed nor replaced). Another writer may take the name between the look-up and
// the move, so a taken name is looked up again.
io::IoResult<Path> move_to_free_name(const Path& from, const Path& wanted) {
    for (int attempt = 0;; ++attempt) {
        Path to = unique_path_nofollow(wanted);
        auto moved = fs::rename_noreplace(from, to);
        if (moved) return to;
        if (moved.error().code != EEXIST || attempt >= 64) return tl::unexpected(moved.error());
    }
}

// Removes what the lock file holds, the walk's entries deepest first: each only while it is
// still what the walk saw there, a folder only once it is empty, nothing through a link.
// Gives back what stayed: what the walk left out, what changed meanwhile, and folders that
// hold something else.
Result<std::vector<Path>> remove_locked(Walk& walk) {
    std::vector<std::uint32_t> kept(walk.folders.size(), 0);  // what stays in each folder
    std::vector<Path> stayed;
    for (const auto& l : walk.left) {
        ++kept[l.folder];
        stayed.push_back(walk.path_of(l.folder, l.leaf));
    }
    auto stays = [&](std::uint32_t folder, Path p) {
        if (folder != Walk::kNone) ++kept[folder];
        stayed.push_back(std::move(p));
    };
    for (std::size_t i = walk.entries.size(); i-- > 0;) {
        const Walk::Entry& e = walk.entries[i];
        const bool dir = e.is_dir();
        if (dir && e.own != Walk::kNone && kept[e.own] > 0) {
            if (e.folder != Walk::kNone) ++kept[e.folder];  // its contents are named already
            continue;
        }
        if (e.folder == Walk::kNone) {
            // The input itself, by its path: a file, a link given as the input, or the folder.
            const Path& p = walk.inputs[e.input];
            int r = dir && !e.input_is_link ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
            if (r != 0 && errno != ENOENT) {
                if (dir && (errno == ENOTEMPTY || errno == EEXIST)) stays(Walk::kNone, p);
                else return fail(Error::io(about(IoError::os(errno), p.native())));
            }
            continue;
        }
        auto fd = walk.folder_fd(e.folder);
        if (!fd) return fail(Error::io(about(std::move(fd.error()), walk.path_of(e.folder, e.leaf).native())));
        auto id = fs::identity_at(*fd, e.leaf);
        if (!id) {
            if (id.error().code == ENOENT) continue;
            return fail(Error::io(about(std::move(id.error()), walk.path_of(e.folder, e.leaf).native())));
        }
        const fs::FileId want = dir ? walk.folders[e.own].id : fs::FileId{e.status.dev, e.status.ino};
        if (*id != want) {  // replaced since it was locked
            stays(e.folder, walk.path_of(e.folder, e.leaf));
            continue;
        }
        if (::unlinkat(*fd, e.leaf.c_str(), dir ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) continue;
        if (dir && (errno == ENOTEMPTY || errno == EEXIST)) {
            stays(e.folder, walk.path_of(e.folder, e.leaf));
            continue;
        }
        return fail(Error::io(about(IoError::os(errno), walk.path_of(e.folder, e.leaf).native())));
    }
    return stayed;
}

}  // namespace

Result<Path> lock(const Path& source, const std::string& password, bool remove_source) {
    return lock(source, password, remove_source, ProgressObserver());
}

Result<Path> lock(const Path& source, const std::string& password, bool remove_source,
                  const ProgressObserver& observer) {
    return lock(source, password, remove_source, observer, 1);
}

Result<Path> lock(const Path& source, const std::string& password, bool remove_source,
                  const ProgressObserver& observer, std::uint32_t threads) {
    CreateOptions store;
    store.threads = threads;
    auto r = lock_with_report(source, password, remove_source, observer, store);
    if (!r) return fail(std::move(r.error()));
    return std::move(r->output);
}

Result<LockReport> lock_with_report(const Path& source, const std::string& password, bool remove_source,
                                    const ProgressObserver& observer, const CreateOptions& store) {
    const std::uint32_t threads = store.threads;
    // Two passes over the data: the creation, then the complete read back.
    ProgressTracker progress(observer, 2);
    if (password.empty()) return fail(Error::password_required());
    auto name = final_name(source);
    if (!name) return fail(Error::other("bad path"));

    // A link at the name, even one that leads nowhere, takes the name: it is never written through.
    Path output = unique_path_nofollow(name->dir / (name->text + ".klock"));

    CreateOptions options;
    options.password = password;
    options.encrypt_names = true;
    options.skip_junk = false;
    options.preset = Preset::Normal;
    options.format = Format::Lock;
    options.threads = threads;
    options.store_links = store.store_links;
    // The cleaned path ("a/b" for "a/b/"), so that the folder's own name heads every member.
    Walk walk;
    if (auto made = create_with({name->path}, output, options, progress, walk); !made)
        return fail(progress.failure(std::move(made.error())));

    // The source goes only once the lock file has been read back completely.
    progress.next_pass();
    if (auto tested = extract_back_with(output, password, progress, threads); !tested)
        return fail(progress.failure(std::move(tested.error())));

    LockReport report;
    report.output = std::move(output);
    if (remove_source) {
        auto stayed = remove_locked(walk);
        if (!stayed) return fail(std::move(stayed.error()));
        report.stayed = std::move(*stayed);
    }
    return progress.finish(Result<LockReport>(std::move(report)));
}

Result<std::vector<Path>> unlock(const Path& lock_file, const std::string& password, bool remove_source) {
    return unlock(lock_file, password, remove_source, ProgressObserver());
}

Result<std::vector<Path>> unlock(const Path& lock_file, const std::string& password, bool remove_source,
                                 const ProgressObserver& observer) {
    return unlock(lock_file, password, remove_source, observer, ExtractOptions());
}

Result<std::vector<Path>> unlock(const Path& lock_file, const std::string& password, bool remove_source,
                                 const ProgressObserver& observer, std::uint32_t threads) {
    ExtractOptions options;
    options.threads = threads;
    return unlock(lock_file, password, remove_source, observer, options);
}

Result<std::vector<Path>> unlock(const Path& lock_file, const std::string& password, bool remove_source,
                                 const ProgressObserver& observer, const ExtractOptions& restore) {
    ProgressTracker progress(observer);
    Path target = lock_file.parent_path();
    if (target.empty()) target = ".";

    auto scratch = fs::TempDir::make(target);
    if (!scratch) return fail(Error::io(scratch.error()));

    ExtractOptions options;
    options.password = password;
    options.restore_times = restore.restore_times;
    options.restore_permissions = restore.restore_permissions;
    options.restore_links = restore.restore_links;
    options.threads = restore.threads;
    // Everything else stays at its default: all members, no junk filter, no nested pass, Rename.
    if (auto report = extract_with(lock_file, scratch->path(), options, progress); !report)
        return fail(progress.failure(std::move(report.error())));

    auto names = fs::list_dir(scratch->path());
    if (!names) return fail(Error::io(names.error()));
    std::vector<Path> restored;
    for (const auto& n : *names) {
        auto moved = move_to_free_name(scratch->path() / n, target / n);
        if (!moved) return fail(Error::io(moved.error()));
        restored.push_back(std::move(*moved));
    }

    if (remove_source) {
        if (auto removed = fs::remove_file(lock_file); !removed) return fail(Error::io(removed.error()));
    }
    return progress.finish(Result<std::vector<Path>>(std::move(restored)));
}

}  // namespace kestravon
