// CRC-32 (the polynomial of zlib, ZIP, 7z and RAR), continued from `crc` over `data`.
#pragma once

#include <cstdint>
#include <span>

namespace kestravon::codec {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);

}  // namespace kestravon::codec
