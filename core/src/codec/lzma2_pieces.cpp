// LZMA2 pieces decoded on workers and joined in order.
#include "codec/lzma2_pieces.hpp"

#include "codec/lzma_dec.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>

#include <unistd.h>

#include <lzma.h>

#include "codec/parallel.hpp"

namespace kestravon::codec {

std::optional<Lzma2Chunk> parse_lzma2_chunk(std::span<const std::uint8_t> b, bool& need) {
    need = false;
    if (b.empty()) {
        need = true;
        return std::nullopt;
    }
    const std::uint8_t c = b[0];
    Lzma2Chunk k;
    if (c == 0x00) return k;
    if (c == 0x01 || c == 0x02) {
        if (b.size() < 3) {
            need = true;
            return std::nullopt;
        }
        k.kind = Lzma2Chunk::Kind::Stored;
        k.dict_reset = c == 0x01;
        k.header = 3;
        k.packed = k.unpacked = ((std::uint32_t(b[1]) << 8) | b[2]) + 1;
        return k;
    }
    if (c < 0x80) return std::nullopt;
    k.kind = Lzma2Chunk::Kind::Lzma;
    k.dict_reset = c >= 0xE0;
    k.header = ((c >> 5) & 3) >= 2 ? 6 : 5;
    if (b.size() < k.header) {
        need = true;
        return std::nullopt;
    }
    k.unpacked = ((std::uint32_t(c & 0x1F) << 16) | (std::uint32_t(b[1]) << 8) | b[2]) + 1;
    k.packed = ((std::uint32_t(b[3]) << 8) | b[4]) + 1;
    return k;
}

namespace {

// The input of an LZMA2 stream, walked chunk by chunk: a whole chunk (at most 6 + 64 KiB) is
// always in the buffer before it is taken.
class ChunkSource {
public:
    explicit ChunkSource(io::Reader& in) : in_(in), buf_(kCapacity) {}

    enum class Next { Chunk, End, Broken };  // Broken: not a chunk, or cut short
    // The next chunk's header, left in place.
    io::IoResult<Next> peek(Lzma2Chunk& chunk) {
        for (;;) {
            bool need = false;
            auto k = parse_lzma2_chunk(std::span(buf_.data() + pos_, end_ - pos_), need);
            if (k) {
                chunk = *k;
                if (k->kind == Lzma2Chunk::Kind::End) return Next::End;
                if (auto ok = fill(k->header + k->packed); !ok) return tl::unexpected(ok.error());
                return end_ - pos_ >= k->header + k->packed ? Next::Chunk : Next::Broken;
            }
            if (!need || eof_) return Next::Broken;
            if (auto ok = fill(end_ - pos_ + 1); !ok) return tl::unexpected(ok.error());
            if (end_ - pos_ == 0 && eof_) return Next::Broken;
        }
    }
    // The chunk peek() found, appended to `out`.
    void take(const Lzma2Chunk& chunk, std::vector<std::uint8_t>& out) {
        const std::size_t n = chunk.header + chunk.packed;
        out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
    }
    // The bytes not taken yet, as they stand (the buffered ones first).
    io::IoResult<std::size_t> read_raw(std::span<std::uint8_t> out) {
        if (pos_ < end_) {
            std::size_t n = std::min(out.size(), end_ - pos_);
            std::memcpy(out.data(), buf_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        if (eof_) return 0;
        return in_.read(out);
    }

private:
    static constexpr std::size_t kCapacity = 2 * (65536 + 6);
    // At least `n` bytes buffered, unless the input ends first.
    io::IoResult<void> fill(std::size_t n) {
        if (end_ - pos_ >= n || eof_) return {};
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        while (end_ < n && !eof_) {
            auto got = in_.read(std::span(buf_.data() + end_, buf_.size() - end_));
            if (!got) return tl::unexpected(got.error());
            if (*got == 0) eof_ = true;
            end_ += *got;
        }
        return {};
    }

    io::Reader& in_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
};

// A piece's decoded bytes, or why it did not decode.
struct PieceOut {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t room = 0;  // what `data` holds
    bool ok = false;
};

// An output buffer handed on from a piece read to the next one decoded.
struct Spare {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t room = 0;
};

// Decodes one piece (its chunks, an end marker after them) whole, into `spare` when it is large
// enough.
PieceOut decode_piece(const std::vector<std::uint8_t>& in, std::uint64_t out_size, std::uint32_t dict,
                      const std::atomic<bool>& stop, Spare* spare) {
    PieceOut r;
    const std::size_t n = static_cast<std::size_t>(out_size);
    const std::size_t room = n + lzmadec::kWholeSlack;
    if (spare && spare->data && spare->room >= room) {
        r.data = std::move(spare->data);
        r.room = spare->room;
    } else {
        r.data.reset(new (std::nothrow) std::uint8_t[room]);
        r.room = room;
    }
    if (!r.data) return r;
    const std::uint64_t d = std::max<std::uint64_t>(std::min<std::uint64_t>(dict, out_size), LZMA_DICT_SIZE_MIN);
    r.ok = lzmadec::lzma2_decode_whole(in, std::span(r.data.get(), n), lzmadec::kWholeSlack, d, &stop);
    if (!r.ok) r.data.reset();
    return r;
}

// What a sequential decoder reads: bytes held already, then the chunks of the source up to the
// next dictionary reset (then an end marker), or, once the source is not a whole chain of
// chunks, the source's bytes as they stand to its end.
class PieceFeed final : public io::Reader {
public:
    PieceFeed(std::vector<std::uint8_t> held, ChunkSource& src, bool raw, std::uint64_t& cut, std::uint64_t size)
        : held_(std::move(held)), src_(src), raw_(raw), cut_(cut), size_(size) {}
    // A whole piece held already (its end marker included): the source is not read.
    explicit PieceFeed(std::vector<std::uint8_t> whole, ChunkSource& src, std::uint64_t& cut)
        : held_(std::move(whole)), src_(src), raw_(false), ended_(true), at_piece_(true), cut_(cut), size_(0) {}
    // Whether the source was left at a dictionary reset (the pieces after can be cut again).
    bool at_piece() const { return at_piece_; }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        for (;;) {
            if (pos_ < held_.size()) {
                std::size_t n = std::min(out.size(), held_.size() - pos_);
                std::memcpy(out.data(), held_.data() + pos_, n);
                pos_ += n;
                return n;
            }
            if (raw_) return src_.read_raw(out);
            if (ended_) return 0;
            held_.clear();
            pos_ = 0;
            Lzma2Chunk k;
            auto next = src_.peek(k);
            if (!next) return tl::unexpected(next.error());
            if (*next == ChunkSource::Next::Broken) {
                raw_ = true;
                continue;
            }
            if (*next == ChunkSource::Next::End || k.dict_reset || cut_ >= size_) {
                // The piece ends here; what follows is cut into pieces again.
                held_.push_back(0x00);
                ended_ = true;
                at_piece_ = *next == ChunkSource::Next::Chunk && cut_ < size_;
                continue;
            }
            src_.take(k, held_);
            cut_ += k.unpacked;
        }
    }

private:
    std::vector<std::uint8_t> held_;
    std::size_t pos_ = 0;
    ChunkSource& src_;
    bool raw_;
    bool ended_ = false, at_piece_ = false;  // (at_piece_: the cutting goes on after this piece)
    std::uint64_t& cut_;
    std::uint64_t size_;
};

class PiecesDecoder final : public io::Reader {
public:
    PiecesDecoder(std::unique_ptr<io::Reader> in, std::uint32_t dict, std::uint64_t size, unsigned threads,
                  const LzmaWording& words, std::uint64_t bound, std::uint64_t held)
        : in_(std::move(in)), src_(*in_), dict_(dict), size_(size), threads_(threads < 1 ? 1 : threads),
          words_(words), bound_(bound), budget_(held) {}
    ~PiecesDecoder() override {
        stop_.store(true);
        stream_.reset();
        jobs_.reset();  // joins the workers
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        for (;;) {
            if (cur_pos_ < cur_size_) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), cur_size_ - cur_pos_));
                std::memcpy(out.data(), cur_.get() + cur_pos_, n);
                cur_pos_ += n;
                return n;
            }
            if (cur_) {
                // Its buffer goes on to the next piece given to a worker, if one is given now.
                spare_.data = std::move(cur_);
                spare_.room = cur_room_;
            }
            cur_pos_ = cur_size_ = 0;
            if (stream_) {
                // The pieces after the head one are handed to the workers while it is read.
                if (head_)
                    if (auto ok = cut(); !ok) return tl::unexpected(ok.error());
                auto n = stream_->read(out);
                if (!n || *n > 0) return n;
                // The piece decoded as it was read has ended.
                const bool again = feed_->at_piece();
                stream_.reset();
                feed_ = nullptr;
                head_ = false;
                head_in_ = 0;
                if (!again) finished_ = true;
            }
            if (finished_ && queue_.empty()) return 0;
            if (auto ok = cut(); !ok) return tl::unexpected(ok.error());
            if (queue_.empty()) return 0;
            Entry e = std::move(queue_.front());
            queue_.pop_front();
            if (e.kind == Entry::Kind::Whole) {
                PieceOut got = jobs_->take();
                if (got.ok) {
                    cur_ = std::move(got.data);
                    cur_room_ = got.room;
                    cur_size_ = e.out;
                    // Its input's room goes on to the next piece cut.
                    e.in->clear();
                    spare_in_ = std::move(e.in);
                    continue;
                }
                // Decoded as it is read instead, from the start of this piece: the output up to
                // a fault and the fault itself are those of one decoder over the whole stream.
                std::vector<std::uint8_t> held = std::move(*e.in);
                held.pop_back();  // the end marker this piece was given
                for (Entry& later : queue_) {
                    if (later.kind == Entry::Kind::Whole) {
                        (void)jobs_->take();
                        later.in->pop_back();
                    }
                    held.insert(held.end(), later.in->begin(), later.in->end());
                }
                queue_.clear();
                if (partial_) held.insert(held.end(), partial_->in->begin(), partial_->in->end());
                partial_.reset();
                finished_ = true;
                start_stream(std::move(held), true, e.first);
                continue;
            }
            if (e.kind == Entry::Kind::Head) {
                start_head(std::move(*e.in), e.first);
                continue;
            }
            start_stream(std::move(*e.in), e.kind == Entry::Kind::Raw, e.first);
            if (e.kind == Entry::Kind::Raw) finished_ = true;
        }
    }

private:
    struct Entry {
        // Whole: decoded on a worker. Head: the first piece, held whole and decoded as it is
        // read (so that the output starts to flow at once, while workers decode the pieces
        // after it). Big: past the bound, decoded as it is read from the source. Raw: the rest
        // of a source that is not a whole chain of chunks, decoded as it is read.
        enum class Kind { Whole, Head, Big, Raw };
        Kind kind = Kind::Whole;
        // The piece's chunks (and, when whole, an end marker), shared with its job.
        std::shared_ptr<std::vector<std::uint8_t>> in = std::make_shared<std::vector<std::uint8_t>>();
        std::uint64_t out = 0;         // what it decodes to (when whole)
        std::uint64_t first = 0;       // where its output starts in the stream
    };

    void start_head(std::vector<std::uint8_t> whole, std::uint64_t first) {
        const std::size_t in = whole.size();
        start(std::make_unique<PieceFeed>(std::move(whole), src_, cut_), first);
        head_ = true;
        head_in_ = in;
    }
    void start_stream(std::vector<std::uint8_t> held, bool raw, std::uint64_t first) {
        start(std::make_unique<PieceFeed>(std::move(held), src_, raw, cut_, size_), first);
        head_ = false;
    }
    void start(std::unique_ptr<PieceFeed> feed, std::uint64_t first) {
        feed_ = feed.get();
        LzmaChain chain;
        chain.lzma2 = true;
        chain.props.dict = dict_;
        chain.size = size_ > first ? size_ - first : 0;
        auto dec = lzma_decoder(std::move(feed), chain, words_);
        if (dec) {
            stream_ = std::move(*dec);
        } else {
            stream_ = std::make_unique<Failing>(IoError::msg("LZMA decoder cannot start"));
        }
    }

    // What an entry holds: its input, and its output too once it is decoded on a worker.
    static std::uint64_t cost(const Entry& e) {
        return e.in->size() + (e.kind == Entry::Kind::Whole ? e.out + lzmadec::kWholeSlack : 0);
    }
    // What is held besides the piece being cut: the output being read, the head piece's
    // input while it is decoded, the pieces queued. (The buffers of the piece read last are
    // either taken by the pieces cut now, and counted with them, or let go once they are cut.)
    std::uint64_t held_besides_cut() const {
        std::uint64_t n = cur_ ? cur_room_ : 0;
        if (stream_ && head_) n += head_in_;
        for (const Entry& e : queue_) n += cost(e);
        return n;
    }

    // Cuts pieces while fewer than one per worker are in flight, the stream goes on and the
    // budget allows; a piece the budget stops part way is cut on from there at the next call.
    // The buffers left by the piece read last are used now or let go.
    io::IoResult<void> cut() {
        auto r = cut_pieces();
        spare_ = Spare{};
        spare_in_.reset();
        return r;
    }
    io::IoResult<void> cut_pieces() {
        while (!finished_ && (!stream_ || head_) && queue_.size() < threads_ &&
               (queue_.empty() || queue_.back().kind == Entry::Kind::Whole || queue_.back().kind == Entry::Kind::Head)) {
            if (!partial_) {
                partial_.emplace(Entry{});
                partial_->first = cut_;
                if (spare_in_) partial_->in = std::move(spare_in_);
            }
            Entry& e = *partial_;
            const std::uint64_t besides = held_besides_cut();
            bool started = e.out > 0;
            for (;;) {
                Lzma2Chunk k;
                auto next = src_.peek(k);
                if (!next) return tl::unexpected(next.error());
                if (*next == ChunkSource::Next::End || cut_ >= size_) {
                    if (!started) finished_ = true;
                    break;
                }
                if (*next == ChunkSource::Next::Broken || (!started && !k.dict_reset)) {
                    e.kind = Entry::Kind::Raw;
                    break;
                }
                if (started && k.dict_reset) break;
                if (e.out + k.unpacked > bound_ || e.in->size() + k.header + k.packed > in_bound()) {
                    e.kind = Entry::Kind::Big;
                    break;
                }
                // Past the budget the piece waits, unless nothing else is held.
                const std::uint64_t grown = cost(e) + k.header + k.packed + k.unpacked;
                if (besides > 0 && besides + grown > budget_) return {};
                src_.take(k, *e.in);
                e.out += k.unpacked;
                cut_ += k.unpacked;
                started = true;
            }
            Entry done = std::move(e);
            partial_.reset();
            if (done.kind == Entry::Kind::Whole && !started) break;
            if (done.kind == Entry::Kind::Whole && done.first == 0) {
                done.kind = Entry::Kind::Head;
                done.in->push_back(0x00);
                queue_.push_back(std::move(done));
            } else if (done.kind == Entry::Kind::Whole) {
                if (!jobs_) jobs_ = std::make_unique<OrderedJobs<PieceOut>>(threads_, threads_);
                done.in->push_back(0x00);
                std::shared_ptr<const std::vector<std::uint8_t>> in = done.in;
                const std::uint64_t out = done.out;
                queue_.push_back(std::move(done));
                auto spare = std::make_shared<Spare>();
                if (spare_.data && spare_.room >= out + lzmadec::kWholeSlack) std::swap(*spare, spare_);
                jobs_->give([in, out, spare, this] { return decode_piece(*in, out, dict_, stop_, spare.get()); });
            } else {
                queue_.push_back(std::move(done));
            }
        }
        return {};
    }

    // The most input a piece decoded whole may take: its output's bound and room for the
    // headers of the chunks that hold it stored.
    std::uint64_t in_bound() const { return bound_ + bound_ / 16 + 64; }

    class Failing final : public io::Reader {
    public:
        explicit Failing(IoError e) : e_(std::move(e)) {}
        io::IoResult<std::size_t> read(std::span<std::uint8_t>) override { return tl::unexpected(e_); }

    private:
        IoError e_;
    };

    std::unique_ptr<io::Reader> in_;
    ChunkSource src_;
    std::uint32_t dict_;
    std::uint64_t size_;
    unsigned threads_;
    LzmaWording words_;
    std::uint64_t bound_;
    std::uint64_t budget_;   // what the pieces held at once may take
    std::uint64_t cut_ = 0;  // the output of the chunks taken from the source so far
    std::deque<Entry> queue_;
    std::optional<Entry> partial_;  // a piece cut part way (its chunks taken, not yet queued)
    std::unique_ptr<std::uint8_t[]> cur_;
    std::uint64_t cur_pos_ = 0, cur_size_ = 0, cur_room_ = 0;
    Spare spare_;                                     // the buffer of the piece read last
    std::shared_ptr<std::vector<std::uint8_t>> spare_in_;  // the input of the piece read last, emptied
    PieceFeed* feed_ = nullptr;
    std::unique_ptr<io::Reader> stream_;  // a piece decoded as it is read (owns feed_)
    bool finished_ = false;
    bool head_ = false;  // stream_ is the head piece, held whole: the source is free to cut
    std::uint64_t head_in_ = 0;  // the head piece's input, while it is decoded
    std::atomic<bool> stop_{false};
    std::unique_ptr<OrderedJobs<PieceOut>> jobs_;  // last: its workers end first
};

}  // namespace

io::IoResult<std::optional<std::vector<std::uint64_t>>> lzma2_piece_sizes(io::Reader& in) {
    ChunkSource src(in);
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint8_t> scratch;
    for (;;) {
        Lzma2Chunk k;
        auto next = src.peek(k);
        if (!next) return tl::unexpected(next.error());
        if (*next == ChunkSource::Next::End) return std::optional<std::vector<std::uint64_t>>(std::move(sizes));
        if (*next == ChunkSource::Next::Broken) return std::optional<std::vector<std::uint64_t>>();
        if (k.dict_reset) {
            sizes.push_back(0);
        } else if (sizes.empty()) {
            return std::optional<std::vector<std::uint64_t>>();
        }
        sizes.back() += k.unpacked;
        scratch.clear();
        src.take(k, scratch);
    }
}

io::IoResult<std::optional<Lzma2PieceStart>> lzma2_piece_at(io::Reader& in, std::uint64_t at) {
    ChunkSource src(in);
    std::optional<Lzma2PieceStart> last;
    Lzma2PieceStart pos;
    std::vector<std::uint8_t> scratch;
    for (;;) {
        Lzma2Chunk k;
        auto next = src.peek(k);
        if (!next) return tl::unexpected(next.error());
        if (*next == ChunkSource::Next::End) return last;
        if (*next == ChunkSource::Next::Broken) return std::optional<Lzma2PieceStart>();
        if (k.dict_reset) {
            last = pos;
        } else if (!last) {
            return std::optional<Lzma2PieceStart>();
        }
        if (pos.out + k.unpacked > at) return last;
        scratch.clear();
        src.take(k, scratch);
        pos.in += k.header + k.packed;
        pos.out += k.unpacked;
    }
}

std::uint64_t lzma2_held_budget(unsigned threads, std::uint64_t piece_bound) {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // Unknown memory: 4 GiB assumed.
    const std::uint64_t total =
        pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : std::uint64_t{4} << 30;
    const std::uint64_t per_threads = std::uint64_t(threads < 1 ? 1 : threads) * piece_bound;
    return std::min({per_threads, kLzma2HeldCap, total / 8});
}

std::unique_ptr<io::Reader> lzma2_pieces_decoder(std::unique_ptr<io::Reader> in, std::uint32_t dict,
                                                 std::uint64_t size, unsigned threads, const LzmaWording& words,
                                                 std::uint64_t piece_bound, std::uint64_t held) {
    if (held == 0) held = lzma2_held_budget(threads, piece_bound);
    return std::make_unique<PiecesDecoder>(std::move(in), dict, size, threads, words, piece_bound, held);
}

}  // namespace kestravon::codec
