// Durable saving: a private temporary beside the target, flushed, renamed over it, the
// directory flushed; permissions kept, links followed, dead writers' temporaries removed.
#include "durable_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "call_control.h"

namespace tavrin::detail {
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

void write_file_durably(const std::filesystem::path& path,
                        const std::function<void(std::ostream&)>& fill) {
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
            fill(out);
            out.close();
            if (!out) throw std::runtime_error("failed to write " + tmp.string());
        }
        // The bytes reach the disk before the name does, so after a crash the path holds
        // the old file or the new one, never a partial one.
        if (::fsync(fd) != 0) throw std::runtime_error("failed to write " + tmp.string());
        // The last moment a stop request can still leave the previous file in place.
        poll_cancel();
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

}  // namespace tavrin::detail
