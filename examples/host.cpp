// A small host application: lists and extracts an archive through the C++ interface and
// previews it through the C entry points.
#include <cstdio>
#include <iostream>

#include <kestravon/kestravon.h>
#include <kestravon/kestravon.hpp>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: example_host ARCHIVE DEST\n";
        return 2;
    }
    auto entries = kestravon::list(argv[1]);
    if (!entries) {
        std::cerr << "list: " << entries.error() << "\n";
        return 1;
    }
    for (const auto& e : *entries) std::cout << (e.is_dir ? "d " : "f ") << e.size << " " << e.name << "\n";

    kestravon::ExtractOptions options;
    options.skip_junk = true;
    auto report = kestravon::extract(argv[1], argv[2], options);
    if (!report) {
        std::cerr << "extract: " << report.error() << "\n";
        return 1;
    }
    std::cout << report->files.size() << " files extracted\n";

    char* page = kestravon_preview(argv[1]);
    std::cout << "preview: " << std::char_traits<char>::length(page) << " bytes\n";
    kestravon_preview_free(page);
    return 0;
}
