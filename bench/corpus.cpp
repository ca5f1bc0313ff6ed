// Deterministic benchmark corpus: the same seed and scale always give the same bytes.
//
//   corpus mixed DIR SEED SCALE   nested folders of small files (prose, source-like text,
//                                 gzip'd chunks, random bytes) plus a few large files;
//                                 about 10,000 files and 300 MB at scale 1
//   corpus tiny DIR SEED COUNT    COUNT files of 1 to 64 bytes, 1,000 to a folder
//   corpus big FILE SEED BYTES    one file of BYTES bytes: three parts random, one part text
//   corpus bulk DIR SEED SCALE    the corpus where threads matter: about 3,000 files of up to
//                                 768 KiB (prose, source, object-code-like binaries, gzip'd
//                                 data, incompressible media) in nested project folders plus
//                                 five large files of 64 to 256 MiB; about 1.2 GB at scale 1
//
// Built by bench/corpus.sh with the system compiler and zlib; needs nothing else.
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// xoshiro256** seeded through splitmix64.
class Rng {
public:
    explicit Rng(std::uint64_t seed) {
        for (auto& s : s_) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            s = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Uniform in [0, n).
    std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Skewed toward small indexes, as word frequencies are.
    std::size_t skewed(std::size_t n) {
        double u = unit();
        return static_cast<std::size_t>(static_cast<double>(n) * u * u * u);
    }
    void fill(std::uint8_t* p, std::size_t n) {
        while (n >= 8) {
            std::uint64_t v = next();
            std::memcpy(p, &v, 8);
            p += 8;
            n -= 8;
        }
        if (n) {
            std::uint64_t v = next();
            std::memcpy(p, &v, n);
        }
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "corpus: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void make_dirs(const std::string& path) {
    std::string cur;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + cur);
        }
        if (i < path.size()) cur += path[i];
    }
}

class Out {
public:
    explicit Out(const std::string& path) : path_(path), f_(std::fopen(path.c_str(), "wb")) {
        if (!f_) die("create " + path);
    }
    ~Out() {
        if (f_ && std::fclose(f_) != 0) die("close " + path_);
    }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    void write(const void* p, std::size_t n) {
        if (n && std::fwrite(p, 1, n, f_) != n) die("write " + path_);
    }
    void write(const std::string& s) { write(s.data(), s.size()); }

private:
    std::string path_;
    std::FILE* f_;
};

// Text generators: each appends about `n` bytes to `s`.
struct Text {
    std::vector<std::string> words;
    std::vector<std::string> idents;

    explicit Text(Rng& rng) {
        static const char* syllables[] = {"ka", "re", "stra", "von", "li", "to", "mer", "an", "dis", "pel",
                                          "qu", "or", "ing", "ex", "th", "al", "ver", "sun", "ne", "bo"};
        for (int i = 0; i < 4000; ++i) {
            std::string w;
            for (std::uint64_t k = 1 + rng.below(3); k > 0; --k) w += syllables[rng.below(20)];
            words.push_back(w);
        }
        for (int i = 0; i < 1500; ++i) {
            std::string w = words[rng.below(words.size())];
            if (rng.below(2)) w += "_" + words[rng.below(words.size())];
            idents.push_back(w);
        }
    }

    void prose(Rng& rng, std::string& s, std::size_t n) {
        std::size_t end = s.size() + n;
        std::size_t line = 0;
        bool start = true;
        while (s.size() < end) {
            std::string w = words[rng.skewed(words.size())];
            if (start && !w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            s += w;
            line += w.size() + 1;
            start = false;
            if (rng.below(12) == 0) {
                s += rng.below(4) ? ". " : ", ";
                start = s[s.size() - 2] == '.';
            } else {
                s += ' ';
            }
            if (line > 72) {
                s += rng.below(8) ? "\n" : "\n\n";
                line = 0;
            }
        }
        s.resize(end);
    }

    void source(Rng& rng, std::string& s, std::size_t n) {
        static const char* types[] = {"int", "std::size_t", "const std::string&", "bool", "double", "auto"};
        std::size_t end = s.size() + n;
        while (s.size() < end) {
            const std::string& fn = idents[rng.skewed(idents.size())];
            s += "// " + words[rng.skewed(words.size())] + " " + words[rng.skewed(words.size())] + "\n";
            s += std::string(types[rng.below(6)]) + " " + fn + "(" + types[rng.below(6)] + " " +
                 idents[rng.skewed(idents.size())] + ") {\n";
            for (std::uint64_t k = 2 + rng.below(12); k > 0; --k) {
                std::string indent(4 * (1 + rng.below(3)), ' ');
                const std::string& a = idents[rng.skewed(idents.size())];
                const std::string& b = idents[rng.skewed(idents.size())];
                switch (rng.below(5)) {
                    case 0: s += indent + "if (" + a + " > " + std::to_string(rng.below(1000)) + ") return " + b + ";\n"; break;
                    case 1: s += indent + "for (int i = 0; i < " + a + ".size(); ++i) " + b + "[i] += i;\n"; break;
                    case 2: s += indent + types[rng.below(6)] + std::string(" ") + a + " = " + b + "(" +
                                 std::to_string(rng.below(100)) + ");\n"; break;
                    case 3: s += indent + a + "." + b + "();\n"; break;
                    default: s += indent + "return " + a + " + " + b + ";\n"; break;
                }
            }
            s += "}\n\n";
        }
        s.resize(end);
    }
};

// Bytes shaped like object code and its tables: runs of short instruction-like snippets
// with addresses, tables of slowly growing 32-bit values, string tables and zero padding.
// It compresses to about a third, as executables do.
struct Code {
    std::vector<std::string> snippets;

    explicit Code(Rng& rng) {
        for (int i = 0; i < 512; ++i) {
            std::string op(1 + rng.below(7), '\0');
            rng.fill(reinterpret_cast<std::uint8_t*>(op.data()), op.size());
            snippets.push_back(op);
        }
    }

    void append(Rng& rng, const Text& text, std::string& s, std::size_t n) {
        std::size_t end = s.size() + n;
        auto u32 = [&s](std::uint32_t v) {
            for (int k = 0; k < 4; ++k) s += static_cast<char>((v >> (8 * k)) & 0xff);
        };
        const auto base = static_cast<std::uint32_t>(0x400000 + (rng.below(64) << 16));
        while (s.size() < end) {
            switch (rng.below(8)) {
                case 6: {  // string table
                    for (std::uint64_t k = 8 + rng.below(64); k > 0; --k) {
                        s += text.idents[rng.skewed(text.idents.size())];
                        s += '\0';
                    }
                    break;
                }
                case 5: {  // table of offsets
                    std::uint32_t v = base + static_cast<std::uint32_t>(rng.below(4096));
                    for (std::uint64_t k = 16 + rng.below(512); k > 0; --k) {
                        v += static_cast<std::uint32_t>(rng.below(64));
                        u32(v);
                    }
                    break;
                }
                case 7:  // padding
                    s.append((16 - s.size() % 16) % 16 + rng.below(256), '\0');
                    break;
                default: {  // code
                    std::size_t stop = s.size() + 64 + rng.below(4096);
                    while (s.size() < stop) {
                        s += snippets[rng.skewed(snippets.size())];
                        if (rng.below(4) == 0) u32(base + static_cast<std::uint32_t>(rng.below(1 << 20)));
                    }
                    break;
                }
            }
        }
        s.resize(end);
    }
};

std::string gzipped(const std::string& in) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("zlib");
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("zlib deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

enum class Kind { Prose, Source, Gzip, Random, Binary };

std::string content(Kind kind, Rng& rng, Text& text, std::size_t n, Code* code = nullptr) {
    std::string s;
    s.reserve(n + 64);
    switch (kind) {
        case Kind::Prose: text.prose(rng, s, n); break;
        case Kind::Source: text.source(rng, s, n); break;
        case Kind::Gzip: {
            // Text about three times the size, so the compressed result is about n.
            std::string raw;
            text.prose(rng, raw, n * 3);
            s = gzipped(raw);
            break;
        }
        case Kind::Random: s.resize(n); rng.fill(reinterpret_cast<std::uint8_t*>(s.data()), n); break;
        case Kind::Binary:
            if (!code) die("no code model");
            code->append(rng, text, s, n);
            break;
    }
    return s;
}

// A large file written in 1 MiB pieces, so memory stays small.
void large(const std::string& path, Kind kind, Rng& rng, Text& text, std::uint64_t bytes, Code* code = nullptr) {
    Out out(path);
    for (std::uint64_t done = 0; done < bytes;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, 1 << 20));
        out.write(content(kind, rng, text, n, code));
        done += n;
    }
}

void mixed(const std::string& root, std::uint64_t seed, double scale) {
    Rng rng(seed);
    Text text(rng);
    const auto files = static_cast<std::uint64_t>(std::max(100.0, std::round(10000 * scale)));
    static const char* exts[] = {".txt", ".cpp", ".gz", ".bin"};
    for (std::uint64_t i = 0; i < files; ++i) {
        // Nested two to four levels: area/section[/part].
        std::string dir = root + "/area" + std::to_string(i % 12) + "/section" + std::to_string((i / 12) % 25);
        if (i % 3 == 0) dir += "/part" + std::to_string((i / 300) % 7);
        make_dirs(dir);
        Kind kind = static_cast<Kind>(rng.below(100) < 35 ? 0 : rng.below(100) < 55 ? 1 : rng.below(2) ? 2 : 3);
        // Sizes from 0 to 64 KiB, most of them small; about 10 KiB on average.
        double u = rng.unit();
        auto n = static_cast<std::size_t>(65536.0 * u * u * u * 0.6 + 4096.0 * rng.unit());
        Out out(dir + "/f" + std::to_string(i) + exts[static_cast<int>(kind)]);
        out.write(content(kind, rng, text, n));
    }
    make_dirs(root + "/large");
    const double mib = 1024.0 * 1024.0 * scale;
    large(root + "/large/server.log", Kind::Prose, rng, text, static_cast<std::uint64_t>(80 * mib));
    large(root + "/large/generated.cpp", Kind::Source, rng, text, static_cast<std::uint64_t>(40 * mib));
    large(root + "/large/media.bin", Kind::Random, rng, text, static_cast<std::uint64_t>(40 * mib));
    large(root + "/large/backup.gz", Kind::Gzip, rng, text, static_cast<std::uint64_t>(40 * mib));
}

// The corpus where threads matter. Its own stream of random numbers (the seed mixed with a
// constant), so the mixed corpus of the same seed stays as it is.
void bulk(const std::string& root, std::uint64_t seed, double scale) {
    Rng rng(seed ^ 0x62756c6b636f7270ULL);
    Text text(rng);
    Code code(rng);
    const auto files = static_cast<std::uint64_t>(std::max(100.0, std::round(3000 * scale)));
    struct Type {
        Kind kind;
        const char* ext;
    };
    static const Type types[] = {{Kind::Prose, ".txt"},  {Kind::Prose, ".md"},  {Kind::Source, ".cpp"},
                                 {Kind::Source, ".h"},   {Kind::Binary, ".o"},  {Kind::Binary, ".so"},
                                 {Kind::Gzip, ".gz"},    {Kind::Random, ".jpg"}, {Kind::Random, ".png"}};
    for (std::uint64_t i = 0; i < files; ++i) {
        // project/module[/sub]: three or four levels.
        std::string dir = root + "/project" + std::to_string(i % 8) + "/module" + std::to_string((i / 8) % 20);
        if (i % 4 == 0) dir += "/sub" + std::to_string((i / 160) % 5);
        make_dirs(dir);
        // 25 % prose, 30 % source, 15 % binaries, 10 % gzip'd, 20 % media.
        std::uint64_t r = rng.below(100);
        std::size_t t = r < 25 ? 0 : r < 55 ? 2 : r < 70 ? 4 : r < 80 ? 6 : 7;
        if (types[t].kind != Kind::Gzip && rng.below(2)) ++t;
        // Sizes from 0 to 776 KiB, most of them small; about 160 KiB on average.
        double u = rng.unit();
        auto n = static_cast<std::size_t>(786432.0 * u * u * u * u + 8192.0 * rng.unit());
        Out out(dir + "/f" + std::to_string(i) + types[t].ext);
        out.write(content(types[t].kind, rng, text, n, &code));
    }
    make_dirs(root + "/large");
    const double mib = 1024.0 * 1024.0 * scale;
    large(root + "/large/app.log", Kind::Prose, rng, text, static_cast<std::uint64_t>(256 * mib));
    large(root + "/large/video.bin", Kind::Random, rng, text, static_cast<std::uint64_t>(160 * mib));
    large(root + "/large/amalgamated.cpp", Kind::Source, rng, text, static_cast<std::uint64_t>(96 * mib));
    large(root + "/large/database.gz", Kind::Gzip, rng, text, static_cast<std::uint64_t>(96 * mib));
    large(root + "/large/tool.bin", Kind::Binary, rng, text, static_cast<std::uint64_t>(64 * mib), &code);
}

void tiny(const std::string& root, std::uint64_t seed, std::uint64_t count) {
    Rng rng(seed);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string dir = root + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0) make_dirs(dir);
        Out out(dir + "/n" + std::to_string(i) + ".txt");
        std::string s = "item " + std::to_string(i) + " " + std::to_string(rng.next()) + "\n";
        s.resize(1 + rng.below(64), '.');
        out.write(s);
    }
}

void big(const std::string& path, std::uint64_t seed, std::uint64_t bytes) {
    Rng rng(seed);
    Text text(rng);
    Out out(path);
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::uint64_t done = 0, piece = 0; done < bytes; ++piece) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, buf.size()));
        if (piece % 4 == 3) {
            out.write(content(Kind::Prose, rng, text, n));
        } else {
            rng.fill(buf.data(), n);
            out.write(buf.data(), n);
        }
        done += n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: corpus mixed DIR SEED SCALE | tiny DIR SEED COUNT | big FILE SEED BYTES | bulk DIR SEED SCALE\n");
        return 2;
    }
    std::string what = argv[1], path = argv[2];
    std::uint64_t seed = std::strtoull(argv[3], nullptr, 10);
    if (what == "mixed") mixed(path, seed, std::strtod(argv[4], nullptr));
    else if (what == "tiny") tiny(path, seed, std::strtoull(argv[4], nullptr, 10));
    else if (what == "big") big(path, seed, std::strtoull(argv[4], nullptr, 10));
    else if (what == "bulk") bulk(path, seed, std::strtod(argv[4], nullptr));
    else return 2;
    return 0;
}
