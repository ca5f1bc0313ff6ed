// Finding bzip2 blocks by their signatures and decoding them apart, and the reader that
// decodes a stream's blocks on worker threads.
#include "codec/bzip2_split.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "codec/codec.hpp"
#include "codec/parallel.hpp"

namespace kestravon::codec {

namespace bzip2_split {

namespace {

// For each byte value, the (signature, shift) pairs whose second byte it is: bit 2*shift for
// the block signature, bit 2*shift+1 for the end signature. A signature starting at bit
// `shift` of byte i covers all of byte i+1, so that byte alone rules out nearly every start.
struct SecondByteTable {
    std::array<std::uint16_t, 256> masks{};
    SecondByteTable() {
        for (unsigned shift = 0; shift < 8; ++shift) {
            masks[(kBlockSignature >> (32 + shift)) & 0xff] |= static_cast<std::uint16_t>(1u << (2 * shift));
            masks[(kEndSignature >> (32 + shift)) & 0xff] |= static_cast<std::uint16_t>(1u << (2 * shift + 1));
        }
    }
};

const SecondByteTable kTable;

}  // namespace

void find_signatures(std::span<const std::uint8_t> data, std::size_t from, std::size_t to, std::vector<Signature>& out) {
    if (data.size() < 6) return;
    to = std::min(to, data.size() - 5);
    const std::uint8_t* d = data.data();
    for (std::size_t i = from; i < to; ++i) {
        const std::uint16_t mask = kTable.masks[d[i + 1]];
        if (mask == 0) continue;
        std::uint64_t word = 0;
        for (std::size_t k = 0; k < 8; ++k) word = (word << 8) | (i + k < data.size() ? d[i + k] : 0u);
        for (unsigned shift = 0; shift < 8; ++shift) {
            const unsigned pair = (mask >> (2 * shift)) & 3u;
            if (pair == 0) continue;
            const std::uint64_t got = (word >> (16 - shift)) & 0xffffffffffffULL;
            const std::uint64_t bit = 8 * std::uint64_t{i} + shift;
            // A signature that starts at shift 0 ends in byte i+5; the others need byte i+6.
            if (shift > 0 && i + 6 >= data.size()) continue;
            if ((pair & 1u) && got == kBlockSignature) out.push_back({bit, false});
            if ((pair & 2u) && got == kEndSignature) out.push_back({bit, true});
        }
    }
}

std::uint32_t bits_at(std::span<const std::uint8_t> data, std::uint64_t bit, unsigned n) {
    std::uint64_t v = 0;
    std::size_t at = static_cast<std::size_t>(bit / 8);
    const unsigned skip = static_cast<unsigned>(bit % 8);
    const unsigned bytes = (skip + n + 7) / 8;
    for (unsigned k = 0; k < bytes; ++k) v = (v << 8) | (at + k < data.size() ? data[at + k] : 0u);
    const unsigned spare = 8 * bytes - skip - n;
    return static_cast<std::uint32_t>((v >> spare) & ((std::uint64_t{1} << n) - 1));
}

Decoded decode_block(std::span<const std::uint8_t> data, std::uint64_t begin, int level, std::vector<std::uint8_t>& out,
                     bzip2::BlockDecoder& decoder, std::size_t limit) {
    Decoded d;
    out.clear();
    const bzip2::BlockHead head = decoder.read(data, begin, level);
    if (head.status == bzip2::Status::truncated) d.result = BlockResult::truncated;
    if (head.status != bzip2::Status::block) return d;
    d.result = drain_block(decoder, out, limit);
    if (d.result != BlockResult::damaged) d.end = head.end_bit;
    return d;
}

BlockResult drain_block(bzip2::BlockDecoder& decoder, std::vector<std::uint8_t>& out, std::size_t limit) {
    out.resize(std::min<std::size_t>(limit, 1024 * 1024));
    std::size_t produced = 0;
    for (;;) {
        if (produced == out.size()) {
            if (produced >= limit) return BlockResult::more;
            out.resize(std::min(limit, 2 * out.size()));
        }
        const std::ptrdiff_t k = decoder.drain(std::span(out).subspan(produced));
        if (k < 0) break;
        if (k == 0) {
            if (!decoder.drained()) break;
            out.resize(produced);
            return BlockResult::ok;
        }
        produced += static_cast<std::size_t>(k);
    }
    out.clear();
    return BlockResult::damaged;
}

}  // namespace bzip2_split

namespace {

using bzip2_split::BlockResult;
using bzip2_split::Signature;

constexpr std::size_t kReadChunk = 1024 * 1024;
// The output of one block a worker gives at a time: a whole block of the largest level, where
// its runs do not expand it; the rest of a longer one comes on the calling thread.
constexpr std::size_t kPieceBytes = 1024 * 1024;
// The fewest bits a worker is given from a block's start (where there are that many).
constexpr std::uint64_t kMinSpan = 8 * 64 * 1024;

// Block decoders lent to the workers; a block that gives more than one piece keeps its
// decoder until its last byte is drained.
class DecoderShelf {
public:
    std::unique_ptr<bzip2::BlockDecoder> take() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!free_.empty()) {
                auto d = std::move(free_.back());
                free_.pop_back();
                return d;
            }
        }
        return std::make_unique<bzip2::BlockDecoder>();
    }
    void give(std::unique_ptr<bzip2::BlockDecoder> d) {
        std::lock_guard<std::mutex> hold(mutex_);
        free_.push_back(std::move(d));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<bzip2::BlockDecoder>> free_;
};

// Bytes held before the rest of a reader: what a stream's decoder takes over mid-way.
class PrefixReader final : public io::Reader {
public:
    PrefixReader(std::vector<std::uint8_t> head, std::unique_ptr<io::Reader> rest, std::optional<IoError> failed)
        : head_(std::move(head)), rest_(std::move(rest)), failed_(std::move(failed)) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (pos_ < head_.size()) {
            const std::size_t n = std::min(out.size(), head_.size() - pos_);
            std::memcpy(out.data(), head_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        if (failed_) return io::io_fail(*failed_);
        if (!rest_) return 0;
        return rest_->read(out);
    }

private:
    std::vector<std::uint8_t> head_;
    std::size_t pos_ = 0;
    std::unique_ptr<io::Reader> rest_;
    std::optional<IoError> failed_;
};

IoError corrupt() { return IoError::msg("corrupt bzip2 stream"); }

// Decodes bzip2 streams that follow one another, the blocks of each on worker threads.
//
// The calling thread reads the compressed bytes, finds the signatures and hands each span
// from a block signature to the next signature to a worker, at most two per worker ahead.
// The results are taken in order. Each signature is a candidate until the block before it
// decodes: a block whose span fails (a signature found by chance inside it cut it short) is
// decoded again on the calling thread from its start with every byte a block may reach, and
// the block after starts where it ends. Only a block that decodes with its CRC and ends at a
// signature gives output; the combined CRC is checked at each stream's end. Where a stream
// does not begin as one should, what follows is left to the one-thread decoder, which
// answers as it always does.
class ParallelBzip2Reader final : public io::Reader {
public:
    ParallelBzip2Reader(std::unique_ptr<io::Reader> in, const Wording& words, StreamEndSwitch end, unsigned threads)
        : in_(std::move(in)), words_(words), stop_(std::move(end)), jobs_(threads, 2 * std::size_t{threads}) {}

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failed_) return io::io_fail(*failed_);
        if (sequential_) return sequential_->read(out);
        if (out.empty()) return 0;
        while (out_pos_ == out_.size()) {
            if (draining_) {
                // The next bytes of a block of long runs.
                const BlockResult r = bzip2_split::drain_block(*draining_, out_, kPieceBytes);
                out_pos_ = 0;
                if (r == BlockResult::more) continue;
                shelf_->give(std::move(draining_));
                if (r == BlockResult::ok) continue;
                failed_ = words_.damaged_or(corrupt());
                return io::io_fail(*failed_);
            }
            if (done_) return 0;
            if (auto ok = advance(); !ok) {
                failed_ = ok.error();
                return io::io_fail(*failed_);
            }
            if (sequential_) return sequential_->read(out);
        }
        const std::size_t n = std::min(out.size(), out_.size() - out_pos_);
        std::memcpy(out.data(), out_.data() + out_pos_, n);
        out_pos_ += n;
        return n;
    }

private:
    struct Piece {
        std::uint64_t begin = 0, end = 0;  // absolute bits; end once decoded
        int level = 0;
        BlockResult result = BlockResult::damaged;
        std::vector<std::uint8_t> data;
        std::unique_ptr<bzip2::BlockDecoder> decoder;  // with BlockResult::more: the rest
    };

    // ---- the compressed bytes held, from the current position on ----

    std::uint64_t held_end() const { return base_ + buf_.size(); }
    bool can_read() const { return in_ && !in_eof_ && !in_error_; }
    std::span<const std::uint8_t> held() const { return buf_; }

    // Reads one more chunk and finds the signatures in it. False at the end of the input.
    bool fill() {
        if (!can_read()) return false;
        // Drop what lies before the current position once that is most of the buffer.
        const std::uint64_t keep = std::min(pos_ / 8, scan_);
        if (keep > base_ && keep - base_ >= buf_.size() / 2) {
            const std::size_t drop = static_cast<std::size_t>(keep - base_);
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
            base_ += drop;
        }
        const std::size_t old = buf_.size();
        buf_.resize(old + kReadChunk);
        auto n = in_->read(std::span(buf_).subspan(old));
        if (!n) {
            buf_.resize(old);
            in_error_ = n.error();
            return false;
        }
        buf_.resize(old + *n);
        if (*n == 0) in_eof_ = true;
        scan();
        return *n > 0;
    }

    // Finds the signatures starting at bytes that have 7 bytes after them (or all, at the end).
    void scan() {
        const std::uint64_t limit = in_eof_ ? held_end() : (held_end() >= 7 ? held_end() - 6 : 0);
        if (scan_ >= limit) return;
        found_.clear();
        bzip2_split::find_signatures(held(), static_cast<std::size_t>(scan_ - base_),
                                     static_cast<std::size_t>(limit - base_), found_);
        for (Signature s : found_) cands_.push_back({s.bit + 8 * base_, s.end});
        scan_ = limit;
    }

    // Reads until the bytes below `byte` are held (or the input ends).
    bool hold_until(std::uint64_t byte) {
        while (held_end() < byte)
            if (!fill()) return false;
        return true;
    }
    // Reads until the signatures starting below bit `bit` are known.
    void scan_until(std::uint64_t bit) {
        while (scan_ * 8 <= bit)
            if (!fill()) break;
    }

    std::uint32_t bits(std::uint64_t bit, unsigned n) const { return bzip2_split::bits_at(held(), bit - 8 * base_, n); }

    // The index of the first candidate at or after `bit`.
    std::size_t cand_from(std::uint64_t bit) const {
        return static_cast<std::size_t>(
            std::lower_bound(cands_.begin(), cands_.end(), bit, [](const Signature& s, std::uint64_t b) { return s.bit < b; }) -
            cands_.begin());
    }

    void prune() {
        while (!cands_.empty() && cands_.front().bit < pos_ && next_job_ > 0) {
            cands_.pop_front();
            --next_job_;
        }
    }

    // ---- the workers ----

    // The block at `begin` decoded here, from every byte held up to `end`.
    Piece decode(std::uint64_t begin, std::uint64_t end, int level) {
        const std::uint64_t first = begin / 8;
        auto view = held().subspan(static_cast<std::size_t>(first - base_),
                                   static_cast<std::size_t>(std::min(held_end(), (end + 7) / 8) - first));
        return decoded(view, begin, first, level, *shelf_);
    }

    static Piece decoded(std::span<const std::uint8_t> bytes, std::uint64_t begin, std::uint64_t first, int level,
                         DecoderShelf& shelf) {
        Piece p;
        p.begin = begin;
        p.level = level;
        auto decoder = shelf.take();
        const bzip2_split::Decoded d = bzip2_split::decode_block(bytes, begin - 8 * first, level, p.data, *decoder, kPieceBytes);
        if (d.result == BlockResult::more) p.decoder = std::move(decoder);
        else shelf.give(std::move(decoder));
        p.result = d.result;
        p.end = d.end + 8 * first;
        return p;
    }

    // Hands out the blocks ahead, as many as the workers may hold.
    void dispatch() {
        while (!jobs_.full()) {
            if (next_job_ >= cands_.size()) {
                if (!can_read() || held_end() - std::min(held_end(), dispatch_from_ / 8) > bzip2_split::kMaxBlockBytes ||
                    !fill())
                    return;
                continue;
            }
            const Signature c = cands_[next_job_];
            if (c.bit < pos_) {  // passed over already
                ++next_job_;
                continue;
            }
            if (c.end) {
                // A stream that follows at the next byte sets the level of the blocks after it.
                const std::uint64_t head = (c.bit + 80 + 7) / 8;
                if (held_end() < head + 4 && can_read()) {
                    if (!fill()) return;
                    continue;
                }
                if (held_end() >= head + 4) {
                    const auto* h = held().data() + (head - base_);
                    if (h[0] == 'B' && h[1] == 'Z' && h[2] == 'h' && h[3] >= '1' && h[3] <= '9') job_level_ = h[3] - '0';
                }
                ++next_job_;
                dispatch_from_ = c.bit;
                continue;
            }
            if (next_job_ + 1 >= cands_.size()) {
                if (!can_read() || held_end() - c.bit / 8 > bzip2_split::kMaxBlockBytes || !fill()) return;
                continue;
            }
            // The span runs to the first signature at least kMinSpan on: one found by chance
            // near a block's start (its tables can spell one) then costs nothing, and a short
            // block just comes with the next ones' bytes.
            std::size_t last = next_job_ + 1;
            while (last + 1 < cands_.size() && cands_[last].bit - c.bit < kMinSpan) ++last;
            if (cands_[last].bit - c.bit < kMinSpan && can_read() && held_end() - c.bit / 8 <= bzip2_split::kMaxBlockBytes) {
                if (!fill()) return;
                continue;
            }
            const std::uint64_t end = cands_[last].bit;
            const std::uint64_t first = c.bit / 8;
            auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
                buf_.begin() + static_cast<std::ptrdiff_t>(first - base_),
                buf_.begin() + static_cast<std::ptrdiff_t>((end + 7) / 8 - base_));
            const std::uint64_t begin = c.bit;
            const int level = job_level_;
            jobs_.give([bytes, begin, first, level, shelf = shelf_] { return decoded(*bytes, begin, first, level, *shelf); });
            starts_.push_back(begin);
            ++next_job_;
            dispatch_from_ = c.bit;
        }
    }

    // ---- the stream, in order ----

    // Leaves everything from the current byte on to the one-thread decoder.
    io::IoResult<void> hand_over() {
        std::vector<std::uint8_t> rest(buf_.begin() + static_cast<std::ptrdiff_t>(pos_ / 8 - base_), buf_.end());
        auto in = std::make_unique<PrefixReader>(std::move(rest), std::move(in_), in_error_);
        sequential_ = bzip2_decoder(std::move(in), words_, stop_);
        return {};
    }

    // Moves on to the next block's output, a stream's end, or the end.
    io::IoResult<void> advance() {
        for (;;) {
            if (at_stream_start_) {
                // A stream begins at a byte: its header, then a signature.
                hold_until(pos_ / 8 + 4);
                const std::uint64_t avail = held_end() - pos_ / 8;
                if (avail == 0 && in_eof_ && streams_ > 0) {
                    done_ = true;
                    return {};
                }
                if (avail < 4) return hand_over();
                const auto* h = held().data() + (pos_ / 8 - base_);
                if (!(h[0] == 'B' && h[1] == 'Z' && h[2] == 'h' && h[3] >= '1' && h[3] <= '9')) return hand_over();
                const int level = h[3] - '0';
                scan_until(pos_ + 32);
                const std::size_t at = cand_from(pos_ + 32);
                if (at >= cands_.size() || cands_[at].bit != pos_ + 32) return hand_over();
                if (streams_ == 0) job_level_ = level;
                level_ = level;
                combined_ = 0;
                pos_ += 32;
                ++streams_;
                at_stream_start_ = false;
                continue;
            }
            // A result handed out for a candidate passed over is dropped.
            while (!starts_.empty() && starts_.front() < pos_) {
                starts_.pop_front();
                (void)jobs_.take();
            }
            prune();
            dispatch();
            const std::size_t at = cand_from(pos_);
            // The current position is always a signature: where a stream's header ends, or
            // where a block that decoded ended.
            if (cands_[at].end) {
                if (!hold_until((pos_ + 80 + 7) / 8)) return cut_short();
                if (bits(pos_ + 48, 32) != combined_) return io::io_fail(words_.damaged_or(corrupt()));
                pos_ = (pos_ + 80 + 7) / 8 * 8;
                at_stream_start_ = true;
                if (stop_ && stop_->after_member) {
                    done_ = true;
                    return {};
                }
                continue;
            }
            std::optional<Piece> piece;
            if (!starts_.empty() && starts_.front() == pos_) {
                starts_.pop_front();
                piece = jobs_.take();
            }
            auto good = [&] {
                return piece && (piece->result == BlockResult::ok || piece->result == BlockResult::more) &&
                       piece->level == level_ && is_signature(piece->end);
            };
            if (!good()) {
                if (piece && piece->decoder) shelf_->give(std::move(piece->decoder));
                // Again on this thread, with all a block may take.
                while (held_end() - pos_ / 8 < bzip2_split::kMaxBlockBytes && fill()) {
                }
                piece = decode(pos_, pos_ + 8 * std::uint64_t{bzip2_split::kMaxBlockBytes}, level_);
                if (piece->result == BlockResult::truncated) {
                    if (held_end() - pos_ / 8 >= bzip2_split::kMaxBlockBytes) return io::io_fail(words_.damaged_or(corrupt()));
                    return cut_short();
                }
                if (piece->result != BlockResult::ok && piece->result != BlockResult::more)
                    return io::io_fail(words_.damaged_or(corrupt()));
                if (!is_signature(piece->end)) {
                    // The next block or the stream's end should begin here.
                    if (!in_error_ && !in_eof_) return io::io_fail(words_.damaged_or(corrupt()));
                    if (held_end() * 8 < piece->end + 48) return cut_short();
                    return io::io_fail(words_.damaged_or(corrupt()));
                }
            }
            combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ bits(pos_ + 48, 32);
            pos_ = piece->end;
            out_ = std::move(piece->data);
            out_pos_ = 0;
            draining_ = std::move(piece->decoder);
            return {};
        }
    }

    // Whether a signature starts at bit `bit` (reading on until that is known).
    bool is_signature(std::uint64_t bit) {
        scan_until(bit);
        const std::size_t at = cand_from(bit);
        return at < cands_.size() && cands_[at].bit == bit;
    }

    // The input ends inside a block, or fails before its end.
    tl::unexpected<IoError> cut_short() const {
        if (in_error_) return io::io_fail(*in_error_);
        return io::io_fail(words_.truncated_or(IoError::unexpected_eof()));
    }

    std::unique_ptr<io::Reader> in_;
    Wording words_;
    StreamEndSwitch stop_;
    std::unique_ptr<io::Reader> sequential_;
    std::optional<IoError> failed_;

    std::vector<std::uint8_t> buf_;  // compressed bytes from base_ on
    std::uint64_t base_ = 0;
    bool in_eof_ = false;
    std::optional<IoError> in_error_;
    std::uint64_t scan_ = 0;          // the first byte whose signatures are not yet known
    std::deque<Signature> cands_;     // absolute bits, in order
    std::vector<Signature> found_;
    std::size_t next_job_ = 0;        // the first candidate not yet handed out
    std::uint64_t dispatch_from_ = 0; // the last candidate handed out or passed
    int job_level_ = 9;
    std::deque<std::uint64_t> starts_;

    std::uint64_t pos_ = 0;  // absolute bit: a stream's start, or a signature
    bool at_stream_start_ = true;
    unsigned streams_ = 0;
    int level_ = 9;
    std::uint32_t combined_ = 0;
    bool done_ = false;

    std::vector<std::uint8_t> out_;
    std::size_t out_pos_ = 0;
    std::unique_ptr<bzip2::BlockDecoder> draining_;  // the block whose next bytes come after out_
    std::shared_ptr<DecoderShelf> shelf_ = std::make_shared<DecoderShelf>();

    OrderedJobs<Piece> jobs_;  // last: its workers end before the rest goes
};

}  // namespace

std::unique_ptr<io::Reader> threaded_bzip2_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end, unsigned threads) {
    if (threads <= 1) return bzip2_decoder(std::move(in), std::move(end));
    return std::make_unique<ParallelBzip2Reader>(std::move(in), Wording{}, std::move(end), threads);
}

std::unique_ptr<io::Reader> threaded_bzip2_decoder(std::unique_ptr<io::Reader> in, const Wording& words, unsigned threads) {
    if (threads <= 1) return bzip2_decoder(std::move(in), words);
    return std::make_unique<ParallelBzip2Reader>(std::move(in), words, nullptr, threads);
}

}  // namespace kestravon::codec
