#include "serialize.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string_view>
#include <system_error>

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
    const char* other_kind;  // the refusal of a kind byte it does not hold
};

constexpr VersionRow kVersions[] = {
    // No metric byte and no id map.
    {1, false, false, kEveryKind & ~bit(IndexKind::HNSW), 0, "unknown index kind"},
    // The id map after each body.
    {2, true, false, kEveryKind & ~bit(IndexKind::HNSW), 0, "unknown index kind"},
    // The metric byte; the graph kind.
    {3, true, false, kEveryKind, 0, "unknown index kind"},
    // Coded rows of graphs and exhaustive indexes only.
    {4, true, false, 0, bit(IndexKind::Flat) | bit(IndexKind::HNSW),
     "unsupported format version"},
    // Pads before large blocks, any kind and content.
    {5, true, true, kEveryKind, bit(IndexKind::Flat) | bit(IndexKind::HNSW),
     "unknown index kind"},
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
    if (kind >= 8 || ((row.plain | row.codes) & (1u << kind)) == 0) {
        throw std::runtime_error(row.other_kind);
    }
}

// The first written version that holds this kind with its content and has a metric byte
// when the metric is not L2; an aligned image only in the version with pads.
std::uint32_t version_for(IndexKind kind, Content content, Metric metric, bool aligned) {
    for (const VersionRow& row : kVersions) {
        const std::uint8_t holds = content == Content::Codes ? row.codes : row.plain;
        if (!row.written || row.pads != aligned || (holds & bit(kind)) == 0) continue;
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

namespace {

// Where a save really writes: path itself, or the file a chain of symbolic links at path
// leads to, so that the links stay and their final target is the file replaced.
std::filesystem::path save_target(const std::filesystem::path& path) {
    std::filesystem::path target = path;
    for (int hops = 0;; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
            return target;
        }
        if (hops == 40) {
            throw std::runtime_error("cannot save to " + path.string() +
                                     ": too many levels of symbolic links");
        }
        const std::filesystem::path link = std::filesystem::read_symlink(target, ec);
        if (ec) return target;
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
}

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string hex16(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string first_line_of(const char* file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Names this machine and process-id namespace in temporary file names: the host name for
// people, and a digest of host name, kernel boot and pid namespace, so that a process id
// read back from a name is only ever judged in the namespace that issued it. Empty when
// any part is unknown: then no temporary file can be proven to be stale.
const std::string& writer_host() {
    static const std::string host = [] {
        char name[256] = {};
        if (::gethostname(name, sizeof(name) - 1) != 0) return std::string();
        const std::string boot = first_line_of("/proc/sys/kernel/random/boot_id");
        std::error_code ec;
        const std::string pid_ns = std::filesystem::read_symlink("/proc/self/ns/pid", ec);
        if (boot.empty() || ec || pid_ns.empty()) return std::string();
        std::string shown;
        for (const char* c = name; *c != '\0' && shown.size() < 20; ++c) {
            const bool plain = std::isalnum(static_cast<unsigned char>(*c)) || *c == '-';
            shown.push_back(plain ? *c : '_');
        }
        const std::string full = std::string(name) + '\n' + boot + '\n' + pid_ns;
        return shown + '-' + hex16(fnv1a(full));
    }();
    return host;
}

// The longest tail a temporary name adds: "." host "." pid "." counter ".tmp".
constexpr std::size_t kTempTailMax = 1 + (20 + 1 + 16) + 1 + 10 + 1 + 20 + 4;

// The part of a temporary name taken from the target's. A name too long to take the
// tail within the directory's name limit is cut, and a digest of the whole name keeps
// the temporaries of two long names that share a beginning apart.
std::string temporary_stem(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = 255;
    const auto max_name = static_cast<std::size_t>(limit);
    if (name.size() + kTempTailMax <= max_name) return name;
    const std::size_t keep = max_name > kTempTailMax + 17 ? max_name - kTempTailMax - 17 : 0;
    return name.substr(0, keep) + "~" + hex16(fnv1a(name));
}

// Creates a temporary file beside target, named stem "." host "." pid "." counter ".tmp",
// that no other save (thread or process) can be using: the name is new to this process
// and the file is created exclusively, with the given mode (less the umask). Returns its
// descriptor and sets *tmp, or -1 with *tmp the last name tried.
int create_temporary(const std::filesystem::path& target, mode_t mode,
                     std::filesystem::path* tmp) {
    static std::atomic<std::uint64_t> counter{0};
    const std::filesystem::path prefix = target.parent_path() / temporary_stem(target);
    const std::string& host = writer_host();
    const std::string head = prefix.string() + "." + (host.empty() ? "unknown" : host) + "." +
                             std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp = head + std::to_string(counter.fetch_add(1)) + ".tmp";
        const int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Removes temporaries of target that a process of this host and namespace left behind
// when it died mid-save. A name is only acted on when its host part is this one's and
// its process no longer exists; anything else (another machine's, a live writer's, a
// name of another form) is left alone.
void remove_stale_temporaries(const std::filesystem::path& target) {
    const std::string& host = writer_host();
    if (host.empty()) return;
    const std::string head = temporary_stem(target) + "." + host + ".";
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= head.size() + 4 || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0) {
            continue;
        }
        // What lies between is pid "." counter, digits only.
        const std::string rest = name.substr(head.size(), name.size() - head.size() - 4);
        const std::size_t dot = rest.find('.');
        if (dot == 0 || dot == std::string::npos || dot > 9 || dot + 1 == rest.size() ||
            rest.find_first_not_of("0123456789") != dot ||
            rest.find_first_not_of("0123456789", dot + 1) != std::string::npos) {
            continue;
        }
        const long pid = std::stol(rest.substr(0, dot));
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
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

void save_index(const Index& index, const std::filesystem::path& path,
                const SaveOptions& options) {
    if (path.empty()) throw std::invalid_argument("path is empty");
    const std::filesystem::path target = save_target(path);
    // A file being replaced keeps its permission bits; a new one gets the umask's.
    struct stat st;
    const bool replacing = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::filesystem::path tmp;
    const int fd = create_temporary(target, replacing ? 0600 : 0666, &tmp);
    if (fd < 0) throw std::runtime_error("cannot open " + tmp.string() + " for writing");
    try {
        // Where modes cannot be set the file system has none to keep, and the
        // temporary's own 0600 is never wider than the target's.
        if (replacing) (void)::fchmod(fd, st.st_mode & 07777);
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("cannot open " + tmp.string() + " for writing");
            write_index(index, out, options);
            out.close();
            if (!out) throw std::runtime_error("failed to write " + tmp.string());
        }
        // The bytes reach the disk before the name does, so after a crash the path holds
        // the old file or the new one, never a partial one.
        if (::fsync(fd) != 0) throw std::runtime_error("failed to write " + tmp.string());
        // The last moment a stop request can still leave the previous file in place.
        detail::poll_cancel();
        ::close(fd);
    } catch (...) {
        ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw;
    }
    try {
        std::filesystem::rename(tmp, target);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw;
    }
    if (!sync_directory(target)) throw std::runtime_error("failed to write " + target.string());
    remove_stale_temporaries(target);
}

}  // namespace tavrin
