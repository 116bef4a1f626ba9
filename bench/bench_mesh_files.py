"""Mesh files of 10^6 triangles: read_mesh and write_mesh per format, with
plain NumPy writers and readers of binary STL and OBJ as the reference."""

import os
import tempfile

import numpy as np

import gralven
from common import best_of, report


def grid_surface(n):
    # n x n quads, two triangles each, on a wavy surface.
    x, y = np.meshgrid(np.linspace(0, 1000, n + 1), np.linspace(0, 1000, n + 1))
    z = 50 * np.sin(x / 97.0) * np.cos(y / 131.0)
    v = np.stack([x.ravel(), y.ravel(), z.ravel()], 1)
    i = np.arange(n)[:, None] * (n + 1) + np.arange(n)[None, :]
    a, b, c, d = i, i + 1, i + n + 2, i + n + 1
    t = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return v, t


def numpy_write_stl(path, v, t):
    tri = v[t]
    n = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    n /= np.maximum(np.linalg.norm(n, axis=1, keepdims=True), 1e-300)
    rec = np.zeros(len(t), dtype=[("n", "<f4", 3), ("v", "<f4", (3, 3)), ("a", "<u2")])
    rec["n"], rec["v"] = n, tri
    with open(path, "wb") as f:
        f.write(b"\0" * 80 + np.uint32(len(t)).tobytes() + rec.tobytes())


def numpy_read_stl(path):
    data = np.fromfile(path, dtype=np.uint8)
    count = int(np.frombuffer(data[80:84], "<u4")[0])
    rec = np.frombuffer(data[84:], dtype=[("n", "<f4", 3), ("v", "<f4", (3, 3)), ("a", "<u2")], count=count)
    return np.unique(rec["v"].reshape(-1, 3), axis=0, return_inverse=True)


def numpy_write_obj(path, v, t):
    with open(path, "w") as f:
        np.savetxt(f, v, fmt="v %.17g %.17g %.17g")
        np.savetxt(f, t + 1, fmt="f %d %d %d")


def numpy_read_obj(path):
    with open(path) as f:
        lines = f.read().split("\n")
    vs = np.array([l[2:].split() for l in lines if l.startswith("v ")], dtype=float)
    fs = np.array([l[2:].split() for l in lines if l.startswith("f ")], dtype=np.int64) - 1
    return vs, fs


REFERENCES = {"stl binary": (numpy_write_stl, numpy_read_stl), "obj": (numpy_write_obj, numpy_read_obj)}


def main():
    v, t = grid_surface(708)  # about 10^6 triangles
    mesh = gralven.Mesh(v, t)
    with tempfile.TemporaryDirectory() as d:
        for ext, ascii in (("stl", False), ("stl", True), ("ply", False), ("ply", True), ("obj", False),
                           ("off", False)):
            ours_path = os.path.join(d, f"ours.{ext}")
            theirs_path = os.path.join(d, f"theirs.{ext}")
            kind = "ascii" if ascii else "binary"
            label = f"{ext} {kind}" if ext in ("stl", "ply") else ext
            w_ours, _ = best_of(lambda: gralven.write_mesh(ours_path, mesh, ascii=ascii))
            r_ours, _ = best_of(lambda: gralven.read_mesh(ours_path))
            size = f"{os.path.getsize(ours_path) / 1e6:.0f} MB"
            if label not in REFERENCES:
                print(f"{'write_mesh ' + label:<48} gralven {w_ours * 1e3:10.2f} ms", flush=True)
                print(f"{'read_mesh ' + label:<48} gralven {r_ours * 1e3:10.2f} ms   {size}", flush=True)
                continue
            write, read = REFERENCES[label]
            w_ref, _ = best_of(lambda: write(theirs_path, v, t), repeat=1)
            r_ref, _ = best_of(lambda: read(theirs_path), repeat=1)
            report(f"write_mesh {label} ({len(t)} triangles)", w_ours, w_ref, "numpy")
            report(f"read_mesh {label} ({len(t)} triangles)", r_ours, r_ref, "numpy", size)


if __name__ == "__main__":
    main()
