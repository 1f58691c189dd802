// Coded rows: one code per row under a vector codec, the codec's SQ8 range, and under
// Cosine each decoded row's norm; their block of the file and its checks. Flat and the
// graph keep their coded rows in one store each; the kernels stay in codec.*.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "big_array.h"
#include "codec.h"

namespace tavrin::detail {

class Reader;
class Writer;

class CodedRows {
public:
    // Rows of dim floats under metric; codec F32 keeps no codes.
    CodedRows(Codec codec, std::size_t dim, Metric metric);

    const VectorCodec& codec() const { return codec_; }
    bool coded() const { return codec_.codec() != Codec::F32; }
    // Whether each row's decoded norm is kept: coded rows under Cosine.
    bool keeps_norms() const { return keeps_norms_; }
    std::uint64_t rows() const { return rows_; }
    const std::uint8_t* code(std::uint64_t s) const {
        return codes_.data() + s * codec_.code_bytes();
    }
    // norm_avx2 of row s decoded, what Cosine divides by; 0 (never read) otherwise.
    float norm(std::uint64_t s) const { return norms_.empty() ? 0.0f : norms_[s]; }

    // VectorCodec::train_once, with its refusals.
    void train(std::span<const float> data, std::size_t n) { codec_.train_once(data, n); }
    // Room for `rows` rows in all, grown geometrically, so that resize() up to it cannot
    // throw. std::length_error "vector::reserve" when it cannot be had.
    void make_room(std::uint64_t rows);
    // Holds `rows` rows: fewer drops the last ones, more adds rows to be set().
    void resize(std::uint64_t rows);
    // Row s (< rows()) from the finite floats of row, its norm too when kept; scratch
    // holds the decoded row (sized dim once, so that later calls do not allocate).
    void set(std::uint64_t s, const float* row, std::vector<float>& scratch);

    // What each fault of the block is called in the owning kind's files, after
    // "corrupt file: ".
    struct Messages {
        const char* unknown_codec;
        const char* no_range;    // an SQ8 store with rows but no range
        const char* bad_range;   // a range set_range() refuses
        const char* length;      // a codes block of another length
        const char* not_finite;  // an F16 code that is infinite or NaN
    };

    // The file block, each piece where its kind's body puts it. The codec of a codec
    // byte read under version: 0 (float rows) only in an aligned image.
    static Codec codec_of(std::uint8_t code, std::uint32_t version, const Messages& say);
    void write_codec(Writer& out) const;
    // The SQ8 range of n rows: offset and scale, dim floats each for a trained SQ8 store,
    // empty otherwise.
    void read_range(Reader& in, std::uint64_t n, const Messages& say);
    void write_range(Writer& out) const;
    // The codes, bytes of them (the kind checked the product); F16 halves all finite.
    // Builds the kept norms, so a loaded store is complete.
    void read_codes(Reader& in, std::uint64_t bytes, const Messages& say);
    void write_codes(Writer& out) const;

private:
    void build_norms();

    VectorCodec codec_;
    bool keeps_norms_;
    std::uint64_t rows_ = 0;
    HugeVector<std::uint8_t> codes_;
    std::vector<float> norms_;  // keeps_norms() only
};

}  // namespace tavrin::detail
