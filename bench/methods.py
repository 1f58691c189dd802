"""The indexes the benchmarks compare, behind one small interface.

Each method builds itself from (base, train sample), timing training and adding
separately, then answers batch queries at one search setting at a time (nprobe for
inverted files, ef for HNSW, nothing for exact search):

    m = LumoIVF(nlist=1024, pq=(16, 256))
    m.build(base, sample)             # m.train_s, m.add_s, m.memory
    m.set_param(16); ids = m.search(queries, 10)
    m.file_bytes()                    # size of the saved index
    m.close()                         # drop the index (memory is measured per method)

Thread counts are set by the caller (common.set_engine_threads); HNSW takes its count
from `threads`, since hnswlib has no process-wide setting.
"""
import time

import numpy as np

import common


class Method:
    library = ""
    name = ""
    param_name = None     # "nprobe", "ef" or None
    threads = 1           # used by libraries that take a per-call thread count

    def __init__(self):
        self.train_s = 0.0
        self.add_s = 0.0
        self.add_rss_delta = self.build_rss_delta = self.peak_rss_delta = 0

    @property
    def build_s(self):
        return self.train_s + self.add_s

    def build(self, base, sample):
        """Train then add, timing each; memory is measured around each phase.

        add_rss_delta is the RSS growth while adding (the stored vectors, codes and ids);
        build_rss_delta adds the training phase (centroids, codebooks, and whatever the
        libraries keep afterwards, e.g. BLAS buffers); peak_rss_delta is the highest RSS
        above the start of training.
        """
        with common.MemoryDelta() as mem_train:
            t0 = time.perf_counter()
            self._train(base.shape[1], sample)
            t1 = time.perf_counter()
        with common.MemoryDelta() as mem_add:
            t2 = time.perf_counter()
            self._add(base)
            t3 = time.perf_counter()
        self.train_s, self.add_s = t1 - t0, t3 - t2
        self.add_rss_delta = mem_add.delta
        self.build_rss_delta = mem_add.end - mem_train.start
        self.peak_rss_delta = max(mem_train.peak, mem_add.peak) - mem_train.start
        return self

    def _train(self, d, sample):
        raise NotImplementedError

    def _add(self, base):
        raise NotImplementedError

    def set_param(self, value):
        pass

    def search(self, queries, k):
        raise NotImplementedError

    def file_bytes(self):
        return common.file_bytes(self._save)

    def _save(self, path):
        raise NotImplementedError

    def close(self):
        for attr in list(vars(self)):
            if attr.startswith("_index") or attr in ("index", "base_index"):
                setattr(self, attr, None)


# ------------------------------------------------------------------------------ lumo

class LumoFlat(Method):
    library, name = "lumo", "Flat"

    def _train(self, d, sample):
        import lumo
        self.index = lumo.FlatIndex(d)

    def _add(self, base):
        self.index.add(base)

    def search(self, queries, k):
        return self.index.batch_query(queries, k)[0]

    def _save(self, path):
        self.index.save(path)


class LumoIVF(Method):
    library = "lumo"
    param_name = "nprobe"

    def __init__(self, nlist=1024, pq=None, iters=25, seed=1234, residual=True):
        super().__init__()
        self.nlist, self.pq, self.iters, self.seed = nlist, pq, iters, seed
        self.residual = residual
        self.name = f"IVF{nlist},PQ{pq[0]}" if pq else f"IVF{nlist},Flat"
        if pq and not residual:
            self.name += " direct"

    def _make_ivf(self, d, sample):
        import lumo
        ivf = lumo.IVFIndex(d, self.nlist)
        if self.pq:
            ivf.enable_pq(*self.pq, residual=self.residual)
        ivf.train(sample, self.iters, self.seed)
        return ivf

    def _train(self, d, sample):
        self.index = self._make_ivf(d, sample)

    def _add(self, base):
        self.index.add(base)

    def set_param(self, value):
        self.index.nprobe = value

    def search(self, queries, k):
        return self.index.batch_query(queries, k)[0]

    def _save(self, path):
        self.index.save(path)


class LumoRefine(LumoIVF):
    """RefineIndex over a trained IVF-PQ: the base supplies k * k_factor candidates."""

    def __init__(self, nlist=1024, pq=(16, 256), k_factor=10, iters=25, seed=1234,
                 residual=True):
        super().__init__(nlist, pq, iters, seed, residual)
        self.k_factor = k_factor
        self.name = f"Refine({self.name}) k_factor={k_factor}"

    def _train(self, d, sample):
        import lumo
        self.base_index = self._make_ivf(d, sample)
        self.index = lumo.RefineIndex(self.base_index, self.k_factor)

    def set_param(self, value):
        self.base_index.nprobe = value


class LumoHnsw(Method):
    library = "lumo"
    param_name = "ef"

    def __init__(self, m=16, ef_construction=200, seed=1234, codec="F32", keep_vectors=True):
        super().__init__()
        self.m, self.ef_construction, self.seed = m, ef_construction, seed
        self.codec, self.keep_vectors = codec, keep_vectors
        self.name = f"HNSWIndex M={m} efC={ef_construction}"
        if codec != "F32":
            self.name += f" {codec}" + (" +floats" if keep_vectors else "")

    def _train(self, d, sample):
        self._d = d

    def _add(self, base):
        import lumo
        self.index = lumo.HNSWIndex(self._d, self.m, self.ef_construction, seed=self.seed,
                                    capacity=base.shape[0], codec=getattr(lumo.Codec, self.codec),
                                    keep_vectors=self.keep_vectors)
        # The codec's range is learned from the rows themselves, as part of the build.
        self.index.train(base)
        self.index.add(base)

    def set_param(self, value):
        self.index.ef_search = value

    def search(self, queries, k):
        return self.index.batch_query(queries, k)[0]

    def _save(self, path):
        self.index.save(path)


# ----------------------------------------------------------------------------- faiss

class FaissFlat(Method):
    library, name = "faiss", "IndexFlatL2"

    def _train(self, d, sample):
        import faiss
        self.index = faiss.IndexFlatL2(d)

    def _add(self, base):
        self.index.add(base)

    def search(self, queries, k):
        return self.index.search(queries, k)[1]

    def _save(self, path):
        import faiss
        faiss.write_index(self.index, path)


class FaissIVF(Method):
    library = "faiss"
    param_name = "nprobe"

    def __init__(self, nlist=1024, pq=None, iters=25, seed=1234, by_residual=True):
        super().__init__()
        self.nlist, self.pq, self.iters, self.seed = nlist, pq, iters, seed
        self.by_residual = by_residual
        self.name = f"IndexIVFPQ nlist={nlist} M={pq[0]}" if pq else f"IndexIVFFlat nlist={nlist}"
        if pq and not by_residual:
            self.name += " by_residual=False"

    def _make_ivf(self, d):
        import faiss
        self._quantizer = faiss.IndexFlatL2(d)
        if self.pq:
            m, ksub = self.pq
            ivf = faiss.IndexIVFPQ(self._quantizer, d, self.nlist, m, int(np.log2(ksub)))
            ivf.pq.cp.niter = self.iters
            ivf.pq.cp.seed = self.seed + 1
            ivf.by_residual = self.by_residual
        else:
            ivf = faiss.IndexIVFFlat(self._quantizer, d, self.nlist)
        ivf.cp.niter = self.iters
        ivf.cp.seed = self.seed
        return ivf

    def _train(self, d, sample):
        self.index = self._make_ivf(d)
        self.index.train(sample)

    def _add(self, base):
        self.index.add(base)

    def set_param(self, value):
        self.index.nprobe = value

    def search(self, queries, k):
        return self.index.search(queries, k)[1]

    def _save(self, path):
        import faiss
        faiss.write_index(self.index, path)


class FaissRefine(FaissIVF):
    """IndexRefineFlat over IndexIVFPQ, k_factor candidates per result re-ranked exactly."""

    def __init__(self, nlist=1024, pq=(16, 256), k_factor=10, iters=25, seed=1234):
        super().__init__(nlist, pq, iters, seed)
        self.k_factor = k_factor
        self.name = f"IndexRefineFlat(IndexIVFPQ nlist={nlist} M={pq[0]}) k_factor={k_factor}"

    def _train(self, d, sample):
        import faiss
        self.base_index = self._make_ivf(d)
        self.index = faiss.IndexRefineFlat(self.base_index)
        self.index.k_factor = self.k_factor
        self.index.train(sample)

    def set_param(self, value):
        self.base_index.nprobe = value


class FaissIVFFastScan(FaissIVF):
    """index_factory "IVF{nlist},PQ{m}x4fs" (4-bit codes scanned in registers), optionally
    inside IndexRefineFlat with k_factor candidates per result re-ranked exactly."""

    def __init__(self, nlist=1024, m=32, k_factor=None, iters=25, seed=1234):
        super().__init__(nlist, (m, 16), iters, seed)
        self.k_factor = k_factor
        self.name = f"IVF{nlist},PQ{m}x4fs"
        if k_factor:
            self.name = f"IndexRefineFlat({self.name}) k_factor={k_factor}"

    def _train(self, d, sample):
        import faiss
        ivf = faiss.index_factory(d, f"IVF{self.nlist},PQ{self.pq[0]}x4fs")
        ivf.cp.niter = self.iters
        ivf.cp.seed = self.seed
        ivf.pq.cp.niter = self.iters
        ivf.pq.cp.seed = self.seed + 1
        self.base_index = ivf
        self.index = ivf
        if self.k_factor:
            self.index = faiss.IndexRefineFlat(ivf)
            self.index.k_factor = self.k_factor
        self.index.train(sample)

    def set_param(self, value):
        self.base_index.nprobe = value


# --------------------------------------------------------------------------- hnswlib

class FaissHnsw(Method):
    library = "faiss"
    param_name = "ef"

    def __init__(self, m=16, ef_construction=200):
        super().__init__()
        self.m, self.ef_construction = m, ef_construction
        self.name = f"IndexHNSWFlat M={m} efC={ef_construction}"

    def _train(self, d, sample):
        import faiss
        self.index = faiss.IndexHNSWFlat(d, self.m)
        self.index.hnsw.efConstruction = self.ef_construction

    def _add(self, base):
        self.index.add(base)

    def set_param(self, value):
        self.index.hnsw.efSearch = value

    def search(self, queries, k):
        return self.index.search(queries, k)[1]

    def _save(self, path):
        import faiss
        faiss.write_index(self.index, path)


class FaissHnswSQ(FaissHnsw):
    """faiss's graph over scalar-quantized codes: "8bit" (per-dimension range) or "fp16"."""

    def __init__(self, m=16, ef_construction=200, qtype="8bit"):
        super().__init__(m, ef_construction)
        self.qtype = qtype
        self.name = f"IndexHNSWSQ {qtype} M={m} efC={ef_construction}"

    def _train(self, d, sample):
        import faiss
        qt = {"8bit": faiss.ScalarQuantizer.QT_8bit, "fp16": faiss.ScalarQuantizer.QT_fp16}
        self.index = faiss.IndexHNSWSQ(d, qt[self.qtype], self.m)
        self.index.hnsw.efConstruction = self.ef_construction

    def _add(self, base):
        self.index.train(base)
        self.index.add(base)


class USearch(Method):
    """usearch's graph with i8 or f16 storage, squared L2."""
    library = "usearch"
    param_name = "ef"

    def __init__(self, m=16, ef_construction=200, dtype="i8"):
        super().__init__()
        self.m, self.ef_construction, self.dtype = m, ef_construction, dtype
        self.name = f"usearch {dtype} M={m} efC={ef_construction}"

    def _train(self, d, sample):
        from usearch.index import Index
        self.index = Index(ndim=d, metric="l2sq", dtype=self.dtype, connectivity=self.m,
                           expansion_add=self.ef_construction)

    def _add(self, base):
        self.index.add(np.arange(base.shape[0]), base, threads=self.threads)

    def set_param(self, value):
        self.index.expansion_search = value

    def search(self, queries, k):
        # One query comes back as a 1-D row.
        keys = self.index.search(queries, k, threads=self.threads).keys
        return np.asarray(keys, np.int64).reshape(len(queries), k)

    def _save(self, path):
        self.index.save(path)


class Hnsw(Method):
    library = "hnswlib"
    param_name = "ef"

    def __init__(self, m=16, ef_construction=200, seed=1234):
        super().__init__()
        self.m, self.ef_construction, self.seed = m, ef_construction, seed
        self.name = f"HNSW M={m} efC={ef_construction}"

    def _train(self, d, sample):
        import hnswlib
        self.index = hnswlib.Index(space="l2", dim=d)
        self._d = d

    def _add(self, base):
        self.index.init_index(max_elements=base.shape[0], ef_construction=self.ef_construction,
                              M=self.m, random_seed=self.seed)
        self.index.add_items(base, np.arange(base.shape[0]), num_threads=self.threads)

    def set_param(self, value):
        self.index.set_ef(value)

    def search(self, queries, k):
        return self.index.knn_query(queries, k=k, num_threads=self.threads)[0].astype(np.int64)

    def _save(self, path):
        self.index.save_index(path)
