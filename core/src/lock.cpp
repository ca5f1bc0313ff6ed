// Locking a file or folder into a password-protected .klock file beside it, and unlocking it.
#include <string>
#include <vector>

#include "create/create.hpp"
#include "extract/extract.hpp"
#include "final_name.hpp"
#include "fs/fs.hpp"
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
    // The cleaned path ("a/b" for "a/b/"), so that the folder's own name heads every member.
    if (auto made = create_with({name->path}, output, options, progress); !made)
        return fail(progress.failure(std::move(made.error())));

    // The source goes only once the lock file has been read back completely.
    progress.next_pass();
    if (auto tested = extract_back_with(output, password, progress, threads); !tested)
        return fail(progress.failure(std::move(tested.error())));

    if (remove_source) {
        auto st = fs::stat(name->path, false);
        if (!st) return fail(Error::io(std::move(st.error())));
        auto removed = st->kind == fs::Kind::Dir ? fs::remove_all(name->path) : fs::remove_file(name->path);
        if (!removed) return fail(Error::io(removed.error()));
    }
    return progress.finish(Result<Path>(std::move(output)));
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
