"""The VTK XML files vesk writes (.vtu, .vtp): a writer, and a strict reader, in plain Python and NumPy.

VTK's own readers allocate whatever sizes a file declares, and an allocation that fails inside them
aborts the process (an uncaught C++ exception), so a hostile or damaged file could kill a notebook kernel.
Here every declared size is checked against what the file's bytes can hold before anything is allocated,
and what remains is an ordinary Python error. Data may be ascii, inline binary or appended (base64 or raw),
uncompressed or zlib-compressed, in either byte order: all that VTK's XML writers produce by default.
"""
import base64
import os
import struct
import zlib
from xml.parsers import expat

import numpy as np

_TYPES = {"Int8": "i1", "UInt8": "u1", "Int16": "i2", "UInt16": "u2", "Int32": "i4", "UInt32": "u4",
          "Int64": "i8", "UInt64": "u8", "Float32": "f4", "Float64": "f8"}
# deflate turns one byte into at most 1032 (the format's longest match per 2-bit code, 258 bytes, in
# about two bits); a file claiming more per stored byte is not a zlib stream of that content
_ZLIB_MAX_RATIO = 1032
# an ascii value needs at least one character and one separator
_ASCII_MIN_CHARS = 2

_PIECE_CELLS = {"UnstructuredGrid": ("NumberOfCells",),
                "PolyData": ("NumberOfVerts", "NumberOfLines", "NumberOfStrips", "NumberOfPolys")}
# cell order of a poly data set, as VTK numbers its cells
_POLY_SECTIONS = ("Verts", "Lines", "Polys", "Strips")
_POLY_COUNT = {"Verts": "NumberOfVerts", "Lines": "NumberOfLines", "Polys": "NumberOfPolys",
               "Strips": "NumberOfStrips"}


class _Refused(Exception):
    pass


def _count(attrs, name, default=None, limit=None):
    text = attrs.get(name)
    if text is None:
        if default is None:
            raise ValueError(f"{name} is missing")
        return default
    try:
        value = int(text.strip())
    except ValueError:
        raise ValueError(f"{name}={text!r} is not a whole number") from None
    if value < 0 or (limit is not None and value > limit):
        raise ValueError(f"{name}={text} is out of range")
    return value


class _Header:
    """The XML part of the file: the data set's type and attributes, its one piece and its arrays."""

    def __init__(self, kind):
        self.kind = kind
        self.root = None
        self.piece = None
        self.pieces = 0
        self.arrays = []      # dicts: section, attrs, text
        self.appended = None  # attrs of AppendedData
        self.dataset = None   # attrs of the data set element (ImageData: WholeExtent, Origin, Spacing)
        self._stack = []
        self._text = None

    def start(self, name, attrs):
        parent = self._stack[-1] if self._stack else None
        self._stack.append(name)
        if parent is None:
            if name != "VTKFile":
                raise ValueError(f"not a VTK XML file (root element {name})")
            self.root = attrs
        elif parent == "VTKFile" and name == self.kind:
            self.dataset = attrs
        elif name == "Piece":
            self.pieces += 1
            self.piece = attrs
        elif name == "DataArray":
            self._text = []
            self.arrays.append({"section": parent, "attrs": attrs, "text": self._text})
        elif name == "AppendedData":
            self.appended = attrs

    def end(self, name):
        self._stack.pop()
        if name == "DataArray":
            self._text = None

    def data(self, text):
        if self._text is not None and self._stack[-1] == "DataArray":  # not the text of its InformationKeys
            self._text.append(text)


def _refuse(*args):
    raise _Refused("the file declares a document type or entities, which VTK files do not use")


def _parse_header(raw, kind):
    head = _Header(kind)
    parser = expat.ParserCreate()
    parser.StartDoctypeDeclHandler = _refuse
    parser.EntityDeclHandler = _refuse
    parser.ExternalEntityRefHandler = _refuse
    parser.StartElementHandler = head.start
    parser.EndElementHandler = head.end
    parser.CharacterDataHandler = head.data
    parser.buffer_text = True
    at = raw.find(b"<AppendedData")
    xml = raw if at < 0 else raw[:raw.index(b">", at) + 1]
    try:
        parser.Parse(xml, at < 0)
    except _Refused as e:
        raise ValueError(str(e)) from None
    except expat.ExpatError as e:
        raise ValueError(f"malformed XML ({expat.ErrorString(e.code)}, line {e.lineno})") from None
    if head.root is None:
        raise ValueError("not a VTK XML file")
    if head.root.get("type") != kind:
        raise ValueError(f"holds VTK {head.root.get('type')!r} data, expected {kind}")
    if head.pieces != 1:
        raise ValueError(f"holds {head.pieces} pieces, expected one")
    appended = None
    if at >= 0:
        start = raw.index(b">", at) + 1
        mark = raw.find(b"_", start)
        if mark < 0:
            raise ValueError("the appended data has no '_' mark")
        end = raw.rfind(b"</AppendedData>")
        appended = raw[mark + 1:end if end > mark else len(raw)]
    return head, appended


class _Decoder:
    """Decodes data arrays, checking each declared size against the bytes that could hold it."""

    def __init__(self, root, appended, appended_attrs, file_size):
        order = root.get("byte_order", "LittleEndian")
        if order not in ("LittleEndian", "BigEndian"):
            raise ValueError(f"unknown byte_order {order!r}")
        self.order = "<" if order == "LittleEndian" else ">"
        header = root.get("header_type", "UInt32")
        if header not in ("UInt32", "UInt64"):
            raise ValueError(f"unknown header_type {header!r}")
        self.hsize = 4 if header == "UInt32" else 8
        self.hfmt = "I" if header == "UInt32" else "Q"
        compressor = root.get("compressor")
        if compressor not in (None, "", "vtkZLibDataCompressor"):
            raise ValueError(f"data compressed with {compressor}, which vesk does not read: save it uncompressed "
                             "or zlib-compressed")
        self.compressed = bool(compressor)
        self.appended = appended
        self.encoding = (appended_attrs or {}).get("encoding", "raw")
        if self.encoding not in ("raw", "base64"):
            raise ValueError(f"unknown appended data encoding {self.encoding!r}")
        self.file_size = file_size

    def bound(self):
        """Most bytes of values the file could hold."""
        return self.file_size * (_ZLIB_MAX_RATIO if self.compressed else 1) + 64

    def decode(self, array, count):
        """`count` values of the array, as a NumPy array of its type (native byte order)."""
        attrs = array["attrs"]
        name = attrs.get("Name", "?")
        kind = _TYPES.get(attrs.get("type", ""))
        if kind is None:
            raise ValueError(f"array {name!r}: unknown type {attrs.get('type')!r}")
        dtype = np.dtype(self.order + kind)
        need = count * dtype.itemsize
        fmt = attrs.get("format", "ascii")
        if fmt == "ascii":
            text = "".join(array["text"])
            if count * _ASCII_MIN_CHARS > len(text) + 1:
                raise ValueError(f"array {name!r} declares {count} values, more than its text can hold")
            words = text.split()
            if len(words) != count:
                raise ValueError(f"array {name!r} holds {len(words)} values, expected {count}")
            try:
                values = np.array([int(w) for w in words] if dtype.kind in "iu" else [float(w) for w in words],
                                  dtype=np.dtype(kind))
            except (ValueError, OverflowError):
                raise ValueError(f"array {name!r} holds values that are not numbers of type {attrs['type']}") \
                    from None
            return values
        if need > self.bound():
            raise ValueError(f"array {name!r} declares {count} values ({need} bytes), more than the file's "
                             f"{self.file_size} bytes can hold")
        if fmt == "binary":
            stream, base64_coded = "".join(array["text"]).encode("ascii", "replace"), True
            stream = b"".join(stream.split())
            at = 0
        elif fmt == "appended":
            if self.appended is None:
                raise ValueError(f"array {name!r} is appended, but the file has no appended data")
            stream, base64_coded = self.appended, self.encoding == "base64"
            at = _count(attrs, "offset")
            if at > len(stream):
                raise ValueError(f"array {name!r} runs past the end of the file")
        else:
            raise ValueError(f"array {name!r}: unknown format {fmt!r}")
        data = self._payload(stream, at, base64_coded, need, name)
        if len(data) != need:
            raise ValueError(f"array {name!r} holds {len(data)} bytes, expected {need}")
        return np.frombuffer(data, dtype).astype(np.dtype(kind))

    def _take(self, stream, at, size, base64_coded, name):
        """`size` bytes from position `at`, and the position after them."""
        if base64_coded:
            chars = -(-size // 3) * 4
            part = stream[at:at + chars]
            if len(part) != chars:
                raise ValueError(f"array {name!r} runs past the end of the file")
            try:
                out = base64.b64decode(part, validate=True)
            except ValueError:
                raise ValueError(f"array {name!r}: damaged base64 data") from None
            return out[:size], at + chars
        part = stream[at:at + size]
        if len(part) != size:
            raise ValueError(f"array {name!r} runs past the end of the file")
        return part, at + size

    def _payload(self, stream, at, base64_coded, need, name):
        h, fmt = self.hsize, self.order + self.hfmt
        if not self.compressed:  # the size and the values, in one stream
            data, _ = self._take(stream, at, h + need, base64_coded, name)
            size = struct.unpack(fmt, data[:h])[0]
            if size != need:
                raise ValueError(f"array {name!r} holds {size} bytes, expected {need}")
            return data[h:]
        first, _ = self._take(stream, at, 3 * h, base64_coded, name)
        blocks, block, last = struct.unpack(fmt[0] + 3 * fmt[1], first)
        if blocks > len(stream) // h + 1:
            raise ValueError(f"array {name!r} declares more compressed blocks than the file holds")
        head, at = self._take(stream, at, (3 + blocks) * h, base64_coded, name)
        sizes = struct.unpack(fmt[0] + (3 + blocks) * fmt[1], head)[3:]
        full = [block] * blocks
        if blocks and last:
            full[-1] = last
        if sum(full) != need:
            raise ValueError(f"array {name!r} holds {sum(full)} bytes, expected {need}")
        if any(f > _ZLIB_MAX_RATIO * c + 64 for f, c in zip(full, sizes)):
            raise ValueError(f"array {name!r}: a compressed block claims more than zlib can expand it to")
        packed, _ = self._take(stream, at, sum(sizes), base64_coded, name)
        out, pos = bytearray(), 0
        for f, c in zip(full, sizes):
            try:
                inflate = zlib.decompressobj()
                piece = inflate.decompress(packed[pos:pos + c], f + 1)
            except zlib.error:
                raise ValueError(f"array {name!r}: damaged compressed data") from None
            if len(piece) != f:
                raise ValueError(f"array {name!r}: a compressed block holds other than its declared size")
            out += piece
            pos += c
        return bytes(out)


def read(path, kind):
    """The arrays of a one-piece VTK XML data set of `kind` ("UnstructuredGrid" or "PolyData"):
    {"field": {name: array}, "points": (n, 3), "point": {name: array}, "cell": {name: array},
    "cell_sizes": points per cell, "cell_starts": where each cell's points start in "cell_ids"}, cells in
    VTK's order. Raises ValueError for anything else."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        raw = f.read()
    head, appended = _parse_header(raw, kind)
    codec = _Decoder(head.root, appended, head.appended, size)
    piece = head.piece
    n = _count(piece, "NumberOfPoints")
    cell_counts = {k: _count(piece, k, default=0) for k in _PIECE_CELLS[kind]}
    n_cells = sum(cell_counts.values())
    # each point takes three coordinates, each cell at least one type or offset value: one cheap bound on
    # the declared counts before anything is decoded
    if 3 * n + n_cells > codec.bound():
        raise ValueError(f"declares {n} points and {n_cells} cells, more than the file's {size} bytes can hold")

    def rows(array, tuples):
        attrs = array["attrs"]
        comps = _count(attrs, "NumberOfComponents", default=1, limit=codec.bound())
        declared = attrs.get("NumberOfTuples")
        if declared is not None:
            tuples = _count(attrs, "NumberOfTuples", limit=codec.bound())
        if comps == 0 or tuples * comps > codec.bound():
            raise ValueError(f"array {attrs.get('Name', '?')!r} declares {tuples} x {comps} values, more than the "
                             f"file's {size} bytes can hold")
        values = codec.decode(array, tuples * comps)
        return values.reshape(tuples, comps) if comps > 1 else values

    out = {"field": {}, "point": {}, "cell": {}, "points": np.zeros((0, 3))}
    sizes, starts, all_ids, base = [], [], [], 0
    connectivity = {}
    for array in head.arrays:
        section, name = array["section"], array["attrs"].get("Name", "")
        if section == "FieldData":
            if "NumberOfTuples" not in array["attrs"]:
                raise ValueError(f"field array {name!r} has no NumberOfTuples")
            out["field"][name] = rows(array, 0)
        elif section == "PointData":
            out["point"][name] = rows(array, n)
        elif section == "CellData":
            out["cell"][name] = rows(array, n_cells)
        elif section == "Points":
            points = rows(array, n)
            if points.shape != (n, 3):
                raise ValueError("the points do not have three coordinates")
            out["points"] = points
        elif section in ("Cells",) + _POLY_SECTIONS:
            connectivity.setdefault(section, {})[name] = array
    sections = ("Cells",) if kind == "UnstructuredGrid" else _POLY_SECTIONS
    for section in sections:
        count = cell_counts["NumberOfCells"] if section == "Cells" else cell_counts[_POLY_COUNT[section]]
        found = connectivity.get(section, {})
        if count == 0:
            continue
        if "offsets" not in found or "connectivity" not in found:
            raise ValueError(f"the {section} have no offsets or connectivity")
        ends = rows(found["offsets"], count).astype(np.int64, copy=False).reshape(-1)
        if len(ends) != count or (count and (ends[0] < 0 or (np.diff(ends) < 0).any())):
            raise ValueError(f"the {section} offsets are not ascending cell ends")
        total = int(ends[-1]) if count else 0
        ids = rows(found["connectivity"], total).astype(np.int64, copy=False).reshape(-1)
        if ids.size and (ids.min() < 0 or ids.max() >= n):
            raise ValueError(f"the {section} refer to points the file does not hold")
        size = np.diff(ends, prepend=0)
        sizes.append(size)
        starts.append(base + ends - size)
        all_ids.append(ids)
        base += len(ids)
    out["cell_sizes"] = np.concatenate(sizes) if sizes else np.zeros(0, np.int64)
    out["cell_starts"] = np.concatenate(starts) if starts else np.zeros(0, np.int64)
    out["cell_ids"] = np.concatenate(all_ids) if all_ids else np.zeros(0, np.int64)
    if len(out["cell_sizes"]) != n_cells:
        raise ValueError(f"holds {len(out['cell_sizes'])} cells, but declares {n_cells}")
    return out


def read_image(path):
    """The first point-data array of a VTK ImageData file (.vti) of any layout VTK writes (ascii, binary,
    appended, zlib-compressed, any scalar type), as (array (Nz, Ny, Nx), origin_zyx, spacing_zyx); cell data
    when the file has no point data. Declared sizes are checked against the file's bytes first."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        raw = f.read()
    head, appended = _parse_header(raw, "ImageData")
    codec = _Decoder(head.root, appended, head.appended, size)
    attrs = head.dataset or {}
    try:
        ext = [int(v) for v in attrs.get("WholeExtent", "").split()]
        origin = [float(v) for v in attrs.get("Origin", "0 0 0").split()]
        spacing = [float(v) for v in attrs.get("Spacing", "1 1 1").split()]
    except ValueError:
        raise ValueError("WholeExtent, Origin or Spacing is not a list of numbers") from None
    if len(ext) != 6 or len(origin) != 3 or len(spacing) != 3:
        raise ValueError("WholeExtent needs six numbers, Origin and Spacing three")
    points = [ext[1] - ext[0] + 1, ext[3] - ext[2] + 1, ext[5] - ext[4] + 1]  # x, y, z
    if min(points) < 1:
        raise ValueError(f"WholeExtent {attrs.get('WholeExtent')!r} is empty")
    for section, shape in (("PointData", points), ("CellData", [max(1, n - 1) for n in points])):
        arrays = [a for a in head.arrays if a["section"] == section]
        if not arrays:
            continue
        count = int(np.prod(shape))
        comps = _count(arrays[0]["attrs"], "NumberOfComponents", default=1, limit=codec.bound())
        if comps != 1:
            raise ValueError(f"array {arrays[0]['attrs'].get('Name', '?')!r} has {comps} components, expected one "
                             "value per voxel")
        if count > codec.bound():
            raise ValueError(f"declares {count} voxels, more than the file's {size} bytes can hold")
        values = codec.decode(arrays[0], count)
        return values.reshape(shape[::-1]), origin[::-1], spacing[::-1]
    raise ValueError("holds no point or cell data array")


# --- writing ---------------------------------------------------------------------------------------------

_NAMES = {v: k for k, v in _TYPES.items()}


def _array_xml(name, values, components=None):
    """One DataArray, inline binary (base64 of a UInt64 byte count and the little-endian values)."""
    values = np.asarray(values)
    if values.dtype == bool:
        values = values.astype(np.uint8)
    kind = values.dtype.kind + str(values.dtype.itemsize)
    if kind not in _NAMES:
        values = values.astype(np.float64)
        kind = "f8"
    data = np.ascontiguousarray(values, np.dtype("<" + kind)).tobytes()
    payload = base64.b64encode(struct.pack("<Q", len(data)) + data).decode("ascii")
    comps = components if components is not None else (values.shape[1] if values.ndim == 2 else 1)
    named = f' Name="{_escape(name)}"' if name is not None else ""
    counted = f' NumberOfComponents="{comps}"' if comps != 1 else ""
    return f'<DataArray type="{_NAMES[kind]}"{named}{counted} format="binary">{payload}</DataArray>\n'



def _escape(text):
    return (str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;"))


def write(path, kind, points, vertices, lines, point_data, cell_data, field_data):
    """Write a one-piece VTK XML data set: `kind` "UnstructuredGrid" (.vtu) or "PolyData" (.vtp).

    ``vertices``: point index per vertex cell; ``lines``: (k, 2) point indices per line cell; cells are
    numbered vertices first, then lines, and ``cell_data`` arrays run over both. Values are written inline
    in binary (base64), uncompressed, little-endian: what VTK and ParaView read, and :func:`read` too.
    """
    points = np.asarray(points, np.float64).reshape(-1, 3)
    vertices = np.asarray(vertices, np.int64).reshape(-1)
    lines = np.asarray(lines, np.int64).reshape(-1, 2)
    nv, nl = len(vertices), len(lines)
    out = ['<?xml version="1.0"?>\n',
           f'<VTKFile type="{kind}" version="1.0" byte_order="LittleEndian" header_type="UInt64">\n',
           f"<{kind}>\n"]
    if field_data:
        out.append("<FieldData>\n")
        for name, values in field_data.items():
            values = np.asarray(values).reshape(-1)
            out.append(_array_xml(name, values).replace("<DataArray ", f'<DataArray NumberOfTuples="{len(values)}" ',
                                                        1))
        out.append("</FieldData>\n")
    if kind == "PolyData":
        out.append(f'<Piece NumberOfPoints="{len(points)}" NumberOfVerts="{nv}" NumberOfLines="{nl}" '
                   'NumberOfStrips="0" NumberOfPolys="0">\n')
    else:
        out.append(f'<Piece NumberOfPoints="{len(points)}" NumberOfCells="{nv + nl}">\n')
    for section, arrays in (("PointData", point_data), ("CellData", cell_data)):
        out.append(f"<{section}>\n")
        for name, values in arrays.items():
            out.append(_array_xml(name, values))
        out.append(f"</{section}>\n")
    out.append("<Points>\n" + _array_xml(None, points, 3) + "</Points>\n")
    if kind == "PolyData":
        for section, cells, width in (("Verts", vertices.reshape(-1, 1), 1), ("Lines", lines, 2)):
            out.append(f"<{section}>\n")
            out.append(_array_xml("connectivity", cells.reshape(-1), 1))
            out.append(_array_xml("offsets", np.arange(1, len(cells) + 1, dtype=np.int64) * width, 1))
            out.append(f"</{section}>\n")
    else:
        connectivity = np.concatenate([vertices, lines.reshape(-1)])
        offsets = np.concatenate([np.arange(1, nv + 1), nv + 2 * np.arange(1, nl + 1)]).astype(np.int64)
        types = np.concatenate([np.full(nv, 1, np.uint8), np.full(nl, 3, np.uint8)])  # VTK_VERTEX, VTK_LINE
        out.append("<Cells>\n" + _array_xml("connectivity", connectivity, 1) + _array_xml("offsets", offsets, 1)
                   + _array_xml("types", types, 1) + "</Cells>\n")
    out.append(f"</Piece>\n</{kind}>\n</VTKFile>\n")
    with open(path, "w", encoding="ascii") as f:
        f.writelines(out)
