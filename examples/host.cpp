// A host application in C++, using the installed kestravon.hpp: lists an archive, extracts it
// on a worker thread with progress (once cancelled from the main thread, then to the end),
// packs the result into an encrypted 7z, reads one member of that back into memory and
// previews the archive through the C entry points.
//
//   example_host ARCHIVE WORKDIR
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include <kestravon/kestravon.h>
#include <kestravon/kestravon.hpp>

namespace {

// Extracts on a worker thread; with `cancel` the main thread cancels once the first report came.
kestravon::Result<kestravon::ExtractReport> extract_on_worker(const kestravon::Path& archive,
                                                             const kestravon::Path& dest, bool cancel) {
    std::mutex m;
    std::condition_variable changed;
    bool reported = false, stop = false;
    kestravon::ExtractOptions options;
    options.on_conflict = kestravon::ConflictPolicy::Overwrite;
    options.progress = [&](const kestravon::Progress& p) {
        std::unique_lock lock(m);
        if (!reported) {
            reported = true;
            std::cout << "first report: " << p.member << "\n";
            changed.notify_all();
            changed.wait(lock, [&] { return !cancel || stop; });
        }
        return !stop;
    };
    kestravon::Result<kestravon::ExtractReport> result = kestravon::fail(kestravon::Error::other("not run"));
    std::thread worker([&] { result = kestravon::extract(archive, dest, options); });
    if (cancel) {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return reported; });
        stop = true;
        changed.notify_all();
    }
    worker.join();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: example_host ARCHIVE WORKDIR\n";
        return 2;
    }
    if (std::strcmp(kestravon::version(), KESTRAVON_VERSION_STRING) != 0) {
        std::cerr << "library " << kestravon::version() << ", headers " << KESTRAVON_VERSION_STRING << "\n";
        return 1;
    }
    const kestravon::Path archive = argv[1], work = argv[2];
    auto entries = kestravon::list(archive);
    if (!entries) {
        std::cerr << "list: " << entries.error() << "\n";
        return 1;
    }
    for (const auto& e : *entries) std::cout << (e.is_dir ? "d " : "f ") << e.size << " " << e.name << "\n";

    auto cancelled = extract_on_worker(archive, work / "extracted", true);
    if (cancelled || !cancelled.error().is_cancelled()) {
        std::cerr << "the cancelled extraction did not say so\n";
        return 1;
    }
    std::cout << "extraction stopped: " << cancelled.error() << "\n";
    auto report = extract_on_worker(archive, work / "extracted", false);
    if (!report) {
        std::cerr << "extract: " << report.error() << "\n";
        return 1;
    }
    std::cout << report->files.size() << " files extracted\n";

    kestravon::CreateOptions create;
    create.format = kestravon::Format::SevenZip;
    create.preset = kestravon::Preset::Fast;
    create.password = "example password";
    create.encrypt_names = true;
    if (auto made = kestravon::create({work / "extracted"}, work / "packed.7z", create); !made) {
        std::cerr << "create: " << made.error() << "\n";
        return 1;
    }
    std::cout << "created an encrypted 7z\n";

    kestravon::ReadOptions read;
    read.password = "example password";
    auto data = kestravon::read_member(work / "packed.7z", "extracted/Kestravon sample/src/hello.c", 1 << 20, read);
    if (!data) {
        std::cerr << "read: " << data.error() << "\n";
        return 1;
    }
    std::cout << "read hello.c into memory: " << data->size() << " bytes\n";

    char* page = kestravon_preview(argv[1]);
    std::cout << "preview: " << std::strlen(page) << " bytes\n";
    kestravon_preview_free(page);
    return 0;
}
