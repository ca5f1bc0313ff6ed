// Many operations at once on different threads: the core keeps no shared state, so every
// call must give exactly what it gives alone. Built into its own small executable as well,
// which the ThreadSanitizer stage of scripts/test.sh runs.
#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace sfs = std::filesystem;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 4;

std::string preview_page(const Path& p) {
    char* page = kestravon_preview(p.c_str());
    std::string text = page ? page : "(null)";
    kestravon_preview_free(page);
    return text;
}

std::string describe(const Result<std::vector<Entry>>& r) {
    if (!r) return "error: " + r.error().display();
    std::ostringstream out;
    for (const auto& e : *r)
        out << e.name << '|' << e.size << '|' << e.is_dir << e.encrypted << e.legacy_name << '\n';
    return out.str();
}

std::string describe_tree(const Path& root) {
    std::ostringstream out;
    for (const auto& [name, what] : snapshot(root)) out << name << " = " << what << '\n';
    return out.str();
}

// One archive and how to read it. `work` is a folder of the calling thread's own.
struct Job {
    std::string label;
    Path archive;
    std::optional<std::string> password;
    bool unlock = false;  // restore a copy of the lock file beside itself instead of extracting

    // Everything the three readings give, as one comparable text.
    std::string run(const Path& work) const {
        std::string out = "preview:\n" + preview_page(archive);
        out += "\nlist:\n" + describe(list(archive, password));
        std::error_code ec;
        sfs::remove_all(work, ec);
        sfs::create_directories(work);
        if (unlock) {
            Path copy = work / archive.filename();
            sfs::copy_file(archive, copy);
            auto restored = kestravon::unlock(copy, password.value_or(""), true);
            out += "\nunlock:\n";
            if (!restored) out += "error: " + restored.error().display();
            else out += std::to_string(restored->size()) + " restored\n" + describe_tree(work);
        } else {
            ExtractOptions options;
            options.password = password;
            auto report = extract(archive, work / "out", options);
            out += "\nextract:\n";
            if (!report) out += "error: " + report.error().display();
            else out += std::to_string(report->files.size()) + " files\n" + describe_tree(work / "out");
        }
        sfs::remove_all(work, ec);
        return out;
    }
};

// Archives of every kind over one small tree, written by the library itself, and the
// third-party ones (RAR above all) when they are present.
class ArchiveSet {
public:
    ArchiveSet() {
        Path data = dir_ / "src" / "data";
        write_file(data / "a.txt", "alpha\n");
        write_file(data / "empty", "");
        write_file(data / "sub" / "noise.bin", noise(40000, 3));
        write_file(data / "sub" / "text.txt", std::string(30000, 'k') + "tail\n");
        sfs::create_directories(data / "emptydir");
        tree_ = describe_tree(dir_ / "src");

        own("zip", Format::Zip, std::nullopt);
        own("zip", Format::Zip, "zip secret", "aes");
        own("7z", Format::SevenZip, std::nullopt);
        own("7z", Format::SevenZip, "7z secret", "aes");
        own("tar.gz", Format::TarGz, std::nullopt);
        own("tar.xz", Format::TarXz, std::nullopt);
        own("tar.zst", Format::TarZst, std::nullopt);
        own("tar.bz2", Format::TarBz2, std::nullopt);
        own("tar", Format::Tar, std::nullopt);

        auto locked = kestravon::lock(data, "lock secret", false);
        if (!locked) ADD_FAILURE() << "lock: " << locked.error();
        else jobs_.push_back(Job{"klock", *locked, "lock secret", true});

        if (Path tp = thirdparty_dir(); !tp.empty()) {
            const std::pair<const char*, std::optional<std::string>> fixtures[] = {
                {"test_read_format_rar.rar", std::nullopt},
                {"test_read_format_rar5_multiple_files.rar", std::nullopt},
                {"test_read_format_rar5_solid.rar", std::nullopt},
                {"test_read_format_rar_encryption_header.rar", "12345678"},
                {"test_read_format_rar5_encrypted.rar", "password"},
                {"test_read_format_7zip_encryption_header.7z", "12345678"},
                {"test_read_format_7zip_ppmd.7z", std::nullopt},
                {"test_read_format_zip_winzip_aes256.zip", "password"},
            };
            for (const auto& [name, password] : fixtures)
                if (sfs::exists(tp / name)) jobs_.push_back(Job{name, tp / name, password});
        }
    }

    const std::vector<Job>& jobs() const { return jobs_; }
    const Path& root() const { return dir_.path(); }
    // The source tree as the own archives must give it back.
    const std::string& tree() const { return tree_; }

private:
    void own(const std::string& ext, Format f, std::optional<std::string> password, const std::string& tag = "") {
        CreateOptions options;
        options.format = f;
        options.password = password;
        options.encrypt_names = password.has_value();
        options.preset = Preset::Fast;
        Path out = dir_ / ("data" + (tag.empty() ? "" : "-" + tag) + "." + ext);
        if (auto ok = create({dir_ / "src" / "data"}, out, options); !ok) {
            ADD_FAILURE() << "create " << out << ": " << ok.error();
            return;
        }
        jobs_.push_back(Job{out.filename().string(), out, password});
    }

    ScratchDir dir_;
    std::string tree_;
    std::vector<Job> jobs_;
};

// Runs `kThreads` threads for `kRounds` rounds; in each round the threads take different jobs
// (as long as there are at least as many jobs as threads) and every result is compared with
// the one the job gave alone.
void run_together(const ArchiveSet& set, const std::vector<std::string>& expected, bool same_job) {
    const auto& jobs = set.jobs();
    std::latch start(kThreads);
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Path work = set.root() / ("thread" + std::to_string(t));
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                std::size_t j = same_job ? static_cast<std::size_t>(r) % jobs.size()
                                         : static_cast<std::size_t>(t + r * kThreads) % jobs.size();
                std::string got = jobs[j].run(work);
                if (got != expected[j]) {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back("thread " + std::to_string(t) + " round " + std::to_string(r) + ", " +
                                       jobs[j].label + ":\n" + got + "\n--- alone it gave:\n" + expected[j]);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " results differ; the first:\n"
                                  << (failures.empty() ? "" : failures.front());
}

std::vector<std::string> run_alone(const ArchiveSet& set) {
    std::vector<std::string> expected;
    for (const auto& job : set.jobs()) expected.push_back(job.run(set.root() / "alone"));
    return expected;
}

}  // namespace

TEST(Concurrency, DifferentArchivesOnEightThreads) {
    ArchiveSet set;
    ASSERT_GE(set.jobs().size(), 10u);
    auto expected = run_alone(set);
    // Alone, the own archives give back the tree they were made from.
    for (std::size_t j = 0; j < set.jobs().size(); ++j) {
        const Job& job = set.jobs()[j];
        if (job.archive.parent_path() != set.root()) continue;
        EXPECT_NE(expected[j].find(job.unlock ? "1 restored\n" + set.tree() : "4 files\n" + set.tree()),
                  std::string::npos)
            << job.label << ":\n" << expected[j];
    }
    run_together(set, expected, false);
}

TEST(Concurrency, SameArchiveOnEightThreads) {
    ArchiveSet set;
    ASSERT_FALSE(set.jobs().empty());
    auto expected = run_alone(set);
    run_together(set, expected, true);
}

// Writing goes through the encoders, the random temporary names and the no-replace move:
// eight threads write archives of every format from one tree, then convert, split and join.
TEST(Concurrency, CreateConvertSplitJoinOnEightThreads) {
    ScratchDir dir;
    Path data = dir / "data";
    write_file(data / "a.txt", "alpha\n");
    write_file(data / "sub" / "noise.bin", noise(30000, 5));
    const std::string tree = describe_tree(dir.path());
    const Format formats[] = {Format::Zip, Format::SevenZip, Format::Tar,  Format::TarGz,
                              Format::TarXz, Format::TarBz2,  Format::TarZst, Format::Lock};
    std::latch start(kThreads);
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    auto failed = [&](int t, const std::string& what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back("thread " + std::to_string(t) + ": " + what);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Path work = dir / ("thread" + std::to_string(t));
            sfs::create_directories(work);
            start.arrive_and_wait();
            for (int r = 0; r < 2; ++r) {
                Format f = formats[(t + r) % std::size(formats)];
                CreateOptions options;
                options.format = f;
                options.preset = Preset::Fast;
                if (f == Format::Zip || f == Format::SevenZip || f == Format::Lock) options.password = "pw";
                options.encrypt_names = f == Format::SevenZip;
                Path out = work / (std::string("out.") + extension(f));
                if (auto ok = create({data}, out, options); !ok) return failed(t, "create: " + ok.error().display());

                Path converted = work / "converted.zip";
                CreateOptions to_zip;
                to_zip.format = Format::Zip;
                if (auto ok = convert(out, converted, options.password, to_zip); !ok)
                    return failed(t, "convert: " + ok.error().display());
                ExtractOptions eo;
                auto report = extract(converted, work / "x", eo);
                if (!report) return failed(t, "extract: " + report.error().display());
                std::string got = describe_tree(work / "x");
                if (got != tree) failed(t, std::string(extension(f)) + " round trip gave:\n" + got);

                auto parts = split(out, 4096);
                if (!parts) return failed(t, "split: " + parts.error().display());
                Path joined = work / "joined";
                if (auto ok = join(parts->front(), joined); !ok) return failed(t, "join: " + ok.error().display());
                if (read_file(joined) != read_file(out)) failed(t, "join differs from the split file");
                std::error_code ec;
                for (const auto& e : sfs::directory_iterator(work)) sfs::remove_all(e.path(), ec);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures; the first: "
                                  << (failures.empty() ? "" : failures.front());
}

// ---------------------------------------------------------------- races on the destination

// A second thread keeps swapping the folder an inner archive was written to, and the nested
// folder made beside it, for links to a folder outside the destination while a nested
// extraction runs. Whatever it hits, the nested pass never writes or deletes out there.
TEST(Races, NestedPassNeverLeavesTheDestination) {
    if (!have_tool("tar")) GTEST_SKIP() << "tar is needed";
    ScratchDir dir;
    for (int i = 0; i < 40; ++i) write_file(dir / "src" / ("f" + std::to_string(i) + ".txt"), "inner " + std::to_string(i));
    sfs::create_directories(dir / "payload" / "sub");
    ASSERT_EQ(run("cd " + q(dir / "src") + " && tar -cf " + q(dir / "payload" / "sub" / "inner.tar") + " *"), 0);
    ASSERT_EQ(run("tar -cf " + q(dir / "outer.tar") + " -C " + q(dir / "payload") + " sub"), 0);
    // What a pass by path name would touch out there: the inner archive's name and its folder's.
    const Path outside = dir / "outside";
    write_file(outside / "inner.tar", "precious");
    write_file(outside / "keep.txt", "kept");
    const std::string before = describe_tree(outside);

    ExtractOptions o;
    o.nested = true;
    for (int round = 0; round < 30; ++round) {
        const Path dest = dir / ("dest" + std::to_string(round));
        sfs::create_directories(dest);
        std::atomic<bool> stop{false};
        std::thread racer([&] {
            auto swap = [&](const Path& folder) {
                std::error_code ec;
                Path real = folder.string() + ".real";
                sfs::rename(folder, real, ec);
                if (ec) return;
                sfs::create_directory_symlink(outside, folder, ec);
                std::this_thread::yield();
                if (!ec) sfs::remove(folder, ec);  // the link itself
                sfs::rename(real, folder, ec);
            };
            for (int i = 0; i < 100000 && !stop; ++i) {
                swap(dest / "sub");
                if (!sfs::is_symlink(dest / "sub")) swap(dest / "sub" / "inner");
            }
        });
        auto r = extract(dir / "outer.tar", dest, o);
        stop = true;
        racer.join();
        (void)r;  // refused or expanded, as the racer fell
        ASSERT_EQ(describe_tree(outside), before) << "round " << round;
    }
    // Without the racer the same archive expands (the rounds above are no vacuous refusals).
    auto calm = extract(dir / "outer.tar", dir / "calm", o);
    ASSERT_TRUE(calm) << calm.error();
    EXPECT_EQ(read_file(dir / "calm" / "sub" / "inner" / "f7.txt"), "inner 7");
    EXPECT_FALSE(sfs::exists(dir / "calm" / "sub" / "inner.tar"));
}

// Several extractions of one archive into one folder at the same time, with Rename: each
// member's copies all survive, however the writers' choices of a free name meet.
TEST(Races, ConcurrentRenameKeepsEveryCopy) {
    ScratchDir dir;
    constexpr int kMembers = 30, kWriters = 4, kRounds = 10;
    for (int i = 0; i < kMembers; ++i) write_file(dir / "src" / ("m" + std::to_string(i) + ".txt"), "member " + std::to_string(i));
    CreateOptions c;
    c.format = Format::Zip;
    ASSERT_TRUE(create({dir / "src"}, dir / "a.zip", c));
    const Path dest = dir / "dest";
    sfs::create_directories(dest);
    for (int round = 0; round < kRounds; ++round) {
        std::latch start(kWriters);
        std::vector<std::thread> writers;
        std::atomic<int> failures{0};
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&] {
                start.arrive_and_wait();
                if (!extract(dir / "a.zip", dest, ExtractOptions{})) ++failures;
            });
        for (auto& t : writers) t.join();
        ASSERT_EQ(failures, 0);
    }
    // Every copy is there, under its own name, with the member's data.
    std::map<std::string, int> copies;
    for (const auto& [name, what] : snapshot(dest)) {
        if (what.rfind("F:", 0) != 0) continue;
        copies[what.substr(2)]++;
    }
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(kMembers));
    for (const auto& [data, n] : copies) EXPECT_EQ(n, kWriters * kRounds) << data;
}
