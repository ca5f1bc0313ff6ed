// The stream layer: offset views, buffering and the small helpers over Reader and Writer.
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "io/io.hpp"
#include "test_util.hpp"

using namespace kestravon;
using namespace kestravon::test;

namespace {

// The span points into the string's own storage and copies nothing, so the string must outlive
// every use of it. A literal passed straight into a call becomes a temporary that lasts until the
// end of that full expression, which is long enough for a single write.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Byte i holds i modulo 256, so in data of up to 256 bytes the value read names its own offset.
// Longer data repeats every 256 bytes.
std::string numbered(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
    return s;
}

// The checks here are EXPECT because ASSERT returns without a value and so needs a void function.
// The file is moved out with its position still at `pos`.
io::File open_at(const std::filesystem::path& p, std::int64_t pos) {
    auto f = io::File::open_read(p);
    EXPECT_TRUE(f.has_value());
    EXPECT_EQ(f->seek(pos, io::Whence::Set).value(), static_cast<std::uint64_t>(pos));
    return std::move(*f);
}

// Counts the calls that reach the wrapped reader.
class CountingReader final : public io::Reader {
public:
    explicit CountingReader(std::string data) : data_(std::move(data)) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        ++calls;
        // pos_ never passes the size, so the subtraction cannot wrap. At the end k is 0, which
        // callers see as end of data.
        std::size_t k = std::min(out.size(), data_.size() - pos_);
        std::memcpy(out.data(), data_.data() + pos_, k);
        pos_ += k;
        return k;
    }
    int calls = 0;

private:
    std::string data_;
    std::size_t pos_ = 0;
};

}  // namespace

TEST(OffsetReader, SeeksAreShiftedAndNeverNegative) {
    ScratchDir d;
    write_file(d / "f", numbered(100));
    io::OffsetReader r(16, open_at(d / "f", 16));
    std::uint8_t b[4];
    ASSERT_EQ(r.read(b).value(), 4u);
    EXPECT_EQ(b[0], 16) << "reads start where the file was positioned";

    EXPECT_EQ(r.seek(0, io::Whence::Set).value(), 0u);
    // Seeking the inner file by 0 from Cur moves nothing and reports its raw position: view
    // position 0 is raw 16, and 32 below is raw 48.
    EXPECT_EQ(r.file.seek(0, io::Whence::Cur).value(), 16u);
    EXPECT_EQ(r.seek(32, io::Whence::Set).value(), 32u);
    EXPECT_EQ(r.file.seek(0, io::Whence::Cur).value(), 48u);
    ASSERT_TRUE(io::read_exact(r, b).has_value());
    EXPECT_EQ(b[0], 48);

    // Raw 20 is view position 4. Going back 20 lands on raw 0, before the view, where subtracting
    // the offset would give -16.
    ASSERT_EQ(r.file.seek(20, io::Whence::Set).value(), 20u);
    EXPECT_EQ(r.seek(-20, io::Whence::Cur).value(), 0u) << "clamped at the view's start";
    EXPECT_EQ(r.file.seek(0, io::Whence::Cur).value(), 0u) << "the file itself moved into the header";

    // The file has 100 bytes, so the view ends at 100 - 16 = 84. Four back from the end is raw 96,
    // or 80 in the view, while 200 back would be raw -100, which the file refuses.
    EXPECT_EQ(r.seek(0, io::Whence::End).value(), 84u);
    EXPECT_EQ(r.seek(-4, io::Whence::End).value(), 80u);
    EXPECT_FALSE(r.seek(-200, io::Whence::End).has_value()) << "a failed file seek is the error";
}

TEST(OffsetReader, ReadExactFailsAtTheEnd) {
    ScratchDir d;
    write_file(d / "f", numbered(20));
    // Only 20 - 16 = 4 bytes lie in the view, half of what the buffer asks for.
    io::OffsetReader r(16, open_at(d / "f", 16));
    std::uint8_t b[8];
    auto e = io::read_exact(r, b);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), "failed to fill whole buffer");
}

TEST(OffsetWriter, TakesTheCurrentPositionAsOffset) {
    ScratchDir d;
    auto f = io::File::create(d / "lock");
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->write(bytes("KESTRAVON-LOCK1\n")).has_value());
    auto w = io::OffsetWriter::make(std::move(*f));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->offset, 16u);
    ASSERT_TRUE(w->write(bytes("0123456789")).has_value());
    EXPECT_EQ(w->seek(0, io::Whence::Cur).value(), 10u);
    EXPECT_EQ(w->seek(2, io::Whence::Set).value(), 2u);
    // This overwrites view bytes 2 and 3, raw 18 and 19, without growing the file, so the end
    // stays at 10.
    ASSERT_TRUE(w->write(bytes("AB")).has_value());
    EXPECT_EQ(w->seek(0, io::Whence::End).value(), 10u);
    EXPECT_EQ(w->seek(-100, io::Whence::Cur).has_value(), false);
    // The failed seek must have left the file at raw 26: from there -26 reaches raw 0, reported as
    // 0.
    EXPECT_EQ(w->seek(-26, io::Whence::Cur).value(), 0u);
    ASSERT_TRUE(w->file.close().has_value());
    EXPECT_EQ(read_file(d / "lock"), "KESTRAVON-LOCK1\n01AB456789");
}

TEST(OffsetWriter, MakeFailsWhenThePositionCannotBeRead) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ::close(fds[0]);
    auto w = io::OffsetWriter::make(io::File(fds[1]));  // pipes have no position
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().code, ESPIPE);
    // F_GETFD fails on a closed descriptor. Nothing may open another one between the failure and
    // this check, since the number could be reused.
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1) << "the file was closed";
}

TEST(BufferedReader, SmallReadsAreGatheredLargeOnesPassThrough) {
    std::string data = numbered(100000);
    auto counting = std::make_unique<CountingReader>(data);
    // The reader takes over the unique_ptr, so this plain pointer is the way to the counter and is
    // valid only while `r` lives.
    CountingReader* c = counting.get();
    io::BufferedReader r(std::move(counting), 8192);
    std::string got;
    std::uint8_t small[10];
    for (int i = 0; i < 100; ++i) {
        auto n = r.read(small);
        ASSERT_TRUE(n.has_value());
        got.append(reinterpret_cast<char*>(small), *n);
    }
    EXPECT_EQ(c->calls, 1) << "1000 bytes in ten-byte reads come from one fill";
    std::vector<std::uint8_t> big(50000);
    auto rest = io::read_full(r, big);  // drains the buffer, then reads straight through
    ASSERT_TRUE(rest.has_value());
    got.append(reinterpret_cast<char*>(big.data()), *rest);
    // After 1000 + 50000 bytes, 49000 are left. Asking for more shows that read_full returns a
    // short count at the end instead of failing.
    std::vector<std::uint8_t> tail(100000);
    auto n = io::read_full(r, tail);
    ASSERT_TRUE(n.has_value());
    got.append(reinterpret_cast<char*>(tail.data()), *n);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(r.read(small).value(), 0u);
}

TEST(BufferedReader, SeekDiscardsTheBuffer) {
    ScratchDir d;
    write_file(d / "f", numbered(200));
    auto f = io::File::open_read(d / "f");
    io::BufferedReader r(std::make_unique<io::File>(std::move(*f)), 64);
    std::uint8_t b[10];
    ASSERT_EQ(r.read(b).value(), 10u);
    EXPECT_EQ(r.seek(0, io::Whence::Cur).value(), 10u) << "the logical position, not the file's";
    // Relative seeks count from the logical 10. Had they counted from the end of a full 64-byte
    // fill, the result would be 69.
    EXPECT_EQ(r.seek(5, io::Whence::Cur).value(), 15u);
    ASSERT_EQ(r.read(b).value(), 10u);
    EXPECT_EQ(b[0], 15);
    EXPECT_EQ(r.seek(150, io::Whence::Set).value(), 150u);
    ASSERT_EQ(r.read(b).value(), 10u);
    EXPECT_EQ(b[0], 150);
}

TEST(BufferedWriter, GathersAndFlushes) {
    auto vec = std::make_unique<io::VectorWriter>();
    io::VectorWriter* v = vec.get();
    io::BufferedWriter w(std::move(vec), 16);
    ASSERT_TRUE(w.write(bytes("hello ")).has_value());
    EXPECT_TRUE(v->data.empty()) << "held until the buffer fills or flush";
    // These 34 bytes exceed the 16-byte buffer, and the held "hello " must still come out ahead of
    // them.
    ASSERT_TRUE(w.write(bytes("world, this is longer than sixteen")).has_value());
    ASSERT_TRUE(w.write(bytes("!")).has_value());
    ASSERT_TRUE(w.flush().has_value());
    EXPECT_EQ(std::string(v->data.begin(), v->data.end()), "hello world, this is longer than sixteen!");
    ASSERT_TRUE(w.write(bytes("xy")).has_value());
    EXPECT_EQ(w.seek(0, io::Whence::Set).value(), 0u) << "a seek flushes first";
    // 6 + 34 + 1 bytes went out with the flush, and the seek adds the 2 still held.
    EXPECT_EQ(v->data.size(), 43u);
}

TEST(BufferedWriter, DroppedWithoutFlushWritesNothingMore) {
    ScratchDir d;
    {
        auto f = io::File::create(d / "f");
        io::BufferedWriter w(std::make_unique<io::File>(std::move(*f)), 8192);
        ASSERT_TRUE(w.write(bytes("abandoned")).has_value());
    }
    // The inner scope has destroyed the writer by now, so an empty file shows that its destructor
    // does not flush. Code that wants its data kept must call flush itself.
    EXPECT_EQ(read_file(d / "f"), "");
}

TEST(Limit, ReaderStopsAtTheLimit) {
    std::string data = numbered(50);
    io::MemoryReader m(bytes(data));
    io::LimitReader l(m, 20);
    // The buffer is larger than both the limit and the data, so only the limit can explain a count
    // of 20.
    std::uint8_t b[64];
    auto n = io::read_full(l, b);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 20u);
    EXPECT_EQ(l.left(), 0u);
    EXPECT_EQ(m.read(std::span(b, 1)).value(), 1u);
    EXPECT_EQ(b[0], 20) << "the inner reader was not read past the limit";
}
