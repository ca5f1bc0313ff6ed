// Name patterns for choosing members: "*" and "?" within one folder level, "[...]" sets,
// "**" across levels, "\" quoting the next character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestravon {

// Whether `pattern` matches the whole of `name` (trailing slashes of both ignored).
bool pattern_matches(std::string_view pattern, std::string_view name);

// Whether `pattern` selects `name`: it matches the name or one of the folders above it, so a
// pattern that names a folder selects what is inside.
bool pattern_selects(std::string_view pattern, std::string_view name);

// Whether a text holds a pattern character ("*", "?", "[") and so is read as a pattern.
bool is_pattern(std::string_view text);

// The entries of `only` that select `name`: an entry without pattern characters by name (the
// member itself or a folder above it), one with them also as a pattern. Counts each hit in
// `hits` (resized to match `only`); true when at least one entry selects the name.
bool select_by(const std::vector<std::string>& only, std::string_view name, std::vector<std::uint64_t>* hits);

// Whether one of `patterns` selects `name`.
bool excluded_by(const std::vector<std::string>& patterns, std::string_view name);

}  // namespace kestravon
