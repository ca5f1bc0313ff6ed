// Detection and the stream decoders on arbitrary file contents and names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format.hpp"
#include "kestravon/kestravon.hpp"

namespace {

// A scratch folder for this process, removed when it ends.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kestravon-fuzz-XXXXXX").string();
        if (char* p = mkdtemp(tmpl.data())) dir = p;
    }
    ~Scratch() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// The name matters only when no signature matches; the first byte picks one.
const char* const kNames[] = {"x.gz", "x.tar.gz", "x.zip", "x", "x.tar", "x.xz", "x.tbz", "x.zst", "x.klock", "x.7z"};

// Decompression bombs are legitimate input; the harness stops reading after this much.
constexpr std::uint64_t kReadCap = 64ull << 20;

void read_all(const std::filesystem::path& p, kestravon::Format f) {
    auto r = kestravon::decoder(p, f);
    if (!r) return;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    while (total < kReadCap) {
        auto n = (*r)->read(buf);
        if (!n || *n == 0) return;
        total += *n;
    }
}

// LZMA-alone headers carry no checksum, so the fuzzer soon declares multi-gigabyte
// dictionaries, which the decoder (rightly, having no memory limit) allocates. Under the
// sanitizers that costs seconds per input and teaches nothing, so such inputs skip xz.
bool huge_lzma_alone_dictionary(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
    if (size < 5 || std::equal(xz_magic, xz_magic + 6, data, data + std::min<std::size_t>(size, 6))) return false;
    std::uint32_t dict = data[1] | (data[2] << 8) | (data[3] << 16) | (static_cast<std::uint32_t>(data[4]) << 24);
    return dict > (64u << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    if (scratch.dir.empty()) return 0;
    const char* name = kNames[size ? data[0] % (sizeof kNames / sizeof kNames[0]) : 0];
    auto path = scratch.dir / name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)kestravon::detect(path);
    for (auto f : {kestravon::Format::Gz, kestravon::Format::Xz, kestravon::Format::Bz2, kestravon::Format::Zst}) {
        if (f == kestravon::Format::Xz && huge_lzma_alone_dictionary(data, size)) continue;
        read_all(path, f);
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return 0;
}
