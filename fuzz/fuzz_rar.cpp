// Lists and extracts arbitrary bytes as a RAR archive inside a fresh temporary folder, through
// the build's RAR engine (the UnRAR library where it is installed, libarchive otherwise).
//
// Every RAR header carries a CRC (CRC32 in RAR 5, its low 16 bits in RAR 4), so nearly every
// mutation of a header would stop at a checksum. Input that starts with a RAR signature is
// therefore read twice: once as it is (the checksum paths), then with the CRCs of the plain
// headers made right (the header parser behind them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checksums.hpp"
#include "extract/extract.hpp"
#include "kestravon/kestravon.hpp"

namespace sfs = std::filesystem;
using namespace kestravon;

namespace {

using fuzz::Bytes;

void put(const sfs::path& p, const Bytes& v) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

// The largest dictionary a RAR 5 file or service header of `v` asks for (0 without one). The
// UnRAR library allocates a member's dictionary before it decodes anything, so a mutated
// header can ask for up to 4 GiB: more than the fuzzer's memory limit, though not a fault.
std::uint64_t largest_rar5_dictionary(const Bytes& v) {
    static const char kRar5[] = "Rar!\x1A\x07\x01\x00";
    if (v.size() < 8 || std::memcmp(v.data(), kRar5, 8) != 0) return 0;
    std::uint64_t largest = 0;
    std::size_t pos = 8;
    for (int blocks = 0; blocks < 256 && pos + 5 <= v.size(); ++blocks) {
        std::size_t at = pos + 4;
        std::uint64_t size = 0, type = 0, flags = 0, extra = 0, data = 0;
        if (!fuzz::vint(v, at, v.size(), size) || size > v.size() - at) break;
        const std::size_t end = at + static_cast<std::size_t>(size);
        if (!fuzz::vint(v, at, end, type) || !fuzz::vint(v, at, end, flags)) break;
        if ((flags & 1) && !fuzz::vint(v, at, end, extra)) break;
        if ((flags & 2) && !fuzz::vint(v, at, end, data)) break;
        if (type == 4 || type == 5) break;  // encrypted headers follow, or the end
        if (type == 2 || type == 3) {
            // file flags, unpacked size, attributes, [time], [CRC], compression information
            std::uint64_t file_flags = 0, unpacked = 0, attributes = 0, info = 0;
            if (fuzz::vint(v, at, end, file_flags) && fuzz::vint(v, at, end, unpacked) &&
                fuzz::vint(v, at, end, attributes)) {
                if (file_flags & 2) at += 4;
                if (file_flags & 4) at += 4;
                if (at <= end && fuzz::vint(v, at, end, info)) {
                    const unsigned shift = static_cast<unsigned>((info >> 10) & 0x1F);
                    largest = std::max(largest, shift >= 40 ? UINT64_MAX : std::uint64_t(128 * 1024) << shift);
                }
            }
        }
        if (data > v.size() - end) break;
        pos = end + static_cast<std::size_t>(data);
    }
    return largest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string tmpl = (sfs::temp_directory_path() / "fuzz-rar-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 0;
    sfs::path dir = tmpl;
    sfs::path archive = dir / "a.rar";
    const Bytes given(data, data + size);
    const Bytes fixed = fuzz::with_checksums(given);
    if (fixed != given) {
        put(archive, given);
        (void)kestravon::list_rar(archive, std::nullopt);
    }
    put(archive, fixed);
    (void)kestravon::list_rar(archive, std::nullopt);
    (void)kestravon::list_rar(archive, std::string("password"));
    sfs::create_directory(dir / "out");
    if (largest_rar5_dictionary(fixed) <= (std::uint64_t(1) << 30))
        (void)kestravon::extract(archive, dir / "out", kestravon::ExtractOptions{});
    std::error_code ec;
    sfs::remove_all(dir, ec);
    return 0;
}
