"""Mesh files of 10^6 triangles: read_mesh and write_mesh per format against
trimesh's load and export of the same mesh."""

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


def main():
    import trimesh

    v, t = grid_surface(708)  # about 10^6 triangles
    mesh = gralven.Mesh(v, t)
    other = trimesh.Trimesh(vertices=v, faces=t, process=False)
    with tempfile.TemporaryDirectory() as d:
        for ext, ascii in (("stl", False), ("stl", True), ("ply", False), ("ply", True), ("obj", False),
                           ("off", False)):
            ours_path = os.path.join(d, f"ours.{ext}")
            theirs_path = os.path.join(d, f"theirs.{ext}")
            kind = "ascii" if ascii else "binary"
            label = f"{ext} {kind}" if ext in ("stl", "ply") else ext
            w_ours, _ = best_of(lambda: gralven.write_mesh(ours_path, mesh, ascii=ascii))
            if ext == "stl":
                w_theirs, _ = best_of(lambda: other.export(theirs_path, file_type="stl_ascii" if ascii else "stl"))
            elif ext == "ply":
                w_theirs, _ = best_of(lambda: other.export(theirs_path, encoding="ascii" if ascii else "binary"))
            else:
                w_theirs, _ = best_of(lambda: other.export(theirs_path))
            report(f"write_mesh {label} ({len(t)} triangles)", w_ours, w_theirs, "trimesh")
            r_ours, _ = best_of(lambda: gralven.read_mesh(ours_path))
            r_theirs, _ = best_of(lambda: trimesh.load(ours_path, process=False, force="mesh"))
            report(f"read_mesh {label} ({len(t)} triangles)", r_ours, r_theirs, "trimesh",
                   f"{os.path.getsize(ours_path) / 1e6:.0f} MB")


if __name__ == "__main__":
    main()
