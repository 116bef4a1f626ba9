"""Failures of the operating system while reading and writing files are the
OSError subclasses Python raises for them (FileNotFoundError, ...) as well as
FileError, and say which file failed."""

import errno
import json
import operator
import os
import pickle
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import gralven
from gralven import BlockModel, ImplicitModel, PointSet
from gralven import errors
from gralven._gralven import _testing
from gralven.errors import FileError, InvalidInput

# Each reader (an attribute path in gralven) with the file name it is given.
READERS = {
    "read_csv": "t.csv",
    "read_gslib": "t.dat",
    "read_parquet": "t.parquet",
    "BlockModelFile": "m.parquet",
    "ImplicitModel.from_parquet": "im.parquet",
    "read_vtk": "m.vtu",
    "read_mesh": "m.obj",
    "read_shapefile": "p.shp",
    "read_geojson": "p.geojson",
    "read_geotiff": "r.tif",
    "read_jpeg": "r.jpg",
    "read_segy": "s.sgy",
}


def reader(name):
    return operator.attrgetter(name)(gralven)


def grid():
    return BlockModel((0, 0, 0), (10, 10, 1), (4, 3, 1), attributes={"v": np.arange(12.0)})


def mesh():
    return gralven.Mesh(np.eye(3), np.array([[0, 1, 2]]))


# Each writer with the file name it is given, and the file it fails on
# when that is another.
WRITERS = {
    "write_csv": ("t.csv", lambda p: gralven.write_csv(p, {"x": [1.0, 2.0]})),
    "write_gslib": ("t.dat", lambda p: gralven.write_gslib(p, {"x": [1.0, 2.0]})),
    "write_parquet": ("t.parquet", lambda p: gralven.write_parquet(p, {"x": [1.0, 2.0]})),
    "to_parquet": ("im.parquet", lambda p: ImplicitModel().to_parquet(p)),
    "write_vtk": ("m.vtu", lambda p: gralven.write_vtk(p, grid())),
    # The set's index is written first.
    "write_shapefile": ("p.shp", lambda p: gralven.write_shapefile(p, PointSet(np.zeros((2, 3)))), "p.shx"),
    "write_geojson": ("p.geojson", lambda p: gralven.write_geojson(p, PointSet(np.zeros((2, 3))))),
    "write_geotiff": ("r.tif", lambda p: gralven.write_geotiff(p, grid())),
    "write_segy": ("s.sgy", lambda p: gralven.write_segy(p, grid(), "v")),
    "write_parquet points": ("p.parquet", lambda p: gralven.write_parquet(p, PointSet(np.zeros((2, 3))))),
    "write_parquet block model": ("m.parquet", lambda p: gralven.write_parquet(p, grid())),
    "write_mesh": ("m.obj", lambda p: gralven.write_mesh(p, mesh())),
    "write_jpeg": ("r.jpg", lambda p: gralven.write_jpeg(p, grid())),
}


def shown(code, path, path2=None):
    """The message of an operating-system failure: the file (and the
    second file), then the system's text and its error number."""
    files = f'"{path}"' + (f' -> "{path2}"' if path2 else "")
    return f"{files}: {os.strerror(code)} (os error {code})"


def check(info, cls, code, path):
    """The exception is FileError and the builtin `cls`, with the error
    number, its text and the path; its message names the file, then gives
    the system's text."""
    e = info.value
    assert isinstance(e, FileError) and isinstance(e, cls), type(e).__mro__
    assert type(e).__name__ == cls.__name__
    assert e.errno == code
    assert e.strerror == os.strerror(code)
    assert e.filename == str(path)
    assert e.filename2 is None
    assert str(e) == shown(code, path)
    assert e.args == (str(e),)


@pytest.mark.parametrize("name", READERS)
def test_a_missing_file_is_file_not_found(tmp_path, name):
    path = tmp_path / READERS[name]
    with pytest.raises(FileNotFoundError) as info:
        reader(name)(path)
    check(info, FileNotFoundError, errno.ENOENT, path)


@pytest.mark.parametrize("name", READERS)
def test_a_directory_is_a_directory_error(tmp_path, name):
    path = tmp_path / READERS[name]
    path.mkdir()
    with pytest.raises(IsADirectoryError) as info:
        reader(name)(str(path))
    check(info, IsADirectoryError, errno.EISDIR, path)


@pytest.fixture
def open_folder():
    """A folder every user may enter (pytest's own are the owner's alone)."""
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        yield folder


@pytest.mark.parametrize("name", READERS)
def test_an_unreadable_file_is_a_permission_error(open_folder, name):
    path = os.path.join(open_folder, READERS[name])
    with open(path, "wb") as f:
        f.write(b"x")
    os.chmod(path, 0)
    # An image is looked at only once its world file is found.
    with open(os.path.join(open_folder, "r.jgw"), "w") as f:
        f.write("1\n0\n0\n-1\n0\n0\n")
    # The superuser reads every file: the child drops to another user once
    # its modules are loaded.
    code = f"""
import operator, os, numpy, pyarrow, pyarrow.parquet
import gralven, gralven.errors
read = operator.attrgetter({name!r})(gralven)
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
try:
    read({path!r})
except Exception as e:
    print(type(e).__name__, type(e).__mro__[1].__name__, getattr(e, "errno", None),
          getattr(e, "filename", None) == {path!r}, str(e) == {shown(errno.EACCES, path)!r})
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["PermissionError", "FileError", "13", "True", "True"], out.stderr


@pytest.mark.parametrize("name", WRITERS)
def test_writing_into_a_missing_folder_is_file_not_found(tmp_path, name):
    file, write, *failing = WRITERS[name]
    path = tmp_path / "missing" / file
    with pytest.raises(FileNotFoundError) as info:
        write(path)
    check(info, FileNotFoundError, errno.ENOENT, path.with_name(failing[0]) if failing else path)
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("name", WRITERS)
def test_writing_over_a_directory_is_a_directory_error(tmp_path, name):
    file, write, *_ = WRITERS[name]
    path = tmp_path / file
    path.mkdir()
    with pytest.raises(IsADirectoryError) as info:
        write(path)
    check(info, IsADirectoryError, errno.EISDIR, path)
    assert list(tmp_path.iterdir()) == [path]


def test_a_missing_sidecar_is_named(tmp_path):
    # The shapes are there, their table is not: the table's path is given.
    gralven.write_shapefile(tmp_path / "p.shp", PointSet(np.zeros((2, 3))))
    (tmp_path / "p.dbf").unlink()
    with pytest.raises(FileNotFoundError) as info:
        gralven.read_shapefile(tmp_path / "p.shp")
    check(info, FileNotFoundError, errno.ENOENT, tmp_path / "p.dbf")


def test_a_path_in_a_missing_folder_is_not_a_directory(tmp_path):
    # A file where a folder should be.
    (tmp_path / "f").write_text("x")
    path = tmp_path / "f" / "t.csv"
    with pytest.raises(NotADirectoryError) as info:
        gralven.read_csv(path)
    check(info, NotADirectoryError, errno.ENOTDIR, path)


def test_the_path_comes_back_as_given(tmp_path, monkeypatch):
    # Relative, and with a name outside ASCII.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        gralven.read_csv("donn\u00e9es.csv")
    assert info.value.filename == "donn\u00e9es.csv"
    assert str(info.value) == '"donn\u00e9es.csv": No such file or directory (os error 2)'


@pytest.mark.parametrize("code, cls", [
    (errno.ENOENT, FileNotFoundError),
    (errno.EACCES, PermissionError),
    (errno.EPERM, PermissionError),
    (errno.EEXIST, FileExistsError),
    (errno.ENOTDIR, NotADirectoryError),
    (errno.EISDIR, IsADirectoryError),
    (errno.EINTR, InterruptedError),
    # No subclass of its own: OSError, as Python raises it.
    (errno.ENOSPC, OSError),
    (errno.EILSEQ, OSError),
])
def test_error_numbers_map_to_python_classes(code, cls):
    with pytest.raises(FileError) as info:
        _testing.raise_os_error(code, "/a/b", "/a/c")
    e = info.value
    assert isinstance(e, cls)
    assert type(e).__name__ == ("FileError" if cls is OSError else cls.__name__)
    assert type(e).__module__ == "gralven.errors"
    assert (e.errno, e.strerror, e.filename, e.filename2) == (code, os.strerror(code), "/a/b", "/a/c")
    assert str(e) == shown(code, "/a/b", "/a/c")
    # Kept whole through pickling, as exceptions from worker processes are.
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is type(e)
    assert (back.errno, back.filename, back.filename2, str(back)) == (e.errno, e.filename, e.filename2, str(e))


def test_errors_of_content_keep_their_class(tmp_path):
    path = tmp_path / "bad.geojson"
    path.write_text("{")
    with pytest.raises(InvalidInput) as info:
        gralven.read_geojson(path)
    assert not isinstance(info.value, OSError)


def test_the_class_is_looked_up_when_raising(monkeypatch):
    # A replacement FileError is raised, joined with the builtin and called
    # with the message alone.
    calls = []

    class Replacement(Exception):
        def __init__(self, *args):
            calls.append(args)
            super().__init__(*args)

    monkeypatch.setattr(errors, "FileError", Replacement)
    with pytest.raises(Replacement) as info:
        _testing.raise_os_error(errno.ENOENT, "/a")
    assert isinstance(info.value, FileNotFoundError)
    assert (info.value.errno, info.value.filename) == (errno.ENOENT, "/a")
    assert calls == [('"/a": No such file or directory (os error 2)',)]


# --- paths that would name another file, and paths that name no file -------------------------


def simulator():
    return gralven.TurningBands(gralven.Variogram([("spherical", 1.0, 30.0)]))


# Every function that takes a path, with the file it is given and the
# argument that holds the path.
PATHS = {
    **{name: (file, lambda p, name=name: reader(name)(p), "path") for name, file in READERS.items()},
    **{name: (case[0], case[1], "path") for name, case in WRITERS.items()},
    "map_blocks path": ("m.parquet", lambda p: gralven.map_blocks(p, "out.parquet", len), "path"),
    "map_blocks out": ("m.parquet", lambda p: gralven.map_blocks("in.parquet", p, len), "out"),
    "simulate_to_parquet path": ("m.parquet", lambda p: simulator().simulate_to_parquet(p, "out.parquet"), "path"),
    "simulate_to_parquet out": ("m.parquet", lambda p: simulator().simulate_to_parquet("in.parquet", p), "out"),
}


@pytest.mark.parametrize("name", PATHS)
def test_a_path_with_a_nul_character_is_refused(tmp_path, monkeypatch, name):
    # The system call would end the path at the NUL: "keep.csv\0new.csv"
    # would read or replace keep.csv.
    file, call, param = PATHS[name]
    monkeypatch.chdir(tmp_path)
    keep = tmp_path / file
    keep.write_bytes(b"old contents")
    with pytest.raises(InvalidInput) as info:
        call(f"{keep}\0new{keep.suffix}")
    assert isinstance(info.value, ValueError)
    assert str(info.value) == f"{param} must not contain a NUL character"
    assert list(tmp_path.iterdir()) == [keep]
    assert keep.read_bytes() == b"old contents"


# Writers of block-model files read from "in.parquet" in the working folder.
STREAMED = {
    "map_blocks": ("m.parquet", lambda p: gralven.map_blocks(
        "in.parquet", p, lambda c: {"twice": np.asarray(c["v"]) * 2})),
    "simulate_to_parquet": ("m.parquet", lambda p: simulator().fit(
        np.array([[1.0, 1.0], [30.0, 20.0]]), np.array([1.0, 2.0])).simulate_to_parquet("in.parquet", p, n=1)),
}

# What each reader does with, and each writer does to, a file of each kind
# at its path: a FIFO without a writer or a reader, a character device
# behind a link with the file's extension, a socket. Writers also meet
# them at a file of their set other than the one named, there before any is
# written. Readers read /dev/zero; writers get a device node of their own
# (a writer that replaced it would replace that node, never /dev/zero).
SPECIAL_FILES = """
import importlib.util, json, os, pickle, socket, stat, sys
folder, test_file, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
spec = importlib.util.spec_from_file_location("cases", test_file)
m = importlib.util.module_from_spec(spec)
spec.loader.exec_module(m)
os.chdir(folder)
kinds = {"fifo": stat.S_ISFIFO, "device": stat.S_ISCHR, "socket": stat.S_ISSOCK}
sockets, out = [], {}
for key, (role, name, file, kind, at) in cases.items():
    where = os.path.join(folder, str(len(out)))
    os.mkdir(where)
    os.chdir(where)
    if name in m.STREAMED:
        m.gralven.write_parquet("in.parquet", m.grid())
    # An image is looked at only once its world file is found.
    if role == "reader":
        with open(os.path.splitext(file)[0] + ".jgw", "w") as f:
            f.write("1\\n0\\n0\\n-1\\n0\\n0\\n")
    if kind == "fifo":
        os.mkfifo(at)
    elif kind == "socket":
        sockets.append(socket.socket(socket.AF_UNIX))
        sockets[-1].bind(at)
    elif role == "reader":
        os.symlink("/dev/zero", at)
    else:
        try:
            os.mknod("node", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            continue
        os.symlink("node", at)
    before = sorted(os.listdir("."))
    call = m.reader(name) if role == "reader" else {**m.WRITERS, **m.STREAMED}[name][1]
    try:
        call(os.path.join(where, file))
    except Exception as e:
        back = pickle.loads(pickle.dumps(e))
        result = [type(e).__name__, str(e), getattr(e, "filename", None), getattr(e, "errno", None),
                  [type(back).__name__, str(back), getattr(back, "filename", None)]]
    else:
        result = ["done", "", None, None, None]
    still = os.path.exists(at) and kinds[kind](os.stat(at).st_mode)
    out[key] = result + [os.path.join(where, at), sorted(os.listdir(".")) == before, still]
    os.chdir(folder)
print(json.dumps(out))
"""

KINDS = {"fifo": "a FIFO", "device": "a character device", "socket": "a socket"}

# Writers meet the special file at a file of their set besides the one named.
MEMBERS = {"write_shapefile": ["p.dbf", "p.prj"], "write_jpeg": ["r.jgw"]}

SPECIAL_CASES = {
    **{f"{name} {kind}": ("reader", name, file, kind, file)
       for name, file in READERS.items() for kind in KINDS},
    **{f"{name} {kind}": ("writer", name, case[0], kind, case[0])
       for name, case in {**WRITERS, **STREAMED}.items() for kind in KINDS},
    **{f"{name} {kind} {member}": ("writer", name, WRITERS[name][0], kind, member)
       for name, members in MEMBERS.items() for member in members for kind in KINDS},
}


@pytest.fixture(scope="module")
def special_files():
    """Every case in one child, so that a reader or writer that waits for
    the other end of a FIFO, or reads for ever, fails the tests instead of
    holding up the run."""
    # Short: a socket's path has room for about a hundred bytes.
    folder = tempfile.mkdtemp(prefix="special")
    try:
        out = subprocess.run([sys.executable, "-c", SPECIAL_FILES, folder, __file__, json.dumps(SPECIAL_CASES)],
                             capture_output=True, text=True, timeout=180)
    finally:
        shutil.rmtree(folder)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.skipif(not hasattr(os, "mkfifo") or not os.path.exists("/dev/zero"),
                    reason="needs named pipes and /dev/zero")
@pytest.mark.parametrize("case", SPECIAL_CASES)
def test_a_fifo_a_device_or_a_socket_is_refused_and_kept(special_files, case):
    if case not in special_files:
        pytest.skip("device nodes need the superuser")
    cls, message, filename, code, pickled, path, unchanged, still_special = special_files[case]
    what = KINDS[SPECIAL_CASES[case][3]]
    assert (cls, message) == ("FileError", f'"{path}" is {what}, not a regular file')
    # Like the operating system's failures, it names the file; it has no
    # error number.
    assert (filename, code) == (path, None)
    # Kept whole through pickling, as exceptions from worker processes are.
    assert pickled == [cls, message, filename]
    # Nothing was created, and the special file is still one.
    assert unchanged and still_special


# --- names and paths as long as the system takes ------------------------------------------------


def leftovers(folder):
    """Hidden files beside the written ones: temporaries and markers."""
    return [e for e in os.listdir(folder) if e.startswith(".")]


@pytest.mark.parametrize("name", WRITERS)
def test_a_name_of_255_bytes_is_written(tmp_path, name):
    file, write, *_ = WRITERS[name]
    path = tmp_path / ("n" * (255 - len(file)) + file)
    write(path)
    assert path.is_file()
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("length", [256, 300])
@pytest.mark.parametrize("name", {**WRITERS, **STREAMED})
def test_a_name_longer_than_its_folder_takes_is_refused_naming_it(tmp_path, monkeypatch, name, length):
    # Refused before anything is written, naming the path given (not a
    # temporary of the writer's own), and leaving nothing behind.
    monkeypatch.chdir(tmp_path)
    if name in STREAMED:
        gralven.write_parquet("in.parquet", grid())
    before = sorted(os.listdir(tmp_path))
    file, write, *_ = {**WRITERS, **STREAMED}[name]
    path = tmp_path / ("n" * (length - len(file)) + file)
    with pytest.raises(FileError) as info:
        write(path)
    e = info.value
    assert (e.errno, e.filename, e.filename2) == (errno.ENAMETOOLONG, str(path), None)
    assert str(e) == shown(errno.ENAMETOOLONG, path)
    assert sorted(os.listdir(tmp_path)) == before


def crs_grid():
    return BlockModel((0, 0, 0), (10, 10, 1), (4, 3, 1), attributes={"v": np.arange(12.0)}, crs="EPSG:32633")


# Sets whose file named fits its folder while another of the set does not:
# the writer, the name given, the member too long for the folder, and the
# files of the set already there.
MEMBER_TOO_LONG = {
    # The sidecar adds ".aux.xml" to the image's whole name.
    "jpeg sidecar 248": (lambda p: gralven.write_jpeg(p, crs_grid()), "n" * 244 + ".jpg",
                         "n" * 244 + ".jpg.aux.xml", ["n" * 244 + ".jpg", "n" * 244 + ".jgw"]),
    "jpeg sidecar 255": (lambda p: gralven.write_jpeg(p, crs_grid()), "n" * 251 + ".jpg",
                         "n" * 251 + ".jpg.aux.xml", ["n" * 251 + ".jpg", "n" * 251 + ".jgw"]),
    # The world file's extension is longer than the image's.
    "jpeg world file": (lambda p: gralven.write_jpeg(p, grid()), "n" * 253 + ".j", "n" * 253 + ".jgw",
                        ["n" * 253 + ".j"]),
    # Each file of the set gets its extension added.
    "shapefile": (lambda p: gralven.write_shapefile(p, PointSet(np.zeros((2, 3)), crs="EPSG:4326")),
                  "n" * 253, "n" * 253 + ".shp", []),
}


@pytest.mark.parametrize("case", MEMBER_TOO_LONG)
def test_a_set_with_a_member_too_long_for_its_folder_is_not_written(tmp_path, case):
    write, file, too_long, existing = MEMBER_TOO_LONG[case]
    old = {n: f"old {i}".encode() for i, n in enumerate(existing)}
    for n, content in old.items():
        (tmp_path / n).write_bytes(content)
    with pytest.raises(FileError) as info:
        write(tmp_path / file)
    e = info.value
    assert (e.errno, e.filename, e.filename2) == (errno.ENAMETOOLONG, str(tmp_path / too_long), None)
    # Nothing replaced, nothing left behind.
    assert {n: (tmp_path / n).read_bytes() for n in sorted(os.listdir(tmp_path))} == old


def deep_path(folder, file, length=4095):
    """A path of `length` bytes (4,095 is the longest Linux takes) ending in
    a name that ends in `file`; its folders are created."""
    path = str(folder)
    while length - len(path) - 1 > 255:
        path = os.path.join(path, "d" * 200)
    os.makedirs(path)
    return os.path.join(path, "n" * (length - len(path) - 1 - len(file)) + file)


@pytest.mark.parametrize("name", ["write_csv", "write_parquet", "write_shapefile"])
def test_a_path_of_4095_bytes_is_written(tmp_path, name):
    file, write, *_ = WRITERS[name]
    path = deep_path(tmp_path, file)
    assert len(os.fsencode(path)) == 4095
    write(path)
    # Written twice: the second replaces the first.
    write(path)
    assert len(reader(name.replace("write_", "read_"))(path)) == 2
    assert leftovers(os.path.dirname(path)) == []


# Sets whose other files have longer paths than the one given, beyond what
# the system takes whole: each is read, replaced and removed where the
# writer put it, through its folder.
LONGER_MEMBERS = {
    # The sidecar: 4,096 and 4,103 bytes.
    "jpeg 4088": ("write_jpeg", "r.jpg", 4088),
    "jpeg 4095": ("write_jpeg", "r.jpg", 4095),
    # The world file too: ".jgw" added.
    "jpeg without extension": ("write_jpeg", "r", 4095),
    # Every file of the set: ".shp", ".dbf", ".prj" ... added.
    "shapefile without extension": ("write_shapefile", "p", 4095),
}


@pytest.mark.parametrize("case", LONGER_MEMBERS)
def test_a_set_beyond_the_longest_path_reads_back_whole(tmp_path, case):
    name, file, length = LONGER_MEMBERS[case]
    path = deep_path(tmp_path, file, length)
    assert len(os.fsencode(path)) == length
    if name == "write_jpeg":
        data = lambda crs: BlockModel((0, 0, 0), (10, 10, 1), (4, 3, 1),
                                      attributes={"v": np.arange(12.0)}, crs=crs)
    else:
        data = lambda crs: PointSet(np.zeros((2, 3)), crs=crs)
    write, read = getattr(gralven, name), reader(name.replace("write_", "read_"))
    write(path, data("EPSG:32633"))
    back = read(path)
    assert back.crs == "EPSG:32633" and len(back) == len(data(None))
    # Without a CRS the old sidecar or projection file goes.
    write(path, data(None))
    assert read(path).crs is None
    assert leftovers(os.path.dirname(path)) == []
