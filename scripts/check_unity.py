#!/usr/bin/env python3
"""Unity batches that compile the same code as the files compiled one by one.

Merging .cpp files into one translation unit changes nothing only if no
file-scope name of one file (anonymous namespace, static, a helper declared
only in the .cpp, a macro, a using-directive) can be found from another: a
clash of identical declarations fails to compile, but a new overload or a name
that hides an outer one changes the meaning of the code without a word. So a
file joins a batch only if no name it declares at namespace scope, other than
those the headers declare, occurs as an identifier in another file of the
batch, and the other way round. A using-directive at namespace scope makes
the names of the namespace it nominates visible to the files after it: its
file joins a batch only if no other file there uses one of those names (a
file with the same directive sees them anyway), and stays alone when the
namespace is not declared in the project's headers. Directives inside
functions reach no other file.

  check_unity.py groups CTAGS SIZE FILE...
      prints "GROUP FILE" for each file that joins a batch (batches of at most
      SIZE files, in the order given; a file may stay alone and is not printed)
  check_unity.py check CTAGS STAMP REGROUP UNITY_FILE...
      checks the batches CMake wrote (the sources may have changed since they
      were formed); touches STAMP if all is well, else prints each clash,
      touches REGROUP (which makes the next build form the batches again) and
      fails
"""
import json
import pathlib
import re
import subprocess
import sys

# Names the test framework's macros declare in every file.
IGNORED = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_SUITE", "INSTANTIATE_TEST_SUITE_P",
           "main"}
DECL_KINDS = {"function", "prototype", "variable", "struct", "class", "union", "enum", "typedef",
              "macro", "alias", "externvar", "enumerator"}
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
USING_NS = re.compile(r"\busing\s+namespace\s+([A-Za-z_][\w:]*)\s*;")
BRACES = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|(\bnamespace\b[\w:\s]*|\bextern\s+"C"\s*)?\{|\}')
ROOT = pathlib.Path(__file__).resolve().parents[1]


def tags(ctags, paths):
    out = subprocess.run([ctags, "--output-format=json", "--fields=+KZp", "--kinds-C++=+p+x-m-l",
                          "--extras=-q", "--language-force=C++", "-f", "-", *paths],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        t = json.loads(line)
        if t.get("_type") == "tag":
            yield t


def namespace_directives(text):
    """The namespaces that using-directives at namespace scope nominate (the
    text without comments): those inside a function or a class are left out."""
    found = []
    stack = []  # True for the braces of a namespace or an extern "C" block
    events = [(m.start(), "brace", m) for m in BRACES.finditer(text)]
    events += [(m.start(), "using", m) for m in USING_NS.finditer(text)]
    for _, kind, m in sorted(events, key=lambda e: e[0]):
        if kind == "using":
            if all(stack):
                found.append(m.group(1))
        elif m.group(0) == "}":
            if stack:
                stack.pop()
        elif m.group(0).endswith("{"):
            stack.append(m.group(1) is not None)
    return found


def file_scope(t):
    """Whether a tag sits at namespace scope (named or anonymous)."""
    if t["kind"] not in DECL_KINDS or t["name"].startswith("__anon"):
        return False
    if t["kind"] == "macro":
        return True
    if t["kind"] == "enumerator":
        # Enumerators of an unscoped enum join the enclosing scope.
        return t.get("scopeKind") == "enum"
    return t.get("scopeKind") in (None, "namespace")


class Files:
    """The file-scope names each file declares and the identifiers it uses."""

    def __init__(self, ctags, srcs):
        # A .cpp that defines a header's name outside an anonymous namespace
        # defines the header's declaration, which every file may see.
        headers = sorted(str(p) for d in ("src", "tests") for p in (ROOT / d).rglob("*.h"))
        header_tags = list(tags(ctags, headers))
        public = {t["name"] for t in header_tags if file_scope(t)}
        # The names each namespace of the headers declares, by its last
        # component ("a::b" and "b" both under "b").
        in_namespace = {}
        for t in header_tags:
            if t.get("scopeKind") == "namespace" and file_scope(t):
                in_namespace.setdefault(t["scope"].split("::")[-1], set()).add(t["name"])
        self.in_namespace = in_namespace
        # The namespace-scope names each header declares.
        self.header_decls = {}
        for t in header_tags:
            if file_scope(t):
                self.header_decls.setdefault(pathlib.Path(t["path"]).resolve(), set()).add(t["name"])
        self.local = {s: set() for s in srcs}
        self.words = {}
        self.alone = set()
        for t in tags(ctags, srcs):
            if t["name"] in IGNORED or not file_scope(t):
                continue
            hidden = "__anon" in t.get("scope", "") or t.get("file", False)
            if hidden or t["name"] not in public:
                self.local[t["path"]].add(t["name"])
        self.header_words = {}
        self.header_closure = {}
        # Per file: the namespaces its directives nominate, and their names.
        self.directed = {}
        self.imported = {}
        for s in srcs:
            text = COMMENT.sub(" ", pathlib.Path(s).read_text())
            self.words[s] = set(WORD.findall(text))
            nominated = namespace_directives(text)
            self.directed[s] = {n.split("::")[-1] for n in nominated}
            self.imported[s] = set()
            for n in self.directed[s]:
                if n not in in_namespace:
                    self.alone.add(s)
                    break
                self.imported[s] |= in_namespace[n]

    def headers(self, path):
        """The project headers a file includes, directly or not."""
        path = pathlib.Path(path).resolve()
        if path in self.header_closure:
            return self.header_closure[path]
        self.header_closure[path] = found = set()
        for name in INCLUDE.findall(path.read_text()):
            for base in (path.parent, ROOT / "src", ROOT / "tests" / "cpp"):
                h = (base / name).resolve()
                if h.is_file():
                    found.add(h)
                    found |= self.headers(h)
                    break
        return found

    def seen_by(self, b, a):
        """The identifiers of b, and of the headers b includes that a does not
        (in a batch they are read after a's own names)."""
        words = set(self.words[b])
        for h in self.headers(b) - self.headers(a):
            if h not in self.header_words:
                self.header_words[h] = set(WORD.findall(COMMENT.sub(" ", h.read_text())))
            words |= self.header_words[h]
        return words

    def brought_in(self, a, b):
        """The names a's directives make visible to b that b's own do not."""
        names = set(self.imported[a])
        for n in self.directed[a] & self.directed[b]:
            names -= self.in_namespace[n]
        return names

    def declared_for(self, a, b):
        """The names that the headers b includes and a does not declare: in a
        batch they meet the names a's directives bring into a's lookups."""
        names = set()
        for h in self.headers(b) - self.headers(a):
            names |= self.header_decls.get(h, set())
        return names

    def clashes(self, a, b):
        """The names by which files a and b would see each other."""
        ab = (self.local[a] | self.brought_in(a, b)) & self.seen_by(b, a)
        ba = (self.local[b] | self.brought_in(b, a)) & self.seen_by(a, b)
        ab |= self.imported[a] & self.declared_for(a, b)
        ba |= self.imported[b] & self.declared_for(b, a)
        return sorted(ab | ba)


def groups(ctags, size, srcs):
    files = Files(ctags, srcs)
    batches = []
    for s in srcs:
        if s in files.alone:
            continue
        for b in batches:
            if len(b) < size and not any(files.clashes(s, o) for o in b):
                b.append(s)
                break
        else:
            batches.append([s])
    n = 0
    for b in batches:
        if len(b) > 1:
            for s in b:
                print(f"{n} {s}")
            n += 1
    return 0


def check(ctags, stamp, regroup, unity):
    batches = []
    for u in unity:
        # The batch names its files relative to the source folder.
        srcs = [str(ROOT / s)
                for s in re.findall(r'^#include "([^"]+)"', pathlib.Path(u).read_text(), re.M)]
        if len(srcs) > 1:
            batches.append((u, srcs))
    srcs = sorted({s for _, b in batches for s in b})
    files = Files(ctags, srcs) if srcs else None
    found = []
    for u, batch in batches:
        for s in batch:
            if s in files.alone:
                found.append(f"{s}: a using-directive at file scope reaches the rest of {u}")
        for i, a in enumerate(batch):
            for b in batch[i + 1:]:
                for name in files.clashes(a, b):
                    found.append(f"{a} and {b} both see '{name}' in {u}")
    if found:
        print("unity batches whose files now see each other's names:", file=sys.stderr)
        for f in found:
            print("  " + f, file=sys.stderr)
        print("the batches are formed again when the build runs next", file=sys.stderr)
        pathlib.Path(regroup).touch()
        return 1
    pathlib.Path(stamp).touch()
    return 0


def main():
    mode, ctags, arg, *rest = sys.argv[1:]
    if mode == "groups":
        return groups(ctags, int(arg), rest)
    return check(ctags, arg, rest[0], rest[1:])


if __name__ == "__main__":
    sys.exit(main())
