// The index file: the version table, the loader registry, whole images to and from
// files, memory and mappings. The only unit that includes every kind.
#include "serialize.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <system_error>

#include "durable_file.h"
#include "flat_index.h"
#include "hnsw_index.h"
#include "ivf_index.h"
#include "refine_index.h"

namespace tavrin {
namespace {

using detail::Content;
using detail::IndexKind;

constexpr std::uint8_t bit(IndexKind kind) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(kind));
}
constexpr std::uint8_t kEveryKind =
    bit(IndexKind::Flat) | bit(IndexKind::IVF) | bit(IndexKind::Refine) | bit(IndexKind::HNSW);

// The version table: which kinds each format version holds, by content. The one place
// that decides which version may hold which kind, for loads (a kind byte the version
// does not hold is refused with the row's message) and for saves (see version_for).
struct VersionRow {
    std::uint32_t version;
    bool written;  // some save still writes it
    bool pads;     // large blocks aligned (a save asks for it)
    std::uint8_t plain;  // kinds whose float rows or lists it holds
    std::uint8_t codes;  // kinds whose coded rows it holds
    std::uint8_t direct;  // kinds whose direct IVF codes it holds (always with pads)
    const char* other_kind;  // the refusal of a kind byte it does not hold
};

constexpr VersionRow kVersions[] = {
    // No metric byte and no id map.
    {1, false, false, kEveryKind & ~bit(IndexKind::HNSW), 0, 0, "unknown index kind"},
    // The id map after each body.
    {2, true, false, kEveryKind & ~bit(IndexKind::HNSW), 0, 0, "unknown index kind"},
    // The metric byte; the graph kind.
    {3, true, false, kEveryKind, 0, 0, "unknown index kind"},
    // Coded rows of graphs and exhaustive indexes only.
    {4, true, false, 0, bit(IndexKind::Flat) | bit(IndexKind::HNSW), 0,
     "unsupported format version"},
    // Pads before large blocks, any kind and content.
    {5, true, true, kEveryKind, bit(IndexKind::Flat) | bit(IndexKind::HNSW), 0,
     "unknown index kind"},
    // Version 5's layout with IVF codes of the rows themselves, bare or under a Refine.
    {6, true, true, 0, 0, bit(IndexKind::IVF) | bit(IndexKind::Refine),
     "unsupported format version"},
};
constexpr bool rows_in_order() {
    for (std::uint32_t i = 0; i < std::size(kVersions); ++i) {
        if (kVersions[i].version != i + 1) return false;
    }
    return std::size(kVersions) == detail::kNewestFormatVersion;
}
static_assert(rows_in_order(), "one row per version, in order, up to the newest");

const VersionRow& row_of(std::uint32_t version) { return kVersions[version - 1]; }

// A kind of a version it does not hold is refused before its metric is read.
void check_kind(std::uint32_t version, std::uint8_t kind) {
    const VersionRow& row = row_of(version);
    if (kind >= 8 || ((row.plain | row.codes | row.direct) & (1u << kind)) == 0) {
        throw std::runtime_error(row.other_kind);
    }
}

// The first written version that holds this kind with its content and has a metric byte
// when the metric is not L2; an aligned image only in the version with pads. Direct codes
// have only a version with pads, whatever the save asked for.
std::uint32_t version_for(IndexKind kind, Content content, Metric metric, bool aligned) {
    const bool direct = content == Content::DirectCodes;
    for (const VersionRow& row : kVersions) {
        const std::uint8_t holds = direct                       ? row.direct
                                   : content == Content::Codes ? row.codes
                                                                : row.plain;
        if (!row.written || (holds & bit(kind)) == 0) continue;
        if (row.pads != aligned && !direct) continue;
        if (metric != Metric::L2 && row.version < detail::kMetricFormatVersion) continue;
        return row.version;
    }
    throw std::logic_error("no format version holds this index");
}

// The loader registry: a body by its kind byte.
template <typename Kind>
std::unique_ptr<Index> load(detail::Reader& in, Metric metric) {
    return Kind::load_body(in, metric);
}

struct Loader {
    IndexKind kind;
    std::unique_ptr<Index> (*load)(detail::Reader&, Metric);
};

constexpr Loader kLoaders[] = {
    {IndexKind::Flat, &load<FlatIndex>},
    {IndexKind::IVF, &load<IVFIndex>},
    {IndexKind::Refine, &load<RefineIndex>},
    {IndexKind::HNSW, &load<HNSWIndex>},
};

std::unique_ptr<Index> read_body(detail::Reader& in, IndexKind kind, Metric metric) {
    for (const Loader& loader : kLoaders) {
        if (loader.kind == kind) return loader.load(in, metric);
    }
    throw std::runtime_error("unknown index kind");
}

constexpr detail::ImageFormat kImages{&version_for, &read_body};

std::unique_ptr<Index> read_image(detail::Reader& in) {
    const std::uint32_t version = in.magic_and_version();
    const auto kind = in.pod<std::uint8_t>();
    check_kind(version, kind);
    const Metric metric = in.metric();
    return read_body(in, static_cast<IndexKind>(kind), metric);
}

}  // namespace

std::unique_ptr<Index> load_index(std::istream& in) {
    detail::Reader reader(in, &kImages);
    return read_image(reader);
}

namespace {

// A whole image from in: argument errors of the rebuilt index count as damage, and
// nothing may follow the index.
std::unique_ptr<Index> load_whole(std::istream& in, const detail::MappedImage* mapped = nullptr,
                                  std::uint64_t* used = nullptr) {
    std::unique_ptr<Index> index;
    try {
        detail::Reader reader(in, &kImages, mapped);
        index = read_image(reader);
        if (used != nullptr) *used = reader.used_in_place();
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("corrupt file: ") + e.what());
    } catch (const std::length_error& e) {
        // A size in the file that no memory could hold, met while rebuilding an index.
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

protected:
    // Positions within the image, so that a reader can tell how much is left.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override {
        if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
        const off_type from = dir == std::ios_base::beg   ? 0
                              : dir == std::ios_base::cur ? gptr() - eback()
                                                          : egptr() - eback();
        const off_type to = from + off;
        if (to < 0 || to > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + to, egptr());
        return pos_type(to);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
};

}  // namespace

namespace {

// Refuses what is not a regular file before it is opened: a directory opens as a stream
// on Linux and only fails at the first read, and opening a FIFO blocks until a writer
// comes, where no signal can stop it. A missing file is left to the open.
void refuse_non_regular(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_type type = fs::status(path, ec).type();
    const char* what = nullptr;
    switch (type) {
        case fs::file_type::directory:
            throw std::runtime_error("cannot open " + path.string() +
                                     " for reading: it is a directory");
        case fs::file_type::fifo: what = "a FIFO"; break;
        case fs::file_type::socket: what = "a socket"; break;
        case fs::file_type::character: what = "a character device"; break;
        case fs::file_type::block: what = "a block device"; break;
        default: return;
    }
    throw std::runtime_error("cannot open " + path.string() + " for reading: it is " + what +
                             ", not a regular file");
}

}  // namespace

std::unique_ptr<Index> load_index(const std::filesystem::path& path) {
    if (path.empty()) throw std::invalid_argument("path is empty");
    refuse_non_regular(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string() + " for reading");
    return load_whole(in);
}

std::unique_ptr<Index> load_index_mapped(const std::filesystem::path& path) {
    if (path.empty()) throw std::invalid_argument("path is empty");
    refuse_non_regular(path);
    auto mapping = std::make_shared<detail::FileMapping>(path);
    MemoryBuf buf(mapping->bytes());
    std::istream in(&buf);
    const detail::MappedImage image{mapping->bytes().data(), mapping->bytes().size(), &buf};
    std::uint64_t used = 0;
    std::unique_ptr<Index> index = load_whole(in, &image, &used);
    // Nothing in place: the index needs no mapping, only the refusals.
    index->make_read_only(used != 0 ? mapping : nullptr, used);
    return index;
}

std::unique_ptr<Index> index_from_bytes(std::span<const char> bytes) {
    MemoryBuf buf(bytes);
    std::istream in(&buf);
    return load_whole(in);
}

void write_index(const Index& index, std::ostream& out, const SaveOptions& options) {
    detail::Writer write(out, options.aligned, &kImages);
    const std::streampos start = out.tellp();
    index.write(write);
    // Pads are placed by the bytes counted; a write that bypassed the count would
    // misplace every later one.
    const std::streampos end = out.tellp();
    if (out && start != std::streampos(-1) && end != std::streampos(-1) &&
        static_cast<std::uint64_t>(end - start) != write.written()) {
        throw std::logic_error("write_index: image size differs from the bytes counted");
    }
}

void Index::save(std::ostream& out) const { write_index(*this, out, {}); }

std::string index_to_bytes(const Index& index, const SaveOptions& options) {
    std::ostringstream out(std::ios::binary);
    write_index(index, out, options);
    if (!out) throw std::runtime_error("failed to write the index image");
    return std::move(out).str();
}

void save_index(const Index& index, const std::filesystem::path& path,
                const SaveOptions& options) {
    if (path.empty()) throw std::invalid_argument("path is empty");
    detail::write_file_durably(path, [&](std::ostream& out) { write_index(index, out, options); });
}

}  // namespace tavrin
