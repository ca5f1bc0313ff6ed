// The TAR reader over arbitrary bytes, then listing and extraction of the same bytes as a
// file, into a fresh temporary folder that is removed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fs/fs.hpp"
#include "io/io.hpp"
#include "kestravon/kestravon.hpp"
#include "tar/tar.hpp"

using namespace kestravon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        io::MemoryReader in(std::span(data, size));
        tar::Reader reader(in);
        std::uint8_t buf[4096];
        for (int members = 0; members < 100000; ++members) {
            tar::Header h;
            auto more = reader.next(h);
            if (!more || !*more) break;
            // Read some members' data, leave others for next() to skip.
            if (members % 2 == 0) {
                for (;;) {
                    auto n = reader.data().read(buf);
                    if (!n || *n == 0) break;
                }
            }
        }
    }

    auto tmp = fs::TempDir::make();
    if (!tmp) return 0;
    Path archive = tmp->path() / "x.tar";
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)list(archive);
    ExtractOptions options;
    options.nested = true;
    (void)extract(archive, tmp->path() / "out", options);
    return 0;
}
