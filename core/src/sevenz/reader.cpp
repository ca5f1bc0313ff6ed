/*
 * Parses a 7z archive's headers into block and file tables, then opens single files or walks
 * through them all. Reader::open checks the start header and passes the header bytes to
 * read_header, which unwraps encoded headers, fills main_ and matches the file list with the data
 * streams. Later code leans on those checks: FileCursor reads names and columns without bounds
 * checks, and GraphBuilder uses stream indices without testing their range again. GraphBuilder
 * links decoders backwards from a block's main output to its packed sections, FolderReader checks
 * the block's size and CRC on top, and EntryData cuts single files out of that stream. Since files
 * of a block lie one after another in it, they have to be read in order.
 */
#include "sevenz/reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "codec/ahead.hpp"
#include "codec/lzma2_pieces.hpp"
#include "sevenz/coders.hpp"
#include "text/text.hpp"

namespace kestravon::sevenz {

// Bind pairs and packed lists number the inputs of all coders in one row: with coders of 1 and 4
// inputs the total is 5, and the second coder owns inputs 1 to 4.
std::uint64_t Folder::total_in() const {
    std::uint64_t n = 0;
    for (const auto& c : coders) n += c.num_in;
    return n;
}

// Outputs are numbered in one row in the same way, and unpack_sizes has one entry for each of
// them.
std::uint64_t Folder::total_out() const {
    std::uint64_t n = 0;
    for (const auto& c : coders) n += c.num_out;
    return n;
}

namespace {

// Declares two variables in the scope where it stands, so it cannot be the unbraced body of an if
// or a loop, and a name can be used once per scope. The enclosing function has to return an
// SzResult.
#define SZ_TRY(var, expr)                                         \
    auto var##_res = (expr);                                      \
    if (!var##_res) return tl::unexpected(var##_res.error());    \
    auto var = std::move(*var##_res)
// Drops the value and keeps only the error path. The do-while makes it a single statement with a
// scope of its own, so it can be repeated within a function.
#define SZ_CHECK(expr)                                   \
    do {                                                 \
        auto check_res_ = (expr);                        \
        if (!check_res_) return tl::unexpected(check_res_.error()); \
    } while (0)

// Carries over the text only; the kind stays at its default, Stream.
SzError from_io(const IoError& e) { return SzError{e.text()}; }

// Puts the value together byte by byte, so neither alignment nor the host's byte order matters: 01
// 02 00 00 gives 513. The caller makes sure that four bytes are there.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }

// Cursor over header bytes; every read is bounds-checked.
class In {
public:
    // `cap` bounds every count by the archive's size as well as by the bytes left.
    In(std::span<const std::uint8_t> d, std::uint64_t cap) : d_(d), cap_(cap) {}
    // Each read checks the size before it moves p_, so p_ does not pass the end and this
    // subtraction does not wrap.
    std::size_t left() const { return d_.size() - p_; }

    SzResult<std::uint8_t> byte() {
        if (p_ >= d_.size()) return sz_malformed("header is truncated");
        return d_[p_++];
    }
    // The 7z variable-length number: the leading one bits of the first byte tell how many bytes
    // follow, lowest first, and the bits after the first zero are the top of the value. For 81 02
    // the first round takes 02 as the low byte, the second finds bit 0x40 clear and adds 1 << 8,
    // giving 258. A first byte of FF is followed by a full 64-bit value.
    SzResult<std::uint64_t> number() {
        SZ_TRY(first, byte());
        std::uint8_t mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                // Keeps the bits below the zero bit. For a first byte of FE the mask is 1, so
                // nothing is left and the seven bytes that followed are the whole value.
                std::uint64_t high = first & (mask - 1u);
                value |= high << (8 * i);
                return value;
            }
            SZ_TRY(b, byte());
            value |= std::uint64_t(b) << (8 * i);
            mask >>= 1;
        }
        return value;
    }
    // A count of items that each take at least one byte of what is left.
    SzResult<std::uint64_t> count(const char* what) {
        // Checked before callers size their vectors by it: with 10 bytes left, a count of 11 is
        // refused at once instead of after an allocation.
        SZ_TRY(n, number());
        if (n > left() || n > cap_) return sz_malformed(std::string("number of ") + what + " is out of range");
        return n;
    }
    SzResult<std::uint32_t> u32() {
        if (left() < 4) return sz_malformed("header is truncated");
        std::uint32_t v = le32(d_.data() + p_);
        p_ += 4;
        return v;
    }
    SzResult<std::uint64_t> u64() {
        if (left() < 8) return sz_malformed("header is truncated");
        std::uint64_t v = le64(d_.data() + p_);
        p_ += 8;
        return v;
    }
    // Returns a view into the header, not a copy, so the header buffer must outlive what is made
    // of it. The size is compared as 64 bits before it is narrowed.
    SzResult<std::span<const std::uint8_t>> bytes(std::uint64_t n) {
        if (n > left()) return sz_malformed("header is truncated");
        auto s = d_.subspan(p_, static_cast<std::size_t>(n));
        p_ += static_cast<std::size_t>(n);
        return s;
    }

private:
    std::span<const std::uint8_t> d_;
    std::uint64_t cap_;
    std::size_t p_ = 0;
};

// Items start at the top bit of each byte. Ten items take two bytes: item 0 is bit 0x80 of the
// first, item 9 is bit 0x40 of the second.
SzResult<std::vector<bool>> bit_vector(In& in, std::uint64_t n) {
    if ((n + 7) / 8 > in.left()) return sz_malformed("header is truncated");
    std::vector<bool> v(static_cast<std::size_t>(n));
    std::uint8_t b = 0, mask = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (mask == 0) {
            SZ_TRY(x, in.byte());
            b = x;
            mask = 0x80;
        }
        v[i] = (b & mask) != 0;
        mask >>= 1;
    }
    return v;
}

// AllAreDefined byte, then a bit vector when not all are.
SzResult<std::vector<bool>> defined_vector(In& in, std::uint64_t n) {
    SZ_TRY(all, in.byte());
    if (all != 0) {
        // With the "all" byte set no bits follow that could bound n, so a loose limit stands in
        // before the allocation: with 4 bytes left, up to 96 items pass.
        if (n > in.left() * 8 + 64) return sz_malformed("header is truncated");
        return std::vector<bool>(static_cast<std::size_t>(n), true);
    }
    return bit_vector(in, n);
}

// Gives n slots, although the header stores values only for the defined ones: the bits 101 are
// followed by two CRCs, which go to slots 0 and 2, and slot 1 stays empty.
SzResult<std::vector<std::optional<std::uint32_t>>> digests(In& in, std::uint64_t n) {
    SZ_TRY(def, defined_vector(in, n));
    std::vector<std::optional<std::uint32_t>> out(def.size());
    for (std::size_t i = 0; i < def.size(); ++i)
        if (def[i]) {
            SZ_TRY(c, in.u32());
            out[i] = c;
        }
    return out;
}

SzResult<void> read_pack_info(In& in, StreamsInfo& si) {
    SZ_TRY(pos, in.number());
    si.pack_pos = pos;
    SZ_TRY(n, in.count("pack streams"));
    si.pack_sizes.assign(static_cast<std::size_t>(n), 0);
    // An archive without pack streams may leave the size property out; otherwise it has to turn up
    // before kEnd.
    bool have_sizes = n == 0;
    for (;;) {
        SZ_TRY(id, in.number());
        if (id == kEnd) break;
        if (id == kSize) {
            for (auto& s : si.pack_sizes) {
                SZ_TRY(v, in.number());
                s = v;
            }
            have_sizes = true;
        } else if (id == kCRC) {
            // Pack stream CRCs are parsed just to move the cursor past them. Damage is looked for
            // in the decoded data, through the CRCs of blocks and files.
            SZ_CHECK(digests(in, n));
        } else {
            return sz_malformed("unexpected property in pack info");
        }
    }
    if (!have_sizes) return sz_malformed("pack stream sizes are missing");
    return {};
}

SzResult<void> check_folder_graph(Folder& f);

// Reads coders, then bind pairs, then packed indices, which follow one another with no ids between
// them, so the order is fixed. Output sizes and the CRC come later, from read_unpack_info.
SzResult<Folder> read_folder(In& in) {
    Folder f;
    SZ_TRY(nc, in.number());
    if (nc == 0) return sz_malformed("block has no coders");
    // A coder takes at least its flag byte, so a count above the bytes left cannot be right.
    if (nc > kMaxCodersInFolder || nc > in.left()) return sz_malformed("Block has too many coders");
    f.coders.resize(static_cast<std::size_t>(nc));
    for (auto& c : f.coders) {
        // The low four bits are the length of the id, 0x10 announces stream counts and 0x20
        // properties. A flag byte of 23 followed by 03 01 01 gives the id 0x030101 with
        // properties, and the stream counts keep their defaults.
        SZ_TRY(flags, in.byte());
        if (flags & 0x80) return sz_unsupported("unsupported method: alternative coder methods");
        unsigned id_size = flags & 0x0F;
        SZ_TRY(id, in.bytes(id_size));
        // An id of more than eight bytes does not fit the field. Its bytes have been stepped over
        // already, and the largest value takes its place, so the cut-off id cannot pass for a
        // known one.
        if (id_size > 8) {
            c.id = std::numeric_limits<std::uint64_t>::max();
        } else {
            for (auto b : id) c.id = c.id << 8 | b;
        }
        if (flags & 0x10) {
            SZ_TRY(ni, in.number());
            SZ_TRY(no, in.number());
            // Neither count may be 0: that keeps total_out - 1 below from wrapping and lets the
            // coder lookups rely on each coder owning at least one output.
            if (ni == 0 || no == 0 || ni > kMaxStreamsInCoder || no > kMaxStreamsInCoder)
                return sz_malformed("coder stream count is out of range");
            c.num_in = static_cast<std::uint32_t>(ni);
            c.num_out = static_cast<std::uint32_t>(no);
        }
        if (flags & 0x20) {
            SZ_TRY(ps, in.number());
            SZ_TRY(props, in.bytes(ps));
            c.props.assign(props.begin(), props.end());
        }
    }
    const std::uint64_t total_out = f.total_out(), total_in = f.total_in();
    // One output is the block's result and the others each feed an input, hence one bind pair
    // fewer than outputs. The check below also keeps total_in - nb from wrapping.
    const std::uint64_t nb = total_out - 1;
    if (nb > total_in) return sz_malformed("bind pairs are out of range");
    f.binds.resize(static_cast<std::size_t>(nb));
    for (auto& b : f.binds) {
        SZ_TRY(i, in.number());
        SZ_TRY(o, in.number());
        // This range check is what lets check_folder_graph and GraphBuilder index by these numbers
        // directly.
        if (i >= total_in || o >= total_out) return sz_malformed("bind pair points outside its block");
        b.in_index = i;
        b.out_index = o;
    }
    // Inputs without a bind pair are fed from packed streams. A BCJ2 coder with four inputs over
    // three single-stream coders has 7 inputs and 4 outputs: 3 bind pairs, so 4 packed streams.
    const std::uint64_t np = total_in - nb;
    if (np == 0) return sz_malformed("block has no packed stream");
    // A single packed stream has no index in the header, since it can only belong to the one input
    // that no bind pair feeds.
    if (np == 1) {
        for (std::uint64_t i = 0; i < total_in; ++i)
            if (std::none_of(f.binds.begin(), f.binds.end(), [&](const BindPair& b) { return b.in_index == i; })) {
                f.packed.push_back(i);
                break;
            }
        if (f.packed.empty()) return sz_malformed("block has no packed stream");
    } else {
        for (std::uint64_t k = 0; k < np; ++k) {
            SZ_TRY(i, in.number());
            if (i >= total_in) return sz_malformed("packed stream index is out of range");
            f.packed.push_back(i);
        }
    }
    // Besides checking, this fills in main_out and encrypted, which the rest of the reader needs.
    SZ_CHECK(check_folder_graph(f));
    return f;
}

// Each input is fed exactly once (by a bind pair or a packed stream), each output feeds at most
// one input, exactly one output is left as the block's result, and no coder feeds itself.
SzResult<void> check_folder_graph(Folder& f) {
    const std::uint64_t total_in = f.total_in(), total_out = f.total_out();
    std::vector<std::uint8_t> in_used(static_cast<std::size_t>(total_in), 0), out_used(static_cast<std::size_t>(total_out), 0);
    for (const auto& b : f.binds) {
        // The old value is tested: the first use finds 0 and passes, the second finds 1 and is
        // refused.
        if (in_used[b.in_index]++ || out_used[b.out_index]++) return sz_malformed("bind pairs are inconsistent");
    }
    // Uses the same marks as the bind pairs, so an input named both as bound and as packed is
    // caught as well.
    for (auto p : f.packed)
        if (in_used[p]++) return sz_malformed("packed stream index is inconsistent");
    std::uint64_t mains = 0;
    for (std::uint64_t o = 0; o < total_out; ++o)
        if (!out_used[o]) {
            f.main_out = o;
            ++mains;
        }
    if (mains != 1) return sz_malformed("block has no single output");
    // Cycle check: follow every coder's inputs back to packed streams.
    std::vector<std::uint64_t> first_in, first_out;
    std::uint64_t a = 0, b = 0;
    // Running totals give each coder's first index: coders with 1, 4 and 1 inputs start at 0, 1
    // and 5.
    for (const auto& c : f.coders) {
        first_in.push_back(a);
        first_out.push_back(b);
        a += c.num_in;
        b += c.num_out;
    }
    // Finds the last coder whose first output is not above `o`. This works because each coder has
    // at least one output, so the starts rise strictly.
    auto coder_of_out = [&](std::uint64_t o) {
        std::size_t c = 0;
        while (c + 1 < f.coders.size() && first_out[c + 1] <= o) ++c;
        return c;
    };
    // state: 0 new, 1 on the current path, 2 done
    std::vector<std::uint8_t> state(f.coders.size(), 0);
    std::vector<std::pair<std::size_t, std::uint32_t>> stack;  // coder, next input
    std::size_t root = coder_of_out(f.main_out);
    stack.push_back({root, 0});
    state[root] = 1;
    // A depth-first walk from the coder of the main output, with its own stack in place of
    // recursion. A coder is marked done once all its inputs have been followed.
    while (!stack.empty()) {
        // These are references into the stack, and the push_back below may move its storage. The
        // input counter is therefore advanced before the push, and neither name is used after it.
        auto& [c, j] = stack.back();
        if (j == f.coders[c].num_in) {
            state[c] = 2;
            stack.pop_back();
            continue;
        }
        std::uint64_t in = first_in[c] + j++;
        auto it = std::find_if(f.binds.begin(), f.binds.end(), [&](const BindPair& bp) { return bp.in_index == in; });
        // No bind pair feeds this input, so it comes from a packed stream and there is nothing
        // further to follow.
        if (it == f.binds.end()) continue;
        std::size_t d = coder_of_out(it->out_index);
        // State 1 means the walk came through this coder on the way here, so its output would
        // depend on itself. A coder in state 2 has been followed to the end and is not entered
        // again.
        if (state[d] == 1) return sz_malformed("bind pairs form a cycle");
        if (state[d] == 0) {
            state[d] = 1;
            stack.push_back({d, 0});
        }
    }
    // One AES coder anywhere in the block is enough. The flag decides whether later data errors
    // mention the password.
    for (const auto& c : f.coders)
        if (c.id == method::kAes) f.encrypted = true;
    return {};
}

// The order is fixed: all blocks, then the sizes of all their outputs, then optional CRCs up to
// kEnd.
SzResult<void> read_unpack_info(In& in, StreamsInfo& si) {
    SZ_TRY(id, in.number());
    if (id != kFolder) return sz_malformed("block list is missing");
    SZ_TRY(n, in.count("blocks"));
    SZ_TRY(external, in.byte());
    if (external != 0) return sz_unsupported("external block lists are not supported");
    si.folders.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        SZ_TRY(f, read_folder(in));
        si.folders.push_back(std::move(f));
    }
    SZ_TRY(id2, in.number());
    if (id2 != kCodersUnPackSize) return sz_malformed("block sizes are missing");
    for (auto& f : si.folders) {
        std::uint64_t outs = f.total_out();
        // Each size takes at least one byte, so the count is held against what is left before the
        // vector grows.
        if (outs > in.left()) return sz_malformed("header is truncated");
        f.unpack_sizes.resize(static_cast<std::size_t>(outs));
        // Sizes are given for each coder output, not just for the block, since GraphBuilder tells
        // each decoder how much it has to produce.
        for (auto& s : f.unpack_sizes) {
            SZ_TRY(v, in.number());
            s = v;
        }
    }
    for (;;) {
        SZ_TRY(t, in.number());
        if (t == kEnd) break;
        if (t == kCRC) {
            SZ_TRY(d, digests(in, n));
            // digests returned one slot per block, so this index stays within si.folders.
            for (std::size_t i = 0; i < d.size(); ++i) si.folders[i].crc = d[i];
        } else {
            return sz_malformed("unexpected property in block list");
        }
    }
    return {};
}

// Fills sub_sizes and sub_crcs, two lists that run over the substreams of all blocks in block
// order. FileCursor steps through both with one index, so each substream has to add exactly one
// entry to both.
SzResult<void> read_substreams(In& in, StreamsInfo& si) {
    // Without a count property each block holds a single substream.
    for (auto& f : si.folders) f.num_substreams = 1;
    SZ_TRY(t0, in.number());
    std::uint64_t t = t0;
    if (t == kNumUnPackStream) {
        std::uint64_t total = 0;
        for (auto& f : si.folders) {
            SZ_TRY(v, in.number());
            // Every substream but a block's last needs a size of at least one byte.
            if (v > in.left() + 1) return sz_malformed("number of files in a block is out of range");
            total += v;
            // The limit above looks at one block at a time, and many blocks could each come close
            // to it. The running total keeps the sum within the bytes left plus one free substream
            // per block.
            if (total > in.left() + si.folders.size()) return sz_malformed("number of files in a block is out of range");
            f.num_substreams = v;
        }
        // One size and one CRC slot per file with data: room for all of them at once.
        si.sub_sizes.reserve(static_cast<std::size_t>(total));
        si.sub_crcs.reserve(static_cast<std::size_t>(total));
        SZ_TRY(t1, in.number());
        t = t1;
    }
    bool have_sizes = t == kSize;
    for (auto& f : si.folders) {
        // A block without substreams stores no sizes and adds no entry.
        if (f.num_substreams == 0) continue;
        std::uint64_t sum = 0;
        if (have_sizes) {
            // All sizes but the last are stored, so the count starts at 1. In a block of 100 bytes
            // with three files, stored sizes of 30 and 50 leave 20 for the third.
            for (std::uint64_t k = 1; k < f.num_substreams; ++k) {
                SZ_TRY(s, in.number());
                // Compared with what remains rather than adding first, so a huge size cannot wrap
                // the sum, and the remainder taken after the loop cannot go below zero.
                if (s > f.unpack_size() - sum) return sz_malformed("file sizes exceed their block's size");
                sum += s;
                si.sub_sizes.push_back(s);
            }
        } else if (f.num_substreams > 1) {
            return sz_malformed("file sizes in a block are missing");
        }
        si.sub_sizes.push_back(f.unpack_size() - sum);
    }
    if (have_sizes) {
        SZ_TRY(t2, in.number());
        t = t2;
    }
    // The header lists CRCs only for substreams whose CRC is not known yet. A block with one
    // substream and a CRC of its own is left out: next to a block of three files, three CRCs are
    // expected, not four.
    std::uint64_t unknown = 0;
    for (auto& f : si.folders) {
        if (f.num_substreams == 1 && f.crc) continue;
        unknown += f.num_substreams;
    }
    std::vector<std::optional<std::uint32_t>> given;
    while (t != kEnd) {
        if (t == kCRC) {
            SZ_TRY(d, digests(in, unknown));
            given = std::move(d);
        } else {
            return sz_malformed("unexpected property in file streams");
        }
        SZ_TRY(t3, in.number());
        t = t3;
    }
    // Hands out the listed CRCs in order. The test in this loop has to match the one that counted
    // `unknown`, or the CRCs would slide to the wrong files.
    std::size_t gi = 0;
    for (auto& f : si.folders) {
        if (f.num_substreams == 1 && f.crc) {
            si.sub_crcs.push_back(f.crc);
            continue;
        }
        // When the header has no CRC list, the slots stay empty and those files are read without a
        // CRC check.
        for (std::uint64_t k = 0; k < f.num_substreams; ++k)
            si.sub_crcs.push_back(gi < given.size() ? given[gi++] : std::nullopt);
    }
    return {};
}

// Each part is optional but their order is fixed: `t` holds the id read ahead, and a part that is
// absent leaves it for the next test. What remains at the end must be kEnd.
SzResult<void> read_streams_info(In& in, StreamsInfo& si, std::uint64_t file_size) {
    SZ_TRY(t0, in.number());
    std::uint64_t t = t0;
    if (t == kPackInfo) {
        SZ_CHECK(read_pack_info(in, si));
        SZ_TRY(t1, in.number());
        t = t1;
    }
    if (t == kUnPackInfo) {
        SZ_CHECK(read_unpack_info(in, si));
        SZ_TRY(t1, in.number());
        t = t1;
    }
    bool subs = false;
    if (t == kSubStreamsInfo) {
        SZ_CHECK(read_substreams(in, si));
        subs = true;
        SZ_TRY(t1, in.number());
        t = t1;
    }
    if (t != kEnd) return sz_malformed("unexpected property in streams info");
    // With no substream part, each block is one file that takes over the block's size and CRC.
    if (!subs) {
        for (auto& f : si.folders) {
            f.num_substreams = 1;
            si.sub_sizes.push_back(f.unpack_size());
            si.sub_crcs.push_back(f.crc);
        }
    }
    // Pack streams must lie inside the file (`file_size` counts from the end of the signature
    // header, as pack positions do).
    std::uint64_t end = si.pack_pos;
    if (end > file_size) return sz_malformed("pack stream position out of range");
    for (auto s : si.pack_sizes) {
        // `end` is at most file_size here, so the subtraction cannot wrap. With a file_size of
        // 1000, a position of 900 and sizes 60 and 50, the first moves `end` to 960 and the second
        // is refused, as 50 is more than 40.
        if (s > file_size - end) return sz_malformed("pack stream size out of range");
        end += s;
    }
    std::uint64_t next = 0;
    for (auto& f : si.folders) {
        // Pack streams are dealt out in block order: after a block with four of them, the next
        // block starts at 4. The check below is what later allows pack_sizes to be indexed by
        // first_pack + k.
        f.first_pack = next;
        if (f.packed.size() > si.pack_sizes.size() - next) return sz_malformed("block offset out of range");
        next += f.packed.size();
    }
    return {};
}

// The bytes of a bit vector of `n` bits.
SzResult<std::span<const std::uint8_t>> bit_bytes(In& in, std::uint64_t n) {
    // Gives a view where bit_vector builds a copy: the file table keeps these spans, so large file
    // lists need not be unpacked.
    if ((n + 7) / 8 > in.left()) return sz_malformed("header is truncated");
    return in.bytes((n + 7) / 8);
}

// The set bits among the first `n` of a bit vector.
std::uint64_t count_bits(std::span<const std::uint8_t> v, std::uint64_t n) {
    std::uint64_t total = 0;
    const std::size_t whole = static_cast<std::size_t>(n / 8);
    for (std::size_t i = 0; i < whole; ++i) total += static_cast<std::uint64_t>(std::popcount(v[i]));
    // Masks the padding bits out of the last byte. For n = 10 the mask is 0xFF00 >> 2, whose low
    // byte is 0xC0, so the top two bits count.
    if (n % 8) total += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(v[whole] & (0xFF00u >> (n % 8)))));
    return total;
}

// Item 0 is the top bit of the first byte, item 10 sits in byte 1 under a shift of 5. The caller
// keeps `i` within the vector.
bool bit_at(std::span<const std::uint8_t> v, std::uint64_t i) {
    return (v[static_cast<std::size_t>(i >> 3)] >> (7 - (i & 7))) & 1;
}

// A column of `width`-byte values for `n` files: AllAreDefined (and the bit vector when not
// all are), the External byte, then the values that are defined.
SzResult<FileTable::Column> read_column(In& in, std::uint64_t n, std::size_t width, const char* external_text) {
    // An empty `defined` span in the result means that each file has a value. Values are stored
    // without gaps, so a reader has to count the defined files it has passed.
    FileTable::Column c;
    c.present = true;
    SZ_TRY(all, in.byte());
    std::uint64_t defined = n;
    if (all != 0) {
        if (n > in.left() * 8 + 64) return sz_malformed("header is truncated");
    } else {
        SZ_TRY(v, bit_bytes(in, n));
        c.defined = v;
        defined = count_bits(v, n);
    }
    SZ_TRY(external, in.byte());
    if (external != 0) return sz_malformed(external_text);
    // Dividing avoids a product that might overflow: with 20 bytes left and a width of 8, at most
    // two values fit.
    if (defined > in.left() / width) return sz_malformed("header is truncated");
    SZ_TRY(values, in.bytes(defined * width));
    c.values = values;
    return c;
}

// The properties of the file list of `n` files: each is checked as it comes and its place noted.
SzResult<void> read_files_info(In& in, std::uint64_t n, std::uint64_t cap, FileTable& t) {
    // Each property is cut out by its stated size and parsed with a cursor of its own. It cannot
    // run into the next one, and bytes it leaves unread are passed over.
    for (;;) {
        SZ_TRY(pt, in.number());
        if (pt == kEnd) break;
        SZ_TRY(ps, in.number());
        SZ_TRY(data, in.bytes(ps));
        In p(data, cap);
        switch (pt) {
            case kEmptyStream: {
                SZ_TRY(v, bit_bytes(p, n));
                t.empty_stream = v;
                t.num_empty = count_bits(v, n);
                // The empty-file and anti vectors have one bit per file without data. A new
                // empty-stream vector changes that number, so vectors noted earlier no longer fit
                // and are dropped.
                t.empty_file = t.anti = {};
                t.empty_file_bits = t.anti_bits = 0;
                break;
            }
            case kEmptyFile: {
                // One bit for each file without data, not for each file: with 5 files of which 2
                // have no data, two bits are read. The empty-stream property therefore has to come
                // first.
                SZ_TRY(v, bit_bytes(p, t.num_empty));
                t.empty_file = v;
                t.empty_file_bits = t.num_empty;
                break;
            }
            case kAnti: {
                SZ_TRY(v, bit_bytes(p, t.num_empty));
                t.anti = v;
                t.anti_bits = t.num_empty;
                break;
            }
            case kName: {
                SZ_TRY(external, p.byte());
                if (external != 0) return sz_unsupported("external file names are not supported");
                auto rest = data.subspan(1);
                std::size_t pos = 0;
                // Makes sure that n ends of names are there, because FileCursor::next looks for
                // them without a bounds check.
                for (std::uint64_t i = 0; i < n; ++i) {
                    for (;;) {
                        if (pos + 2 > rest.size()) return sz_malformed("file names are truncated");
                        // Names are UTF-16LE, so the end is a zero unit on an even offset. The
                        // bytes 41 00 00 01 have two zeros side by side but no end, which is why
                        // the step is two.
                        bool end = rest[pos] == 0 && rest[pos + 1] == 0;
                        pos += 2;
                        if (end) break;
                    }
                }
                t.has_names = true;
                t.names = rest;
                break;
            }
            case kCTime:
            case kATime:
            case kMTime: {
                SZ_TRY(c, read_column(p, n, 8, "external file times are not supported"));
                // The slots are creation, access and modification time; FileCursor::next lists its
                // fields in the same order.
                t.times[pt == kCTime ? 0 : pt == kATime ? 1 : 2] = c;
                break;
            }
            case kWinAttributes: {
                SZ_TRY(c, read_column(p, n, 4, "external attributes are not supported"));
                // A repeated attribute property is kept as a further column instead of replacing
                // the first; FileCursor::next lets the later ones win.
                t.attributes.push_back(c);
                break;
            }
            default:
                break;  // kDummy, kStartPos, kComment and anything newer: skipped by size
        }
    }
    return {};
}

}  // namespace

// Reads files_, which is filled only when the header was read with FileList::Build. An index past
// its end throws from at(), and a file without data counts as not encrypted.
bool Reader::is_encrypted(std::size_t file) const {
    const auto& f = files_.at(file);
    if (!f.has_stream || f.folder >= main_.folders.size()) return false;
    return main_.folders[f.folder].encrypted;
}

// Keeps pointers to both arguments, so they must outlive the cursor. Each attribute column gets
// its own position, as the columns can define different files.
FileCursor::FileCursor(const FileTable& table, const StreamsInfo& streams)
    : t_(&table), s_(&streams), attr_pos_(table.attributes.size(), 0) {}

// Returns false after the last file. It sets each field of `f` except the name, so one entry can
// be reused from call to call. `name` comes back as raw UTF-16LE bytes that point into the header.
// Positions are kept apart because names, times, attributes, files without data and files with
// data advance at different rates.
bool FileCursor::next(FileEntry& f, std::span<const std::uint8_t>& name) {
    // The table was checked when the header was read: every name is ended, every column
    // holds a value for each file it marks, and the files with data match the data streams.
    if (i_ >= t_->count) return false;
    const std::uint64_t i = i_++;
    if (t_->has_names) {
        const auto& names = t_->names;
        std::size_t end = name_pos_;
        while (names[end] != 0 || names[end + 1] != 0) end += 2;
        name = names.subspan(name_pos_, end - name_pos_);
        name_pos_ = end + 2;
    } else {
        name = {};
    }
    std::optional<std::uint64_t>* times[3] = {&f.ctime, &f.atime, &f.mtime};
    for (int k = 0; k < 3; ++k) {
        const auto& c = t_->times[k];
        // The position moves only for files that have a value. With the bits 1, 0, 1 the third
        // file reads value 1, and the second gets a reset so that nothing stays over from the file
        // before.
        if (c.present && (c.defined.empty() || bit_at(c.defined, i)))
            *times[k] = le64(c.values.data() + 8 * time_pos_[k]++);
        else
            times[k]->reset();
    }
    f.attributes.reset();
    // Columns are applied in header order, so when two define the same file the later value stays.
    for (std::size_t k = 0; k < attr_pos_.size(); ++k) {
        const auto& c = t_->attributes[k];
        if (c.defined.empty() || bit_at(c.defined, i)) f.attributes = le32(c.values.data() + 4 * attr_pos_[k]++);
    }
    f.has_stream = t_->empty_stream.empty() || !bit_at(t_->empty_stream, i);
    if (!f.has_stream) {
        // A file without data is a directory unless its empty-file bit is set. empty_ counts the
        // files without data seen so far, and comparing it with the number of bits also covers a
        // vector that is absent.
        const bool empty_file = empty_ < t_->empty_file_bits && bit_at(t_->empty_file, empty_);
        f.is_anti = empty_ < t_->anti_bits && bit_at(t_->anti, empty_);
        f.is_dir = !empty_file;
        ++empty_;
        f.size = 0;
        f.crc.reset();
        // The largest value stands for "no block"; range checks such as the one in is_encrypted
        // turn it away.
        f.folder = ~std::uint64_t(0);
        return true;
    }
    // A loop rather than a single test, because blocks may have no substreams at all. With counts
    // 2, 0 and 1, the third file with data goes to block 2.
    while (folder_ < s_->folders.size() && in_folder_ >= s_->folders[folder_].num_substreams) {
        ++folder_;
        in_folder_ = 0;
    }
    f.is_dir = f.is_anti = false;
    f.folder = folder_;
    // In range because read_header compared the number of files with data with the length of
    // sub_sizes.
    f.size = s_->sub_sizes[sub_];
    f.crc = s_->sub_crcs[sub_];
    ++sub_;
    ++in_folder_;
    return true;
}

// Joins the coders' names in stored order. The texts differ from method_name in places: kAes reads
// "AES" here and "7zAES" there, and a method without a name here appears as a decimal number, not
// in hex. An unknown block gives an empty string.
std::string Reader::folder_method(std::uint64_t folder) const {
    if (folder >= main_.folders.size()) return {};
    std::string out;
    for (const Coder& c : main_.folders[folder].coders) {
        const char* name = nullptr;
        switch (c.id) {
        case method::kCopy: name = "Copy"; break;
        case method::kDelta: name = "Delta"; break;
        case method::kX86:
        case method::kBcjX86: name = "BCJ"; break;
        case method::kBcj2: name = "BCJ2"; break;
        case method::kPpc:
        case method::kBcjPpc: name = "PPC"; break;
        case method::kIa64:
        case method::kBcjIa64: name = "IA64"; break;
        case method::kArm:
        case method::kBcjArm: name = "ARM"; break;
        case method::kArmt:
        case method::kBcjArmt: name = "ARMT"; break;
        case method::kSparc:
        case method::kBcjSparc: name = "SPARC"; break;
        case method::kArm64: name = "ARM64"; break;
        case method::kLzma2: name = "LZMA2"; break;
        case method::kLzma: name = "LZMA"; break;
        case method::kPpmd: name = "PPMd"; break;
        case method::kDeflate: name = "Deflate"; break;
        case method::kDeflate64: name = "Deflate64"; break;
        case method::kBzip2: name = "BZip2"; break;
        case method::kAes: name = "AES"; break;
        default: break;
        }
        if (!out.empty()) out += ' ';
        if (name) out += name;
        else out += "Method " + std::to_string(c.id);
    }
    return out;
}

// Packed bytes can be put down to one file only if it has the block to itself, so a block with
// another number of files gives nothing. All pack streams of the block are added up, which matters
// for BCJ2 with its four.
std::optional<std::uint64_t> Reader::folder_packed_alone(std::uint64_t folder) const {
    if (folder >= main_.folders.size()) return std::nullopt;
    const Folder& f = main_.folders[folder];
    if (f.num_substreams != 1) return std::nullopt;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < f.packed.size(); ++k) {
        std::uint64_t i = f.first_pack + k;
        if (i >= main_.pack_sizes.size()) return std::nullopt;
        total += main_.pack_sizes[i];
    }
    return total;
}

// Checks run from the outside in: size, signature, version, start header CRC, then place and CRC
// of the next header. No field is used before the check that covers it. `mode` decides whether the
// file list is built now or left for a FileCursor.
SzResult<std::unique_ptr<Reader>> Reader::open(std::unique_ptr<io::Reader> source, std::string password,
                                              FileList mode) {
    std::unique_ptr<Reader> r(new Reader());
    r->src_ = std::move(source);
    r->password_ = std::move(password);
    auto size = r->src_->seek(0, io::Whence::End);
    if (!size) return tl::unexpected(from_io(size.error()));
    r->file_size_ = *size;
    // Header counts are limited by this as well as by the bytes at hand, since a decoded header
    // can be much larger than the file it came from. A file of 100 bytes allows counts up to 7424.
    r->count_cap_ = 64 * r->file_size_ + 1024;
    if (auto s = r->src_->seek(0, io::Whence::Set); !s) return tl::unexpected(from_io(s.error()));
    std::uint8_t sh[kSignatureHeaderSize];
    if (r->file_size_ < kSignatureHeaderSize) return sz_malformed("not a 7z archive: the file is too short");
    if (auto ok = io::read_exact(*r->src_, sh); !ok) return tl::unexpected(from_io(ok.error()));
    if (!std::equal(kSignature.begin(), kSignature.end(), sh)) return sz_malformed("not a 7z archive: bad signature");
    // Only the major version is tested; the minor one is merely shown in the message.
    if (sh[6] != 0) return sz_unsupported("unsupported 7z version " + std::to_string(sh[6]) + "." + std::to_string(sh[7]));
    // The CRC at byte 8 covers the 20 bytes from 12 on: the next header's offset (8), its size (8)
    // and its CRC (4).
    if (crc32_update(0, std::span(sh + 12, 20)) != le32(sh + 8)) return sz_malformed("start header CRC mismatch");
    const std::uint64_t next_off = le64(sh + 12), next_size = le64(sh + 20);
    const std::uint32_t next_crc = le32(sh + 28);
    if (next_size == 0) {
        // An empty archive is the start header alone. Zero fields before other bytes (or with
        // an offset or a CRC) are a header that was never written or was lost, not an empty
        // archive.
        if (next_off != 0 || next_crc != 0 || r->file_size_ != kSignatureHeaderSize)
            return sz_malformed("header is missing");
        return r;
    }
    const std::uint64_t room = r->file_size_ - kSignatureHeaderSize;
    // Tested in two steps so that offset plus size cannot wrap. With room for 100 bytes and an
    // offset of 90, a size of 20 is refused, as only 10 are left.
    if (next_off > room || next_size > room - next_off) return sz_malformed("next header offset out of range");
    // Allocated only now, when the size is known to fit inside the file.
    std::vector<std::uint8_t> header(static_cast<std::size_t>(next_size));
    if (auto s = r->src_->seek(static_cast<std::int64_t>(kSignatureHeaderSize + next_off), io::Whence::Set); !s)
        return tl::unexpected(from_io(s.error()));
    if (auto ok = io::read_exact(*r->src_, header); !ok) return tl::unexpected(from_io(ok.error()));
    if (crc32_update(0, header) != next_crc) return sz_malformed("header CRC mismatch");
    SZ_CHECK(r->read_header(std::move(header), mode));
    return r;
}

// Decodes the first block of the streams info into memory; its output takes the place of the
// header that described it.
SzResult<std::vector<std::uint8_t>> Reader::decode_encoded_header(const StreamsInfo& si) {
    if (si.folders.empty()) return sz_malformed("encoded header has no block");
    const Folder& f = si.folders[0];
    const std::uint64_t size = f.unpack_size();
    // The allowed size grows with the file, with kMinHeaderBound as a floor for small archives and
    // kMaxEncodedHeader as the ceiling. Comparing with the quotient first avoids a product that
    // could overflow.
    const std::uint64_t bound = std::max(kMinHeaderBound, file_size_ > kMaxEncodedHeader / kMaxHeaderRatio
                                                               ? kMaxEncodedHeader
                                                               : file_size_ * kMaxHeaderRatio);
    if (size > std::min(bound, kMaxEncodedHeader)) return sz_malformed("encoded header is too large");
    SZ_TRY(stream, folder_stream(si, 0, *src_));
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(64 * 1024);
    // Room for what the header claims up to a modest size (no copying while it grows);
    // beyond that, grow with what arrives, not with what the header claims.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 16u << 20)));
    for (;;) {
        auto n = stream->read(buf);
        if (!n) {
            // A wrong password gives wrong input to the decoders below, which may fail on it long
            // before a CRC is compared, so the message brings up the password here too.
            if (f.encrypted)
                return sz_stream("cannot decode the encrypted header (wrong password?): " + n.error().text());
            return tl::unexpected(from_io(n.error()));
        }
        // The loop goes on until a read returns nothing, rather than stopping after `size` bytes,
        // because FolderReader compares the block's CRC on that last read.
        if (*n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (f.crc && crc32_update(0, out) != *f.crc) {
        if (f.encrypted) return sz_wrong_password("encrypted header does not decode: wrong password?");
        return sz_malformed("encoded header CRC mismatch");
    }
    return out;
}

SzResult<void> Reader::read_header(std::vector<std::uint8_t> header, FileList mode) {
    // A decoded header may itself be an encoded one. Four layers are unwrapped and a fifth is
    // refused, which puts an end to nesting.
    for (int depth = 0;; ++depth) {
        In in(header, count_cap_);
        SZ_TRY(t, in.number());
        if (t == kHeader) break;
        if (t != kEncodedHeader || depth >= 4) return sz_malformed("header has an unknown form");
        StreamsInfo si;
        SZ_CHECK(read_streams_info(in, si, file_size_ - kSignatureHeaderSize));
        SZ_TRY(decoded, decode_encoded_header(si));
        // The cursor `in` still points at the old bytes, so it must not be read after this; the
        // next round makes a new one.
        header = std::move(decoded);
    }
    In in(header, count_cap_);
    (void)in.byte();
    SZ_TRY(t0, in.number());
    std::uint64_t t = t0;
    if (t == kArchiveProperties) {
        // Archive properties are stepped over by size until a type of 0 ends them.
        for (;;) {
            SZ_TRY(pt, in.number());
            if (pt == 0) break;
            SZ_TRY(ps, in.number());
            SZ_CHECK(in.bytes(ps));
        }
        SZ_TRY(t1, in.number());
        t = t1;
    }
    if (t == kAdditionalStreamsInfo) {
        // Parsed only to find where it ends; `extra` is dropped.
        StreamsInfo extra;
        SZ_CHECK(read_streams_info(in, extra, file_size_ - kSignatureHeaderSize));
        SZ_TRY(t1, in.number());
        t = t1;
    }
    if (t == kMainStreamsInfo) {
        SZ_CHECK(read_streams_info(in, main_, file_size_ - kSignatureHeaderSize));
        SZ_TRY(t1, in.number());
        t = t1;
    }
    // Offsets relative to the first pack stream, worked out once for all blocks: sizes of 100, 50
    // and 30 give 0, 100 and 150.
    main_pack_offsets_.clear();
    std::uint64_t pack_off = 0;
    for (auto ps : main_.pack_sizes) {
        main_pack_offsets_.push_back(pack_off);
        pack_off += ps;
    }
    std::uint64_t with_stream = main_.sub_sizes.size();
    table_ = FileTable{};
    if (t == kFilesInfo) {
        SZ_TRY(n, in.count("files"));
        table_.count = n;
        SZ_CHECK(read_files_info(in, n, count_cap_, table_));
        // Each file with data needs exactly one substream: with 10 files of which 3 have no data,
        // there must be 7. FileCursor relies on this when it indexes sub_sizes and sub_crcs.
        if (n - table_.num_empty != with_stream) return sz_malformed("file list does not match the data streams");
        if (mode == FileList::Build) {
            files_.resize(static_cast<std::size_t>(n));
            // The number of files stands for "none yet", since no file has that index. The loop
            // below replaces it with the first file of each block, which is where open_file
            // starts.
            first_in_folder_.assign(main_.folders.size(), files_.size());
            FileCursor cursor(table_, main_);
            std::span<const std::uint8_t> name;
            for (std::size_t k = 0; k < files_.size(); ++k) {
                FileEntry& f = files_[k];
                cursor.next(f, name);
                f.name = text::utf16le_to_utf8(
                    std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
                if (f.has_stream && f.folder < first_in_folder_.size() && first_in_folder_[f.folder] == files_.size())
                    first_in_folder_[f.folder] = k;
            }
        }
        SZ_TRY(t1, in.number());
        t = t1;
    } else if (with_stream != 0) {
        // Data streams without a file list would belong to nobody, so this is refused; an archive
        // with neither is accepted.
        return sz_malformed("file list is missing");
    }
    if (t != kEnd) return sz_malformed("unexpected property in header");
    if (mode == FileList::Stream) {
        header_ = std::move(header);  // the table's views move with the buffer
    } else {
        // The header buffer dies with this call, so the views into it are dropped. files_ holds
        // its own copies of names and values.
        table_ = FileTable{};
    }
    return {};
}

namespace {

// The decoded output of a block: exactly its declared size, CRC-checked when the block has one.
class FolderReader final : public io::Reader {
public:
    FolderReader(std::unique_ptr<io::Reader> in, std::uint64_t size, std::optional<std::uint32_t> crc)
        : in_(std::move(in)), left_(size), crc_(crc) {}
    // The CRC is compared on the first read after the last byte, so a caller that stops once it
    // has the declared size does not learn of a mismatch.
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (left_ == 0) {
            if (crc_ && !checked_) {
                // Set before the comparison, so a mismatch is reported once and later reads return
                // 0.
                checked_ = true;
                if (running_ != *crc_) return io::io_fail(IoError::msg("CRC mismatch in block"));
            }
            return 0;
        }
        if (out.size() > left_) out = out.first(static_cast<std::size_t>(left_));
        auto n = in_->read(out);
        if (!n) return n;
        // Bytes are still owed here, so a read of nothing means that the decoder stopped short. An
        // empty buffer would look the same, so callers must not pass one before the end;
        // EntryData::read returns early in that case.
        if (*n == 0) return io::io_fail(IoError::msg("decoded block size does not match its declared size"));
        if (crc_) running_ = crc32_update(running_, out.first(*n));
        left_ -= *n;
        return n;
    }

private:
    std::unique_ptr<io::Reader> in_;
    std::uint64_t left_;
    std::optional<std::uint32_t> crc_;
    std::uint32_t running_ = 0;
    bool checked_ = false;
};

// Builds the readers of one block by recursion from its main output. output() collects a reader
// for each input of a coder and hands them to make_decoder; input() follows a bind pair to another
// output or opens a packed section. The index vectors must be filled in before output() is called.
// The builder itself is needed only while building.
struct GraphBuilder {
    const StreamsInfo& si;
    const Folder& f;
    io::Reader& src;
    DecodeContext& ctx;
    std::vector<std::uint64_t> first_in, first_out, pack_offsets;
    std::vector<std::uint8_t> visiting;

    std::size_t coder_of_out(std::uint64_t o) const {
        std::size_t c = 0;
        while (c + 1 < f.coders.size() && first_out[c + 1] <= o) ++c;
        return c;
    }
    // Null means that no bind pair feeds the input, so it has to be a packed one.
    const BindPair* bind_for_in(std::uint64_t in) const {
        for (const auto& b : f.binds)
            if (b.in_index == in) return &b;
        return nullptr;
    }

    SzResult<std::unique_ptr<io::Reader>> input(std::uint64_t in) {
        if (const BindPair* b = bind_for_in(in)) return output(b->out_index);
        for (std::size_t k = 0; k < f.packed.size(); ++k)
            if (f.packed[k] == in) {
                // packed lists the block's own streams, while pack_sizes and pack_offsets cover
                // the whole archive, so first_pack is added. The file offset is then the signature
                // header, the pack position and the stream's offset together.
                std::uint64_t idx = f.first_pack + k;
                return std::unique_ptr<io::Reader>(std::make_unique<SectionReader>(
                    src, kSignatureHeaderSize + si.pack_pos + pack_offsets[idx], si.pack_sizes[idx]));
            }
        return sz_malformed("block input is not connected");
    }

    SzResult<std::unique_ptr<io::Reader>> output(std::uint64_t out) {
        std::size_t c = coder_of_out(out);
        // The marks are not cleared on return. A coder has a single output here and an output
        // feeds at most one input, so coming back to a coder can only mean a loop.
        if (visiting[c]) return sz_malformed("bind pairs form a cycle");
        visiting[c] = 1;
        const Coder& coder = f.coders[c];
        if (coder.num_out != 1) return sz_unsupported("unsupported method: " + method_name(coder.id) + " with several outputs");
        // A branch filter fed directly by LZMA or LZMA2 is built with it in one make_decoder call.
        // The filter's inputs are then replaced by those of the coder below, and if that coder
        // does not qualify, the filter is built on its own further down.
        if (is_branch_filter(coder.id) && coder.num_in == 1) {
            if (const BindPair* b = bind_for_in(first_in[c])) {
                std::size_t d = coder_of_out(b->out_index);
                const Coder& lz = f.coders[d];
                if (is_lzma_family(lz.id) && lz.num_in == 1 && lz.num_out == 1 && !visiting[d]) {
                    // output() is not called for the lower coder, so it is marked by hand.
                    visiting[d] = 1;
                    SZ_TRY(in, input(first_in[d]));
                    std::vector<std::unique_ptr<io::Reader>> ins;
                    ins.push_back(std::move(in));
                    return make_decoder(coder, std::move(ins), f.unpack_sizes[out], ctx, &lz, f.unpack_sizes[b->out_index]);
                }
            }
        }
        std::vector<std::unique_ptr<io::Reader>> ins;
        // Inputs are added in index order, because make_decoder knows them by position only.
        for (std::uint32_t j = 0; j < coder.num_in; ++j) {
            SZ_TRY(in, input(first_in[c] + j));
            ins.push_back(std::move(in));
        }
        return make_decoder(coder, std::move(ins), f.unpack_sizes[out], ctx);
    }
};

}  // namespace

// `threads` of 0 means the Reader's own setting. The stream goes on reading from `src` and may
// hold decoders borrowed from `pool`, so both have to outlive it. ctx ends with this call, so
// decoders may take values from it but must not keep a reference to it.
SzResult<std::unique_ptr<io::Reader>> Reader::folder_stream(const StreamsInfo& si, std::size_t folder, io::Reader& src,
                                                            CoderPool* pool, unsigned threads) const {
    const Folder& f = si.folders.at(folder);
    DecodeContext ctx{password_, keys_, pool, threads > 0 ? threads : threads_};
    GraphBuilder g{si, f, src, ctx, {}, {}, {}, std::vector<std::uint8_t>(f.coders.size(), 0)};
    std::uint64_t a = 0, b = 0;
    for (const auto& c : f.coders) {
        g.first_in.push_back(a);
        g.first_out.push_back(b);
        a += c.num_in;
        b += c.num_out;
    }
    // Compared by address: main_ has its offsets ready, while the streams info of an encoded
    // header gets them summed up here.
    if (&si == &main_) {
        g.pack_offsets = main_pack_offsets_;
    } else {
        std::uint64_t off = 0;
        for (auto s : si.pack_sizes) {
            g.pack_offsets.push_back(off);
            off += s;
        }
    }
    SZ_TRY(out, g.output(f.main_out));
    return std::unique_ptr<io::Reader>(std::make_unique<FolderReader>(std::move(out), f.unpack_size(), f.crc));
}

namespace {

// One entry's data inside its block's stream.
class EntryData final : public io::Reader {
public:
    // Borrows the block's stream, which has to stand at the first byte of this entry. Reading the
    // entry to its end leaves it at the start of the next.
    EntryData(io::Reader* block, const FileEntry& f, bool encrypted)
        : block_(block), left_(f.size), crc_(f.crc), encrypted_(encrypted), name_(f.name) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        // Tested before the empty buffer, so that finish can set off the CRC check with an empty
        // span. As in FolderReader, the comparison happens once, after the last byte.
        if (left_ == 0) {
            if (crc_ && !checked_) {
                checked_ = true;
                if (running_ != *crc_) return fail_with("CRC mismatch in " + name_);
            }
            return 0;
        }
        if (out.empty()) return 0;
        if (out.size() > left_) out = out.first(static_cast<std::size_t>(left_));
        auto n = block_->read(out);
        if (!n) return fail_with(n.error().text());
        if (*n == 0) return fail_with("data of " + name_ + " ends early");
        if (crc_) running_ = crc32_update(running_, out.first(*n));
        left_ -= *n;
        return n;
    }

    // Reads what the step left unread (through `scratch`, allocated on first need) and checks the CRC.
    io::IoResult<void> finish(std::unique_ptr<std::uint8_t[]>& scratch) {
        constexpr std::size_t kScratch = 64 * 1024;
        // Each round either takes bytes off left_ or returns an error, since read treats an early
        // end as one, so the loop comes to an end.
        while (left_ > 0) {
            if (!scratch) scratch.reset(new std::uint8_t[kScratch]);
            if (auto n = read(std::span(scratch.get(), kScratch)); !n) return tl::unexpected(n.error());
        }
        // With left_ at 0 this empty read does nothing but compare the CRC, if that has not been
        // done yet.
        if (auto n = read({}); !n) return tl::unexpected(n.error());
        return {};
    }

private:
    // A wrong key mostly shows up as bad data or a failed CRC, so errors of encrypted entries
    // bring up the password.
    tl::unexpected<IoError> fail_with(const std::string& what) {
        if (encrypted_) return io::io_fail(IoError::msg("data error in encrypted file (wrong password?): " + what));
        return io::io_fail(IoError::msg(what));
    }
    io::Reader* block_;
    std::uint64_t left_;
    std::optional<std::uint32_t> crc_;
    std::uint32_t running_ = 0;
    bool checked_ = false, encrypted_;
    std::string name_;
};

}  // namespace

namespace {

// One file's data with its block's stream, which it owns.
class OwnedEntryData final : public io::Reader {
public:
    OwnedEntryData(std::unique_ptr<io::Reader> block, const FileEntry& f, bool encrypted)
        : block_(std::move(block)), data_(block_.get(), f, encrypted) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override { return data_.read(out); }

private:
    // Declared before data_, which holds a plain pointer to it: the stream is built first and
    // destroyed last.
    std::unique_ptr<io::Reader> block_;
    EntryData data_;
};

}  // namespace

SzResult<std::unique_ptr<io::Reader>> Reader::open_file(std::size_t i) { return open_file(i, *src_, nullptr); }

SzResult<std::unique_ptr<io::Reader>> Reader::open_file(std::size_t i, io::Reader& source, CoderPool* pool,
                                                       unsigned threads) const {
    if (i >= files_.size()) return sz_malformed("no such file");
    const FileEntry& f = files_[i];
    // A directory or empty file opens as a reader with no bytes, and no block is touched.
    if (!f.has_stream) return std::unique_ptr<io::Reader>(std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>()));
    const std::size_t fi = f.folder;
    const bool enc = main_.folders[fi].encrypted;
    SZ_TRY(block, folder_stream(main_, fi, source, pool, threads));
    std::unique_ptr<std::uint8_t[]> scratch;
    // A block is decoded from its start, so the files before this one are decoded and dropped
    // first. Their CRCs are checked on the way, and a fault in one of them makes this call fail.
    // The search begins at the block's first file, not at the start of the list.
    for (std::size_t j = fi < first_in_folder_.size() ? first_in_folder_[fi] : 0; j < i; ++j) {
        if (!files_[j].has_stream || files_[j].folder != fi) continue;
        EntryData before(block.get(), files_[j], enc);
        if (auto d = before.finish(scratch); !d) return tl::unexpected(from_io(d.error()));
    }
    return std::unique_ptr<io::Reader>(std::make_unique<OwnedEntryData>(std::move(block), f, enc));
}

// Tries to enter a block in the middle. An empty result is no error: it means the block has to be
// read from its start through folder_stream. On success `start` is the decoded offset of the
// stream's first byte, at or before `at`, and the caller skips the difference.
SzResult<std::optional<std::unique_ptr<io::Reader>>> Reader::folder_stream_at(std::size_t folder, std::uint64_t at,
                                                                              std::uint64_t& start,
                                                                              CoderPool* pool) const {
    using Stream = std::optional<std::unique_ptr<io::Reader>>;
    const Folder& f = main_.folders.at(folder);
    // Limited to blocks that are one plain LZMA2 coder over one pack stream. With a filter or
    // encryption on top, a place in the packed data would not be enough to start from.
    if (f.encrypted || f.packed.size() != 1 || f.coders.size() != 1 || f.coders[0].id != method::kLzma2 ||
        f.coders[0].num_in != 1 || f.coders[0].num_out != 1 || f.first_pack >= main_.pack_sizes.size())
        return Stream();
    const std::uint64_t base = kSignatureHeaderSize + main_.pack_pos + main_pack_offsets_[f.first_pack];
    const std::uint64_t packed_size = main_.pack_sizes[f.first_pack];
    SectionReader packed(*src_, base, packed_size);
    auto piece = codec::lzma2_piece_at(packed, at);
    if (!piece) return tl::unexpected(from_io(piece.error()));
    // A piece that starts at output 0 saves nothing over a normal open, so it counts as none. The
    // other tests keep the sizes below from reaching zero or wrapping.
    if (!*piece || (*piece)->out == 0 || (*piece)->in >= packed_size || (*piece)->out >= f.unpack_size())
        return Stream();
    // If the piece starts at 4194304 and `at` is 5000000, the caller has 805696 bytes to skip.
    start = (*piece)->out;
    std::vector<std::unique_ptr<io::Reader>> ins;
    ins.push_back(std::make_unique<SectionReader>(*src_, base + (*piece)->in, packed_size - (*piece)->in));
    DecodeContext ctx{password_, keys_, pool, threads_};
    SZ_TRY(out, make_decoder(f.coders[0], std::move(ins), f.unpack_size() - start, ctx));
    // No CRC is passed, because the block's CRC covers its output from the first byte and part of
    // that is left out here. EntryData still checks the CRCs of single files.
    return Stream(std::make_unique<FolderReader>(std::move(out), f.unpack_size() - start, std::nullopt));
}

// Gives the piece sizes found in the packed stream, or nothing when the block is not made of
// exactly one LZMA2 coder with at most branch filters beside it. Those filters do not change the
// length of the data, so the sizes hold for the block's output too.
SzResult<std::optional<std::vector<std::uint64_t>>> Reader::lzma2_pieces(std::size_t folder) {
    using Sizes = std::optional<std::vector<std::uint64_t>>;
    if (folder >= main_.folders.size()) return sz_malformed("no such block");
    const Folder& f = main_.folders[folder];
    if (f.encrypted || f.packed.size() != 1) return Sizes();
    const Coder* lz = nullptr;
    for (const Coder& c : f.coders) {
        if (c.id == method::kLzma2) {
            if (lz) return Sizes();
            lz = &c;
        } else if (!is_branch_filter(c.id)) {
            return Sizes();
        }
    }
    if (!lz || f.first_pack >= main_.pack_sizes.size()) return Sizes();
    SectionReader packed(*src_, kSignatureHeaderSize + main_.pack_pos + main_pack_offsets_[f.first_pack],
                         main_.pack_sizes[f.first_pack]);
    auto sizes = codec::lzma2_piece_sizes(packed);
    if (!sizes) return tl::unexpected(from_io(sizes.error()));
    return std::move(*sizes);
}

namespace {

// A block of the walk, opened on first need and decoded as far as the entries read need.
class WalkBlock {
public:
    using Open = std::function<SzResult<std::unique_ptr<io::Reader>>()>;
    // The stream from a dictionary reset at or before an output offset, and where it starts.
    using OpenAt = std::function<SzResult<std::optional<std::unique_ptr<io::Reader>>>(std::uint64_t, std::uint64_t&)>;
    // Opens nothing yet: the callbacks run when reach() first needs the stream. The scratch buffer
    // is borrowed from walk, so one allocation serves all blocks.
    WalkBlock(Open open, OpenAt open_at, bool encrypted, std::unique_ptr<std::uint8_t[]>& scratch)
        : open_(std::move(open)), open_at_(std::move(open_at)), encrypted_(encrypted), scratch_(scratch) {}

    // The block's stream at the start of the entry after those passed over so far (which are
    // read through and checked first); a failure is kept as the walk's.
    io::IoResult<io::Reader*> reach() {
        // After a failure the position in the stream is no longer known, so each later call
        // returns the same error.
        if (failure) return io::io_fail(IoError::msg(failure->text));
        if (!stream_ && !passed_.empty()) {
            // Nothing of the block is read yet: the decoding may start at the last piece of its
            // stream that begins at or before the entry, the entries passed over before that
            // piece never decoded.
            std::uint64_t at = 0;
            // While there is no stream, passed_ holds all entries of the block so far, so the sum
            // of their sizes is the decoded offset of the wanted entry.
            for (const FileEntry* f : passed_) at += f->size;
            std::uint64_t start = 0;
            auto opened = open_at_(at, start);
            if (!opened) {
                failure = opened.error();
                return io::io_fail(IoError::msg(failure->text));
            }
            if (*opened) {
                stream_ = std::move(**opened);
                // Cleared before skipping, because the stream already starts beyond some of these
                // entries; the loop at the end must not read them again. Their CRCs are not
                // checked on this path.
                passed_.clear();
                for (std::uint64_t left = at - start; left > 0;) {
                    if (!scratch_) scratch_.reset(new std::uint8_t[kScratch]);
                    auto n = stream_->read(std::span(scratch_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kScratch))));
                    // Without this, a stream that ends early would keep the loop going for ever.
                    if (n && *n == 0) n = io::io_fail(IoError::msg("block data ends early"));
                    if (!n) {
                        failure = from_io(n.error());
                        return tl::unexpected(n.error());
                    }
                    left -= *n;
                }
            }
        }
        // Taken when nothing was passed over or the block could not be entered in the middle.
        // passed_ is then still full, and its entries are read through below.
        if (!stream_) {
            auto opened = open_();
            if (!opened) {
                failure = opened.error();
                return io::io_fail(IoError::msg(failure->text));
            }
            stream_ = std::move(*opened);
        }
        // Also serves entries passed over after the stream was opened: they are decoded and
        // checked to bring the stream to the wanted place.
        for (const FileEntry* f : passed_) {
            EntryData before(stream_.get(), *f, encrypted_);
            if (auto d = before.finish(scratch_); !d) {
                failure = from_io(d.error());
                passed_.clear();
                return tl::unexpected(d.error());
            }
        }
        passed_.clear();
        return stream_.get();
    }
    // Keeps a pointer, so the entry has to stay where it is; walk passes elements of files_, which
    // must not be resized meanwhile.
    void pass(const FileEntry& f) { passed_.push_back(&f); }
    bool encrypted() const { return encrypted_; }

    // Public so that walk can return the error with its kind, which is lost when it travels
    // through a reader as plain text.
    std::optional<SzError> failure;

private:
    static constexpr std::size_t kScratch = 64 * 1024;
    Open open_;
    OpenAt open_at_;
    bool encrypted_;
    std::unique_ptr<std::uint8_t[]>& scratch_;
    std::unique_ptr<io::Reader> stream_;
    std::vector<const FileEntry*> passed_;
};

// One entry's data in a block of the walk, its block reached when it is first read.
class WalkEntry final : public Reader::EntryReader {
public:
    WalkEntry(WalkBlock& block, const FileEntry& f) : block_(block), f_(f) {}
    // The block is reached on the first read, even one with an empty buffer; finish makes use of
    // that.
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!data_) {
            auto b = block_.reach();
            if (!b) return tl::unexpected(b.error());
            data_.emplace(*b, f_, block_.encrypted());
        }
        return data_->read(out);
    }
    // Counts only before the first read. Once data has been taken, the rest of the entry is read
    // and checked as usual.
    void pass() override {
        if (!data_) passed_ = true;
    }
    // What the step left unread is read (and checked) now, unless the entry is passed over.
    io::IoResult<void> finish(std::unique_ptr<std::uint8_t[]>& scratch) {
        if (passed_ && !data_) {
            block_.pass(f_);
            return {};
        }
        // Opens the block if the step has read nothing, so an entry that was neither read nor
        // passed over is still decoded and has its CRC checked.
        if (auto n = read({}); !n) return tl::unexpected(n.error());
        return data_->finish(scratch);
    }

private:
    WalkBlock& block_;
    const FileEntry& f_;
    std::optional<EntryData> data_;
    bool passed_ = false;
};

}  // namespace

// Calls `step` for the files with data, block by block, and after that for those without. A step
// that returns false ends the whole walk without an error. Passing over an entry costs no decoding
// unless a later entry of the same block is read.
SzResult<void> Reader::walk(const Step& step) {
    // Files with data are assigned to blocks in file order, so each block's files follow one another.
    // The blocks' decoders share one pool: set up once, reset for each block.
    CoderPool pool;
    std::unique_ptr<std::uint8_t[]> scratch;
    std::size_t i = 0;
    while (i < files_.size()) {
        if (!files_[i].has_stream) {
            ++i;
            continue;
        }
        const std::size_t fi = files_[i].folder;
        // Lives for one round of the outer loop, so its stream is gone before the next block
        // borrows decoders from the pool. The callbacks hold the pool by reference, which is
        // declared outside the loop for that reason.
        WalkBlock block(
            [this, fi, &pool]() -> SzResult<std::unique_ptr<io::Reader>> {
                SZ_TRY(opened, folder_stream(main_, fi, *src_, &pool));
                return threads_ > 1 ? codec::read_ahead(std::move(opened)) : std::move(opened);
            },
            [this, fi, &pool](std::uint64_t at,
                              std::uint64_t& start) -> SzResult<std::optional<std::unique_ptr<io::Reader>>> {
                SZ_TRY(opened, folder_stream_at(fi, at, start, &pool));
                if (opened && threads_ > 1) opened = codec::read_ahead(std::move(*opened));
                return opened;
            },
            main_.folders[fi].encrypted, scratch);
        // Shares `i` with the outer loop: when a file of another block turns up, the loop stops
        // there and the outer one starts the next block at that file.
        for (; i < files_.size(); ++i) {
            if (!files_[i].has_stream) continue;
            if (files_[i].folder != fi) break;
            WalkEntry data(block, files_[i]);
            auto go_on = step(files_[i], data);
            // Looked at before the step's own result, so a failed block is reported with its kind
            // even if the step hid the read error or put it in other words.
            if (block.failure) return tl::unexpected(*block.failure);
            if (!go_on) return tl::unexpected(go_on.error());
            // The rest of the current entry is left unread, so its CRC is not checked when the
            // walk is stopped here.
            if (!*go_on) return {};
            if (auto d = data.finish(scratch); !d) {
                if (block.failure) return tl::unexpected(*block.failure);
                return tl::unexpected(from_io(d.error()));
            }
        }
    }
    // A second pass over the whole list for directories and empty files, which therefore reach
    // `step` after all files with data.
    for (const auto& f : files_) {
        // Anti items record deletions for updates; there is nothing to extract for them.
        if (f.has_stream || f.is_anti) continue;
        Reader::NoData empty;
        SZ_TRY(go_on, step(f, empty));
        if (!go_on) return {};
    }
    return {};
}

}  // namespace kestravon::sevenz
