// The creation driver: option checks, the walk, the temporary file and the no-replace move.
#include <algorithm>

#include "create/create.hpp"
#include "format.hpp"
#include "fs/fs.hpp"
#include "pattern.hpp"
#include "text/text.hpp"

namespace kestravon {

namespace {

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

Error walk_error(const std::string& p, const IoError& e) {
    return Error::other("IO error for operation on " + p + ": " + e.text());
}

fs::FileId id_of(const fs::Status& st) { return fs::FileId{st.dev, st.ino}; }

// The walk of one input. Links below the input are not followed, the input itself is.
class InputWalk {
public:
    InputWalk(Walk& w, std::uint32_t input, const CreateOptions& options) : w_(w), input_(input), options_(options) {}

    Result<void> run() {
        Path root = without_trailing_slashes(w_.inputs[input_]);
        Path prefix = root.parent_path();
        root_ = root.native();
        std::string rel = prefix.empty() ? root.native() : strip_prefix(root, prefix).native();
        root_rel_ = rel.size();
        auto st = fs::stat(root, true);
        if (!st) return fail(walk_error(root_, st.error()));
        if (excluded(rel)) return {};
        auto own = fs::stat(root, false);
        bool is_link = own && own->kind == fs::Kind::Symlink;
        bool added = keeps(rel, st->kind) && add(rel, *st, Walk::kNone, std::string(), is_link);
        if (st->kind != fs::Kind::Dir) return {};

        if (auto ok = chain_.start(root, id_of(*st)); !ok) return fail(walk_error(root_, ok.error()));
        w_.folders.push_back(Walk::Folder{Walk::kNone, input_, 0, std::string(), id_of(*st)});
        if (added) w_.entries.back().own = static_cast<std::uint32_t>(w_.folders.size() - 1);
        rel_ = std::move(rel);
        rel_len_ = {rel_.size()};
        if (auto ok = list(static_cast<std::uint32_t>(w_.folders.size() - 1)); !ok) return ok;

        while (!stack_.empty()) {
            Pending cur = std::move(stack_.back());
            stack_.pop_back();
            const std::uint32_t depth = w_.folders[cur.folder].depth;
            chain_.truncate(depth);
            rel_len_.resize(depth + 1);
            rel_.resize(rel_len_.back());
            auto dir = chain_.fd();
            if (!dir) return fail(walk_error(shown_path(rel_), dir.error()));
            if (!rel_.empty()) rel_ += '/';
            rel_ += cur.leaf;
            auto st = fs::stat_at(*dir, cur.leaf);
            if (!st) return fail(walk_error(shown_path(rel_), st.error()));
            if (excluded(rel_)) {  // a folder with what is inside
                w_.left.push_back(Walk::Left{cur.folder, cur.leaf});
                continue;
            }
            bool added = false;
            if (keeps(rel_, st->kind)) {
                std::string target;
                if (st->kind == fs::Kind::Symlink) {
                    auto t = fs::read_link_at(*dir, cur.leaf);
                    if (!t) return fail(walk_error(shown_path(rel_), t.error()));
                    target = std::move(*t);
                }
                added = add(rel_, *st, cur.folder, cur.leaf, false, std::move(target));
            } else if (st->kind != fs::Kind::Dir) {
                w_.left.push_back(Walk::Left{cur.folder, cur.leaf});
            }
            if (st->kind != fs::Kind::Dir) continue;
            w_.folders.push_back(Walk::Folder{cur.folder, input_, depth + 1, cur.leaf, id_of(*st)});
            if (added) w_.entries.back().own = static_cast<std::uint32_t>(w_.folders.size() - 1);
            chain_.push(std::move(cur.leaf), id_of(*st));
            rel_len_.push_back(rel_.size());
            if (auto ok = list(static_cast<std::uint32_t>(w_.folders.size() - 1)); !ok) return ok;
        }
        return {};
    }

private:
    struct Pending {
        std::uint32_t folder;  // the folder holding it
        std::string leaf;
    };

    bool excluded(const std::string& rel) const {
        return options_.exclude && excluded_by(*options_.exclude, rel);
    }
    bool keeps(const std::string& rel, fs::Kind kind) const {
        if (options_.skip_junk && is_junk(rel)) return false;
        return kind == fs::Kind::Dir || kind == fs::Kind::File || (kind == fs::Kind::Symlink && options_.store_links);
    }
    // The path of the entry whose relative path is `rel`, as the input names it.
    std::string shown_path(const std::string& rel) const { return root_ + rel.substr(std::min(root_rel_, rel.size())); }

    bool add(const std::string& rel, const fs::Status& st, std::uint32_t folder, std::string leaf, bool input_is_link,
             std::string target = {}) {
        std::string name = text::utf8_repair(rel);
        std::replace(name.begin(), name.end(), '\\', '/');
        if (name.empty()) return false;
        Walk::Entry e;
        e.name = std::move(name);
        e.kind = st.kind;
        e.status = st;
        e.target = std::move(target);
        e.input = input_;
        e.folder = folder;
        e.leaf = std::move(leaf);
        e.input_is_link = input_is_link;
        w_.entries.push_back(std::move(e));
        return true;
    }

    // Reads the folder just entered (the chain's last level); its entries are walked next.
    Result<void> list(std::uint32_t folder) {
        auto fd = chain_.fd();
        if (!fd) return fail(walk_error(shown_path(rel_), fd.error()));
        auto names = fs::list_dir_at(*fd);
        if (!names) return fail(walk_error(shown_path(rel_), names.error()));
        std::sort(names->begin(), names->end());  // std::string compares bytes
        for (auto it = names->rbegin(); it != names->rend(); ++it) stack_.push_back({folder, std::move(*it)});
        return {};
    }

    Walk& w_;
    std::uint32_t input_;
    const CreateOptions& options_;
    fs::FolderChain chain_;
    std::string root_;            // the input as given, without trailing slashes
    std::size_t root_rel_ = 0;    // the length of the input's own relative path
    std::string rel_;             // the relative path of the entry at hand
    std::vector<std::size_t> rel_len_;  // the length of rel_ at each level of the chain
    std::vector<Pending> stack_;
};

}  // namespace

IoError about(IoError e, std::string_view name) {
    if (!e.message.empty()) e.message += ' ';
    e.message += "at path ";
    e.message += name;
    return e;
}

Result<void> Walk::collect(Walk& into, const std::vector<Path>& inputs, const CreateOptions& options) {
    into.inputs = inputs;
    for (std::uint32_t i = 0; i < inputs.size(); ++i)
        if (auto ok = InputWalk(into, i, options).run(); !ok) return ok;
    return {};
}

void Walk::from_items(Walk& into, const std::vector<Item>& items) {
    for (const auto& item : items) {
        Entry e;
        e.name = item.name;
        e.kind = item.is_dir ? fs::Kind::Dir : fs::Kind::File;
        if (auto st = fs::stat(item.path, true)) e.status = *st;
        e.input = static_cast<std::uint32_t>(into.inputs.size());
        into.inputs.push_back(item.path);
        into.entries.push_back(std::move(e));
    }
}

io::IoResult<int> Walk::folder_fd(std::uint32_t folder) {
    // The folders from the input down to this one.
    std::vector<std::uint32_t> line;
    for (std::uint32_t f = folder; f != kNone; f = folders[f].parent) line.push_back(f);
    std::reverse(line.begin(), line.end());
    const std::uint32_t top = line.front();
    if (!chain_.started() || chain_folders_.empty() || chain_folders_.front() != top) {
        chain_folders_.clear();
        if (auto ok = chain_.start(without_trailing_slashes(inputs[folders[top].input]), folders[top].id); !ok)
            return tl::unexpected(ok.error());
        chain_folders_.push_back(top);
    }
    std::size_t same = 1;
    while (same < line.size() && same < chain_folders_.size() && chain_folders_[same] == line[same]) ++same;
    chain_.truncate(same - 1);
    chain_folders_.resize(same);
    for (std::size_t i = same; i < line.size(); ++i) {
        chain_.push(folders[line[i]].leaf, folders[line[i]].id);
        chain_folders_.push_back(line[i]);
    }
    return chain_.fd();
}

Result<io::File> Walk::open(std::size_t i) {
    const Entry& e = entries[i];
    if (e.folder == kNone) {
        auto f = io::File::open_read(inputs[e.input]);
        if (!f) return fail(Error::io(about(std::move(f.error()), e.name)));
        return std::move(*f);
    }
    std::lock_guard<std::mutex> hold(mutex_);
    auto dir = folder_fd(e.folder);
    if (!dir) return fail(Error::io(about(std::move(dir.error()), e.name)));
    auto f = fs::open_regular_at(*dir, e.leaf);
    if (!f) return fail(Error::io(about(std::move(f.error()), e.name)));
    return std::move(*f);
}

Path Walk::path_of(std::uint32_t folder, std::string_view leaf) const {
    std::vector<std::uint32_t> line;
    for (std::uint32_t f = folder; f != kNone; f = folders[f].parent) line.push_back(f);
    Path p = without_trailing_slashes(inputs[folders[line.back()].input]);
    std::string s = p.native();
    for (auto it = line.rbegin() + 1; it != line.rend(); ++it) (s += '/') += folders[*it].leaf;
    if (!leaf.empty()) (s += '/') += leaf;
    return Path(std::move(s));
}

Result<void> write(Walk& walk, const std::vector<Path>& inputs, const Path& temp, const CreateOptions& options,
                   ProgressTracker& progress) {
    switch (options.format) {
    case Format::Zip:
        return write_zip(walk, temp, options, progress);
    case Format::SevenZip:
        return write_sevenz(walk, temp, options, progress);
    case Format::Rar:
        return fail(Error::cannot_create("RAR"));
    case Format::Tar:
    case Format::TarGz:
    case Format::TarXz:
    case Format::TarBz2:
    case Format::TarZst:
        return write_tar(walk, temp, options, progress);
    case Format::Gz:
    case Format::Xz:
    case Format::Bz2:
    case Format::Zst:
        return write_stream(inputs, temp, options, progress);
    case Format::Lock:
        return write_lock(walk, temp, options, progress);
    }
    return fail(Error::other("unknown output format"));
}

Result<void> create(const std::vector<Path>& inputs, const Path& output, const CreateOptions& options) {
    ProgressTracker progress(options.progress);
    return progress.finish(create_with(inputs, output, options, progress));
}

Result<void> create_with(const std::vector<Path>& inputs, const Path& output, const CreateOptions& options,
                         ProgressTracker& progress) {
    Walk walked;
    return create_with(inputs, output, options, progress, walked);
}

Result<void> create_with(const std::vector<Path>& inputs, const Path& output, const CreateOptions& options,
                         ProgressTracker& progress, Walk& walk) {
    if (options.format == Format::Rar) return fail(Error::cannot_create("RAR"));
    if (options.level && (*options.level < 0 || *options.level > 9))
        return fail(Error::other("compression level " + std::to_string(*options.level) + " is not 0 to 9"));
    if (options.output_fd >= 0 && !is_tar_family(options.format) && !is_single_stream(options.format))
        return fail(Error::other(std::string(extension(options.format)) +
                                 " is written by seeking back; only the TAR family and single streams go to a stream"));
    if ((is_tar_family(options.format) || is_single_stream(options.format)) && options.password)
        return fail(Error::other(std::string(display_name(options.format)) + " cannot hold a password; use ZIP or 7z"));

    if (auto ok = Walk::collect(walk, inputs, options); !ok) return ok;
    if (progress.active()) {
        std::uint64_t total = 0;
        for (const auto& e : walk.entries)
            if (e.kind == fs::Kind::File) total += e.status.size;
        progress.totals(total, walk.entries.size());
    }

    if (options.output_fd >= 0)
        // Straight to the caller's descriptor as it is made: no temporary file, no final move.
        return write(walk, inputs, Path("/dev/fd/" + std::to_string(options.output_fd)), options, progress);

    Path dir = output.parent_path();
    if (dir.empty()) dir = ".";
    auto temp = fs::create_temp_file(dir);
    if (!temp) return fail(Error::io(temp.error()));
    fs::TempFileGuard guard(temp->first);
    if (auto ok = temp->second.close(); !ok) return fail(Error::io(ok.error()));

    if (auto ok = write(walk, inputs, temp->first, options, progress); !ok) return ok;

    if (auto ok = fs::rename_noreplace(temp->first, output); !ok) return fail(Error::io(ok.error()));
    guard.dismiss();
    return {};
}

}  // namespace kestravon
