"""docs/format.md, read as a program: its field tables walk real saved images field by
field, so a field added to a body, a count that changed or a rule that no longer holds
fails here until the document says so."""

import ast
import re
import struct
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

import lumo
from conftest import DIM

DOC = Path(__file__).resolve().parents[2] / "docs" / "format.md"
FIELD_HEADER = "| field | type | count | when | rule |"
SCALARS = {"u8": "<u1", "u32": "<u4", "u64": "<u8", "i64": "<i8", "f32": "<f4", "char": "S1"}
FUNCTIONS = {
    "len": len,
    "sum": lambda a: int(np.sum(a, dtype=np.uint64)),
    "max": lambda a: int(np.max(a)),
    "min": lambda a: int(np.min(a)),
}
# The expression forms the document may use: arithmetic, comparisons, names, fields of
# inlined tables, elements of blocks and the functions above.
ALLOWED = (ast.Expression, ast.BoolOp, ast.BinOp, ast.UnaryOp, ast.Compare, ast.IfExp,
           ast.Call, ast.Name, ast.Attribute, ast.Subscript, ast.Constant, ast.Tuple,
           ast.Load, ast.And, ast.Or, ast.Not, ast.Add, ast.Sub, ast.Mult, ast.Mod,
           ast.Eq, ast.NotEq, ast.Lt, ast.LtE, ast.Gt, ast.GtE, ast.In)


def _cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def _code(cell):
    """The expression a cell holds in backticks, or None for an empty cell."""
    return cell.strip("`") if cell else None


def parse_doc(text):
    """{table name: [row dicts]} for every field table, and the kinds table as
    {kind code: (class name, body table)}. A table's name is the first backticked word of
    the heading above it."""
    tables, kinds, name, lines = {}, {}, None, text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("#"):
            m = re.search(r"`(\w+)`", line)
            name = m.group(1) if m else None
        elif line.strip() == FIELD_HEADER:
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                field, type_, count, when, rule = _cells(row)
                lead = re.match(r"`([^`]+)`", rule)
                rows.append(dict(field=field, type=type_, count=_code(count),
                                 when=_code(when), rule=lead.group(1) if lead else None))
            tables[name] = rows
        elif line.strip() == "| kind | class | body |":
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                code, cls, body = _cells(row)
                kinds[int(code)] = (cls, body.strip("`"))
    return tables, kinds


class Scope(dict):
    """Field values of one table; names it lacks come from the enclosing table."""

    def __init__(self, parent=None):
        super().__init__()
        self.parent = parent

    def __missing__(self, key):
        if self.parent is None:
            raise KeyError(key)
        return self.parent[key]


def evaluate(expr, scope):
    tree = ast.parse(expr, mode="eval")
    for node in ast.walk(tree):
        assert isinstance(node, ALLOWED), f"{type(node).__name__} in `{expr}`"
        if isinstance(node, ast.Call):
            assert isinstance(node.func, ast.Name) and node.func.id in FUNCTIONS, expr
    return eval(compile(tree, "<format.md>", "eval"), {"__builtins__": {}, **FUNCTIONS}, scope)


class Walker:
    def __init__(self, tables, kinds, raw):
        self.tables, self.kinds, self.raw, self.pos = tables, kinds, raw, 0
        self.spans = []  # (field, type, start, end) of every field read

    def take(self, dtype, count, where):
        size = np.dtype(dtype).itemsize * count
        assert self.pos + size <= len(self.raw), f"{where}: the image ends inside it"
        out = np.frombuffer(self.raw, dtype, count, self.pos)
        self.pos += size
        return out

    def table(self, name, parent):
        assert name in self.tables, f"no table `{name}` in {DOC.name}"
        scope = Scope(parent)
        for row in self.tables[name]:
            where, type_, start = f"{name}.{row['field']}", row["type"], self.pos
            if row["when"] is not None and not evaluate(row["when"], scope):
                scope[row["field"]] = None
                continue
            if type_ in SCALARS:
                values = self.take(SCALARS[type_], evaluate(row["count"], scope), where)
                if type_ == "char":
                    value = values.tobytes().decode()
                else:  # a field repeated by a count expression is its values
                    value = values[0].item() if row["count"] == "1" else values
            elif type_.startswith("[") and type_.endswith("]"):
                count = self.take("<u8", 1, where)[0].item()
                bound = row["count"]
                if bound.startswith("<="):
                    assert count <= evaluate(bound[2:].strip(), scope), f"{where}: {count}"
                else:
                    assert count == evaluate(bound, scope), f"{where}: {count}, not {bound}"
                value = self.take(SCALARS[type_[1:-1]], count, where)
            elif type_ == "body(kind)":
                assert scope["kind"] in self.kinds, f"kind {scope['kind']} not in the kinds table"
                value = self.table(self.kinds[scope["kind"]][1], scope)
            else:
                assert type_.startswith("`"), f"{where}: unknown type {type_}"
                inner = type_.strip("`")
                if row["count"] == "1":
                    value = self.table(inner, scope)
                else:
                    value = [self.table(inner, scope) for _ in range(evaluate(row["count"], scope))]
            scope[row["field"]] = value
            self.spans.append((row["field"], type_, start, self.pos))
        for row in self.tables[name]:
            if row["rule"] is not None and scope[row["field"]] is not None:
                assert evaluate(row["rule"], scope), f"{name}.{row['field']}: `{row['rule']}` fails"
        return SimpleNamespace(**scope)


def walk(raw, tables, kinds):
    walker = Walker(tables, kinds, raw)
    image = walker.table("image", None)
    assert walker.pos == len(raw), f"the tables end at byte {walker.pos} of {len(raw)}"
    return image, walker.spans


def as_version_1(raw, spans):
    """The same index as a version-1 file: every id map cut out, every version set to 1."""
    out, at = bytearray(), 0
    for field, type_, start, end in sorted(spans, key=lambda s: s[2]):
        if type_ == "`idmap`":
            out += raw[at:start]
            at = end
        elif field == "version":
            out += raw[at:start] + struct.pack("<I", 1)
            at = end
    return bytes(out + raw[at:])


def agree(image, index, kinds, rows, removed):
    """The walked fields say what the live index says."""
    cls, _ = kinds[image.kind]
    assert cls == type(index).__name__
    assert (image.metric or 0) == index.metric.value
    body = image.body
    assert body.n == rows
    for name, value in vars(body).items():
        if isinstance(value, int) and isinstance(getattr(type(index), name, None), property):
            live = getattr(index, name)
            assert value == getattr(live, "value", live), name  # enums by their code
    if body.ids is not None:
        assert body.ids.custom == index.custom_ids
        assert int(np.sum(body.ids.flags)) == removed == rows - index.size()
    if isinstance(index, lumo.RefineIndex):
        agree(body.base, index.base, kinds, rows, removed)


L2, IP, COS = lumo.Metric.L2, lumo.Metric.INNER_PRODUCT, lumo.Metric.COSINE


def _ivf(metric, custom, train_set, pq=False, train=True, residual=True):
    ivf = lumo.IVFIndex(DIM, 100, 7, custom_ids=custom, metric=metric)
    if pq:
        ivf.enable_pq(4, 16, residual=residual)
        ivf.pq_distance = lumo.PQDistance.SDC
    if train:
        ivf.train(train_set, max_iters=3, seed=3)
    return ivf


def _coded(codec, keep, metric, custom, train_set):
    graph = lumo.HNSWIndex(DIM, 4, 20, custom_ids=custom, seed=5, metric=metric, codec=codec,
                           keep_vectors=keep)
    if train_set is not None:
        graph.train(train_set)
    return graph


def _coded_flat(codec, metric, custom, train_set):
    flat = lumo.FlatIndex(DIM, custom_ids=custom, metric=metric, codec=codec)
    if train_set is not None:
        flat.train(train_set)
    return flat


BUILD = {
    "flat": lambda metric, custom, t: lumo.FlatIndex(DIM, custom_ids=custom, metric=metric),
    "flat-f16": lambda metric, custom, t: _coded_flat(lumo.Codec.F16, metric, custom, t),
    "flat-sq8": lambda metric, custom, t: _coded_flat(lumo.Codec.SQ8, metric, custom, t),
    "flat-sq8-untrained": lambda metric, custom, t: _coded_flat(
        lumo.Codec.SQ8, metric, custom, None),
    "ivf": lambda metric, custom, t: _ivf(metric, custom, t),
    "ivf-untrained": lambda metric, custom, t: _ivf(metric, custom, t, train=False),
    "ivf-pq": lambda metric, custom, t: _ivf(metric, custom, t, pq=True),
    "ivf-pq-direct": lambda metric, custom, t: _ivf(metric, custom, t, pq=True, residual=False),
    "refine-flat": lambda metric, custom, t: lumo.RefineIndex(
        lumo.FlatIndex(DIM, metric=metric), 3, custom_ids=custom),
    "refine-ivf-pq": lambda metric, custom, t: lumo.RefineIndex(
        _ivf(metric, False, t, pq=True), 4, custom_ids=custom),
    "refine-ivf-pq-direct": lambda metric, custom, t: lumo.RefineIndex(
        _ivf(metric, False, t, pq=True, residual=False), 4, custom_ids=custom),
    "hnsw": lambda metric, custom, t: lumo.HNSWIndex(
        DIM, 4, 20, custom_ids=custom, seed=5, metric=metric),
    "hnsw-f16": lambda metric, custom, t: _coded(lumo.Codec.F16, False, metric, custom, t),
    "hnsw-sq8": lambda metric, custom, t: _coded(lumo.Codec.SQ8, False, metric, custom, t),
    "hnsw-sq8-keep": lambda metric, custom, t: _coded(lumo.Codec.SQ8, True, metric, custom, t),
    "hnsw-sq8-untrained": lambda metric, custom, t: _coded(
        lumo.Codec.SQ8, False, metric, custom, None),
}
KINDS = ["flat", "ivf", "ivf-pq", "refine-flat", "refine-ivf-pq", "hnsw"]
# (kind, metric, ids, rows): ids "seq" or "custom", both with a few rows removed, or "v1":
# sequential, nothing removed, and walked again as a version-1 file.
CASES = (
    [(k, m, "seq", 200) for k in KINDS for m in (L2, IP, COS)]
    + [(k, m, "custom", 200) for k, m in zip(KINDS, [IP, COS, L2, IP, COS, L2])]
    + [("flat", COS, "seq", 0), ("ivf-untrained", L2, "seq", 0), ("hnsw", IP, "custom", 0)]
    + [(k, m, "seq", 200) for k in ("hnsw-f16", "hnsw-sq8", "hnsw-sq8-keep")
       for m in (L2, IP, COS)]
    + [("hnsw-sq8", COS, "custom", 200), ("hnsw-sq8-untrained", L2, "seq", 0)]
    + [(k, m, "seq", 200) for k in ("flat-f16", "flat-sq8") for m in (L2, IP, COS)]
    + [("flat-sq8", IP, "custom", 200), ("flat-sq8-untrained", COS, "seq", 0)]
    + [(k, L2, "v1", 150) for k in KINDS if k != "hnsw"]
)


@pytest.mark.parametrize(
    "kind, metric, ids, rows", CASES,
    ids=[f"{k}-{m.name.lower()}-{i}-{r}" for k, m, i, r in CASES])
def test_format_doc_walks_saved_images(kind, metric, ids, rows, data, train_set, idx_path):
    if not DOC.is_file():
        pytest.skip(f"{DOC} is not here: the tests run from an install without the docs")
    tables, kinds = parse_doc(DOC.read_text(encoding="utf-8"))
    index = BUILD[kind](metric, ids == "custom", train_set)
    removed = 0
    if rows:
        if ids == "custom":
            index.add(data[:rows], ids=np.arange(rows) * 3 + 1000)
            removed = index.remove([1000, 1009, 1000 + 3 * (rows - 1)])
        else:
            index.add(data[:rows])
            if ids == "seq":
                removed = index.remove([0, 17, rows - 1])
    index.save(idx_path)
    raw = idx_path.read_bytes()

    image, spans = walk(raw, tables, kinds)
    coded = kind.startswith(("hnsw-", "flat-"))
    assert image.version == (4 if coded else 2 if metric == L2 and kind != "hnsw" else 3)
    agree(image, index, kinds, rows, removed)

    if ids == "v1":
        old = as_version_1(raw, spans)
        v1, _ = walk(old, tables, kinds)
        assert v1.version == 1 and v1.body.ids is None and v1.body.n == rows
        # The loader reads the cut file as the same index and saves it as it was.
        idx_path.write_bytes(old)
        assert lumo.load(idx_path).to_bytes() == raw


def test_format_doc_messages_are_the_engines():
    """Every message the document quotes is one the engine can raise."""
    engine = DOC.parents[1] / "src" / "engine"
    if not DOC.is_file() or not engine.is_dir():
        pytest.skip("the docs or the engine sources are not here: tests run from an install")
    source = "".join(p.read_text(encoding="utf-8") for p in sorted(engine.glob("*.[ch]*")))
    text = " ".join(DOC.read_text(encoding="utf-8").split())
    quoted = set(re.findall(r'"([^"`|]+)"', text)) - {"LUMO", "corrupt file: "}
    assert {"truncated file", "corrupt file: invalid RefineIndex shape"} <= quoted
    missing = [q for q in sorted(quoted) if q.removeprefix("corrupt file: ") + '"' not in source]
    assert missing == []


# Every kind and state again, saved aligned: the same tables with version 5 read the
# image (version 6 for direct codes, which are always aligned), each pad puts its
# block's elements on a multiple of 64, and the image loads back as the index it came
# from.
ALIGNED = ([(k, m, "seq", 200) for k in BUILD for m in (L2, COS) if k not in (
    "ivf-untrained", "hnsw-sq8-untrained", "flat-sq8-untrained")]
           + [("ivf-untrained", IP, "seq", 0), ("hnsw-sq8-untrained", L2, "custom", 0),
              ("flat-sq8-untrained", IP, "custom", 0),
              ("refine-ivf-pq", IP, "custom", 200), ("flat", L2, "custom", 0)])


@pytest.mark.parametrize(
    "kind, metric, ids, rows", ALIGNED,
    ids=[f"{k}-{m.name.lower()}-{i}-{r}" for k, m, i, r in ALIGNED])
def test_format_doc_walks_aligned_images(kind, metric, ids, rows, data, train_set, idx_path):
    if not DOC.is_file():
        pytest.skip(f"{DOC} is not here: the tests run from an install without the docs")
    tables, kinds = parse_doc(DOC.read_text(encoding="utf-8"))
    index = BUILD[kind](metric, ids == "custom", train_set)
    removed = 0
    if rows:
        if ids == "custom":
            index.add(data[:rows], ids=np.arange(rows) * 3 + 1000)
            removed = index.remove([1000, 1009])
        else:
            index.add(data[:rows])
            removed = index.remove([0, 17])
    index.save(idx_path, aligned=True)
    raw = idx_path.read_bytes()

    image, spans = walk(raw, tables, kinds)
    assert image.version == (6 if kind.endswith("direct") else 5)
    agree(image, index, kinds, rows, removed)
    pads = [end for _, type_, _, end in spans if type_ == "`pad`"]
    assert pads, "an aligned image without a pad"
    blocks = {start: field for field, type_, start, _ in spans if type_.startswith("[")}
    for end in pads:
        assert end in blocks, f"a pad at {end} with no block after it"
        assert (end + 8) % 64 == 0, f"{blocks[end]} starts at {end + 8}"
    assert lumo.load(idx_path).to_bytes(aligned=True) == raw
    assert lumo.from_bytes(raw).to_bytes() == index.to_bytes()
