// The creation driver: option checks, the walk, the temporary file and the no-replace move.
#include <algorithm>

#include "create/create.hpp"
#include "format.hpp"
#include "fs/fs.hpp"
#include "pattern.hpp"
#include "text/text.hpp"

namespace kestravon {

namespace {

Error walk_error(const Path& p, const IoError& e) {
    return Error::other("IO error for operation on " + p.string() + ": " + e.text());
}

// `p` without the leading components of `prefix`; the whole of `p` when they differ.
Path strip_prefix(const Path& p, const Path& prefix) {
    auto pi = p.begin();
    for (auto qi = prefix.begin(); qi != prefix.end(); ++qi, ++pi) {
        if (qi->empty()) continue;
        if (pi == p.end() || *pi != *qi) return p;
    }
    Path rest;
    for (; pi != p.end(); ++pi) rest /= *pi;
    return rest;
}

// A trailing "/" would leave the input without a final component of its own.
Path without_trailing_slashes(const Path& p) {
    std::string s = p.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return Path(s);
}

// Depth first, a directory before its contents, names in byte order; links below the
// input are not followed, the input itself is.
Result<void> collect(const Path& input, bool skip_junk, const std::vector<std::string>* exclude,
                     std::vector<Item>& items) {
    Path root = without_trailing_slashes(input);
    Path prefix = root.parent_path();
    struct Pending {
        Path path;
        bool follow;
    };
    std::vector<Pending> stack{{root, true}};
    while (!stack.empty()) {
        Pending cur = std::move(stack.back());
        stack.pop_back();
        auto st = fs::stat(cur.path, cur.follow);
        if (!st) return fail(walk_error(cur.path, st.error()));

        std::string rel = prefix.empty() ? cur.path.native() : strip_prefix(cur.path, prefix).native();
        if (exclude && excluded_by(*exclude, rel)) continue;  // a folder with what is inside
        bool keep = !(skip_junk && is_junk(rel)) && (st->kind == fs::Kind::Dir || st->kind == fs::Kind::File);
        if (keep) {
            std::string name = text::utf8_repair(rel);
            std::replace(name.begin(), name.end(), '\\', '/');
            if (!name.empty()) items.push_back(Item{cur.path, std::move(name), st->kind == fs::Kind::Dir});
        }
        if (st->kind == fs::Kind::Dir) {
            auto names = fs::list_dir(cur.path);
            if (!names) return fail(walk_error(cur.path, names.error()));
            std::sort(names->begin(), names->end());  // std::string compares bytes
            for (auto it = names->rbegin(); it != names->rend(); ++it) stack.push_back({cur.path / *it, false});
        }
    }
    return {};
}

}  // namespace

Result<void> write(const std::vector<Item>& items, const std::vector<Path>& inputs, const Path& temp,
                   const CreateOptions& options, ProgressTracker& progress) {
    switch (options.format) {
    case Format::Zip:
        return write_zip(items, temp, options, progress);
    case Format::SevenZip:
        return write_sevenz(items, temp, options, progress);
    case Format::Rar:
        return fail(Error::cannot_create("RAR"));
    case Format::Tar:
    case Format::TarGz:
    case Format::TarXz:
    case Format::TarBz2:
    case Format::TarZst:
        return write_tar(items, temp, options, progress);
    case Format::Gz:
    case Format::Xz:
    case Format::Bz2:
    case Format::Zst:
        return write_stream(inputs, temp, options, progress);
    case Format::Lock:
        return write_lock(items, temp, options, progress);
    }
    return fail(Error::other("unknown output format"));
}

Result<void> create(const std::vector<Path>& inputs, const Path& output, const CreateOptions& options) {
    ProgressTracker progress(options.progress);
    return progress.finish(create_with(inputs, output, options, progress));
}

Result<void> create_with(const std::vector<Path>& inputs, const Path& output, const CreateOptions& options,
                         ProgressTracker& progress) {
    if (options.format == Format::Rar) return fail(Error::cannot_create("RAR"));
    if (options.level && (*options.level < 0 || *options.level > 9))
        return fail(Error::other("compression level " + std::to_string(*options.level) + " is not 0 to 9"));
    if (options.output_fd >= 0 && !is_tar_family(options.format) && !is_single_stream(options.format))
        return fail(Error::other(std::string(extension(options.format)) +
                                 " is written by seeking back; only the TAR family and single streams go to a stream"));
    if ((is_tar_family(options.format) || is_single_stream(options.format)) && options.password)
        return fail(Error::other(std::string(display_name(options.format)) + " cannot hold a password; use ZIP or 7z"));

    std::vector<Item> items;
    for (const auto& input : inputs)
        if (auto ok = collect(input, options.skip_junk, options.exclude ? &*options.exclude : nullptr, items); !ok)
            return ok;
    if (progress.active()) {
        std::uint64_t total = 0;
        for (const auto& item : items)
            if (auto st = fs::stat(item.path, true); st && !item.is_dir) total += st->size;
        progress.totals(total, items.size());
    }

    if (options.output_fd >= 0)
        // Straight to the caller's descriptor as it is made: no temporary file, no final move.
        return write(items, inputs, Path("/dev/fd/" + std::to_string(options.output_fd)), options, progress);

    Path dir = output.parent_path();
    if (dir.empty()) dir = ".";
    auto temp = fs::create_temp_file(dir);
    if (!temp) return fail(Error::io(temp.error()));
    fs::TempFileGuard guard(temp->first);
    if (auto ok = temp->second.close(); !ok) return fail(Error::io(ok.error()));

    if (auto ok = write(items, inputs, temp->first, options, progress); !ok) return ok;

    if (auto ok = fs::rename_noreplace(temp->first, output); !ok) return fail(Error::io(ok.error()));
    guard.dismiss();
    return {};
}

}  // namespace kestravon
