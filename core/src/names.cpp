#include "fs/fs.hpp"
#include "fs/path_components.hpp"
#include "kestravon/kestravon.hpp"
#include "names.hpp"
#include "text/text.hpp"

namespace kestravon {

Result<Path> safe_join(const Path& dest, std::string_view name) {
    auto joined = safe_join_text(dest, name);
    if (!joined) return fail(std::move(joined.error()));
    return Path(std::move(*joined));
}

Result<std::string> safe_join_text(const Path& dest, std::string_view name) {
    std::string s(name);
    for (auto& c : s)
        if (c == '\\') c = '/';
    std::string_view rest = s;
    while (rest.substr(0, 2) == "./") rest.remove_prefix(2);

    if (!rest.empty() && rest[0] == '/') return fail(Error::unsafe_path(std::string(name)));
    // Joined as text, as appending each component to the path would join them (a separator
    // unless the text is empty or ends in one), and made a path once.
    std::string result = dest.native();
    result.reserve(result.size() + rest.size() + 1);
    bool appended = false;
    bool escapes = !for_each_component(rest, [&](std::string_view comp) {
        if (comp == ".") return true;
        if (comp == "..") return false;
        if (!result.empty() && result.back() != '/') result += '/';
        result += comp;
        appended = true;
        return true;
    });
    if (escapes || !appended) return fail(Error::unsafe_path(std::string(name)));
    return result;
}

bool names_destination(std::string_view name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    bool dot = false;
    bool only_dots = for_each_component(name, [&](std::string_view c) {
        dot = true;
        return c == ".";
    });
    return only_dots && dot && name.find('\\') == std::string_view::npos;
}

namespace {

bool exists_following(const Path& p) { return fs::exists(p, true); }

bool exists_nofollow(const Path& p) { return fs::exists(p, false); }

// Splits a file name into stem and extension at the last dot; a name whose only dot is
// its first character, and "..", have no extension.
void split_name(const std::string& name, std::string& stem, std::optional<std::string>& ext) {
    std::size_t dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0) {
        stem = name;
        ext.reset();
        return;
    }
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
}

}  // namespace

std::string free_variant(const std::string& leaf, const std::function<bool(const std::string&)>& taken) {
    std::uint64_t n = 2;
    return free_variant(leaf, taken, n);
}

std::string free_variant(const std::string& leaf, const std::function<bool(const std::string&)>& taken,
                         std::uint64_t& n) {
    std::string stem;
    std::optional<std::string> ext;
    split_name(leaf, stem, ext);
    if (!text::utf8_valid(stem)) stem = "file";
    if (ext && !text::utf8_valid(*ext)) ext.reset();
    if (n < 2) n = 2;
    for (;; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")";
        if (ext) candidate += "." + *ext;
        if (!taken(candidate)) return candidate;
    }
}

namespace {

// The first free variant of an existing `p` by `exists`. A path without a usable file name
// ("", ".", "..") gets its variants of "file" inside it.
Path free_variant_of(const Path& p, bool (*exists)(const Path&)) {
    std::string fname = p.filename().string();
    if (fname.empty() || fname == "." || fname == "..")
        return p / free_variant("file", [&](const std::string& c) { return exists(p / c); });
    Path q = p;
    return q.replace_filename(free_variant(fname, [&](const std::string& c) {
        Path candidate = p;
        return exists(candidate.replace_filename(c));
    }));
}

}  // namespace

Path unique_path(const Path& p) {
    if (!exists_following(p)) return p;
    return free_variant_of(p, exists_following);
}

Path unique_path_nofollow(const Path& p) {
    if (!exists_nofollow(p)) return p;
    return free_variant_of(p, exists_nofollow);
}

}  // namespace kestravon
