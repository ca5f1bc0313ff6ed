#include <array>

#include "kestravon/kestravon.hpp"
#include "text/text.hpp"

namespace kestravon {

int level(Preset p) noexcept {
    constexpr int kLevels[] = {1, 6, 9};
    return kLevels[static_cast<int>(p)];
}

int zstd_level(Preset p) noexcept {
    constexpr int kLevels[] = {1, 6, 19};
    return kLevels[static_cast<int>(p)];
}

int zstd_level(int level) noexcept {
    // The presets' levels land where the presets do: 1 -> 1, 6 -> 6, 9 -> 19.
    constexpr int kLevels[] = {1, 1, 2, 3, 4, 5, 6, 9, 14, 19};
    return kLevels[level < 0 ? 0 : level > 9 ? 9 : level];
}

double estimate_ratio(std::string_view ext, Preset p) {
    // Kinds whose contents are already compressed gain almost nothing.
    constexpr std::array<std::string_view, 14> kCompressed{"7z",  "gz",  "jpg",  "png",  "mp4",  "mov", "mp3",
                                                           "aac", "zip", "rar", "pdf", "jpeg", "heic", "webp"};
    std::string lower = text::to_lower(ext);
    double base = 0.45;
    for (auto c : kCompressed)
        if (lower == c) base = 0.98;
    switch (p) {
        case Preset::Fast: return base;
        case Preset::Normal: return base * 0.9;
        case Preset::Best: return base * 0.8;
    }
    return base;
}

}  // namespace kestravon
