// The read-ahead stream: a worker thread decodes into a ring of buffers, the caller reads them.
#include "codec/ahead.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestravon::codec {

namespace {

class AheadReader final : public io::Reader, public StreamEnd::Watch {
public:
    AheadReader(StreamEndSwitch end, std::size_t buffers, std::size_t buffer_size)
        : end_(std::move(end)), buffers_(std::max<std::size_t>(buffers, 1)),
          buffer_size_(std::max<std::size_t>(buffer_size, 4096)) {}

    ~AheadReader() override {
        stop();
        if (worker_.joinable()) worker_.join();
    }

    // The switch the decoder is to test: its tests come to member_ends().
    StreamEndSwitch inner_switch() {
        if (!end_) return {};
        return std::make_shared<const StreamEnd>(static_cast<StreamEnd::Watch&>(*this));
    }
    void attach(std::unique_ptr<io::Reader> decoder) { decoder_ = std::move(decoder); }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || done_) return 0;
        if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
        std::unique_lock<std::mutex> lock(mutex_);
        // Member ends already passed are of no more use.
        while (!ends_.empty() && ends_.front() < pos_) ends_.pop_front();
        for (;;) {
            // Once the switch is set the stream ends at the first member end it reaches. An
            // end at this position is known before any byte after it is handed over.
            if (end_ && end_->after_member.is_set() && !ends_.empty() && ends_.front() == pos_) {
                done_ = true;
                stopping_ = true;
                room_.notify_all();
                return 0;
            }
            if (cur_len_ > cur_pos_) break;
            if (cur_) {
                free_.push_back(std::move(cur_));
                cur_len_ = cur_pos_ = 0;
                room_.notify_all();
            }
            if (!filled_.empty()) {
                cur_ = std::move(filled_.front().bytes);
                cur_len_ = filled_.front().len;
                cur_pos_ = 0;
                filled_.pop_front();
                continue;
            }
            if (finished_) {
                if (thrown_) {
                    std::exception_ptr e = thrown_;
                    lock.unlock();
                    std::rethrow_exception(e);
                }
                if (failure_) return io::io_fail(*failure_);
                done_ = true;
                return 0;
            }
            data_.wait(lock);
        }
        // An end here is passed, as the decoder passes it when its test finds the switch unset;
        // a read never runs past the next one, as the decoder's own reads never do.
        while (!ends_.empty() && ends_.front() <= pos_) ends_.pop_front();
        std::size_t n = std::min(out.size(), cur_len_ - cur_pos_);
        if (!ends_.empty()) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, ends_.front() - pos_));
        lock.unlock();
        std::memcpy(out.data(), cur_.get() + cur_pos_, n);
        cur_pos_ += n;
        pos_ += n;
        return n;
    }

    // On the worker, inside the decoder's read, before it decodes anything after the member.
    bool member_ends() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ends_.empty() || ends_.back() != decoded_) ends_.push_back(decoded_);
            saw_end_ = true;
        }
        data_.notify_all();
        return end_->after_member.is_set();
    }

private:
    using Buffer = std::unique_ptr<std::uint8_t[]>;
    struct Filled {
        Buffer bytes;
        std::size_t len;
    };

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
    }

    // A free buffer, or null once the reader is stopping.
    Buffer take_room() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) return nullptr;
            if (!free_.empty()) {
                Buffer b = std::move(free_.back());
                free_.pop_back();
                return b;
            }
            if (made_ < buffers_) {
                ++made_;
                lock.unlock();
                return Buffer(new std::uint8_t[buffer_size_]);
            }
            room_.wait(lock);
        }
    }

    void hand_over(Buffer b, std::size_t len) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (len) filled_.push_back(Filled{std::move(b), len});
            else free_.push_back(std::move(b));
        }
        data_.notify_all();
    }

    void finish(std::optional<IoError> failure, std::exception_ptr thrown) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
            failure_ = std::move(failure);
            thrown_ = std::move(thrown);
        }
        data_.notify_all();
    }

    void work() {
        // Each call of the decoder fills at most this much, so that a stop is seen soon.
        const std::size_t step = std::max<std::size_t>(buffer_size_ / 4, 1);
        Buffer b;
        std::size_t len = 0;
        try {
            for (;;) {
                b = take_room();
                if (!b) return;
                len = 0;
                bool pass_on = false;
                while (len < buffer_size_ && !pass_on) {
                    saw_end_ = false;
                    auto n = decoder_->read(std::span(b.get() + len, std::min(step, buffer_size_ - len)));
                    if (!n) {
                        hand_over(std::move(b), len);
                        finish(std::move(n.error()), nullptr);
                        return;
                    }
                    if (*n == 0) {
                        hand_over(std::move(b), len);
                        finish(std::nullopt, nullptr);
                        return;
                    }
                    len += *n;
                    decoded_ += *n;
                    // A member ended in this call: the bytes before it go over at once, in
                    // case the reader is to stop there.
                    pass_on = saw_end_;
                    if (stopping_now()) return;
                }
                hand_over(std::move(b), len);
            }
        } catch (...) {
            if (b) hand_over(std::move(b), len);
            finish(std::nullopt, std::current_exception());
        }
    }

    bool stopping_now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    const StreamEndSwitch end_;
    const std::size_t buffers_, buffer_size_;
    std::unique_ptr<io::Reader> decoder_;  // used by the worker only once it runs

    std::mutex mutex_;
    std::condition_variable data_;  // the reader waits for filled buffers or the end
    std::condition_variable room_;  // the worker waits for a free buffer
    std::vector<Buffer> free_;
    std::size_t made_ = 0;
    std::deque<Filled> filled_;
    std::deque<std::uint64_t> ends_;  // positions where members end, in order
    bool finished_ = false;
    bool stopping_ = false;
    std::optional<IoError> failure_;
    std::exception_ptr thrown_;

    // The worker's own.
    std::uint64_t decoded_ = 0;
    bool saw_end_ = false;

    // The reader's own.
    Buffer cur_;
    std::size_t cur_len_ = 0, cur_pos_ = 0;
    std::uint64_t pos_ = 0;
    bool done_ = false;

    std::thread worker_;  // joined by the destructor before the rest goes
};

}  // namespace

io::IoResult<std::unique_ptr<io::Reader>> read_ahead(const OpenDecoder& open, StreamEndSwitch end, std::size_t buffers,
                                                     std::size_t buffer_size) {
    auto reader = std::make_unique<AheadReader>(std::move(end), buffers, buffer_size);
    auto decoder = open(reader->inner_switch());
    if (!decoder) return tl::unexpected(std::move(decoder.error()));
    reader->attach(std::move(*decoder));
    return std::unique_ptr<io::Reader>(std::move(reader));
}

std::unique_ptr<io::Reader> read_ahead(std::unique_ptr<io::Reader> in, std::size_t buffers, std::size_t buffer_size) {
    auto reader = std::make_unique<AheadReader>(StreamEndSwitch{}, buffers, buffer_size);
    reader->attach(std::move(in));
    return reader;
}

}  // namespace kestravon::codec
