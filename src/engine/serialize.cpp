#include "serialize.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <system_error>

#include "flat_index.h"
#include "hnsw_index.h"
#include "ivf_index.h"
#include "refine_index.h"

namespace tavrin {
namespace detail {

void write_header(std::ostream& out, IndexKind kind, Metric metric, std::uint32_t at_least) {
    const bool with_metric =
        metric != Metric::L2 || kind > IndexKind::Refine || at_least >= kMetricFormatVersion;
    out.write(kMagic, sizeof(kMagic));
    write_pod<std::uint32_t>(
        out, std::max(at_least, with_metric ? kMetricFormatVersion : kFormatVersion));
    write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(kind));
    if (with_metric) write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(metric));
}

Metric read_metric(std::istream& in, std::uint32_t version) {
    if (version < kMetricFormatVersion) return Metric::L2;
    const auto code = read_pod<std::uint8_t>(in);
    if (code > static_cast<std::uint8_t>(Metric::Cosine)) {
        throw std::runtime_error("corrupt file: unknown metric");
    }
    return static_cast<Metric>(code);
}

std::uint32_t read_magic_and_version(std::istream& in) {
    char magic[4];
    if (!in.read(magic, sizeof(magic))) throw std::runtime_error("truncated file");
    if (std::memcmp(magic, kMagic, sizeof(magic)) != 0) {
        throw std::runtime_error("not a lumo index file");
    }
    const auto version = read_pod<std::uint32_t>(in);
    if (version < 1 || version > kCodecFormatVersion) {
        throw std::runtime_error("unsupported format version");
    }
    return version;
}

}  // namespace detail

std::unique_ptr<Index> load_index(std::istream& in) {
    const std::uint32_t version = detail::read_magic_and_version(in);
    const auto kind = static_cast<detail::IndexKind>(detail::read_pod<std::uint8_t>(in));
    // Only graphs have content of the codec version.
    if (version == detail::kCodecFormatVersion && kind != detail::IndexKind::HNSW) {
        throw std::runtime_error("unsupported format version");
    }
    switch (kind) {
        case detail::IndexKind::Flat:
            return FlatIndex::load_body(in, version, detail::read_metric(in, version));
        case detail::IndexKind::IVF:
            return IVFIndex::load_body(in, version, detail::read_metric(in, version));
        case detail::IndexKind::Refine:
            return RefineIndex::load_body(in, version, detail::read_metric(in, version));
        case detail::IndexKind::HNSW:
            // Graph files exist only from version 3 on; under an older version kind 4
            // is unknown.
            if (version < detail::kMetricFormatVersion) break;
            return HNSWIndex::load_body(in, version, detail::read_metric(in, version));
    }
    throw std::runtime_error("unknown index kind");
}

namespace {

// A whole image from in: argument errors of the rebuilt index count as damage, and
// nothing may follow the index.
std::unique_ptr<Index> load_whole(std::istream& in) {
    std::unique_ptr<Index> index;
    try {
        index = load_index(in);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("corrupt file: ") + e.what());
    }
    if (in.peek() != std::istream::traits_type::eof()) {
        throw std::runtime_error("corrupt file: unexpected data after the index");
    }
    return index;
}

// Reads a caller's buffer in place, so loading from memory copies nothing twice.
class MemoryBuf : public std::streambuf {
public:
    explicit MemoryBuf(std::span<const char> bytes) {
        // The get area is never written through: the stream only reads.
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

}  // namespace

std::unique_ptr<Index> load_index(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string() + " for reading");
    return load_whole(in);
}

std::unique_ptr<Index> index_from_bytes(std::span<const char> bytes) {
    MemoryBuf buf(bytes);
    std::istream in(&buf);
    return load_whole(in);
}

std::string index_to_bytes(const Index& index) {
    std::ostringstream out(std::ios::binary);
    index.save(out);
    if (!out) throw std::runtime_error("failed to write the index image");
    return std::move(out).str();
}

namespace {

// Creates a temporary file beside path, named path + "." + unique + ".tmp", that no other
// save (thread or process) can be using: the name is new to this process and the file is
// created exclusively. Returns its descriptor and sets *tmp, or -1 with *tmp the last name
// tried.
int create_temporary(const std::filesystem::path& path, std::filesystem::path* tmp) {
    static std::atomic<std::uint64_t> counter{0};
    const std::string prefix = path.string() + "." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp = prefix + std::to_string(counter.fetch_add(1)) + ".tmp";
        const int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Flushes the directory entry of a rename; file systems that cannot sync a directory
// (EINVAL) have nothing more to flush.
bool sync_directory(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

}  // namespace

void save_index(const Index& index, const std::filesystem::path& path) {
    std::filesystem::path tmp;
    const int fd = create_temporary(path, &tmp);
    if (fd < 0) throw std::runtime_error("cannot open " + tmp.string() + " for writing");
    try {
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("cannot open " + tmp.string() + " for writing");
            index.save(out);
            out.close();
            if (!out) throw std::runtime_error("failed to write " + tmp.string());
        }
        // The bytes reach the disk before the name does, so after a crash the path holds
        // the old file or the new one, never a partial one.
        if (::fsync(fd) != 0) throw std::runtime_error("failed to write " + tmp.string());
        ::close(fd);
    } catch (...) {
        ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw;
    }
    try {
        std::filesystem::rename(tmp, path);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw;
    }
    if (!sync_directory(path)) throw std::runtime_error("failed to write " + path.string());
}

}  // namespace tavrin
