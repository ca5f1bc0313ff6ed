// A C++ host that reaches the library through the C entry points only, so that it may be built
// with any C++ standard library (libc++ here, while the library itself uses another): lists an
// archive, extracts it on a worker thread with progress (once cancelled, then to the end), packs
// it into an encrypted 7z and reads one member back through a reader.
//
//   example_host_capi ARCHIVE WORKDIR
#include <atomic>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <kestravon/kestravon.h>

namespace {

// An error record that releases its message.
struct Error {
    kestravon_error e = KESTRAVON_ERROR_INIT;
    Error() = default;
    Error(const Error&) = delete;
    ~Error() { kestravon_error_clear(&e); }
    const char* text() const { return e.message ? e.message : "?"; }
};

struct Extraction {
    std::atomic<bool> reported{false}, stop{false};
    bool cancel = false;
};

int on_progress(const kestravon_progress*, void* user) {
    auto* job = static_cast<Extraction*>(user);
    job->reported = true;
    // A cancelling run holds its first report until the main thread has asked it to stop.
    while (job->cancel && !job->stop) std::this_thread::yield();
    return job->stop ? 0 : 1;
}

kestravon_code extract_on_worker(const std::string& archive, const std::string& dest, bool cancel, Error& error) {
    Extraction job;
    job.cancel = cancel;
    kestravon_extract_options options{};
    options.struct_size = sizeof options;
    options.on_conflict = KESTRAVON_CONFLICT_OVERWRITE;
    options.progress = on_progress;
    options.progress_user = &job;
    kestravon_code code = KESTRAVON_E_OTHER;
    std::thread worker([&] { code = kestravon_extract(archive.c_str(), dest.c_str(), &options, nullptr, &error.e); });
    if (cancel) {
        while (!job.reported) std::this_thread::yield();
        job.stop = true;
    }
    worker.join();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: example_host_capi ARCHIVE WORKDIR\n";
        return 2;
    }
    if (kestravon_version_number() / 100 != KESTRAVON_VERSION_NUMBER / 100) {
        std::cerr << "library " << kestravon_version() << ", headers " << KESTRAVON_VERSION_STRING << "\n";
        return 1;
    }
    const std::string archive = argv[1], work = argv[2];
    Error error;

    std::vector<std::string> names;
    auto collect = [](const kestravon_entry* e, void* user) {
        static_cast<std::vector<std::string>*>(user)->emplace_back(e->name, e->name_length);
        return 1;
    };
    if (kestravon_list(archive.c_str(), nullptr, collect, &names, &error.e) != KESTRAVON_OK) {
        std::cerr << "list: " << error.text() << "\n";
        return 1;
    }
    for (const auto& n : names) std::cout << n << "\n";

    const std::string dest = work + "/extracted";
    if (extract_on_worker(archive, dest, true, error) != KESTRAVON_E_CANCELLED || !error.e.cancelled) {
        std::cerr << "the cancelled extraction did not say so\n";
        return 1;
    }
    std::cout << "extraction stopped: " << error.text() << "\n";
    if (extract_on_worker(archive, dest, false, error) != KESTRAVON_OK) {
        std::cerr << "extract: " << error.text() << "\n";
        return 1;
    }
    std::cout << "extracted\n";

    kestravon_create_options create{};
    create.struct_size = sizeof create;
    create.format = KESTRAVON_FORMAT_7Z;
    create.preset = KESTRAVON_PRESET_FAST;
    create.password = "example password";
    const std::string packed = work + "/packed.7z";
    const char* inputs[] = {dest.c_str()};
    if (kestravon_create(inputs, 1, packed.c_str(), &create, &error.e) != KESTRAVON_OK) {
        std::cerr << "create: " << error.text() << "\n";
        return 1;
    }
    std::cout << "created an encrypted 7z\n";

    kestravon_read_options read{};
    read.struct_size = sizeof read;
    read.password = "example password";
    kestravon_reader* reader = nullptr;
    if (kestravon_reader_open(packed.c_str(), "extracted/Kestravon sample/src/hello.c", &read, &reader, &error.e) !=
        KESTRAVON_OK) {
        std::cerr << "open member: " << error.text() << "\n";
        return 1;
    }
    std::string data;
    char buf[256];
    for (std::size_t n = 1; n > 0;) {
        if (kestravon_reader_read(reader, buf, sizeof buf, &n, &error.e) != KESTRAVON_OK) {
            std::cerr << "read: " << error.text() << "\n";
            kestravon_reader_close(reader);
            return 1;
        }
        data.append(buf, n);
    }
    kestravon_reader_close(reader);
    std::cout << "read hello.c into memory: " << data.size() << " bytes\n";
    return 0;
}
