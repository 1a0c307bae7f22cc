"""Imports inside the package run one way: no module reaches itself again.

The graph is read from the source, so an import made inside a function (or by
``importlib.import_module`` with a literal name) counts like one at the top of
a module: deferring an import does not open a circle, it only hides it. A
module's name kept in a constant, or handed to a function that imports it,
counts too: it is an import made later by name.
"""

from __future__ import annotations

import ast
from pathlib import Path

import tesra

PACKAGE = Path(tesra.__file__).parent


def _modules() -> dict[str, Path]:
    found = {}
    for path in PACKAGE.rglob("*.py"):
        parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join(parts)] = path
    return found


def _imported(node: ast.AST, module: str, is_package: bool) -> list[str]:
    """The module names one node imports: ``from a import b`` names ``a.b``
    where that is a module, else ``a``."""
    if isinstance(node, ast.Import):
        return [alias.name for alias in node.names]
    if isinstance(node, ast.ImportFrom):
        base = node.module or ""
        if node.level:
            anchor = module.split(".")
            anchor = anchor[: len(anchor) - node.level + (1 if is_package else 0)]
            base = ".".join([*anchor, base] if base else anchor)
        return [base, *(f"{base}.{alias.name}" for alias in node.names)]
    if (isinstance(node, ast.Call) and node.args and isinstance(node.args[0], ast.Constant)
            and isinstance(node.args[0].value, str)
            and getattr(node.func, "attr", getattr(node.func, "id", None)) == "import_module"):
        return [node.args[0].value]
    return []


def _named_modules(tree: ast.Module, modules: dict[str, Path]) -> set[str]:
    """The submodules of the package that ``tree`` names in a string kept to
    import them by: a constant of the module or of a class, or an argument
    of a call. The package's own name is left out (it is also a format's
    name), and so is a class's ``__module__``, which names where the class
    is published, not what it loads."""

    def named(node: ast.AST | None) -> str | None:
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            if "." in node.value and node.value in modules:
                return node.value
        return None

    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Call):
            found.update(named(argument) for argument in node.args)
            found.update(named(keyword.value) for keyword in node.keywords)
        if isinstance(node, (ast.Module, ast.ClassDef)):
            for statement in node.body:
                if isinstance(statement, ast.Assign):
                    targets = [getattr(target, "id", None) for target in statement.targets]
                    if "__module__" not in targets:
                        found.add(named(statement.value))
                elif isinstance(statement, ast.AnnAssign):
                    found.add(named(statement.value))
    found.discard(None)
    return found  # type: ignore[return-value]


def _graph() -> dict[str, set[str]]:
    modules = _modules()
    graph: dict[str, set[str]] = {}
    for module, path in modules.items():
        edges = graph.setdefault(module, set())
        tree = ast.parse(path.read_text(encoding="utf-8"))
        edges.update(name for name in _named_modules(tree, modules) if name != module)
        for node in ast.walk(tree):
            names = _imported(node, module, path.name == "__init__.py")
            if isinstance(node, ast.ImportFrom):
                submodules = [name for name in names[1:] if name in modules]
                names = submodules if len(submodules) == len(names) - 1 else [names[0], *submodules]
            edges.update(name for name in names if name in modules and name != module)
    return graph


def _circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected groups of more than one module (Tarjan)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    circles = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(graph[node]):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                circles.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return circles


def test_no_import_circle():
    graph = _graph()
    # The walk sees a plain import, and one made by name inside a function.
    assert "tesra.core.namespaces" in graph["tesra.parse"]
    assert "tesra.importers" in graph["tesra.parse.async_"]
    assert _circles({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == [["a", "b", "c"]]
    assert _circles(graph) == []


def test_names_kept_to_import_by_are_edges():
    modules = dict.fromkeys(["tesra.a", "tesra.b", "tesra.c", "tesra.d", "tesra.e", "tesra"], Path())
    tree = ast.parse(
        "A = 'tesra.a'\n"
        "class K:\n"
        "    __module__ = 'tesra.e'\n"
        "    api: str = 'tesra.b'\n"
        "def f():\n"
        "    load('tesra.c', 'tesra')\n"
        "    load(module='tesra.d')\n"
        "    return {'tesra.e': 1}, 'not.a.module'\n"
    )
    assert _named_modules(tree, modules) == {"tesra.a", "tesra.b", "tesra.c", "tesra.d"}
