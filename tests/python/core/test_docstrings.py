"""Every public function, class, method and property says what it does, and
a default the signature can only show as `...` is written out in the
docstring."""

import ast
import functools
import inspect
import pathlib
import re
import types

import pytest

import gralven
import gralven._units
import gralven.errors
import gralven.estimation


def public_callables():
    """(qualified name, callable, docstring) of every public function, class,
    method and property of the package, a class standing for its constructor."""
    seen = set()
    for module in (gralven, gralven.estimation, gralven.errors, gralven._units):
        # A private module shows only what it exports.
        names = module.__all__ if module.__name__.split(".")[-1].startswith("_") else dir(module)
        for name in names:
            obj = getattr(module, name)
            if name.startswith("_") or isinstance(obj, types.ModuleType) or id(obj) in seen:
                continue
            # The package's own objects (the extension module names itself _gralven).
            if getattr(obj, "__module__", "").split(".")[0] not in ("gralven", "_gralven"):
                continue
            seen.add(id(obj))
            if not isinstance(obj, type):
                if callable(obj):
                    yield name, obj, obj.__doc__
                continue
            yield name, obj, obj.__doc__
            for attr, raw in vars(obj).items():
                if attr.startswith("_"):
                    continue
                if isinstance(raw, property):
                    yield f"{name}.{attr}", raw, raw.__doc__
                    continue
                member = getattr(obj, attr)
                if callable(member):
                    yield f"{name}.{attr}", member, member.__doc__


# A signature standing alone: "name(self, /) -> int", "(self) -> int".
SIGNATURE = re.compile(r"[\w.]*\(.*\)(\s*->.*)?")


def description(doc):
    """The docstring `doc` without the text signature that may open it: the
    interpreter's "name(...)" line and "--", or a property's signature alone."""
    lines = (doc or "").strip().splitlines()
    if lines and SIGNATURE.fullmatch(lines[0].strip()):
        if len(lines) == 1:
            return ""
        if lines[1].strip() == "--":
            lines = lines[2:]
    return "\n".join(lines).strip()


def test_every_public_callable_says_what_it_does():
    # help() shows the signature anyway; the text must say more.
    bare = [q for q, _, doc in public_callables() if not description(doc)]
    assert bare == [], f"no docstring beyond the signature: {', '.join(bare)}"


def test_the_chunk_iterator_says_what_it_is(tmp_path):
    # Reached only through BlockModelFile.chunks, never from the module.
    path = str(tmp_path / "m.parquet")
    gralven.write_parquet(path, gralven.BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1)))
    assert description(type(gralven.BlockModelFile(path).chunks()).__doc__)


def test_the_walk_reaches_properties_and_every_module():
    found = {q for q, _, _ in public_callables()}
    assert {"Table.column", "Table.num_rows", "PCA.explained_variance_ratio_", "clr_inverse",
            "OrdinaryKriging", "InvalidInput", "UnitArray", "UnitArray.unit"} <= found


@pytest.mark.parametrize("doc, expected", [
    (None, ""),
    ("(self) -> int", ""),
    ("explained_variance_ratio_(self, /) -> numpy.typing.NDArray[numpy.float64]", ""),
    ("clr_inverse(coords)\n--\n\n", ""),
    ("clr(parts)\n--\n\nCentred log-ratio.", "Centred log-ratio."),
    ("Unit eigenvectors as rows.", "Unit eigenvectors as rows."),
    ("f(x) is the value at x.\nNothing else.", "f(x) is the value at x.\nNothing else."),
])
def test_the_signature_alone_is_no_description(doc, expected):
    assert description(doc) == expected


def parameters(obj):
    try:
        return list(inspect.signature(obj).parameters.values())
    except (TypeError, ValueError):
        return []


CASES = [(q, p.name, [o.name for o in parameters(obj) if o is not p], doc)
         for q, obj, doc in public_callables() for p in parameters(obj) if p.default is Ellipsis]


def names_the_default(doc, param, others=()):
    """Whether `doc` says what `param` defaults to: "default" in one sentence
    (or one entry of a parameter list) with `param`, and no other parameter
    named between the two."""
    def word(name):
        return re.compile(rf"(?<![\w.]){re.escape(name)}(?!\w)")

    for sentence in re.split(r"(?<=\.)\s+|\n\s*\n|\n(?=\w+ ?:\s)", doc or ""):
        cuts = sorted(m.start() for o in others for m in word(o).finditer(sentence))
        for m in word(param).finditer(sentence):
            lo = max([c for c in cuts if c < m.start()], default=0)
            hi = min([c for c in cuts if c > m.start()], default=len(sentence))
            if re.search(r"\bdefault", sentence[lo:hi], re.IGNORECASE):
                return True
    return False


def test_the_walk_finds_the_hidden_defaults():
    # The walk reaches module functions, constructors, static and plain methods.
    found = {q for q, _, _, _ in CASES}
    assert {"BlockModel", "BlockModel.from_extents", "Variogram.fit", "SGS.simulate",
            "write_gslib"} <= found


@pytest.mark.parametrize("qualified, param, others, doc", CASES,
                         ids=[f"{q}:{p}" for q, p, _, _ in CASES])
def test_docstring_names_a_default_shown_as_ellipsis(qualified, param, others, doc):
    assert names_the_default(doc, param, others), (
        f"{qualified}: the docstring never says what {param} defaults to")


@pytest.mark.parametrize("doc, param, expected", [
    ("Rotates.\n\nrotation: (azimuth, dip, rake); default (0, 0, 0).", "rotation", True),
    ("`buffer` a margin, by default 0.0; `snap` a step.", "buffer", True),
    ("By default `buffer` is 0.0.", "buffer", True),
    # The default of another parameter does not count.
    ("`buffer` a margin; `snap` a step, by default none.", "buffer", False),
    ("`buffer` a margin. By default the step is 1.", "buffer", False),
    ("model: the shapes.\nweighting: defaults to \"count\".", "model", False),
    ("model : str\n    The shapes\nweighting : str, default \"count\"", "model", False),
    ("The u axis and its default.", "u", True),
    ("The menu shows a default.", "u", False),
])
def test_the_check_reads_one_parameter_at_a_time(doc, param, expected):
    assert names_the_default(doc, param, ["snap", "weighting"]) is expected


# The calls whose docstrings describe every parameter and the return: the
# simulators, the functions and results that go with them, and the GeoTIFF
# reader.
DESCRIBED = {"SGS", "DSS", "TurningBands", "SIS", "Plurigaussian", "MultivariateSimulation",
             "SNESIM", "ImageQuilting", "SimulationSummary", "CategoricalSummary", "gibbs",
             "localize", "object_training_image", "correct_distribution", "select_realizations",
             "training_image_consistency", "read_geotiff"}


@functools.cache
def stub_returns():
    """Qualified name -> the return annotation the shipped stub gives every
    function and method."""
    tree = ast.parse((pathlib.Path(gralven._gralven.__file__).parent / "_gralven.pyi").read_text())
    out = {}
    for node in tree.body:
        members = node.body if isinstance(node, ast.ClassDef) else [node]
        prefix = f"{node.name}." if isinstance(node, ast.ClassDef) else ""
        for item in members:
            if isinstance(item, ast.FunctionDef) and item.returns is not None:
                out[prefix + item.name] = ast.unparse(item.returns)
    return out


def describes(doc, param):
    """Whether `doc` has an entry for `param` in a parameter list: a line
    "name : type", the name possibly among several before one colon."""
    entry = rf"^[ \t]*(?:\w+,[ \t]*)*{re.escape(param)}(?:,[ \t]*\w+)*[ \t]*:"
    return re.search(entry, doc or "", re.MULTILINE) is not None


def says_what_it_returns(doc):
    return re.search(r"\breturns?\b|\breturning\b", doc or "", re.IGNORECASE) is not None


def gaps(qualified, obj, doc, returns):
    """The parameters the docstring leaves out, and "return" when it does not
    say what a call that returns something gives back."""
    if isinstance(obj, property):
        return []
    missing = [p.name for p in parameters(obj)
               if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD) and p.name not in ("self", "cls")
               and not describes(description(doc), p.name)]
    if (not isinstance(obj, type) and returns.get(qualified, "None") != "None"
            and not says_what_it_returns(description(doc))):
        missing.append("return")
    return missing


DESCRIBED_CASES = [(q, obj, doc) for q, obj, doc in public_callables()
                   if q.split(".")[0] in DESCRIBED]


def test_every_simulator_is_held_to_the_full_description():
    # A new simulator class joins the set that must describe everything.
    simulators = {q for q, obj, _ in public_callables()
                  if isinstance(obj, type) and hasattr(obj, "simulate")}
    assert simulators <= DESCRIBED
    assert {"SGS.simulate", "TurningBands.simulate_to_parquet", "Plurigaussian.fit_variograms",
            "read_geotiff"} <= {q for q, _, _ in DESCRIBED_CASES}


@pytest.mark.parametrize("qualified, obj, doc", DESCRIBED_CASES,
                         ids=[q for q, _, _ in DESCRIBED_CASES])
def test_docstring_describes_every_parameter_and_the_return(qualified, obj, doc):
    missing = gaps(qualified, obj, doc, stub_returns())
    assert missing == [], f"{qualified}: the docstring does not describe {', '.join(missing)}"


@pytest.mark.parametrize("doc, param, expected", [
    ("Parameters\n----------\nn : int, default 100\n    Realizations.", "n", True),
    ("inline_byte, crossline_byte : int\n    Header bytes.", "crossline_byte", True),
    # A mention in the text is no description of the parameter.
    ("Simulates `n` realizations at the (n, 3) targets.", "n", False),
    ("seed : int\n    The seed of every realization.", "n", False),
])
def test_the_description_check_wants_an_entry(doc, param, expected):
    assert describes(doc, param) is expected


def parameter_entry(doc, param):
    """The entry of `param` in the Parameters section of `doc`: its heading
    line, and the indented lines under it as one text."""
    lines = (doc or "").splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"{param} : "))
    end = next((i for i in range(start + 1, len(lines))
                if lines[i] and not lines[i].startswith(" ")), len(lines))
    return lines[start], " ".join(line.strip() for line in lines[start + 1:end])


# Methods that evaluate a fitted model at targets: (the summary line that
# opens their help, the targets parameter, the kinds of targets it takes).
TARGETS_HELP = {
    "ImplicitModel.predict": ("The field at `targets`", "targets",
                              ("array", "PointSet", "BlockModel")),
    "ImplicitModel.isosurface": ("The surface where the field", "model", ("BlockModel",)),
    "Trend.predict": ("The trend at `coords`", "coords", ("array", "PointSet", "BlockModel")),
}


@pytest.mark.parametrize("qualified", TARGETS_HELP)
def test_help_says_which_targets_a_model_takes_and_refuses(qualified):
    cls, method = qualified.split(".")
    doc = description(getattr(getattr(gralven, cls), method).__doc__)
    summary, param, kinds = TARGETS_HELP[qualified]
    assert doc.startswith(summary)
    heading, text = parameter_entry(doc, param)
    assert all(kind in heading for kind in kinds), heading
    assert re.search(r"in another length unit or CRS .* (is|are) refused", text), text
