// Progress reports and cancellation: what the observer sees for every operation, and what a
// cancelled extraction, creation or conversion leaves behind (nothing of its own, and every
// file that was there before untouched).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "progress.hpp"
#include "transform_test_util.hpp"

namespace k = kestravon;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using k::test::random_bytes;
using k::test::read_file;
using k::test::ScratchDir;
using k::test::TempLocation;
using k::test::write_file;

namespace {

// One call as the observer saw it.
struct Call {
    k::Progress p;  // member cleared: it is valid during the call only
    std::string member;
    std::thread::id thread;
};

// Records every call. The first `slow_calls` calls take longer than the reporting interval,
// so that the operation calls again at its next check instead of waiting; `cancel_when`
// decides the answer.
struct Recorder {
    std::vector<Call> calls;
    int slow_calls = 0;
    std::function<bool(const k::Progress&)> cancel_when;

    k::ProgressObserver observer() {
        return [this](const k::Progress& p) {
            Call c{p, std::string(p.member), std::this_thread::get_id()};
            c.p.member = {};
            calls.push_back(c);
            if (cancel_when && cancel_when(p)) return false;
            if (static_cast<int>(calls.size()) <= slow_calls)
                std::this_thread::sleep_for(k::ProgressTracker::kInterval + 10ms);
            return true;
        };
    }
    const k::Progress& last() const { return calls.back().p; }
};

// Counts never go back, reports come from the calling thread, and the last report of a
// success carries the final counts as totals.
void expect_well_formed(const Recorder& r, std::uint64_t bytes, std::uint64_t members) {
    ASSERT_FALSE(r.calls.empty());
    for (std::size_t i = 0; i < r.calls.size(); ++i) {
        const auto& c = r.calls[i];
        EXPECT_EQ(c.thread, std::this_thread::get_id());
        if (c.p.bytes_total) {
            EXPECT_LE(c.p.bytes_done, c.p.bytes_total) << "call " << i;
        }
        if (c.p.members_total) {
            EXPECT_LE(c.p.members_done, c.p.members_total) << "call " << i;
        }
        if (i == 0) continue;
        EXPECT_GE(c.p.bytes_done, r.calls[i - 1].p.bytes_done) << "call " << i;
        EXPECT_GE(c.p.members_done, r.calls[i - 1].p.members_done) << "call " << i;
    }
    EXPECT_EQ(r.last().bytes_done, bytes);
    EXPECT_EQ(r.last().bytes_total, bytes);
    EXPECT_EQ(r.last().members_done, members);
    EXPECT_EQ(r.last().members_total, members);
}

bool says_cancelled(const k::Error& e) { return e.kind() == k::ErrorKind::Other && e.display() == "cancelled"; }

// tree/a.txt, tree/big.bin, tree/sub/c.txt, tree/z.txt: a small member, a large one that a
// test cancels halfway through, and members after it.
struct Source {
    std::map<std::string, std::string> files;  // name in the archive -> content
    std::uint64_t bytes = 0;
};

Source make_source(const fs::path& root) {
    Source s;
    s.files["tree/a.txt"] = random_bytes(20'000, 1);
    s.files["tree/big.bin"] = random_bytes(600'000, 2);
    s.files["tree/sub/c.txt"] = random_bytes(30'000, 3);
    s.files["tree/z.txt"] = random_bytes(10'000, 4);
    for (const auto& [name, content] : s.files) {
        write_file(root / name, content);
        s.bytes += content.size();
    }
    return s;
}

// Items: tree, tree/a.txt, tree/big.bin, tree/sub, tree/sub/c.txt, tree/z.txt.
constexpr std::uint64_t kItems = 6;

fs::path make_archive(const fs::path& dir, const fs::path& src, const std::string& name) {
    k::CreateOptions o;
    o.format = *k::from_name(name);
    fs::path out = dir / name;
    auto made = k::create({src / "tree"}, out, o);
    EXPECT_TRUE(made) << made.error();
    return out;
}

// Cancels halfway through big.bin (on the `nth` time it is in work when it passes twice):
// once some of its bytes are done, and not before. Every call before that one is slow, so
// that the operation reports at each of its checks.
void cancel_in_big(Recorder& r, std::uint64_t bytes_before, int nth = 1) {
    r.slow_calls = 1000;
    r.cancel_when = [bytes_before, nth, seen = 0, last = std::string()](const k::Progress& p) mutable {
        std::string m(p.member);
        if (m != last && m.size() >= 7 && m.compare(m.size() - 7, 7, "big.bin") == 0) ++seen;
        last = m;
        return seen == nth && p.bytes_done > bytes_before;
    };
}

// Every file below `d`, as relative path -> content.
std::map<std::string, std::string> files_below(const fs::path& d) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(d))
        if (e.is_regular_file()) out[fs::relative(e.path(), d).string()] = read_file(e.path());
    return out;
}

bool any_temp_below(const fs::path& d) {
    for (auto& e : fs::recursive_directory_iterator(d))
        if (e.path().filename().string().rfind(".tmp", 0) == 0) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- the tracker

TEST(Progress, TrackerCallsOnceThenThrottlesThenReportsTheEnd) {
    Recorder r;
    k::ProgressObserver obs = r.observer();
    k::ProgressTracker t(obs, 1, std::chrono::hours(1));
    t.totals(1000, 3);
    EXPECT_TRUE(t.member("one"));
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(t.bytes(k::ProgressTracker::kPollBytes));
    EXPECT_TRUE(t.member("two"));
    EXPECT_TRUE(t.member("three"));
    ASSERT_EQ(r.calls.size(), 1u);  // the first check reports, the rest fall within the interval
    EXPECT_EQ(r.calls[0].member, "one");
    auto done = t.finish(k::Result<int>(7));
    ASSERT_TRUE(done);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.last().members_done, 3u);
    EXPECT_EQ(r.last().bytes_done, 100 * k::ProgressTracker::kPollBytes);
    EXPECT_EQ(r.last().bytes_total, r.last().bytes_done);
}

TEST(Progress, TrackerPassesAddUpAndEstimateTheRest) {
    Recorder r;
    k::ProgressObserver obs = r.observer();
    k::ProgressTracker t(obs, 2, std::chrono::nanoseconds(0));
    t.totals(100, 2);
    t.member("a");
    t.bytes(100);
    t.member("b");  // a is done
    EXPECT_EQ(r.last().members_done, 1u);
    EXPECT_EQ(r.last().bytes_total, 200u);  // the second pass is assumed to match the first
    EXPECT_EQ(r.last().members_total, 4u);
    t.next_pass();
    t.totals(120, 3);
    t.member("x");
    EXPECT_EQ(r.last().bytes_done, 100u);
    EXPECT_EQ(r.last().bytes_total, 220u);
    EXPECT_EQ(r.last().members_done, 2u);
    EXPECT_EQ(r.last().members_total, 5u);
}

TEST(Progress, TrackerCancelsOnFalseOrThrowAndSaysSoInsteadOfTheFailure) {
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "answers false");
        k::ProgressObserver obs = [throws](const k::Progress&) -> bool {
            if (throws) throw std::runtime_error("host failure");
            return false;
        };
        k::ProgressTracker t(obs);
        EXPECT_FALSE(t.member("a"));
        EXPECT_TRUE(t.cancelled());
        EXPECT_FALSE(t.bytes(1));  // every later check says so too
        auto r = t.finish(k::Result<void>(tl::unexpected(k::Error::io(k::IoError::msg("cancelled")))));
        ASSERT_FALSE(r);
        EXPECT_TRUE(says_cancelled(r.error())) << r.error();
    }
}

TEST(Progress, NoObserverMeansNoReportsAndNoCancellation) {
    k::ProgressObserver none;
    k::ProgressTracker t(none);
    EXPECT_FALSE(t.active());
    EXPECT_TRUE(t.member("a"));
    EXPECT_TRUE(t.bytes(1u << 30));
    EXPECT_FALSE(t.cancelled());
    EXPECT_TRUE(t.finish(k::Result<void>()));
}

// ---------------------------------------------------------------- what each operation reports

TEST(Progress, ExtractReportsEveryMemberAndByteInEveryFormat) {
    ScratchDir dir;
    Source src = make_source(dir / "src");
    for (std::string name : {"a.zip", "a.7z", "a.tar.gz", "a.tar.zst"}) {
        SCOPED_TRACE(name);
        fs::path archive = make_archive(dir.path(), dir / "src", name);
        auto listed = k::list(archive);
        ASSERT_TRUE(listed) << listed.error();
        Recorder r;
        r.slow_calls = 2;
        k::ExtractOptions o;
        o.progress = r.observer();
        auto done = k::extract(archive, dir / ("out-" + name), o);
        ASSERT_TRUE(done) << done.error();
        expect_well_formed(r, src.bytes, listed->size());
        EXPECT_GE(r.calls.size(), 3u);
        bool zip_or_7z = name == "a.zip" || name == "a.7z";
        if (zip_or_7z) {  // these formats know their totals from the start
            EXPECT_EQ(r.calls[0].p.bytes_total, src.bytes);
            EXPECT_EQ(r.calls[0].p.members_total, listed->size());
        }
    }
}

// The archives found inside are further passes: their members and bytes add to the counts.
TEST(Progress, NestedExtractionKeepsCounting) {
    ScratchDir dir;
    Source src = make_source(dir / "src");
    fs::create_directories(dir / "outer");
    fs::path inner = make_archive(dir / "outer", dir / "src", "inner.tar.gz");
    write_file(dir / "outer" / "x.txt", "outside");
    k::CreateOptions c;
    ASSERT_TRUE(k::create({dir / "outer"}, dir / "outer.zip", c));
    auto outer_list = k::list(dir / "outer.zip");
    auto inner_list = k::list(inner);
    ASSERT_TRUE(outer_list && inner_list);
    Recorder r;
    r.slow_calls = 3;
    k::ExtractOptions o;
    o.nested = true;
    o.progress = r.observer();
    auto done = k::extract(dir / "outer.zip", dir / "out", o);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(fs::exists(dir / "out" / "outer" / "inner" / "tree" / "big.bin"));
    expect_well_formed(r, fs::file_size(inner) + 7 + src.bytes, outer_list->size() + inner_list->size());
}

TEST(Progress, ExtractSingleStreamCountsOneMember) {
    ScratchDir dir;
    write_file(dir / "data.bin", random_bytes(400'000, 9));
    k::CreateOptions c;
    c.format = k::Format::Xz;
    ASSERT_TRUE(k::create({dir / "data.bin"}, dir / "data.bin.xz", c));
    Recorder r;
    k::ExtractOptions o;
    o.progress = r.observer();
    ASSERT_TRUE(k::extract(dir / "data.bin.xz", dir / "out", o));
    expect_well_formed(r, 400'000, 1);
    EXPECT_EQ(r.calls[0].member, "data.bin");
}

TEST(Progress, CreateReportsEveryItemAndByteInEveryFormat) {
    ScratchDir dir;
    Source src = make_source(dir / "src");
    for (std::string name : {"o.zip", "o.7z", "o.tar.xz", "o.tar"}) {
        SCOPED_TRACE(name);
        Recorder r;
        r.slow_calls = 2;
        k::CreateOptions o;
        o.format = *k::from_name(name);
        o.progress = r.observer();
        auto made = k::create({dir / "src" / "tree"}, dir / name, o);
        ASSERT_TRUE(made) << made.error();
        expect_well_formed(r, src.bytes, kItems);
        EXPECT_EQ(r.calls[0].p.bytes_total, src.bytes);
        EXPECT_EQ(r.calls[0].p.members_total, kItems);
        EXPECT_GE(r.calls.size(), 3u);
    }
}

TEST(Progress, ConvertCountsBothPasses) {
    ScratchDir dir;
    Source src = make_source(dir / "src");
    fs::path archive = make_archive(dir.path(), dir / "src", "a.zip");
    auto listed = k::list(archive);
    ASSERT_TRUE(listed);
    Recorder r;
    r.slow_calls = 3;
    k::CreateOptions o;
    o.format = k::Format::SevenZip;
    o.progress = r.observer();
    ASSERT_TRUE(k::convert(archive, dir / "b.7z", std::nullopt, o));
    auto converted = k::list(dir / "b.7z");
    ASSERT_TRUE(converted);
    expect_well_formed(r, 2 * src.bytes, listed->size() + converted->size());
    // The extraction pass knows its own totals and assumes the creation will match them.
    EXPECT_EQ(r.calls[0].p.bytes_total, 2 * src.bytes);
}

TEST(Progress, SplitAndJoinCountParts) {
    ScratchDir dir;
    std::string data = random_bytes(2'500'000, 11);
    write_file(dir / "f.bin", data);
    Recorder split_r;
    split_r.slow_calls = 2;
    auto parts = k::split(dir / "f.bin", 1'000'000, split_r.observer());
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 3u);
    expect_well_formed(split_r, data.size(), 3);
    EXPECT_EQ(split_r.calls[0].p.members_total, 3u);
    EXPECT_EQ(split_r.calls[0].member, "f.bin.001");

    Recorder join_r;
    join_r.slow_calls = 2;
    ASSERT_TRUE(k::join(dir / "f.bin.002", dir / "g.bin", join_r.observer()));
    expect_well_formed(join_r, data.size(), 3);
    EXPECT_EQ(join_r.calls[0].p.bytes_total, data.size());
    EXPECT_EQ(read_file(dir / "g.bin"), data);
}

TEST(Progress, LockUnlockTestAndChecksumReport) {
    ScratchDir dir;
    Source src = make_source(dir / "src");

    Recorder lock_r;
    lock_r.slow_calls = 2;
    auto locked = k::lock(dir / "src" / "tree", "pw", false, lock_r.observer());
    ASSERT_TRUE(locked) << locked.error();
    // The creation and the complete read back.
    expect_well_formed(lock_r, 2 * src.bytes, 2 * kItems);

    Recorder test_r;
    auto tested = k::test_archive(*locked, std::string("pw"), test_r.observer());
    ASSERT_TRUE(tested) << tested.error();
    expect_well_formed(test_r, src.bytes, kItems);

    fs::create_directories(dir / "unlocked");
    fs::copy_file(*locked, dir / "unlocked" / "tree.klock");
    Recorder unlock_r;
    auto restored = k::unlock(dir / "unlocked" / "tree.klock", "pw", false, unlock_r.observer());
    ASSERT_TRUE(restored) << restored.error();
    expect_well_formed(unlock_r, src.bytes, kItems);

    Recorder sha_r;
    auto sum = k::sha256(dir / "src" / "tree" / "big.bin", sha_r.observer());
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, *k::sha256(dir / "src" / "tree" / "big.bin"));
    expect_well_formed(sha_r, 600'000, 1);
    EXPECT_EQ(sha_r.calls[0].member, "big.bin");
}

TEST(Progress, RarExtractionReportsTheEngineData) {
    fs::path fixtures = k::test::thirdparty_dir();
    if (fixtures.empty()) GTEST_SKIP() << "the thirdparty fixture folder is absent";
    fs::path archive = fixtures / "test_read_format_rar5_multiple_files.rar";
    auto listed = k::list(archive);
    ASSERT_TRUE(listed) << listed.error();
    std::uint64_t bytes = 0;
    for (const auto& e : *listed) bytes += e.is_dir ? 0 : e.size;
    ScratchDir dir;
    Recorder r;
    r.slow_calls = 2;
    k::ExtractOptions o;
    o.progress = r.observer();
    ASSERT_TRUE(k::extract(archive, dir / "out", o));
    expect_well_formed(r, bytes, listed->size());
}

// ---------------------------------------------------------------- cancellation

// A destination that already holds files under the members' names and one of its own. After
// the cancellation: no temporary file, the member in work nowhere, every file there before
// either untouched or (Overwrite, a member finished before the cancellation) the complete
// member, and nothing else but complete members.
TEST(Cancel, ExtractionHalfwayLeavesNoTraceOfTheMemberInWork) {
    struct Case {
        std::string archive;
        k::ConflictPolicy policy;
    };
    for (const Case& c : {Case{"a.zip", k::ConflictPolicy::Overwrite}, Case{"a.7z", k::ConflictPolicy::Rename},
                          Case{"a.tar.gz", k::ConflictPolicy::Overwrite}, Case{"a.zip", k::ConflictPolicy::Skip}}) {
        SCOPED_TRACE(c.archive + " policy " + std::to_string(static_cast<int>(c.policy)));
        ScratchDir dir;
        Source src = make_source(dir / "src");
        fs::path archive = make_archive(dir.path(), dir / "src", c.archive);
        fs::path dest = dir / "dest";
        const std::map<std::string, std::string> before = {{"tree/a.txt", "old a"},
                                                           {"tree/big.bin", "old big"},
                                                           {"tree/sub/c.txt", "old c"},
                                                           {"tree/z.txt", "old z"},
                                                           {"keep.txt", "not a member"}};
        for (const auto& [name, content] : before) write_file(dest / name, content);

        Recorder r;
        cancel_in_big(r, src.files["tree/a.txt"].size());
        k::ExtractOptions o;
        o.on_conflict = c.policy;
        o.progress = r.observer();
        auto done = k::extract(archive, dest, o);
        ASSERT_FALSE(done);
        EXPECT_TRUE(says_cancelled(done.error())) << done.error();
        EXPECT_EQ(r.calls.back().member, "tree/big.bin");

        EXPECT_FALSE(any_temp_below(dest));
        auto after = files_below(dest);
        // The member in work and those after it: as they were.
        for (const char* name : {"tree/big.bin", "tree/sub/c.txt", "tree/z.txt", "keep.txt"})
            EXPECT_EQ(after[name], before.at(name)) << name;
        // The member finished before: replaced whole (Overwrite), beside the old one (Rename),
        // or not written (Skip).
        switch (c.policy) {
        case k::ConflictPolicy::Overwrite:
            EXPECT_EQ(after["tree/a.txt"], src.files["tree/a.txt"]);
            EXPECT_EQ(after.size(), before.size());
            break;
        case k::ConflictPolicy::Rename:
            EXPECT_EQ(after["tree/a.txt"], before.at("tree/a.txt"));
            EXPECT_EQ(after["tree/a (2).txt"], src.files["tree/a.txt"]);
            EXPECT_EQ(after.size(), before.size() + 1);
            break;
        case k::ConflictPolicy::Skip:
            EXPECT_EQ(after["tree/a.txt"], before.at("tree/a.txt"));
            EXPECT_EQ(after.size(), before.size());
            break;
        }
    }
}

TEST(Cancel, ExtractionIntoAnEmptyFolderKeepsOnlyFinishedMembers) {
    ScratchDir dir;
    Source src = make_source(dir / "src");
    fs::path archive = make_archive(dir.path(), dir / "src", "a.tar.zst");
    Recorder r;
    cancel_in_big(r, src.files["tree/a.txt"].size());
    k::ExtractOptions o;
    o.progress = r.observer();
    auto done = k::extract(archive, dir / "dest", o);
    ASSERT_FALSE(done);
    EXPECT_TRUE(says_cancelled(done.error())) << done.error();
    EXPECT_EQ(files_below(dir / "dest"), (std::map<std::string, std::string>{{"tree/a.txt", src.files["tree/a.txt"]}}));
}

TEST(Cancel, CreationHalfwayLeavesNoOutputAndNoTemporaryFile) {
    for (std::string name : {"o.zip", "o.7z", "o.tar.gz", "o.klock"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        Source src = make_source(dir / "src");
        fs::create_directories(dir / "out");
        write_file(dir / "out" / "other.txt", "already here");
        Recorder r;
        cancel_in_big(r, src.files["tree/a.txt"].size());
        k::CreateOptions o;
        o.format = *k::from_name(name);
        if (o.format == k::Format::Lock) o.password = "pw";
        o.progress = r.observer();
        auto made = k::create({dir / "src" / "tree"}, dir / "out" / name, o);
        ASSERT_FALSE(made);
        EXPECT_TRUE(says_cancelled(made.error())) << made.error();
        EXPECT_FALSE(fs::exists(dir / "out" / name));
        EXPECT_EQ(files_below(dir / "out"), (std::map<std::string, std::string>{{"other.txt", "already here"}}));
        std::map<std::string, std::string> inputs;
        for (const auto& [n, content] : src.files) inputs[n.substr(5)] = content;
        EXPECT_EQ(files_below(dir / "src" / "tree"), inputs);
    }
}

TEST(Cancel, SingleStreamCreationHalfwayLeavesNoOutput) {
    ScratchDir dir;
    write_file(dir / "big.bin", random_bytes(1'000'000, 5));
    Recorder r;
    cancel_in_big(r, 0);
    k::CreateOptions o;
    o.format = k::Format::Zst;
    o.progress = r.observer();
    auto made = k::create({dir / "big.bin"}, dir / "big.bin.zst", o);
    ASSERT_FALSE(made);
    EXPECT_TRUE(says_cancelled(made.error())) << made.error();
    EXPECT_EQ(k::test::dir_names(dir.path()), (std::vector<std::string>{"big.bin"}));
}

// Cancelled in the extraction pass and in the creation pass: no output, no temporary file
// beside it, the scratch folder gone, the source untouched.
TEST(Cancel, ConversionHalfwayInEitherPassLeavesNothing) {
    for (int pass : {1, 2}) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        ScratchDir dir;
        Source src = make_source(dir / "src");
        fs::path archive = make_archive(dir.path(), dir / "src", "a.zip");
        std::string archive_bytes = read_file(archive);
        fs::create_directories(dir / "out");
        TempLocation tmp;
        Recorder r;
        // The second pass starts after all the bytes of the first.
        cancel_in_big(r, (pass == 1 ? 0 : src.bytes) + src.files["tree/a.txt"].size(), pass);
        k::CreateOptions o;
        o.format = k::Format::TarGz;
        o.progress = r.observer();
        auto done = k::convert(archive, dir / "out" / "b.tar.gz", std::nullopt, o);
        ASSERT_FALSE(done);
        EXPECT_TRUE(says_cancelled(done.error())) << done.error();
        EXPECT_TRUE(fs::is_empty(dir / "out"));
        EXPECT_TRUE(tmp.empty());
        EXPECT_EQ(read_file(archive), archive_bytes);
    }
}

// Every other operation answers a cancellation with the same error and leaves what it
// leaves on any failure.
TEST(Cancel, EveryOperationStopsWithTheCancelledError) {
    ScratchDir dir;
    make_source(dir / "src");
    fs::path archive = make_archive(dir.path(), dir / "src", "a.7z");
    auto locked = k::lock(dir / "src" / "tree", "pw", false);
    ASSERT_TRUE(locked);
    std::string lock_bytes = read_file(*locked);
    ASSERT_TRUE(k::split(archive, 100'000));
    TempLocation tmp;
    k::ProgressObserver no = [](const k::Progress&) { return false; };

    auto expect_cancelled = [](const auto& r, const char* what) {
        ASSERT_FALSE(r) << what;
        EXPECT_TRUE(says_cancelled(r.error())) << what << ": " << r.error();
        EXPECT_TRUE(r.error().is_cancelled()) << what;
    };
    expect_cancelled(k::list(archive, std::nullopt, no), "list");
    expect_cancelled(k::test_archive(archive, std::nullopt, no), "test");
    expect_cancelled(k::sha256(archive, no), "sha256");
    expect_cancelled(k::split(dir / "src" / "tree" / "big.bin", 100'000, no), "split");
    expect_cancelled(k::join(dir / "a.7z.001", dir / "joined.7z", no), "join");
    write_file(dir / "existing.7z", "kept");
    expect_cancelled(k::join(dir / "a.7z.001", dir / "existing.7z", no), "join over a file");
    EXPECT_EQ(read_file(dir / "existing.7z"), "kept");
    EXPECT_TRUE(k::test::no_temp_entries(dir.path()));

    fs::create_directories(dir / "l");
    expect_cancelled(k::lock(dir / "src" / "tree" / "a.txt", "pw", true, no), "lock");
    EXPECT_TRUE(fs::exists(dir / "src" / "tree" / "a.txt"));
    EXPECT_FALSE(fs::exists(dir / "src" / "tree" / "a.txt.klock"));
    expect_cancelled(k::unlock(*locked, "pw", true, no), "unlock");
    EXPECT_EQ(read_file(*locked), lock_bytes);
    EXPECT_TRUE(tmp.empty());
    EXPECT_TRUE(k::test::no_temp_entries(locked->parent_path()));
}

// ---------------------------------------------------------------- the command

namespace {

struct TerminalRun {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
};

// Runs `command` through sh on a new pseudo-terminal (stdin, stdout and stderr), collecting
// what it writes; `watch` sees the output so far and the process id, and may signal it.
TerminalRun run_on_terminal(const std::string& command,
                            const std::function<void(pid_t, const std::string&)>& watch = {}) {
    TerminalRun run;
    int master = -1;
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 24;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return run;
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        int ready = ::poll(&p, 1, 20'000);
        if (ready <= 0) break;  // nothing for 20 s: give up
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        run.output.append(buf, static_cast<std::size_t>(n));
        if (watch) watch(pid, run.output);
    }
    int status = 0;
    ::kill(pid, SIGKILL);  // harmless once it has ended
    ::waitpid(pid, &status, 0);
    ::close(master);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

const std::string kCli = KESTRAVON_CLI;

// A FIFO whose writer sends 1 MiB, waits a second and sends another: reading it takes longer
// than the half second after which the progress line appears.
fs::path slow_fifo(const fs::path& dir) {
    fs::path fifo = dir / "slow.bin";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    k::test::run("(head -c 1048576 /dev/zero; sleep 1; head -c 1048576 /dev/zero) > " + k::test::q(fifo) + " &");
    return fifo;
}

// "big.bz2" in `dir`: 16 MiB of zeros compressed once and repeated, an 8 GiB member in a small
// file that takes one thread several seconds to write out, long after the progress line (from
// half a second on) has appeared.
fs::path slow_member(const fs::path& dir) {
    EXPECT_EQ(k::test::run("head -c 16777216 /dev/zero | bzip2 -1 > " + k::test::q(dir / "chunk.bz2")), 0);
    EXPECT_EQ(k::test::run("cd " + k::test::q(dir) + " && for i in $(seq 512); do cat chunk.bz2; done > big.bz2 && rm chunk.bz2"),
              0);
    return dir / "big.bz2";
}

bool has_progress_line(const std::string& output) {
    return output.find("\r\033[K") != std::string::npos && output.find("/s") != std::string::npos;
}

}  // namespace

TEST(Progress, CliLineOnlyOnATerminalWithoutJsonOrQuiet) {
    ScratchDir dir;
    const std::string sum = "5647f05ec18958947d32874eeb788fa396a05d0bab7c1b71f112ceb7e9b31eee";  // 2 MiB of zeros
    {
        SCOPED_TRACE("stderr is the terminal");
        auto run = run_on_terminal("exec " + k::test::q(kCli) + " sha256 " + k::test::q(slow_fifo(dir.path())));
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(has_progress_line(run.output)) << run.output;
        EXPECT_NE(run.output.find(sum), std::string::npos) << run.output;
        // The line is cleared before the result is printed.
        EXPECT_LT(run.output.rfind("\r\033[K"), run.output.find(sum));
        fs::remove(dir / "slow.bin");
    }
    for (std::string how : {"2>" + k::test::q(dir / "err.txt"), std::string("--json"), std::string("--quiet")}) {
        SCOPED_TRACE(how);
        auto run = run_on_terminal("exec " + k::test::q(kCli) + " sha256 " + k::test::q(slow_fifo(dir.path())) + " " +
                                   how);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find('\r' + std::string("\033")), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(sum), std::string::npos) << run.output;
        if (fs::exists(dir / "err.txt")) {
            EXPECT_EQ(read_file(dir / "err.txt"), "");
        }
        fs::remove(dir / "slow.bin");
    }
}

// Ctrl-C while the command extracts: the operation is cancelled, the command fails as on an
// Other error, and the destination holds no temporary file and no part of the member.
TEST(Cancel, CliInterruptedExtractionCleansUp) {
    ScratchDir dir;
    fs::create_directories(dir / "dest");
    write_file(dir / "dest" / "big", "there before");
    bool sent = false;
    auto run = run_on_terminal("exec " + k::test::q(kCli) + " extract " + k::test::q(slow_member(dir.path())) + " " +
                                   k::test::q(dir / "dest") + " --on-conflict overwrite --threads 1",
                               [&](pid_t pid, const std::string& out) {
                                   if (!sent && has_progress_line(out)) {
                                       ::kill(pid, SIGINT);
                                       sent = true;
                                   }
                               });
    ASSERT_TRUE(sent) << "no progress line appeared: " << run.output;
    EXPECT_EQ(run.status, 17) << run.output;
    EXPECT_NE(run.output.find("kestravon: cancelled"), std::string::npos) << run.output;
    EXPECT_EQ(files_below(dir / "dest"), (std::map<std::string, std::string>{{"big", "there before"}}));
}

TEST(Progress, CliHelpDescribesEveryOptionAndTheExitStatus) {
    for (std::string sub : {"", "extract", "create", "convert", "split", "join", "lock", "unlock", "test", "sha256",
                            "list", "preview", "estimate", "detect"}) {
        SCOPED_TRACE(sub.empty() ? "kestravon" : sub);
        int status = -1;
        std::string help = k::test::capture(k::test::q(kCli) + " " + sub + " --help", &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(help.find("Exit status"), std::string::npos) << help;
        EXPECT_NE(help.find("17 Other"), std::string::npos) << help;
        // Every option and positional comes with a description.
        std::vector<std::string> lines;
        std::istringstream in(help);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        auto indent = [](const std::string& l) { return l.find_first_not_of(' '); };
        bool in_lists = false;
        int entries = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            std::string lower = line;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == "positionals:" || lower == "options:" || lower == "subcommands:") {
                in_lists = true;
                continue;
            }
            if (line.empty() || line[0] != ' ') {
                in_lists = false;
                continue;
            }
            if (!in_lists || indent(line) != 2) continue;
            ++entries;
            // The description in its column (30) after the name, or alone on the next, deeper line.
            bool described = (line.size() > 30 && line[29] == ' ') ||
                             (i + 1 < lines.size() && lines[i + 1].size() > 20 && indent(lines[i + 1]) >= 20);
            EXPECT_TRUE(described) << "no description: " << line;
        }
        EXPECT_GE(entries, 2) << help;
    }
}

// A single 240 MB member over four RAR volumes, cancelled in its first megabytes: nothing of
// it stays.
TEST(Cancel, RarExtractionHalfwayLeavesNothing) {
    fs::path fixtures = k::test::thirdparty_dir();
    if (fixtures.empty()) GTEST_SKIP() << "the thirdparty fixture folder is absent";
    ScratchDir dir;
    Recorder r;
    r.slow_calls = 1000;
    r.cancel_when = [](const k::Progress& p) { return p.bytes_done > 0; };
    k::ExtractOptions o;
    o.progress = r.observer();
    auto done = k::extract(fixtures / "test_read_format_rar_multivolume.part0001.rar", dir / "out", o);
    ASSERT_FALSE(done);
    EXPECT_TRUE(says_cancelled(done.error())) << done.error();
    EXPECT_EQ(r.calls.back().member, "ppmd_lzss_conversion_test.txt");
    EXPECT_LT(r.calls.back().p.bytes_done, 10'000'000u);
    EXPECT_TRUE(files_below(dir / "out").empty());
    EXPECT_FALSE(any_temp_below(dir / "out"));
}

// SIGTERM, SIGHUP and a second Ctrl-C clean up as the first Ctrl-C does, whatever the command
// writes: the temporary file goes, nothing existing is replaced or removed, status 17.
TEST(Cancel, CliSignalsCleanUpLikeCtrlC) {
    ScratchDir dir;
    slow_member(dir.path());
    // A 4 GiB input that takes no room: a sparse file.
    fs::create_directories(dir / "src");
    ASSERT_EQ(k::test::run("truncate -s 4G " + k::test::q(dir / "src" / "zeros.bin")), 0);
    write_file(dir / "src" / "note.txt", "note");
    fs::create_directories(dir / "dest");
    write_file(dir / "dest" / "big", "there before");

    struct Case {
        std::string what, args;
        std::vector<int> signals;
    };
    const Case cases[] = {
        {"extract, SIGTERM", "extract big.bz2 dest --on-conflict overwrite --threads 1", {SIGTERM}},
        {"extract, SIGHUP", "extract big.bz2 dest --on-conflict overwrite --threads 1", {SIGHUP}},
        {"extract, Ctrl-C twice", "extract big.bz2 dest --on-conflict overwrite --threads 1", {SIGINT, SIGINT}},
        {"create, SIGTERM", "create out.zip src --threads 1", {SIGTERM}},
        {"create, Ctrl-C twice", "create out.tar.gz src --threads 1", {SIGINT, SIGINT}},
        {"convert, SIGHUP", "convert big.bz2 out.7z --threads 1", {SIGHUP}},
        {"lock --remove-source, SIGTERM", "lock src --remove-source", {SIGTERM}},
        {"lock --remove-source, Ctrl-C twice", "lock src --remove-source", {SIGINT, SIGINT}},
    };
    const auto before = k::test::dir_names(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool sent = false;
        auto run = run_on_terminal("cd " + k::test::q(dir.path()) + " && KESTRAVON_PASSWORD=pw exec " +
                                       k::test::q(kCli) + " " + c.args,
                                   [&](pid_t pid, const std::string& out) {
                                       if (sent || !has_progress_line(out)) return;
                                       for (int sig : c.signals) ::kill(pid, sig);
                                       sent = true;
                                   });
        ASSERT_TRUE(sent) << "no progress line appeared: " << run.output;
        EXPECT_EQ(run.status, 17) << run.output;
        EXPECT_NE(run.output.find("kestravon: cancelled"), std::string::npos) << run.output;
        EXPECT_EQ(k::test::dir_names(dir.path()), before);
        EXPECT_EQ(files_below(dir / "dest"), (std::map<std::string, std::string>{{"big", "there before"}}));
        EXPECT_EQ(k::test::dir_names(dir / "src"), (std::vector<std::string>{"note.txt", "zeros.bin"}));
        EXPECT_EQ(fs::file_size(dir / "src" / "zeros.bin"), 4ull << 30);
    }
}

// The command ignores SIGXFSZ: a write past `ulimit -f` fails as Io and leaves nothing.
TEST(Cancel, CliWritePastTheFileSizeLimitFailsAndCleansUp) {
    if (!k::test::have_tool("bash")) GTEST_SKIP() << "bash is needed";
    ScratchDir dir;
    write_file(dir / "src" / "random.bin", k::test::random_bytes(4 << 20, 5));
    ASSERT_EQ(k::test::run("head -c 8388608 /dev/zero | gzip -1 > " + k::test::q(dir / "zeros.gz")), 0);
    fs::create_directories(dir / "dest");
    for (std::string args : {"create out.zip src --threads 1", "create out.tar src", "extract zeros.gz dest"}) {
        SCOPED_TRACE(args);
        int status = -1;
        // bash counts the limit in KiB: 1 MiB.
        std::string err = k::test::capture("cd " + k::test::q(dir.path()) + " && bash -c 'ulimit -f 1024; exec " +
                                               kCli + " " + args + "' 2>&1",
                                           &status);
        EXPECT_EQ(status, 10) << err;
        EXPECT_EQ(err.rfind("kestravon: io: ", 0), 0u) << err;
        EXPECT_EQ(k::test::dir_names(dir.path()), (std::vector<std::string>{"dest", "src", "zeros.gz"}));
        EXPECT_TRUE(fs::is_empty(dir / "dest"));
    }
}
