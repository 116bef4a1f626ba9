"""Lines and polygons of shapely and geopandas as the parts of Polylines.

Neither library is imported here: an object can only be one of their
geometries when its library is already loaded, so without them nothing is
looked up and nothing changes.
"""

from __future__ import annotations

import sys
from typing import Any

import numpy as np

from gralven.errors import InvalidInput

# shapely's type ids.
_LINEAR_RING = 2
_POLYGON = 3
_NOT_LINES = {0: "Point", 4: "MultiPoint", 7: "GeometryCollection"}


def _crs_text(crs: Any) -> str | None:
    """A pyproj CRS as ``EPSG:n`` when it has a code, else as its WKT text,
    kept as written like a ``.prj`` file."""
    if crs is None:
        return None
    code = crs.to_epsg()
    return f"EPSG:{code}" if code is not None else crs.to_wkt()


def _geometries(obj: Any, shapely: Any) -> tuple[np.ndarray, Any, str | None] | None:
    """The geometries `obj` holds, one per feature, with the attribute frame
    and the CRS a GeoDataFrame or GeoSeries carries; None when `obj` holds
    no geometry."""
    geopandas = sys.modules.get("geopandas")
    if geopandas is not None and isinstance(obj, geopandas.GeoDataFrame):
        name = obj._geometry_column_name
        if name is None or name not in obj.columns:
            raise InvalidInput("parts: the GeoDataFrame has no active geometry column; "
                               "choose one with df.set_geometry(column)")
        series = obj[name]
        others = obj.drop(columns=name)
        attributes = None
        if len(others.columns):
            # A plain frame with a fresh index, so Arrow takes the columns alone;
            # geopandas has loaded pandas.
            attributes = sys.modules["pandas"].DataFrame(others).reset_index(drop=True)
        return np.asarray(series.array, dtype=object), attributes, _crs_text(series.crs)
    if geopandas is not None and isinstance(obj, (geopandas.GeoSeries,
                                                  geopandas.array.GeometryArray)):
        return np.asarray(obj, dtype=object), None, _crs_text(obj.crs)
    if isinstance(obj, shapely.Geometry):
        single = np.empty(1, dtype=object)
        single[0] = obj
        return single, None, None
    is_objects = isinstance(obj, np.ndarray) and obj.dtype == object and obj.ndim == 1
    if not (isinstance(obj, (list, tuple)) or is_objects):
        return None
    items = list(obj)
    found = [isinstance(g, shapely.Geometry) for g in items]
    if not any(found):
        return None
    for i, (item, geometry) in enumerate(zip(items, found)):
        if not geometry and item is not None:
            raise InvalidInput(f"parts: item {i} is of type {type(item).__name__} among "
                               "geometries; give every part as a geometry (None for no parts) "
                               "or every part as vertices")
    out = np.empty(len(items), dtype=object)
    out[:] = items
    return out, None, None


def parts(obj: Any) -> tuple[Any, ...] | None:
    """The parts of the lines and polygons in `obj`, or None when `obj` holds
    no shapely geometry.

    Each geometry is one feature: a LineString an open part, a LinearRing a
    ring, a Polygon its exterior and then its interiors, a multipart geometry
    the parts of its members in order; None or an empty geometry gives a
    feature without parts. Returns (vertices ``(n, 3)``, vertices per part,
    whether each part is one of shapely's rings, which repeat their first
    vertex at the end, the geometry of each part, the number of geometries,
    the attribute frame or None, the CRS text or None).
    """
    shapely = sys.modules.get("shapely")
    if shapely is None:
        return None
    found = _geometries(obj, shapely)
    if found is None:
        return None
    geometries, attributes, crs = found
    try:
        return _pieces(geometries, shapely) + (len(geometries), attributes, crs)
    except shapely.errors.GEOSException as e:
        # GEOS reports a failed allocation as an error of its own, with the
        # text of the C++ exception.
        if "std::bad_alloc" not in str(e):
            raise
        raise MemoryError("parts: out of memory while reading the geometries") from e


def _pieces(geometries: np.ndarray, shapely: Any) -> tuple[Any, ...]:
    """The first four items of `parts` for the geometries."""
    types = shapely.get_type_id(geometries)
    for type_id, name in _NOT_LINES.items():
        at = np.flatnonzero(types == type_id)
        if at.size:
            raise InvalidInput(f"parts: geometry {int(at[0])} is a {name}; Polylines takes lines "
                               "and polygons, give points as a PointSet")
    singles, owner = shapely.get_parts(geometries, return_index=True)
    kept = ~shapely.is_empty(singles)
    singles, owner = singles[kept], owner[kept]
    is_polygon = shapely.get_type_id(singles) == _POLYGON
    rings, ring_polygon = shapely.get_rings(singles[is_polygon], return_index=True)
    # Lines and the rings of polygons, each after the single geometry it came
    # from: a stable sort keeps the exterior before the interiors.
    from_single = np.concatenate([np.flatnonzero(~is_polygon),
                                  np.flatnonzero(is_polygon)[ring_polygon]])
    pieces = np.concatenate([singles[~is_polygon], rings])
    order = np.argsort(from_single, kind="stable")
    pieces, from_single = pieces[order], from_single[order]
    vertices, piece = shapely.get_coordinates(pieces, include_z=True, return_index=True)
    counts = np.bincount(piece, minlength=len(pieces)).astype(np.int64)
    # 2D geometries give z = 0, as 2D vertex arrays do.
    vertices[~shapely.has_z(pieces)[piece], 2] = 0.0
    is_ring = shapely.get_type_id(pieces) == _LINEAR_RING
    return (np.ascontiguousarray(vertices, dtype=np.float64), counts, is_ring,
            owner[from_single].astype(np.int64))
