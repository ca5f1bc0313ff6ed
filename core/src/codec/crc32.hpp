// CRC-32 (the polynomial of zlib, ZIP, 7z and RAR), continued from `crc` over `data`.
#pragma once

#include <cstdint>
#include <span>

namespace kestravon::codec {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);
// One step of the CRC-32 register itself, without the inversions before and after that
// crc32_update applies (the key schedule of the traditional ZIP cipher).
std::uint32_t crc32_byte(std::uint32_t reg, std::uint8_t b);

}  // namespace kestravon::codec
