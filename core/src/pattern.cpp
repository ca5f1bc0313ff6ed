#include "pattern.hpp"

#include <cstdint>

namespace kestravon {

namespace {

std::string_view trim(std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
}

enum class Kind : std::uint8_t { Literal, AnyOne, Set, Star, AnyDepth, Folders };

struct Token {
    Token(Kind k, char ch = 0) : kind(k), c(ch) {}
    Kind kind;
    char c = 0;
    std::string set;  // pairs of bounds, lo hi lo hi ...
    bool negated = false;
};

std::vector<Token> tokens_of(std::string_view p) {
    std::vector<Token> out;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            out.push_back({Kind::Literal, p[++i]});
        } else if (c == '?') {
            out.push_back({Kind::AnyOne});
        } else if (c == '*') {
            bool twice = i + 1 < p.size() && p[i + 1] == '*';
            if (!twice) {
                out.push_back({Kind::Star});
                continue;
            }
            while (i + 1 < p.size() && p[i + 1] == '*') ++i;
            bool at_start = out.empty() || (out.back().kind == Kind::Literal && out.back().c == '/');
            if (at_start && i + 1 < p.size() && p[i + 1] == '/') {
                out.push_back({Kind::Folders});  // "**/": no folder or any number of them
                ++i;
            } else {
                out.push_back({Kind::AnyDepth});
            }
        } else if (c == '[') {
            std::size_t j = i + 1;
            Token t{Kind::Set};
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
                t.negated = true;
                ++j;
            }
            std::size_t first = j;
            bool closed = false;
            for (; j < p.size(); ++j) {
                if (p[j] == ']' && j > first) {
                    closed = true;
                    break;
                }
                char lo = p[j] == '\\' && j + 1 < p.size() ? p[++j] : p[j];
                char hi = lo;
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    hi = p[j + 2] == '\\' && j + 3 < p.size() ? p[j + 3] : p[j + 2];
                    j += p[j + 2] == '\\' ? 3 : 2;
                }
                t.set += lo;
                t.set += hi;
            }
            if (!closed) {
                out.push_back({Kind::Literal, '['});  // no closing bracket: a plain "["
                continue;
            }
            out.push_back(std::move(t));
            i = j;
        } else {
            out.push_back({Kind::Literal, c});
        }
    }
    return out;
}

// The length of the UTF-8 character at `at` (a byte that starts none counts as one).
std::size_t char_length(std::string_view s, std::size_t at) {
    auto c = static_cast<unsigned char>(s[at]);
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    for (std::size_t k = 1; k < n; ++k)
        if (at + k >= s.size() || (static_cast<unsigned char>(s[at + k]) & 0xC0) != 0x80) return 1;
    return n;
}

bool in_set(const Token& t, char c) {
    bool hit = false;
    for (std::size_t k = 0; k + 1 < t.set.size(); k += 2)
        if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(t.set[k]) &&
            static_cast<unsigned char>(c) <= static_cast<unsigned char>(t.set[k + 1]))
            hit = true;
    return hit != t.negated;
}

// Dynamic programming from the ends: row[j] tells whether the tokens from t on match name[j..].
bool match_tokens(const std::vector<Token>& tokens, std::string_view name) {
    const std::size_t n = name.size();
    std::vector<char> next(n + 1, 0), row(n + 1, 0);
    next[n] = 1;  // no tokens left: only the empty rest matches
    for (std::size_t t = tokens.size(); t-- > 0;) {
        const Token& tok = tokens[t];
        row[n] = (tok.kind == Kind::Star || tok.kind == Kind::AnyDepth || tok.kind == Kind::Folders) ? next[n] : 0;
        bool folder_ahead = false;  // Folders: some "/" at or after j with a match after it
        for (std::size_t j = n; j-- > 0;) {
            char c = name[j];
            switch (tok.kind) {
            case Kind::Literal: row[j] = c == tok.c && next[j + 1]; break;
            case Kind::AnyOne: {
                std::size_t len = char_length(name, j);
                row[j] = c != '/' && j + len <= n && next[j + len];
                break;
            }
            case Kind::Set: row[j] = c != '/' && in_set(tok, c) && next[j + 1]; break;
            case Kind::Star: row[j] = next[j] || (c != '/' && row[j + 1]); break;
            case Kind::AnyDepth: row[j] = next[j] || row[j + 1]; break;
            case Kind::Folders:
                if (c == '/' && next[j + 1]) folder_ahead = true;
                row[j] = next[j] || folder_ahead;
                break;
            }
        }
        std::swap(row, next);
    }
    return next[0] != 0;
}

bool literal_selects(std::string_view entry, std::string_view name) {
    std::string_view s = trim(entry), t = trim(name);
    if (t == s) return true;
    return t.size() > s.size() && t.compare(0, s.size(), s) == 0 && t[s.size()] == '/';
}

}  // namespace

bool is_pattern(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

bool pattern_matches(std::string_view pattern, std::string_view name) {
    return match_tokens(tokens_of(trim(pattern)), trim(name));
}

bool pattern_selects(std::string_view pattern, std::string_view name) {
    auto tokens = tokens_of(trim(pattern));
    std::string_view t = trim(name);
    if (match_tokens(tokens, t)) return true;
    for (std::size_t at = t.find('/'); at != std::string_view::npos; at = t.find('/', at + 1))
        if (at > 0 && match_tokens(tokens, t.substr(0, at))) return true;
    return false;
}

bool select_by(const std::vector<std::string>& only, std::string_view name, std::vector<std::uint64_t>* hits) {
    if (hits && hits->size() != only.size()) hits->resize(only.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < only.size(); ++i) {
        bool hit = literal_selects(only[i], name) || (is_pattern(only[i]) && pattern_selects(only[i], name));
        if (!hit) continue;
        any = true;
        if (!hits) return true;
        ++(*hits)[i];
    }
    return any;
}

bool excluded_by(const std::vector<std::string>& patterns, std::string_view name) {
    for (const auto& p : patterns)
        if (literal_selects(p, name) || (is_pattern(p) && pattern_selects(p, name))) return true;
    return false;
}

}  // namespace kestravon
