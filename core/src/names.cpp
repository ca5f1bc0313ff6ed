#include <sys/stat.h>

#include "kestravon/kestravon.hpp"
#include "text/text.hpp"

namespace kestravon {

Result<Path> safe_join(const Path& dest, std::string_view name) {
    std::string s(name);
    for (auto& c : s)
        if (c == '\\') c = '/';
    std::string_view rest = s;
    while (rest.substr(0, 2) == "./") rest.remove_prefix(2);

    Path result = dest;
    bool appended = false;
    if (!rest.empty() && rest[0] == '/') return fail(Error::unsafe_path(std::string(name)));
    std::size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] == '/') { ++i; continue; }
        std::size_t j = rest.find('/', i);
        if (j == std::string_view::npos) j = rest.size();
        std::string_view comp = rest.substr(i, j - i);
        i = j;
        if (comp == ".") continue;
        if (comp == "..") return fail(Error::unsafe_path(std::string(name)));
        result /= std::string(comp);
        appended = true;
    }
    if (!appended) return fail(Error::unsafe_path(std::string(name)));
    return result;
}

namespace {

bool exists_following(const Path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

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

Path unique_path(const Path& p) {
    if (!exists_following(p)) return p;
    std::string fname = p.filename().string();
    std::string stem = "file";
    std::optional<std::string> ext;
    if (!fname.empty() && fname != "." && fname != "..") {
        std::string st;
        split_name(fname, st, ext);
        if (text::utf8_valid(st)) stem = st;
        if (ext && !text::utf8_valid(*ext)) ext.reset();
    }
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")";
        if (ext) candidate += "." + *ext;
        Path q = p;
        if (fname.empty() || fname == "." || fname == "..") q = p / candidate;
        else q.replace_filename(candidate);
        if (!exists_following(q)) return q;
    }
}

}  // namespace kestravon
