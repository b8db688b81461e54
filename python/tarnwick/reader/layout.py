"""Column layouts: every buffer of every column of a file, batch by batch,
as runs validated against the file mappings once, when the file is opened,
and the native node through which a take serves each column.

A layout is a tree of nodes, one per Arrow type level (a struct's fields
and a list's values are children); tarnwick._columns.Columns takes the
native nodes of a selection of columns together.
"""
import numpy as np

from tarnwick import _columns


class Unsupported(Exception):
    """A column type the kernels do not serve; the reader falls back to
    pyarrow's take for that column."""


def kind_of(pa, t):
    """The node kind serving type t, or None when no kernel serves it."""
    if isinstance(t, pa.BaseExtensionType):
        return None
    if pa.types.is_null(t):
        return "null"
    if pa.types.is_boolean(t):
        return "bool"
    if pa.types.is_dictionary(t):
        return "dictionary"
    if (pa.types.is_string(t) or pa.types.is_binary(t) or pa.types.is_large_string(t)
            or pa.types.is_large_binary(t)):
        return "varwidth"
    if _is_view(pa, t):
        return "view"
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_map(t):
        return "list" if kind_of(pa, t.value_type if not pa.types.is_map(t)
                                 else _entries(pa, t)) else None
    if pa.types.is_fixed_size_list(t):
        return "fixed_size_list" if kind_of(pa, t.value_type) else None
    if pa.types.is_struct(t):
        return "struct" if all(kind_of(pa, t.field(i).type) for i in range(t.num_fields)) else None
    try:
        bits = t.bit_width
    except ValueError:
        return None
    return "fixed" if bits >= 8 and bits % 8 == 0 else None


def _is_view(pa, t):
    # pyarrow before 16 has no view types.
    return (getattr(pa.types, "is_string_view", lambda t: False)(t)
            or getattr(pa.types, "is_binary_view", lambda t: False)(t))


def _entries(pa, map_type):
    return pa.struct([map_type.key_field, map_type.item_field])


class Batches:
    """The arrays of one column node in every batch, with the mapping each
    lies in; resolves buffer addresses and refuses any buffer outside its
    mapping."""

    def __init__(self, name, arrays, owners):
        self.name = name
        self.arrays = arrays
        self.owners = owners
        for b, a in enumerate(arrays):
            if a.offset != 0:
                raise ValueError(f"column {name!r} batch {b}: array offset {a.offset}; "
                                 "files carry none")

    def lengths(self):
        return np.array([len(a) for a in self.arrays], dtype=np.int64)

    def owners_of(self, k):
        """The source each batch's own buffer k lies in."""
        return self.owners

    def buffer(self, k, role):
        """(addresses, sizes) of own buffer k in every batch; -1 for an
        absent buffer.  A present buffer outside its batch's mapping means
        pyarrow decompressed (or copied) it."""
        n = len(self.arrays)
        address = np.full(n, -1, np.int64)
        size = np.zeros(n, np.int64)
        owners = self.owners_of(k)
        for b, a in enumerate(self.arrays):
            buf = a.buffers()[k]
            if buf is None or buf.size == 0:
                if k == 0 and role == "validity" and a.null_count > 0:
                    # Nulls without a bitmap: the runs refuse its 0 bytes.
                    address[b] = buf.address if buf is not None else 0
                continue
            self._inside(b, buf, owners[b], role)
            address[b], size[b] = buf.address, buf.size
        return address, size

    def _inside(self, b, buf, m, role):
        if not m.address <= buf.address <= m.address + m.size - buf.size:
            # pyarrow hands out buffers of its own only for what it copied
            # while reading; a file's bytes are never copied.
            raise ValueError(f"column {self.name!r} batch {b}: the {role} buffer is not "
                             "inside the file's bytes")

    def variadic(self, role):
        """The data buffers of view arrays (own buffers 2 on), every batch's
        in turn: (each batch's first, addresses, sizes, owners), first
        holding n_batches + 1 entries."""
        counts = [len(a.buffers()) - 2 for a in self.arrays]
        owners_by_k = [self.owners_of(2 + j) for j in range(max(counts, default=0))]
        first = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
        address, size, owners = [], [], []
        for b, a in enumerate(self.arrays):
            for j, buf in enumerate(a.buffers()[2:]):
                m = owners_by_k[j][b]
                if buf is None or buf.size == 0:
                    address.append(0)
                    size.append(0)
                else:
                    self._inside(b, buf, m, role)
                    address.append(buf.address)
                    size.append(buf.size)
                owners.append(m)
        return (first, np.array(address, np.int64), np.array(size, np.int64), owners)

    def runs(self, k, role, kind, width=1, length=None):
        address, size = self.buffer(k, role)
        length = self.lengths() if length is None else length
        if kind == "bits" and k > 0:
            # A boolean's values: absent, they read as all set (as a bitmap
            # does), and a batch of rows without them came back all true.
            # Kept at 0 bytes for the runs to refuse.
            address[(address < 0) & (length > 0)] = 0
        if kind == "bits":
            return _columns.Runs(self.name, kind, self.owners_of(k), address, length, size,
                                 bit_offset=np.zeros(len(address), np.int64))
        return _columns.Runs(self.name, kind, self.owners_of(k), address, length, size, width)

    def child(self, name, get):
        return type(self)(name, [get(a) for a in self.arrays], self.owners)

    @property
    def count(self):
        return len(self.arrays)

    def has_validity(self):
        return any(a.buffers()[0] is not None for a in self.arrays)

    def values(self, name):
        """A list's, a map's or a fixed-size list's values: all of them,
        whatever the parent's length."""
        return self.child(name, lambda a: a.values)

    def field(self, name, i):
        """A struct's field i, cut to the struct's length (pyarrow's
        StructArray.field)."""
        return self.child(name, lambda a: a.field(i))


def plain(pa, t):
    """Whether the kernels serve type t from the message headers alone:
    no dictionary (its values are a batch of their own), no view (its data
    buffers vary in number), no extension, at any depth."""
    kind = kind_of(pa, t)
    if kind in (None, "dictionary", "view"):
        return False
    if kind in ("list", "fixed_size_list"):
        return plain(pa, _entries(pa, t) if pa.types.is_map(t) else t.value_type)
    if kind == "struct":
        return all(plain(pa, t.field(i).type) for i in range(t.num_fields))
    return True


def _own_buffers(pa, t):
    if pa.types.is_null(t):
        return 0
    if pa.types.is_struct(t) or pa.types.is_fixed_size_list(t):
        return 1
    if kind_of(pa, t) == "varwidth":
        return 3
    return 2


def _extent(pa, t):
    """(field nodes, buffers) of type t and everything under it."""
    nodes, buffers = 1, _own_buffers(pa, t)
    for c in _children(pa, t):
        n, b = _extent(pa, c)
        nodes, buffers = nodes + n, buffers + b
    return nodes, buffers


def _children(pa, t):
    if pa.types.is_struct(t):
        return [t.field(i).type for i in range(t.num_fields)]
    if pa.types.is_map(t):
        return [_entries(pa, t)]
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
        return [t.value_type]
    return []


class Headers:
    """The record batches of uncompressed IPC files as their message
    headers hold them (_ipc.BatchTable, checked by _ipc.check), every
    buffer's address resolved in its file's bytes: what Batches reads off
    pyarrow's arrays, without an array, for the plain types.  Each file is
    (its BatchTable, its source)."""

    def __init__(self, pa, schema, files):
        self.pa = pa
        self.rows = np.concatenate([t.rows for t, _ in files])
        self.owners = []
        for t, s in files:
            self.owners += [s] * len(t)
        self._columns = []
        n_nodes, n_buffers = 0, 0
        for field in schema:
            self._columns.append((n_nodes, n_buffers))
            a, b = _extent(pa, field.type)
            n_nodes, n_buffers = n_nodes + a, n_buffers + b
        self.nodes = np.concatenate([t.nodes.reshape(len(t), n_nodes, 2) for t, _ in files])
        buffers = [t.buffers.reshape(len(t), n_buffers, 2) for t, _ in files]
        # The sum stays below 2^63: check() holds every buffer in its body
        # and every body in its file.
        self.address = np.concatenate([s.address + t.body[:, None] + b[..., 0]
                                       for (t, s), b in zip(files, buffers)])
        self.size = np.concatenate([b[..., 1] for b in buffers])
        self.lo = np.concatenate([np.full(len(t), s.address, np.int64) for t, s in files])
        self.hi = np.concatenate([np.full(len(t), s.address + s.size, np.int64)
                                  for t, s in files])

    def column(self, i, name, t):
        node, buffer = self._columns[i]
        return HeaderBatches(self, name, t, node, buffer, self.nodes[:, node, 0])


class HeaderBatches(Batches):
    """Batches of one column node read off the message headers: field node
    `node` and its buffers from `first`."""

    def __init__(self, headers, name, t, node, first, lengths):
        self.headers, self.name, self.type = headers, name, t
        self.node, self.first = node, first
        self._lengths = np.ascontiguousarray(lengths)
        self.owners = headers.owners

    @property
    def count(self):
        return len(self._lengths)

    @property
    def arrays(self):
        # Dictionaries and views, which need them, are not plain.
        raise TypeError("the batches of a column read off its headers hold no arrays")

    def lengths(self):
        return self._lengths

    def _nulls(self):
        return self.headers.nodes[:, self.node, 1]

    def has_validity(self):
        return bool((self._nulls() != 0).any())

    def buffer(self, k, role):
        h = self.headers
        address = h.address[:, self.first + k].copy()
        size = h.size[:, self.first + k].copy()
        # pyarrow's reader drops the bitmap of a batch without nulls; one
        # with nulls keeps its bitmap, however short, for the runs to refuse
        # (read as absent, its nulls would come back as values).
        absent = self._nulls() == 0 if k == 0 else size == 0
        address[absent], size[absent] = -1, 0
        outside = ~absent & ((address < h.lo) | (address > h.hi - size))
        if outside.any():
            raise ValueError(f"column {self.name!r} batch {int(np.flatnonzero(outside)[0])}: "
                             f"the {role} buffer is not inside the file's bytes")
        return address, size

    def _child(self, name, which, lengths):
        pa = self.headers.pa
        t = self.type
        node, buffer = self.node + 1, self.first + _own_buffers(pa, t)
        kids = _children(pa, t)
        for c in kids[:which]:
            a, b = _extent(pa, c)
            node, buffer = node + a, buffer + b
        raw = self.headers.nodes[:, node, 0]
        return HeaderBatches(self.headers, name, kids[which], node, buffer,
                             raw if lengths is None else np.minimum(raw, lengths))

    def values(self, name):
        return self._child(name, 0, None)

    def field(self, name, i):
        return self._child(name, i, self._lengths)


def build(pa, name, t, batches):
    """The node serving column type t over batches; raises Unsupported."""
    kind = kind_of(pa, t)
    if kind is None:
        raise Unsupported(t)
    return NODES[kind](pa, name, t, batches)


def pool_allocator(pa):
    """Result buffers from pyarrow's memory pool, seen by the kernels as
    writeable uint8 arrays: the pool keeps freed pages for the next take
    (fresh pages from the system cost a fault and a clearing each), and
    pyarrow accounts for the results' memory as for its own."""
    def allocate(nbytes):
        return np.frombuffer(pa.allocate_buffer(nbytes), np.uint8)
    return allocate


class Node:
    """What every layout node shares: its type, its validity runs (None when
    no batch has a bitmap), and `native`, the tarnwick._columns.Node through
    which a take serves it."""

    kind = None

    def __init__(self, pa, name, t, batches):
        self.pa, self.name, self.type = pa, name, t
        self.n_batches = batches.count
        self.length = batches.lengths()
        self.validity = None
        if self.kind != "null":
            # With or without bitmaps: these runs carry each batch's rows.
            self.rows = batches.runs(0, "validity", "bits")
            if batches.has_validity():
                self.validity = self.rows

    def _native(self, **parts):
        self.native = _columns.Node(self.name, self.kind, self.n_batches,
                                    validity=self.validity, **parts)


class NullNode(Node):
    kind = "null"

    def __init__(self, pa, name, t, batches):
        super().__init__(pa, name, t, batches)
        self._native()


class FixedNode(Node):
    kind = "fixed"

    def __init__(self, pa, name, t, batches):
        super().__init__(pa, name, t, batches)
        self.width = t.bit_width // 8
        self.values = batches.runs(1, "data", "values", self.width)
        self._native(values=self.values)


class BoolNode(Node):
    kind = "bool"

    def __init__(self, pa, name, t, batches):
        super().__init__(pa, name, t, batches)
        self.values = batches.runs(1, "data", "bits")
        self._native(values=self.values)


def _offset_width(pa, t):
    large = (pa.types.is_large_string(t) or pa.types.is_large_binary(t)
             or pa.types.is_large_list(t))
    return 8 if large else 4


class VarwidthNode(Node):
    kind = "varwidth"

    def __init__(self, pa, name, t, batches):
        super().__init__(pa, name, t, batches)
        width = _offset_width(pa, t)
        self.offsets = batches.runs(1, "offsets", "offsets", width)
        address, size = batches.buffer(2, "data")
        self.data = _columns.Runs(name, "values", batches.owners_of(2), address, size, size, 1)
        self._native(values=self.offsets, data=self.data)


class ViewNode(Node):
    """string_view, binary_view: the 16-byte views gathered as fixed-width
    values; the bytes of those not inline are copied from their batch's
    data buffers (a take checks every view it reads against them)."""

    kind = "view"

    def __init__(self, pa, name, t, batches):
        super().__init__(pa, name, t, batches)
        self.views = batches.runs(1, "views", "values", 16)
        first, address, size, owners = batches.variadic("data")
        self.buffers = _columns.Runs(name, "values", owners, address, size, size, 1)
        self._native(values=self.views, buffers=self.buffers, buffer_first=first)


class ListNode(Node):
    kind = "list"

    def __init__(self, pa, name, t, batches):
        super().__init__(pa, name, t, batches)
        self.offsets = batches.runs(1, "offsets", "offsets", _offset_width(pa, t))
        child_type = _entries(pa, t) if pa.types.is_map(t) else t.value_type
        values = batches.values(f"{name}.{'entries' if pa.types.is_map(t) else 'item'}")
        self.child = build(pa, values.name, child_type, values)
        self.extent = values.lengths()
        self._native(values=self.offsets, extent=self.extent, children=[self.child.native])


class FixedSizeListNode(Node):
    kind = "fixed_size_list"

    def __init__(self, pa, name, t, batches):
        super().__init__(pa, name, t, batches)
        self.size = t.list_size
        values = batches.values(f"{name}.item")
        short = np.flatnonzero(values.lengths() < self.length * self.size)
        if len(short):
            b = int(short[0])
            raise ValueError(f"column {name!r} batch {b}: {values.lengths()[b]} values are too "
                             f"few for {self.length[b]} lists of {self.size}")
        self.child = build(pa, values.name, t.value_type, values)
        self._native(values=self.rows, list_size=self.size, children=[self.child.native])


class StructNode(Node):
    kind = "struct"

    def __init__(self, pa, name, t, batches):
        super().__init__(pa, name, t, batches)
        self.children = []
        for i in range(t.num_fields):
            f = t.field(i)
            sub = batches.field(f"{name}.{f.name}", i)
            short = np.flatnonzero(sub.lengths() < self.length)
            if len(short):
                b = int(short[0])
                raise ValueError(f"column {sub.name!r} batch {b}: {sub.lengths()[b]} rows are "
                                 f"too few for its struct's {self.length[b]}")
            self.children.append(build(pa, sub.name, f.type, sub))
        self._native(children=[c.native for c in self.children])


class DictionaryNode(Node):
    kind = "dictionary"

    def __init__(self, pa, name, t, batches):
        super().__init__(pa, name, t, batches)
        self.indices = batches.runs(1, "indices", "values", t.index_type.bit_width // 8)
        self.values = self.indices
        dictionaries = [a.dictionary for a in batches.arrays]
        first = dictionaries[0] if dictionaries else pa.array([], t.value_type)
        # An IPC file holds one dictionary per field (deltas are merged before
        # any batch is read), so every batch shares it; anything else is
        # served by pyarrow's take.
        if not one_dictionary(dictionaries):
            raise Unsupported(t)
        # The native node calls this for the dictionary; it holds no
        # reference back to this node, so that the layout is free of cycles
        # and a closed reader unmaps its files at once, not at the next
        # collection.
        self.dictionary = _Dictionary(pa, name, first)
        # A file in memory is copied from now: nothing to fault in, and a
        # later write to the caller's buffer cannot reach pyarrow's copy.
        if any(isinstance(o, _columns.Memory) for o in batches.owners):
            self.dictionary()
        self._native(values=self.indices, dictionary=self.dictionary)


class UnifiedNode(Node):
    """A dictionary column whose batches carry different dictionaries, as
    the unified dictionary `unified` (a _dictionaries.Unified, over these
    batches): the take gathers each batch's codes and maps them through
    its batch's table in the pass that checks them."""

    kind = "dictionary"

    def __init__(self, pa, name, t, batches, unified):
        super().__init__(pa, name, t, batches)
        self.indices = batches.runs(1, "indices", "values", t.index_type.bit_width // 8)
        self.values = self.indices
        # A copy already (never points into a file), and checked whole when
        # it was unified.
        dictionary = unified.dictionary
        self._native(values=self.indices, dictionary=lambda: dictionary,
                     remap=(unified.base, unified.size, unified.table))


class _Dictionary:
    """A dictionary column's dictionary, copied on first use so that no
    result reads the mapping; checked whole first (offsets, nested lengths,
    UTF-8), as the copy and every reader of a result trust it.  Once per
    reader."""

    __slots__ = ("pa", "name", "source", "copy")

    def __init__(self, pa, name, source):
        self.pa, self.name, self.source, self.copy = pa, name, source, None

    def __call__(self):
        # Threads taking at once may all find no copy yet: validate() and the
        # copy release the GIL, so each works from its own reference to the
        # source, which the first to finish drops only after it set the copy.
        copy, source = self.copy, self.source
        if copy is None and source is None:
            copy = self.copy
        if copy is None:
            try:
                source.validate(full=True)
            except self.pa.ArrowException as e:
                raise ValueError(f"column {self.name!r} batch 0: its dictionary is damaged: "
                                 f"{e}") from e
            copy = self.copy = self.pa.concat_arrays([source])
            self.source = None
        return copy


def copy_dictionaries(node):
    """Makes the copies of the dictionaries in node's tree now, while the
    caller knows every file unchanged."""
    if node is None:
        return
    if isinstance(node, DictionaryNode):
        node.dictionary()
    for child in getattr(node, "children", ()):
        copy_dictionaries(child)
    copy_dictionaries(getattr(node, "child", None))


def one_dictionary(dictionaries):
    """Whether the dictionaries are all one (the same buffers, or equal)."""
    first = dictionaries[0] if dictionaries else None
    return all(d is first or _same_buffers(d, first) or d.equals(first)
               for d in dictionaries[1:])


def _same_buffers(a, b):
    return [x.address if x is not None else None for x in a.buffers()] == \
        [x.address if x is not None else None for x in b.buffers()] and len(a) == len(b)


NODES = {
    "null": NullNode, "fixed": FixedNode, "bool": BoolNode, "varwidth": VarwidthNode,
    "list": ListNode, "fixed_size_list": FixedSizeListNode, "struct": StructNode,
    "dictionary": DictionaryNode, "view": ViewNode,
}
