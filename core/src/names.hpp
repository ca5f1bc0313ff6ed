// The numbering behind unique_path, for callers that decide for themselves what counts as a
// taken name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kestravon/kestravon.hpp"

namespace kestravon {

// The first of "stem (2).ext", "stem (3).ext", ... for the file name `leaf` that `taken` does
// not claim. The stem and extension split at the last dot (a name whose only dot leads, and
// "..", have no extension); a stem that is not UTF-8 becomes "file", an extension that is not
// UTF-8 is dropped.
std::string free_variant(const std::string& leaf, const std::function<bool(const std::string&)>& taken);
// The same starting at number `n` (at least 2); `n` is left at the number returned.
std::string free_variant(const std::string& leaf, const std::function<bool(const std::string&)>& taken,
                         std::uint64_t& n);

// safe_join's text, without making a path of it (a path splits itself into components).
Result<std::string> safe_join_text(const Path& dest, std::string_view name);

// Whether a member name stands for the destination folder itself: one or more "."
// components and separators ("./", ".", "././"), as archives made of a folder's contents
// with "tar -C dir ." begin. Such a directory member is already there.
bool names_destination(std::string_view name);

// unique_path, except that anything at a name counts as taken, a symbolic link included (even
// one that leads nowhere): the link is looked at, never followed.
Path unique_path_nofollow(const Path& p);

}  // namespace kestravon
