#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "checks.h"
#include "format_io.h"
#include "index.h"

namespace tavrin {

// How an image is laid out. aligned: format version 5, whose large blocks (rows, codes,
// links, list entries) start on a multiple of 64 bytes from the image's start, so that a
// mapped load can use them in place; otherwise the version the index's kind and
// content call for, byte for byte as before version 5 existed.
struct SaveOptions {
    bool aligned = false;
};

// Writes index to path atomically and durably: into a temporary file of its own beside
// the target, name + "." + host + "." + pid + "." + counter + ".tmp" (the name cut short
// when that would pass the name limit), flushed to disk, renamed over the target, then
// the directory flushed. A symbolic link is followed and its final target replaced; a
// replaced file keeps its permission bits. Concurrent saves to one path leave one of the
// complete files. On failure only this save's temporary file is removed and the target
// is left untouched; after success, temporaries of the same target whose writer (of
// this host) no longer exists are removed. An empty path is std::invalid_argument.
void save_index(const Index& index, const std::filesystem::path& path,
                const SaveOptions& options = {});
// Reads exactly one index image from in and leaves the stream right after it.
// Damage raises std::runtime_error ("truncated file", "corrupt file: ..."), a block
// count no vector could hold included; constructor checks stay std::invalid_argument
// and std::length_error.
std::unique_ptr<Index> load_index(std::istream& in);
// As above, and the file must hold nothing else; argument and size errors of the
// rebuilt index become std::runtime_error "corrupt file: " + message. A directory is
// refused by name, an empty path is std::invalid_argument.
std::unique_ptr<Index> load_index(const std::filesystem::path& path);
// load_index(path) with the same checks and messages, over a shared read-only mapping
// of the file: the big arrays whose place in the file suits their type (the alignment
// of T) are used in place, so processes serving one file share its pages; the rest is
// read as usual. The index holds the mapping for its lifetime and refuses every change
// (std::logic_error "index is read-only: loaded with mmap=True"). The file's name may
// be replaced meanwhile (a later save renames over it) without harm to the index.
std::unique_ptr<Index> load_index_mapped(const std::filesystem::path& path);
// The image save_index() writes, built in memory.
std::string index_to_bytes(const Index& index, const SaveOptions& options = {});
// Writes the image to out; Index::save(out) is the same with default options. Pads are
// placed from the image's own start, wherever out stands.
void write_index(const Index& index, std::ostream& out, const SaveOptions& options);
// load_index(path) over an image in memory: the same checks and messages, and the
// image must hold nothing after the index.
std::unique_ptr<Index> index_from_bytes(std::span<const char> bytes);

}  // namespace tavrin
