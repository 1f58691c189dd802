/*
 * Builds the text repr() shows for an index. index_repr takes the shared lock and describe_locked
 * reads under it, finding the kind by dynamic_cast and appending name=value fields.
 * describe_locked takes no lock itself, so it can call itself for the base of a RefineIndex.
 */
#include "describe.h"

#include "flat_index.h"
#include "hnsw_index.h"
#include "index_locks.h"
#include "ivf_index.h"
#include "refine_index.h"

namespace lumo {
namespace {

using tavrin::Codec;
using tavrin::FlatIndex;
using tavrin::HNSWIndex;
using tavrin::IVFIndex;
using tavrin::Metric;

}  // namespace

const char* metric_name(Metric metric) {
    switch (metric) {
        case Metric::L2: return "L2";
        case Metric::InnerProduct: return "INNER_PRODUCT";
        case Metric::Cosine: return "COSINE";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so
    // compilers can warn when a new metric is left out.
    return "?";
}

static std::string describe_locked(const Index& index) {
    std::string out;
    const auto field = [&out](const std::string& name, const std::string& value) {
        out += ", " + name + "=" + value;
    };
    // Assigns out instead of appending, so it has to run before the first field(). It leaves the
    // parenthesis open for the final return to close.
    const auto head = [&](const char* kind) {
        out = std::string(kind) + "(dim=" + std::to_string(index.dim()) +
              ", size=" + std::to_string(index.size()) + ", metric=" + metric_name(index.metric());
    };
    if (auto* ivf = dynamic_cast<const IVFIndex*>(&index)) {
        head("IVFIndex");
        field("nlist", std::to_string(ivf->nlist()));
        field("nprobe", std::to_string(ivf->nprobe()));
        if (const auto* pq = ivf->pq()) {
            // Subspaces by centroids: 8 subspaces of 256 centroids read as pq=8x256.
            field("pq", std::to_string(pq->num_subspaces()) + "x" +
                            std::to_string(pq->centroids_per_subspace()));
            if (!ivf->residual_codes()) field("residual", "False");
        }
        field("trained", ivf->trained() ? "True" : "False");
    } else if (auto* hnsw = dynamic_cast<const HNSWIndex*>(&index)) {
        head("HNSWIndex");
        field("m", std::to_string(hnsw->m()));
        field("ef_construction", std::to_string(hnsw->ef_construction()));
        field("ef_search", std::to_string(hnsw->ef_search()));
        // Plain float rows are the unmarked case; both fields appear only for compact codes.
        if (hnsw->codec() != Codec::F32) {
            field("codec", hnsw->codec() == Codec::F16 ? "F16" : "SQ8");
            field("keep_vectors", hnsw->keep_vectors() ? "True" : "False");
        }
    } else if (auto* refine = dynamic_cast<const RefineIndex*>(&index)) {
        head("RefineIndex");
        field("k_factor", std::to_string(refine->k_factor()));
        field("base", describe_locked(refine->base()));
    } else if (auto* flat = dynamic_cast<const FlatIndex*>(&index)) {
        head("FlatIndex");
        if (flat->codec() != Codec::F32) {
            field("codec", flat->codec() == Codec::F16 ? "F16" : "SQ8");
        }
    } else {
        // A kind not tested above still shows dim, size and metric.
        head("Index");
    }
    if (index.custom_ids()) field("custom_ids", "True");
    return out + ")";
}

std::string index_repr(Index& self) {
    return shared(self, [&] { return describe_locked(self); });
}

}  // namespace lumo
