// Durable saving: how a file replaces another so that a crash or a concurrent save never
// leaves a partial one behind.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>

namespace tavrin::detail {

// Writes path atomically and durably, fill(out) writing the contents: into a temporary
// file of its own beside the target, name + "." + host + "." + pid + "." + counter +
// ".tmp" (the name cut short when that would pass the name limit), flushed to disk,
// renamed over the target, then the directory flushed. A symbolic link is followed and
// its final target replaced; a replaced file keeps its permission bits. Concurrent
// writes to one path leave one of the complete files. On failure (fill's exceptions
// included) only this call's temporary is removed and the target is left untouched;
// after success, temporaries of the same target whose writer (of this host) no longer
// exists are removed. A cancelled call stops before the rename.
void write_file_durably(const std::filesystem::path& path,
                        const std::function<void(std::ostream&)>& fill);

}  // namespace tavrin::detail
