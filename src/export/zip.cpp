// Zip packages of a track. Sections:
//   buffers           bytes that are not zeroed first, pooled
//   zip               listing, raw DEFLATE in pieces on the workers (libdeflate, joined;
//                     the last block found by walking the stream), the archive streamed
//                     through a bounded window, the archive records
//   zip of export files  the same archive from the export's files as they are made, early
//                     ones waiting compressed in a spool file
//   entry points      begins_as_export_zip, write_track_zip, write_export_zip
#include "export/track.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>
#include <zlib.h>

#include "export/byte_writer.hpp"
#include "export/export_io.hpp"
#include "export/placing.hpp"
#include "file_io.hpp"
#include "workers.hpp"

namespace korvath {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// buffers

// Bytes that are not zeroed first: every byte is written before it is read, and zeroing
// hundreds of megabytes costs as much as reading them.
struct Bytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;

    static Bytes of_capacity(std::size_t n) { return Bytes{std::make_unique_for_overwrite<std::uint8_t[]>(n), 0, n}; }
    std::span<const std::uint8_t> view() const { return {data.get(), size}; }
};

// Buffers of one size handed back and handed out again, the first `count` made at once
// by the thread that makes the pool. The allocator keeps freed memory with the thread that
// allocated it, so buffers made on the workers and freed elsewhere would add up, from run
// to run, to far more than is ever in use at once; made here and reused, they stay at that.
// (Their pages are touched only when used.)
class BufferPool {
public:
    BufferPool(std::size_t capacity, std::size_t count) : capacity_(capacity) {
        free_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) free_.push_back(Bytes::of_capacity(capacity));
    }

    Bytes take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                Bytes b = std::move(free_.back());
                free_.pop_back();
                b.size = 0;
                return b;
            }
        }
        return Bytes::of_capacity(capacity_);
    }

    // Buffers of another size (grown or cut to fit) are simply freed.
    void give(Bytes b) {
        if (!b.data || b.capacity != capacity_) return;
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(b));
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::vector<Bytes> free_;
};

// A copy of `old` in a new buffer of `capacity` >= old.size bytes.
Bytes regrown(const Bytes& old, std::size_t capacity) {
    Bytes b = Bytes::of_capacity(capacity);
    if (old.size > 0) std::memcpy(b.data.get(), old.data.get(), old.size);
    b.size = old.size;
    return b;
}

// A file descriptor, closed when the scope ends (only for reading: a write checks its close).
struct ReadFd {
    int fd = -1;
    ~ReadFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads exactly `n` bytes at `offset`: false at an early end of the file or on a failure,
// which leaves its errno in `error`.
bool pread_exactly(int fd, std::uint8_t* out, std::size_t n, std::size_t offset, int& error) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (got == 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::size_t>(got);
    }
    return true;
}

// A file found by the listing.
struct ListedFile {
    fs::path full;
    std::vector<std::string> parts;  // below the listed folder, as on disk
};

Status list_into(const fs::path& folder, std::vector<std::string>& prefix, std::vector<ListedFile>& out) {
    std::vector<std::pair<std::string, fs::directory_entry>> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        entries.emplace_back(it->path().filename().native(), *it);
    }
    if (ec) return system_error(ec);
    // std::string compares as unsigned char: byte order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, entry] : entries) {
        prefix.push_back(name);
        if (entry.is_directory(ec)) {  // through links; the listing's file type spares a stat
            Status s = list_into(entry.path(), prefix, out);
            if (!s) return s;
        } else {
            out.push_back(ListedFile{entry.path(), prefix});
        }
        prefix.pop_back();
    }
    return Ok{};
}

Result<std::vector<ListedFile>> list_files(const fs::path& folder) {
    std::vector<ListedFile> out;
    std::vector<std::string> prefix;
    Status s = list_into(folder, prefix, out);
    if (!s) return std::move(s).take_error();
    return out;
}

constexpr std::size_t kPiece = std::size_t{1} << 20;
// A file of at most this many bytes is held until its last piece is packed, so that its
// entry is written in one go and one that does not shrink is stored from memory. A larger
// one streams: its header is filled in when its end is known and, should it not shrink,
// its bytes are read again and stored over the DEFLATE stream.
constexpr std::uint64_t kHeldFile = std::uint64_t{2} << 20;
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

// The bound of deflate_piece's output for a whole piece: the compressor's bound and the
// five bytes that end a piece on a byte boundary.
std::size_t deflated_piece_capacity() { return libdeflate_deflate_compress_bound(nullptr, kPiece) + 5; }

// Where the last block of a whole raw DEFLATE stream begins (its first bit, BFINAL, as a
// bit offset), and how many padding bits end the stream's last byte: found by walking the
// stream block by block. Each symbol is decoded only to be skipped: nothing is inflated,
// which would cost several times more (a piece's output is a whole megabyte).
struct LastBlock {
    std::size_t header_bit = 0;
    int padding_bits = 0;
};

[[noreturn]] void broken_stream() {
    assert(false && "the compressor's stream walks block by block");
    throw std::logic_error("deflate failed");
}

// Bits of a stream, least significant first; past its end they read as 0 and the walk
// then fails on its position.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t position() const { return bit_; }
    std::uint32_t peek(int n) {
        fill();
        return static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << n) - 1));
    }
    void skip(int n) {
        buffer_ >>= n;
        count_ -= n;
        bit_ += static_cast<std::size_t>(n);
    }
    std::uint32_t take(int n) {
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
    void to_byte() { skip(static_cast<int>((8 - bit_ % 8) % 8)); }
    // Jumps over whole bytes on a byte boundary.
    void skip_bytes(std::size_t n) {
        to_byte();
        bit_ += n * 8;
        buffer_ = 0;
        count_ = 0;
        next_ = bit_ / 8;
    }

private:
    void fill() {
        while (count_ <= 56) {
            const std::uint64_t byte = next_ < bytes_.size() ? bytes_[next_] : 0;
            buffer_ |= byte << count_;
            ++next_;
            count_ += 8;
        }
    }

    std::span<const std::uint8_t> bytes_;
    std::uint64_t buffer_ = 0;
    int count_ = 0;
    std::size_t next_ = 0;  // the next byte to fill from
    std::size_t bit_ = 0;   // bits consumed
};

// A canonical Huffman code as a table of every peek of its longest code's length: symbol
// and code length.
class HuffmanTable {
public:
    static constexpr int kMaxBits = 15;

    void build(std::span<const std::uint8_t> lengths) {
        std::array<std::uint16_t, kMaxBits + 1> count{};
        for (std::uint8_t l : lengths) {
            if (l > kMaxBits) broken_stream();
            ++count[l];
        }
        count[0] = 0;
        bits_ = kMaxBits;
        while (bits_ > 1 && count[bits_] == 0) --bits_;
        std::array<std::uint32_t, kMaxBits + 2> next{};
        std::uint32_t code = 0;
        for (int l = 1; l <= kMaxBits; ++l) {
            code = (code + count[l - 1]) << 1;
            next[l] = code;
        }
        entries_.assign(std::size_t{1} << bits_, 0);  // length 0: no code
        for (std::size_t sym = 0; sym < lengths.size(); ++sym) {
            const int l = lengths[sym];
            if (l == 0) continue;
            const std::uint32_t c = next[l]++;
            if (c >= (1u << l)) broken_stream();  // over-subscribed
            std::uint32_t reversed = 0;
            for (int b = 0; b < l; ++b) reversed |= ((c >> b) & 1u) << (l - 1 - b);
            const auto entry = static_cast<std::uint16_t>(sym << 4 | static_cast<std::size_t>(l));
            for (std::size_t at = reversed; at < entries_.size(); at += std::size_t{1} << l) entries_[at] = entry;
        }
    }

    std::uint32_t decode(BitReader& in) const {
        const std::uint32_t e = entries_[in.peek(bits_)];
        if ((e & 15) == 0) broken_stream();
        in.skip(static_cast<int>(e & 15));
        return e >> 4;
    }

private:
    int bits_ = 1;
    std::vector<std::uint16_t> entries_;
};

constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The symbols of one compressed block, skipped up to its end-of-block code.
void skip_symbols(BitReader& in, const HuffmanTable& literals, const HuffmanTable& distances) {
    for (;;) {
        const std::uint32_t sym = literals.decode(in);
        if (sym < 256) continue;
        if (sym == 256) return;
        if (sym > 285) broken_stream();
        in.skip(kLengthExtra[sym - 257]);
        const std::uint32_t d = distances.decode(in);
        if (d >= 30) broken_stream();
        in.skip(kDistanceExtra[d]);
    }
}

LastBlock find_last_block(std::span<const std::uint8_t> stream) {
    BitReader in(stream);
    HuffmanTable literals, distances;
    std::array<std::uint8_t, 320> lengths{};
    bool fixed_built = false;
    for (;;) {
        const std::size_t header = in.position();
        const bool final = in.take(1) != 0;
        const std::uint32_t type = in.take(2);
        if (type == 0) {
            in.to_byte();
            const std::uint32_t len = in.take(16);
            if ((in.take(16) ^ 0xFFFFu) != len) broken_stream();
            in.skip_bytes(len);
        } else if (type == 1) {
            if (!fixed_built) {
                std::fill(lengths.begin(), lengths.begin() + 144, 8);
                std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
                std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
                std::fill(lengths.begin() + 280, lengths.begin() + 288, 8);
                literals.build(std::span(lengths).first(288));
                std::fill(lengths.begin(), lengths.begin() + 30, 5);
                distances.build(std::span(lengths).first(30));
                fixed_built = true;
            }
            skip_symbols(in, literals, distances);
        } else if (type == 2) {
            fixed_built = false;
            const std::uint32_t hlit = in.take(5) + 257, hdist = in.take(5) + 1, hclen = in.take(4) + 4;
            static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
            std::array<std::uint8_t, 19> code_lengths{};
            for (std::uint32_t i = 0; i < hclen; ++i) code_lengths[kOrder[i]] = static_cast<std::uint8_t>(in.take(3));
            HuffmanTable codes;
            codes.build(code_lengths);
            for (std::uint32_t i = 0; i < hlit + hdist;) {
                const std::uint32_t sym = codes.decode(in);
                std::uint32_t repeat = 1;
                std::uint8_t value = static_cast<std::uint8_t>(sym);
                if (sym == 16) {
                    if (i == 0) broken_stream();
                    value = lengths[i - 1];
                    repeat = 3 + in.take(2);
                } else if (sym == 17) {
                    value = 0;
                    repeat = 3 + in.take(3);
                } else if (sym == 18) {
                    value = 0;
                    repeat = 11 + in.take(7);
                }
                if (i + repeat > hlit + hdist) broken_stream();
                std::fill_n(lengths.begin() + i, repeat, value);
                i += repeat;
            }
            literals.build(std::span(lengths).first(hlit));
            distances.build(std::span(lengths).subspan(hlit, hdist));
            skip_symbols(in, literals, distances);
        } else {
            broken_stream();
        }
        if (in.position() > stream.size() * 8) broken_stream();
        if (final) {
            if ((in.position() + 7) / 8 != stream.size()) throw std::logic_error("deflate failed");
            return LastBlock{header, static_cast<int>((8 - in.position() % 8) % 8)};
        }
    }
}

// One piece of the raw DEFLATE stream of a file at level 6, into a buffer from `buffers`.
// Pieces are compressed on their own (libdeflate, several times faster than zlib at the
// same level); each but the last has the final mark of its last block cleared and ends
// with an empty stored block, as zlib's sync flush does, so that it ends on a byte boundary
// and the pieces concatenate into one valid stream.
Bytes deflate_piece(std::span<const std::uint8_t> input, bool last, BufferPool& buffers) {
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(6), &libdeflate_free_compressor);
    if (!compressor) throw std::bad_alloc();
    Bytes out = buffers.take();
    assert(out.capacity >= libdeflate_deflate_compress_bound(compressor.get(), input.size()) + 5 &&
           "room for any piece");
    out.size = libdeflate_deflate_compress(compressor.get(), input.data(), input.size(), out.data.get(), out.capacity);
    if (out.size == 0) throw std::logic_error("deflate failed");
    if (!last) {
        const LastBlock block = find_last_block(out.view());
        out.data[block.header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (block.header_bit % 8)));
        // The stored block's header is three zero bits, and the stream's padding is zero:
        // where fewer than three are left, it spills into one more byte. Then its lengths,
        // 0 and its complement, on the next byte boundary.
        if (block.padding_bits < 3) out.data[out.size++] = 0;
        for (const std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) out.data[out.size++] = b;
    }
    // Well compressed pieces would otherwise hold on to a whole piece of memory each.
    if (out.size < out.capacity / 2) {
        Bytes fitted = regrown(out, out.size);
        buffers.give(std::move(out));
        return fitted;
    }
    return out;
}

std::size_t piece_count(std::uint64_t size) { return static_cast<std::size_t>((size + kPiece - 1) / kPiece); }

// A file of the archive, open for the pieces that read it. Its pieces are the 1 MiB
// stretches from its start, as fstat gave its size when it was opened.
struct Source {
    ReadFd file;
    std::uint64_t size = 0;
    std::size_t pieces = 0;
    std::optional<Error> error;  // opening failed
};

std::shared_ptr<Source> open_source(const fs::path& path) {
    auto src = std::make_shared<Source>();
    // Not blocking, so that a named pipe in the folder cannot hold the packing up: it is
    // refused below, as everything but a regular file is.
    src->file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (src->file.fd < 0 || ::fstat(src->file.fd, &st) != 0) {
        src->error = export_io::errno_error();
    } else if (!S_ISREG(st.st_mode)) {
        src->error = Error{"not a regular file"};
    } else {
        src->size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
        src->pieces = piece_count(src->size);
    }
    return src;
}

Error changed_error() { return Error{"the file changed while it was read"}; }

// A piece read, checksummed and compressed.
struct PackedPiece {
    Bytes read;  // the piece; dropped for a file that streams
    std::size_t size = 0;
    Bytes deflated;
    std::uint32_t crc = 0;
    int error = 0;            // errno of a failed read
    bool ended_early = false;  // the file is shorter than when it was opened

    std::span<const std::uint8_t> raw() const { return read.view(); }
};

// The buffers of `window` pieces in flight packed by `threads`: what each reads (held only
// while it is packed, unless its file is held whole), and what each compresses to.
struct PieceBuffers {
    PieceBuffers(std::size_t window, std::size_t threads)
        : read(kPiece, threads + 1), deflated(deflated_piece_capacity(), window) {}
    BufferPool read;
    BufferPool deflated;
};

// Piece i of a file.
PackedPiece pack_piece(const Source& src, std::size_t i, PieceBuffers& buffers) {
    PackedPiece p;
    const std::uint64_t begin = std::uint64_t{i} * kPiece;
    p.size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, src.size - begin));
    p.read = buffers.read.take();
    if (!pread_exactly(src.file.fd, p.read.data.get(), p.size, begin, p.error)) {
        p.ended_early = p.error == 0;
        buffers.read.give(std::move(p.read));
        return p;
    }
    p.read.size = p.size;
    // libdeflate's CRC-32 is zlib's, several times faster (carry-less multiplication).
    p.crc = libdeflate_crc32(0, p.raw().data(), p.raw().size());
    p.deflated = deflate_piece(p.raw(), i + 1 == src.pieces, buffers.deflated);
    if (src.size > kHeldFile) buffers.read.give(std::move(p.read));
    return p;
}

// The archive file as it is written: appended to through a buffer, with the means to go
// back for a header or for a stored entry written over a DEFLATE stream.
class ArchiveOut {
public:
    ArchiveOut(FreshFile file, const fs::path& path) : file_(std::move(file)) {
        buffer_.reserve(kWriteBuffer);
        flusher_.writing(path, path);
    }

    std::uint64_t end() const { return at_ + buffer_.size(); }

    Status append(std::span<const std::uint8_t> bytes) {
        const bool large = bytes.size() >= kWriteBuffer / 2;
        if (large || buffer_.size() + bytes.size() > kWriteBuffer) {
            if (Status s = flush(); !s) return s;
        }
        if (large) {
            Status s = file_.write_at(at_, bytes);
            at_ += bytes.size();
            return s;
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return Ok{};
    }

    // Writes over bytes already appended.
    Status overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        assert(offset + bytes.size() <= end() && "overwrite within what was written");
        if (offset < at_) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), at_ - offset));
            if (Status s = file_.write_at(offset, bytes.first(n)); !s) return s;
            offset += n;
            bytes = bytes.subspan(n);
        }
        if (!bytes.empty()) std::memcpy(buffer_.data() + (offset - at_), bytes.data(), bytes.size());
        return Ok{};
    }

    // Forgets what was appended from `offset` on; the next append goes there.
    void cut_back(std::uint64_t offset) {
        assert(offset <= end() && "cut within what was written");
        if (offset >= at_) {
            buffer_.resize(static_cast<std::size_t>(offset - at_));
        } else {
            buffer_.clear();
            at_ = offset;
        }
    }

    // Writes what is buffered, cuts the file to its end, syncs and closes it.
    Status finish() {
        if (Status s = flush(); !s) return s;
        if (const std::optional<export_io::DiskFlusher::Failure> f = flusher_.finish()) {
            return Status(errno_message(f->error));
        }
        return file_.finish(at_);
    }

    // Writes what is buffered.
    Status flush() {
        if (buffer_.empty()) return Ok{};
        Status s = file_.write_at(at_, buffer_);
        at_ += buffer_.size();
        buffer_.clear();
        return s;
    }

private:
    FreshFile file_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t at_ = 0;  // where the buffer goes in the file
    export_io::DiskFlusher flusher_;  // so that the closing sync finds the bytes on the disk
};

constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kDosDate = 33;  // 1980-01-01
constexpr std::size_t kLocalHeaderSize = 30;

struct EntryFields {
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t stored_size = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

// The fields from "version needed" to "extra field length", shared by both headers. Names
// are far below the 16-bit limit (asserted where they are made).
void put_common(ByteWriter& out, const EntryFields& e, std::string_view name) {
    out.u16(kVersion);
    out.u16(kUtf8Flag);
    out.u16(e.method);
    out.u16(0);  // time
    out.u16(kDosDate);
    out.u32(e.crc);
    out.u32(e.stored_size);
    out.u32(e.size);
    out.u16(static_cast<std::uint16_t>(name.size()));
    out.u16(0);  // extra field length
}

void put_local_header(ByteWriter& out, const EntryFields& e, std::string_view name) {
    out.u32(0x04034B50);
    put_common(out, e, name);
    out.raw(name);
}

void put_central_header(ByteWriter& out, const EntryFields& e, std::string_view name) {
    out.u32(0x02014B50);
    out.u16(kVersion);  // made by
    put_common(out, e, name);
    out.u16(0);  // comment length
    out.u16(0);  // disk number start
    out.u16(0);  // internal attributes
    out.u32(0);  // external attributes
    out.u32(e.offset);
    out.raw(name);
}

// The end record after a central directory of `entries` entries (all of `central` so far)
// that begins at `offset` in the archive.
void put_central_end(ByteWriter& central, std::uint16_t entries, std::uint64_t offset) {
    const auto size = static_cast<std::uint32_t>(central.size());
    central.u32(0x06054B50);
    central.u16(0);  // this disk
    central.u16(0);  // disk of the central directory
    central.u16(entries);
    central.u16(entries);
    central.u32(size);
    central.u32(static_cast<std::uint32_t>(offset));
    central.u16(0);  // comment length
}

std::string entry_name(std::string_view root_name, const std::vector<std::string>& parts) {
    std::string name(root_name);
    for (const std::string& part : parts) {
        name += '/';
        name += lossy_utf8(part);
    }
    return name;
}

// ---------------------------------------------------------------------------------------
// zip of export files
//
// The archive write_track_zip makes of a track folder, made from the export's files as they
// come instead of from the folder: the same entries in the same order with the same bytes.
// A file whose turn has come (every entry before it written, or known not to come) goes
// straight into the archive as it is made; one that comes early is compressed at once into
// a spool file beside the archive and copied in at its turn.

// What a file's pieces came to.
struct PackedTotals {
    std::uint64_t size = 0;
    std::uint64_t deflated = 0;
    uLong crc = crc32_z(0, nullptr, 0);
};

// The pieces of one file on their way through the workers, handed to `take` in file order.
// A piece is the file's 1 MiB stretch from its start, compressed as write_track_zip
// compresses it (the last one closing the stream), so that the pieces are the same.
class PieceStream {
public:
    using Take = std::function<Status(const PackedPiece&)>;
    PieceStream(Workers& workers, PieceBuffers& buffers, std::size_t window, Take take)
        : workers_(workers), buffers_(buffers), window_limit_(window), take_(std::move(take)) {}
    PieceStream(const PieceStream&) = delete;
    PieceStream& operator=(const PieceStream&) = delete;

    // The whole file at once; the bytes outlive the stream.
    Status add_all(std::span<const std::uint8_t> bytes) {
        for (std::size_t at = 0; at < bytes.size() && status_; at += kPiece) {
            const std::size_t n = std::min(kPiece, bytes.size() - at);
            submit(bytes.subspan(at, n), Bytes{}, at + n == bytes.size());
        }
        return status_;
    }

    // The next bytes of a file made as it is written, copied: the sink's bytes live only
    // during its call. A full piece waits for the next bytes, which tell that it is not the
    // last.
    Status add_copy(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty() && status_) {
            if (!current_.data) current_ = buffers_.read.take();
            if (current_.size == kPiece) {
                const std::span<const std::uint8_t> view = current_.view();
                submit(view, std::move(current_), false);
                current_ = buffers_.read.take();
            }
            const std::size_t n = std::min(kPiece - current_.size, bytes.size());
            std::memcpy(current_.data.get() + current_.size, bytes.data(), n);
            current_.size += n;
            bytes = bytes.subspan(n);
        }
        return status_;
    }

    // Every piece handed on; the totals once it succeeded.
    Result<PackedTotals> finish() {
        if (status_ && current_.data && current_.size > 0) {
            const std::span<const std::uint8_t> view = current_.view();
            submit(view, std::move(current_), true);
        }
        drain(0);
        if (!status_) return std::move(status_).take_error();
        return totals_;
    }

private:
    void submit(std::span<const std::uint8_t> view, Bytes owned, bool last) {
        drain(window_limit_ - 1);
        if (!status_) return;
        window_.push_back(workers_.start([view, owned = std::move(owned), last, &buffers = buffers_]() mutable {
            PackedPiece p;
            p.size = view.size();
            p.crc = libdeflate_crc32(0, view.data(), view.size());
            p.deflated = deflate_piece(view, last, buffers.deflated);
            p.read = std::move(owned);
            return p;
        }));
    }

    // Hands on the oldest pieces until at most `keep` are on their way, packing the newest
    // one nobody has started rather than waiting for the oldest.
    void drain(std::size_t keep) {
        while (window_.size() > keep) {
            Task<PackedPiece>& front = window_.front();
            while (!front.ready()) {
                bool ran = false;
                for (auto it = window_.rbegin(); it != window_.rend() && !ran; ++it) ran = it->run_if_unstarted();
                if (!ran) break;
            }
            PackedPiece p = front.get();
            window_.pop_front();
            if (status_) {
                totals_.crc = crc32_combine64(totals_.crc, p.crc, static_cast<z_off64_t>(p.size));
                totals_.size += p.size;
                totals_.deflated += p.deflated.size;
                status_ = take_(p);
            }
            buffers_.read.give(std::move(p.read));
            buffers_.deflated.give(std::move(p.deflated));
        }
    }

    Workers& workers_;
    PieceBuffers& buffers_;
    std::size_t window_limit_;
    Take take_;
    Bytes current_;
    std::deque<Task<PackedPiece>> window_;
    PackedTotals totals_;
    Status status_ = Ok{};
};

// Runs the bytes of `file` through a PieceStream.
Result<PackedTotals> pack_export_file(const ExportFile& file, Workers& workers, PieceBuffers& buffers,
                                      std::size_t window, PieceStream::Take take) {
    PieceStream pieces(workers, buffers, window, std::move(take));
    if (file.stream) {
        Status made = file.stream([&](std::span<const std::uint8_t> bytes) { return pieces.add_copy(bytes); });
        Result<PackedTotals> totals = pieces.finish();
        if (!made) return std::move(made).take_error();
        return totals;
    }
    if (Status s = pieces.add_all(file.bytes); !s) {
        (void)pieces.finish();
        return std::move(s).take_error();
    }
    return pieces.finish();
}

// The bytes of `file` as they are, to `sink` (a file stored because it does not shrink).
Status produce_export_file(const ExportFile& file, const ByteSink& sink) {
    if (file.stream) return file.stream(sink);
    return sink(file.bytes);
}

// Where early files wait for their turn: a file without a name beside the archive, gone
// with the last descriptor whatever happens.
class Spool {
public:
    explicit Spool(fs::path folder) : folder_(std::move(folder)) {}
    ~Spool() {
        if (fd_ >= 0) ::close(fd_);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    std::uint64_t end() const { return end_; }

    Status append(std::span<const std::uint8_t> bytes) {
        if (fd_ < 0) {
            if (Status s = open(); !s) return s;
        }
        while (!bytes.empty()) {
            const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(end_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return export_io::errno_error();
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            end_ += static_cast<std::uint64_t>(n);
        }
        return Ok{};
    }

    Status read(std::uint64_t offset, std::span<std::uint8_t> out) const {
        int e = 0;
        if (!pread_exactly(fd_, out.data(), out.size(), static_cast<std::size_t>(offset), e)) {
            return e != 0 ? errno_message(e) : Error{"the spool file ended early"};
        }
        return Ok{};
    }

private:
    Status open() {
#ifdef O_TMPFILE
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0) return Ok{};
#endif
        std::string name = (folder_ / ".korvath-zip-spool-XXXXXX").string();
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) return export_io::errno_error();
        ::unlink(name.c_str());
        return Ok{};
    }

    fs::path folder_;
    int fd_ = -1;
    std::uint64_t end_ = 0;
};

// The components of a relative path, as the folder listing sorts them.
std::vector<std::string> path_parts(const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path) parts.push_back(part.native());
    return parts;
}

// The zip of an export's files, in the order and with the bytes of write_track_zip over the
// track folder they would fill (the marker included).
class ExportZip {
public:
    ExportZip(std::string_view root_name, std::string_view marker_text, ArchiveOut& out, const fs::path& archive,
              Workers& workers, std::span<const std::vector<fs::path>> groups)
        : root_(root_name), out_(out), archive_(archive),
          spool_(archive.has_parent_path() ? archive.parent_path() : fs::path(".")), workers_(workers),
          // One piece for every thread and two more keep them busy: the export's scene is
          // in memory beside them, so no more are made ahead.
          window_(std::min<std::size_t>(workers.helpers() + 3, 24)),
          buffers_(window_, workers.helpers() + 1) {
        Entry marker;
        marker.parts = {std::string(kExportMarker)};
        marker.state = State::Here;
        marker.file.path = fs::path(kExportMarker);
        marker.file.bytes.assign(marker_text.begin(), marker_text.end());
        entries_.push_back(std::move(marker));
        for (std::size_t g = 0; g < groups.size(); ++g) {
            for (const fs::path& path : groups[g]) {
                Entry entry;
                entry.parts = path_parts(path);
                entry.group = g;
                entries_.push_back(std::move(entry));
            }
        }
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.parts < b.parts; });
        for (std::size_t i = 0; i < entries_.size(); ++i) by_parts_.emplace(entries_[i].parts, i);
    }

    // The entries that are here from the start (the marker's), written and on disk: a
    // temporary zip is known by its first entry.
    Status begin() {
        if (Status s = advance(); !s) return s;
        return write_file_context(out_.flush(), archive_);
    }

    // The files of group `group`; those of its list that are not among them will not come.
    Status add(std::size_t group, std::vector<ExportFile> files) {
        for (ExportFile& file : files) {
            const auto found = by_parts_.find(path_parts(file.path));
            if (found == by_parts_.end() || entries_[found->second].group != group ||
                entries_[found->second].state != State::Awaited) {
                assert(false && "an export file the zip was told of, once");
                return fail("the export file {} was not expected in the zip", file.path.string());
            }
            Entry& entry = entries_[found->second];
            entry.file = std::move(file);
            entry.state = State::Here;
            if (found->second == next_) {
                if (Status s = write_next(); !s) return s;
            } else if (Status s = hold(entry); !s) {
                return s;
            }
        }
        for (Entry& entry : entries_) {
            if (entry.group == group && entry.state == State::Awaited) entry.state = State::Absent;
        }
        return advance();
    }

    // The central directory, once every group came.
    Status finish() {
        if (Status s = advance(); !s) return s;
        if (next_ != entries_.size()) {
            assert(false && "every group of the zip came");
            return Error{"the export's files did not all come"};
        }
        put_central_end(central_, static_cast<std::uint16_t>(count_), out_.end());
        return append(std::move(central_).take());
    }

private:
    static constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);
    enum class State { Awaited, Here, Held, Absent, Written };
    struct Entry {
        std::vector<std::string> parts;
        std::size_t group = kNoGroup;
        State state = State::Awaited;
        ExportFile file;  // once here; a held file keeps it only when it is stored
        PackedTotals totals;  // of a held file
        std::uint64_t spooled_at = 0;  // where a held file's DEFLATE stream lies in the spool
    };

    std::string name_of(const Entry& e) const { return entry_name(root_, e.parts); }

    // Writes the entries whose turn came, skipping those that will not come.
    Status advance() {
        while (next_ < entries_.size()) {
            const State s = entries_[next_].state;
            if (s == State::Absent) {
                ++next_;
            } else if (s == State::Here || s == State::Held) {
                if (Status w = write_next(); !w) return w;
            } else {
                break;
            }
        }
        return Ok{};
    }

    // The fields of an entry of `totals` at `offset`, or the failure of a zip past 4 GB.
    Result<EntryFields> fields(const PackedTotals& totals, std::uint64_t offset, std::size_t name_size) const {
        const bool deflated = totals.deflated < totals.size;
        const std::uint64_t stored = deflated ? totals.deflated : totals.size;
        if (offset + kLocalHeaderSize + name_size + stored > 0xFFFFFFFFu) {
            return Error{"the track is too large for a zip file (over 4 GB)"};
        }
        EntryFields e;
        e.method = deflated ? 8 : 0;
        e.crc = static_cast<std::uint32_t>(totals.crc);
        e.stored_size = static_cast<std::uint32_t>(stored);
        e.size = static_cast<std::uint32_t>(totals.size);
        e.offset = static_cast<std::uint32_t>(offset);
        return e;
    }

    Status write_next() {
        Entry& entry = entries_[next_];
        const std::string name = name_of(entry);
        if (++count_ > kMaxZipFiles) return fail("too many files to zip ({})", count_);
        const std::uint64_t offset = out_.end();
        Result<EntryFields> made = Error{};
        if (entry.state == State::Held) {
            made = fields(entry.totals, offset, name.size());
            if (!made) return std::move(made).take_error();
            ByteWriter local;
            put_local_header(local, *made, name);
            if (Status s = append(std::move(local).take()); !s) return s;
            if (made->method == 8) {
                if (Status s = copy_spooled(entry.spooled_at, entry.totals.deflated); !s) return s;
            } else if (Status s = produce_export_file(entry.file, [&](std::span<const std::uint8_t> b) { return append(b); }); !s) {
                return s;
            }
        } else {
            // Its header is filled in once its end is known.
            ByteWriter blank;
            put_local_header(blank, EntryFields{}, name);
            if (Status s = append(std::move(blank).take()); !s) return s;
            const std::uint64_t data_at = out_.end();
            Result<PackedTotals> totals = pack_export_file(entry.file, workers_, buffers_, window_,
                                                           [&](const PackedPiece& p) { return append(p.deflated.view()); });
            if (!totals) return std::move(totals).take_error();
            made = fields(*totals, offset, name.size());
            if (!made) return std::move(made).take_error();
            ByteWriter local;
            put_local_header(local, *made, name);
            if (Status s = write_file_context(out_.overwrite(offset, std::move(local).take()), archive_); !s)
                return s;
            if (made->method == 0) {
                // Stored over the DEFLATE stream, which is at least as long.
                out_.cut_back(data_at);
                if (Status s = produce_export_file(entry.file, [&](std::span<const std::uint8_t> b) { return append(b); }); !s) return s;
            }
        }
        put_central_header(central_, *made, name);
        entry.state = State::Written;
        entry.file = ExportFile{};
        ++next_;
        return Ok{};
    }

    // Compresses an early file into the spool; only a file that does not shrink is kept.
    Status hold(Entry& entry) {
        entry.spooled_at = spool_.end();
        Result<PackedTotals> totals = pack_export_file(entry.file, workers_, buffers_, window_,
                                                       [&](const PackedPiece& p) { return spool(p.deflated.view()); });
        if (!totals) return std::move(totals).take_error();
        entry.totals = *totals;
        entry.state = State::Held;
        if (totals->deflated < totals->size) entry.file = ExportFile{entry.file.path, {}, {}};
        return Ok{};
    }

    Status copy_spooled(std::uint64_t at, std::uint64_t size) {
        Bytes buffer = buffers_.read.take();
        for (std::uint64_t done = 0; done < size;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - done));
            if (Status s = write_file_context(spool_.read(at + done, {buffer.data.get(), n}), archive_); !s)
                return s;
            if (Status s = append({buffer.data.get(), n}); !s) return s;
            done += n;
        }
        buffers_.read.give(std::move(buffer));
        return Ok{};
    }

    // Writes to the archive or its spool, failing as "writing {}" with the archive's path.
    Status append(std::span<const std::uint8_t> bytes) { return write_file_context(out_.append(bytes), archive_); }
    Status spool(std::span<const std::uint8_t> bytes) { return write_file_context(spool_.append(bytes), archive_); }

    std::string root_;
    ArchiveOut& out_;
    fs::path archive_;
    Spool spool_;
    Workers& workers_;
    std::size_t window_;
    PieceBuffers buffers_;
    std::vector<Entry> entries_;  // in archive order
    std::map<std::vector<std::string>, std::size_t> by_parts_;
    std::size_t next_ = 0;  // the entry whose turn it is
    std::size_t count_ = 0;
    ByteWriter central_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// entry points

bool begins_as_export_zip(std::span<const std::uint8_t> head) {
    if (head.size() < kLocalHeaderSize) return false;
    const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(head[at] | (head[at + 1] << 8)); };
    if (head[0] != 0x50 || head[1] != 0x4B || head[2] != 0x03 || head[3] != 0x04) return false;
    if (u16(4) != kVersion || u16(6) != kUtf8Flag || u16(10) != 0 || u16(12) != kDosDate || u16(28) != 0) return false;
    const std::size_t name_size = u16(26);
    if (head.size() < kLocalHeaderSize + name_size) return false;
    const std::string_view name(reinterpret_cast<const char*>(head.data() + kLocalHeaderSize), name_size);
    const std::string tail = fmt::format("/{}", kExportMarker);
    if (!name.ends_with(tail)) return false;
    const std::string_view root = name.substr(0, name.size() - tail.size());
    return !root.empty() && root.find('/') == std::string_view::npos;
}

Result<std::vector<fs::path>> list_files_sorted(const fs::path& folder) {
    Result<std::vector<ListedFile>> listed = list_files(folder);
    if (!listed) return std::move(listed).take_error();
    std::vector<fs::path> paths;
    paths.reserve(listed->size());
    for (ListedFile& f : *listed) paths.push_back(std::move(f.full));
    return paths;
}

Status write_track_zip(const fs::path& track_folder, std::string_view root_name, const fs::path& zip_path) {
    return write_track_zip(track_folder, root_name, zip_path, shared_workers());
}

Status write_track_zip(const fs::path& track_folder, std::string_view root_name, const fs::path& zip_path,
                       Workers& workers) {
    assert(export_io::is_plain_relative(fs::path(root_name)) && root_name.find('/') == std::string_view::npos &&
           "the root folder name is one plain component");
    Result<std::vector<ListedFile>> listed = list_files(track_folder);
    if (!listed) return std::move(listed).take_error();
    const std::vector<ListedFile>& files = *listed;
    if (files.size() > kMaxZipFiles) return fail("too many files to zip ({})", files.size());

    std::vector<std::string> names;
    for (const ListedFile& file : files) {
        names.push_back(entry_name(root_name, file.parts));
        // Names come from a folder listing: relative, no "..", far below the 16-bit limit.
        assert(export_io::is_plain_relative(fs::path(names.back())) && names.back().size() <= 0xFFFF &&
               "zip entry names are plain relative paths");
    }

    fs::path temporary = zip_path;
    temporary.replace_extension("zip.tmp");
    Result<FreshFile> fresh = write_file_context(FreshFile::create(temporary, zip_path), temporary);
    if (!fresh) return std::move(fresh).take_error();
    ArchiveOut out(std::move(fresh).value(), temporary);
    const auto written = [&](Status s) { return write_file_context(std::move(s), temporary); };

    // Pieces on their way, in archive order: read, checksummed and compressed on the
    // workers, written here as the oldest is done. Their count is bounded, so memory does
    // not grow with the files; a file without pieces (empty, or not to be opened) takes a
    // place of its own, so that its entry, or its error, comes in its turn.
    struct InFlight {
        std::size_t file = 0;
        std::size_t piece = 0;
        Task<PackedPiece> task;
    };
    // Two for every thread keeps them all busy; past 24 (16 threads) memory would grow.
    const std::size_t threads = workers.helpers() + 1;
    const std::size_t window_limit = std::min<std::size_t>(2 * threads + 2, 24);
    PieceBuffers buffers(window_limit, threads);  // outlives the window, whose pieces use it
    std::deque<InFlight> window;
    std::vector<std::shared_ptr<Source>> sources(files.size());
    std::size_t next_file = 0, next_piece = 0;
    const auto fill = [&] {
        while (window.size() < window_limit && next_file < files.size()) {
            if (!sources[next_file]) sources[next_file] = open_source(files[next_file].full);
            const std::shared_ptr<Source> src = sources[next_file];
            if (src->error || src->pieces == 0) {
                window.push_back({next_file++, 0, {}});
                continue;
            }
            Task<PackedPiece> task =
                workers.start([src, i = next_piece, &buffers] { return pack_piece(*src, i, buffers); });
            window.push_back({next_file, next_piece, std::move(task)});
            if (++next_piece == src->pieces) ++next_file, next_piece = 0;
        }
    };

    // The entry being written.
    EntryFields entry;
    uLong crc = 0;
    std::uint64_t deflated_size = 0;
    std::vector<PackedPiece> held;
    ByteWriter central;
    for (fill(); !window.empty(); fill()) {
        // Rather than wait for the oldest piece, pack the newest one nobody has started.
        InFlight& front = window.front();
        while (front.task.valid() && !front.task.ready()) {
            bool ran = false;
            for (auto it = window.rbegin(); it != window.rend() && !ran; ++it) {
                ran = it->task.valid() && it->task.run_if_unstarted();
            }
            if (!ran) break;
        }
        const std::size_t f = front.file, piece = front.piece;
        std::optional<PackedPiece> got;
        if (front.task.valid()) got = front.task.get();
        window.pop_front();
        const Source& src = *sources[f];
        const fs::path& path = files[f].full;
        const std::string& name = names[f];
        const bool streams = src.size > kHeldFile;

        if (piece == 0) {
            if (src.error) return read_file_context(Status(*src.error), path);
            entry = EntryFields{};
            entry.offset = static_cast<std::uint32_t>(out.end());  // below 4 GB: checked per entry
            crc = crc32_z(0, nullptr, 0);
            deflated_size = 0;
            held.clear();
            if (streams) {  // a header to be filled in at the end
                ByteWriter blank;
                put_local_header(blank, entry, name);
                if (Status s = written(out.append(std::move(blank).take())); !s) return s;
            }
        }
        if (got) {
            if (got->error != 0) {
                return read_file_context(Status(system_error(std::error_code(got->error, std::generic_category()))),
                                         path);
            }
            if (got->ended_early) return read_file_context(Status(changed_error()), path);
            crc = crc32_combine64(crc, got->crc, static_cast<z_off64_t>(got->size));
            deflated_size += got->deflated.size;
            if (streams) {
                if (Status s = written(out.append(got->deflated.view())); !s) return s;
                buffers.deflated.give(std::move(got->deflated));
            } else {
                held.push_back(std::move(*got));
            }
            if (piece + 1 < src.pieces) continue;
        }

        // The last piece is in: the file must still end where it did.
        std::uint8_t past_end = 0;
        int e = 0;
        if (pread_exactly(src.file.fd, &past_end, 1, src.size, e)) return read_file_context(Status(changed_error()), path);
        if (e != 0) return read_file_context(Status(system_error(std::error_code(e, std::generic_category()))), path);

        const bool deflated = deflated_size < src.size;
        const std::uint64_t stored_size = deflated ? deflated_size : src.size;
        const std::uint64_t data_at = std::uint64_t{entry.offset} + kLocalHeaderSize + name.size();
        if (data_at + stored_size > 0xFFFFFFFFu) return fail("the track is too large for a zip file (over 4 GB)");
        entry.method = deflated ? 8 : 0;
        entry.crc = static_cast<std::uint32_t>(crc);
        entry.stored_size = static_cast<std::uint32_t>(stored_size);
        entry.size = static_cast<std::uint32_t>(src.size);
        ByteWriter filled;
        put_local_header(filled, entry, name);
        const std::vector<std::uint8_t> local = std::move(filled).take();
        if (!streams) {
            if (Status s = written(out.append(local)); !s) return s;
            for (PackedPiece& p : held) {
                if (Status s = written(out.append(deflated ? p.deflated.view() : p.raw())); !s) return s;
                buffers.read.give(std::move(p.read));
                buffers.deflated.give(std::move(p.deflated));
            }
            held.clear();
        } else {
            if (Status s = written(out.overwrite(entry.offset, local)); !s) return s;
            if (!deflated) {
                // Stored over the DEFLATE stream, which is at least as long.
                out.cut_back(data_at);
                Bytes buffer = buffers.read.take();
                uLong again = crc32_z(0, nullptr, 0);
                for (std::uint64_t at = 0; at < src.size; at += kPiece) {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, src.size - at));
                    if (!pread_exactly(src.file.fd, buffer.data.get(), n, at, e)) {
                        if (e == 0) return read_file_context(Status(changed_error()), path);
                        return read_file_context(
                            Status(system_error(std::error_code(e, std::generic_category()))), path);
                    }
                    again = libdeflate_crc32(static_cast<std::uint32_t>(again), buffer.data.get(), n);
                    if (Status s = written(out.append({buffer.data.get(), n})); !s) return s;
                }
                buffers.read.give(std::move(buffer));
                if (again != crc) return read_file_context(Status(changed_error()), path);
            }
        }
        put_central_header(central, entry, name);
        sources[f].reset();  // closes the file
    }

    // At most 65534 entries, checked when they are listed.
    put_central_end(central, static_cast<std::uint16_t>(files.size()), out.end());
    if (Status s = written(out.append(std::move(central).take())); !s) return s;
    // Synced before the rename, so that a crash leaves the earlier archive or the new one.
    if (Status s = written(out.finish()); !s) return s;
    return rename_into_place(temporary, zip_path);
}

Status write_export_zip(std::string_view root_name, std::string_view track_name, const fs::path& zip_path,
                        std::span<const std::vector<fs::path>> groups, const ZipFileBatches& next, Workers& workers) {
    assert(export_io::is_plain_relative(fs::path(root_name)) && root_name.find('/') == std::string_view::npos &&
           "the root folder name is one plain component");
    // The first batch before anything touches the disk: an export refused on its way there
    // leaves nothing behind.
    Result<std::optional<ZipBatch>> batch = next();
    if (!batch) return std::move(batch).take_error();

    clear_export_leftovers(zip_path.has_parent_path() ? zip_path.parent_path() : fs::path("."));
    fs::path temporary = zip_path;
    temporary.replace_extension("zip.tmp");
    Result<FreshFile> fresh = write_file_context(FreshFile::create(temporary, zip_path), temporary);
    if (!fresh) return std::move(fresh).take_error();
    // Held until it takes its place, so that no other export's clear-up removes it, and known
    // to the stop of a closing window, which removes it: the process ends without unwinding.
    const ExportLock held = ExportLock::hold(temporary);
    const std::shared_ptr<ExportStop>& stop = current_export_stop();
    const export_io::StagingTurn building(stop.get(), temporary);
    ArchiveOut out(std::move(fresh).value(), temporary);
    if (!building) return export_io::stopped_error();
    ExportZip zip(root_name, export_marker_text(track_name), out, temporary, workers, groups);
    if (Status s = zip.begin(); !s) return s;
    while (*batch) {
        for (const ExportFile& file : (*batch)->files) {
            if (!export_io::is_plain_relative(file.path)) {
                assert(false && "export file paths are plain relative paths");
                return fail("the export file path {} is not a plain relative path", file.path.string());
            }
        }
        if (Status s = zip.add((*batch)->group, std::move((*batch)->files)); !s) return s;
        batch = next();
        if (!batch) return std::move(batch).take_error();
    }
    if (Status s = zip.finish(); !s) return s;
    const export_io::PlacingTurn turn(stop.get(), temporary);
    if (!turn) return export_io::stopped_error();
    if (Status s = write_file_context(out.finish(), temporary); !s) return s;
    return rename_into_place(temporary, zip_path);
}

}  // namespace korvath
