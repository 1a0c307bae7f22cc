"""Checked record classes: fixed typed fields, fresh defaults, value semantics.

``@record`` turns an annotated class body into a final class with one slot
per field. Every field is checked against its annotation on construction and
on every later assignment; a mismatch raises the package's usual TypeError.

Readers build these records by the million, so construction is kept close to
the cost of a plain ``__slots__`` class:

* the constructor is generated once per class, with the checks inlined
  (``type(v) is T`` first, ``isinstance`` only as the slow path);
* it fills a twin class that has the same slot layout but no checking
  ``__setattr__``, so every store is a plain slot store, and then switches the
  object over to the record class in one step;
* only assignments after construction go through the checking
  ``__setattr__``.

The classes also carry the host's dataclass metadata, so
``dataclasses.fields``, ``is_dataclass``, ``asdict`` and ``replace`` work on
them, and their copy/pickle state is a field-name mapping that is re-checked
when restored. The metadata is made when it is first asked for: most
programs never ask, and making it for every record class would load the
host's dataclass machinery with each import of the document model.

A field whose default is ``FRESH`` is lazy: until it is first read or
assigned, its slot holds None (never a value of such a field, whose type
admits no None), and the first read makes the fresh empty value, stores it
and returns it (a property over the slot stands in the class for the slot's
own member; every other field keeps its member, which the host reads at
full speed). A document of a million units mostly holds
empty mappings, lists and ``Meta`` records; this way it holds none of them.
Equality, the text form, copies and the state treat an empty lazy slot as
the empty value it stands for, without storing one.

A lazy mapping field may also hold its compact form: a tuple of the keys
followed by their values (``expand_mapping``), which a builder of many
records stores for the one- and two-entry mappings most units carry (a
tuple of a few items takes a third of a small dict's memory). A class may
name further compact forms of its lazy fields in ``_compact_forms_``
(field -> (form name, expander)), all of them tuples. The first read
turns the form into its value and stores that; equality, the text form,
copies, the state and ``stored`` see the value without storing it. A
field can never be assigned a tuple, so the forms cannot be confused.

Every record class publishes its slot layout as ``__tesra_layout__``: one
``(name, kind, type, optional)`` entry per field, in field order, where kind
is how the field is checked ("instance": ``isinstance`` of type, "exact":
``type(v) is type``, "float": converted to float, "any": unchecked). A class
with lazy fields also publishes ``__tesra_lazy__``: a ``(name, member,
property)`` entry per lazy field, the slot's own member and the property in
its place, and a class whose lazy fields include mappings publishes
``__tesra_compact__``: a ``(name, form name)`` entry per field that takes
a compact form.
The native engine relies on these three, and on
nothing else here, to fill the slots of a record it builds from values that
already satisfy these checks (leaving a lazy slot empty for an empty value),
and to read the fields of a record straight from its slots (an empty lazy
slot read as the empty value).
"""

from __future__ import annotations

import builtins
import reprlib
import sys
import threading
import types
import typing
from copy import deepcopy as _deepcopy
from typing import Any

from tesra.core.checks import expected_type_error, to_float, type_label

__all__ = ["record", "FRESH", "value_record", "stored", "expand_mapping", "compile_now"]


class _Fresh:
    """Default marker: a new empty instance of the field's type per record."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "<factory>"


FRESH: Any = _Fresh()

# A field without a default (the host's dataclass marker stands for it in
# the metadata).
_MISSING: Any = object()

_NONE_TYPE = type(None)
_object_setattr = object.__setattr__
_object_new = object.__new__
_INSTANCE_KINDS = (str, int, dict, list, tuple)


def _new_blank(cls: type) -> object:
    """Rebuild target for copy and pickle: an empty record, filled by state."""
    if not getattr(cls, "__tesra_record__", False):
        raise TypeError(f"{cls!r} is not a record class")
    return object.__new__(cls)


def expand_mapping(compact: tuple) -> dict:
    """The dict a mapping field's compact form stands for: the form is a
    tuple of the keys, in order, followed by their values."""
    return dict(zip(compact[0], compact[1:]))


def stored(record: Any, name: str, empty: Any = None) -> Any:
    """The value a record's field holds, or ``empty`` while it is a lazy
    field that still stands for its empty value. A reader that only looks
    at a field uses this to leave an unused field unmade (an attribute read
    would make and store its empty value); a mapping kept in compact form
    is given as a new dict, and stays compact in the record."""
    cls = type(record)
    try:
        value = cls._tesra_slot_readers_[name](record)
    except AttributeError:
        return empty
    if value is None:
        return empty
    if type(value) is tuple:
        expand = getattr(cls, "_tesra_compact_fields_", {}).get(name)
        if expand is not None:
            return expand(value)
    return value


def field_reader(cls: type, name: str) -> Any:
    """A reader of one field of the record class ``cls``, for loops over many
    records: called with a record, it gives the value the field holds, or
    None while it is a lazy field that still stands for its empty value
    (``stored`` without the per-call lookup; the record must be built)."""
    read = cls._tesra_slot_readers_[name]
    expand = cls._tesra_compact_fields_.get(name)
    if expand is None:
        return read

    def read_expanded(record: Any) -> Any:
        value = read(record)
        return expand(value) if type(value) is tuple else value

    return read_expanded


def entries_reader(cls: type, name: str, keys: tuple[str, ...]) -> Any:
    """A reader of a mapping field of the record class ``cls`` under
    ``keys``, for loops over many records: called with a record, it gives
    the values the field holds under the keys (None for a key it lacks). A
    compact form is read where it stands, never expanded (the record must be
    built)."""
    read = cls._tesra_slot_readers_[name]
    missing = (None,) * len(keys)
    # The compact names last met, and where each key stands among them (0:
    # not there), or None where none is: the records of one reader share
    # their names, so each is looked through once. One tuple, swapped whole.
    last: list = [((), None)]

    def read_entries(record: Any) -> tuple:
        value = read(record)
        if type(value) is tuple:  # the keys, then their values
            names = value[0]
            seen = last[0]
            if seen[0] is not names:
                places = tuple([names.index(key) + 1 if key in names else 0 for key in keys])
                seen = last[0] = (names, places if any(places) else None)
            places = seen[1]
            if places is None:
                return missing
            return tuple([value[place] if place else None for place in places])
        if not value:
            return missing
        return tuple(map(value.get, keys))

    return read_entries


class _FieldSpec:
    __slots__ = ("name", "annotation", "label", "kind", "cls", "optional", "default")

    def __init__(self, name: str, annotation: Any, default: Any):
        self.name = name
        self.annotation = annotation
        self.default = default
        optional = False
        target = annotation
        if isinstance(annotation, types.UnionType) or typing.get_origin(annotation) is typing.Union:
            args = [a for a in typing.get_args(annotation) if a is not _NONE_TYPE]
            if len(args) != 1:
                raise TypeError(f"field {name!r}: unsupported annotation {annotation!r}")
            optional = True
            target = args[0]
        origin = typing.get_origin(target)
        if origin is not None:
            target = origin
        if target is Any or target is object:
            kind = "any"
        elif target is float:
            kind = "float"
        elif target is bool:
            kind = "exact"
        elif target in _INSTANCE_KINDS:
            kind = "instance"
        elif isinstance(target, type):
            kind = "exact"
        else:
            raise TypeError(f"field {name!r}: unsupported annotation {annotation!r}")
        self.kind = kind
        self.cls = target
        self.optional = optional
        self.label = type_label(target) + (" or None" if optional else "") if kind != "any" else ""
        if default is FRESH and (kind == "any" or optional):
            raise TypeError(f"field {name!r}: FRESH needs a concrete field type")

    def check_lines(self, var: str, indent: str) -> list[str]:
        """Source lines that check (and, for floats, convert) ``var``."""
        n = self.name
        lines: list[str] = []
        if self.kind == "float":
            cond = f"_tp({var}) is not float"
            if self.optional:
                cond = f"{var} is not None and {cond}"
            lines.append(f"{indent}if {cond}: {var} = _to_float({var}, _L_{n})")
        elif self.kind == "instance":
            cond = f"_tp({var}) is not _T_{n} and not _isinst({var}, _T_{n})"
            if self.optional:
                cond = f"{var} is not None and {cond}"
            lines.append(f"{indent}if {cond}: raise _err(_L_{n}, {var})")
        elif self.kind == "exact":
            cond = f"_tp({var}) is not _T_{n}"
            if self.optional:
                cond = f"{var} is not None and {cond}"
            lines.append(f"{indent}if {cond}: raise _err(_L_{n}, {var})")
        return lines


def _fresh_expr(spec: _FieldSpec, g: dict[str, Any]) -> str:
    """Source of an expression that makes a fresh default for ``spec``."""
    if spec.cls is dict:
        return "{}"
    if spec.cls is list:
        return "[]"
    fresh = getattr(spec.cls, "_tesra_fresh_", None)
    if fresh is not None:
        g[f"_F_{spec.name}"] = fresh
        return f"_F_{spec.name}()"
    return f"_T_{spec.name}()"


def _plain_hints(cls: type) -> dict[str, Any] | None:
    """The annotations of ``cls`` when each is a class or ``Any``, or such
    names joined by ``|``, of its module or the builtins, found without
    compiling them (the general evaluation compiles each text); None when
    any is more."""
    module = sys.modules.get(cls.__module__)
    if module is None:
        return None
    scope = vars(module)
    hints = {}
    for name, text in cls.__dict__.get("__annotations__", {}).items():
        if type(text) is not str:
            return None
        value = None
        for part in text.split("|"):
            part = part.strip()
            if part == "None":
                found = _NONE_TYPE
            elif part in scope:
                found = scope[part]
            elif part.isidentifier() and hasattr(builtins, part):
                found = getattr(builtins, part)
            else:
                return None
            if not isinstance(found, type) and found is not Any:
                return None  # an alias may hold names the general evaluation resolves
            value = found if value is None else value | found
        hints[name] = value
    return hints


def _field_specs(cls: type) -> list[_FieldSpec]:
    hints = _plain_hints(cls)
    if hints is None:
        hints = typing.get_type_hints(cls)
    own = cls.__dict__.get("__annotations__", {})
    specs = []
    seen_default = False
    for name in own:
        if name.startswith("_"):
            raise TypeError(f"record field names may not start with '_': {name!r}")
        default = cls.__dict__.get(name, _MISSING)
        if default is _MISSING:
            if seen_default:
                raise TypeError(f"non-default field {name!r} follows a default field")
        else:
            seen_default = True
        specs.append(_FieldSpec(name, hints[name], default))
    return specs


def _dataclass_metadata(cls: type, specs: list[_FieldSpec]) -> dict[str, Any]:
    """Let the host's dataclass machinery describe the fields, in order."""
    import dataclasses

    # A class without a docstring would get one made from its signature,
    # which for a class without __init__ parses the text of object's.
    ns: dict[str, Any] = {"__annotations__": {s.name: s.annotation for s in specs}, "__doc__": cls.__name__}
    for s in specs:
        if s.default is FRESH:
            ns[s.name] = dataclasses.field(default_factory=s.cls)
        elif s.default is not _MISSING:
            ns[s.name] = s.default
    skeleton = dataclasses.dataclass(init=False, repr=False, eq=False, match_args=False)(
        type(cls.__name__, (), ns)
    )
    return {
        "__dataclass_fields__": skeleton.__dataclass_fields__,
        "__dataclass_params__": skeleton.__dataclass_params__,
    }


class _LazyDataclassMetadata:
    """Stands in a record class for one attribute of its dataclass metadata:
    the first read makes the metadata and puts it in the class."""

    __slots__ = ("name", "specs")

    def __init__(self, name: str, specs: list[_FieldSpec]):
        self.name = name
        self.specs = specs

    def __get__(self, instance: Any, owner: type) -> Any:
        made = _dataclass_metadata(owner, self.specs)
        for name, value in made.items():
            setattr(owner, name, value)
        return made[self.name]


def _build_methods(
    cls_name: str, specs: list[_FieldSpec], extra_slots: tuple[str, ...], compact: dict[str, tuple[str, Any]]
):
    names = [s.name for s in specs]
    g: dict[str, Any] = {
        "_tp": type,
        "_isinst": isinstance,
        "_err": expected_type_error,
        "_to_float": to_float,
        "_FRESH": FRESH,
    }
    for s in specs:
        g[f"_T_{s.name}"] = s.cls
        g[f"_L_{s.name}"] = s.label
        if s.default is not _MISSING and s.default is not FRESH:
            g[f"_D_{s.name}"] = s.default

    params = []
    body = ["    _s = _Raw()"]
    for s in specs:
        n = s.name
        if s.default is _MISSING:
            params.append(n)
        elif s.default is FRESH:
            params.append(f"{n}=_FRESH")
        else:
            params.append(f"{n}=_D_{n}")
        if s.default is FRESH:
            # Lazy: an omitted value is left to be made (see _lazy_property).
            body.append(f"    if {n} is _FRESH:")
            body.append(f"        _s.{n} = None")
            body.append("    else:")
            body.extend(s.check_lines(n, "        "))
            body.append(f"        _s.{n} = {n}")
        else:
            body.extend(s.check_lines(n, "    "))
            body.append(f"    _s.{n} = {n}")
    for extra in extra_slots:
        body.append(f"    _s.{extra} = None")
    body.append("    _s.__class__ = _Cls")
    body.append("    return _s")
    src = [f"def __new__(_cls_, {', '.join(params)}):"] + body

    # A record whose fields all have defaults also gets a no-argument builder,
    # used when it is itself the fresh default of another record's field: it
    # is made at once, the rest when first used (see _deferred).
    eager = []
    if all(s.default is not _MISSING for s in specs):
        eager.append("def _fresh_():")
        eager.append("    _s = _Raw()")
        for s in specs:
            value = "None" if s.default is FRESH else f"_D_{s.name}"
            eager.append(f"    _s.{s.name} = {value}")
        for extra in extra_slots:
            eager.append(f"    _s.{extra} = None")
        eager.append("    _s.__class__ = _Cls")
        eager.append("    return _s")

    for s in specs:
        src.append(f"def _check_{s.name}(v):")
        src.extend(s.check_lines("v", "    "))
        src.append("    return v")

    # A lazy field's value without storing a fresh one into an empty slot.
    # _M_<name> (the slot's own reader) is filled in once the class exists.
    lazy = [s for s in specs if s.default is FRESH]
    for s in lazy:
        src += [
            f"def _fresh_{s.name}():",
            f"    return {_fresh_expr(s, g)}",
            f"def _value_{s.name}(_o):",
            "    try:",
            f"        _v = _M_{s.name}(_o)",
            "    except AttributeError:",
            "        _v = None",
            f"    if _v is None: return _fresh_{s.name}()",
        ]
        if s.name in compact:
            g[f"_X_{s.name}"] = compact[s.name][1]
            src.append(f"    if _tp(_v) is tuple: return _X_{s.name}(_v)")
        src.append("    return _v")
    lazy_names = {s.name for s in lazy}

    def value_of(var: str, n: str) -> str:
        return f"_value_{n}({var})" if n in lazy_names else f"{var}.{n}"

    fields_tuple = ", ".join(value_of("_a", n) for n in names) + ("," if len(names) == 1 else "")
    fields_tuple_b = ", ".join(value_of("_b", n) for n in names) + ("," if len(names) == 1 else "")
    src += [
        "def __eq__(_a, _b):",
        "    if _b.__class__ is _a.__class__:",
        f"        return ({fields_tuple}) == ({fields_tuple_b})",
        "    return NotImplemented",
    ]
    repr_parts = ", ".join(f"{n}={{{value_of('_a', n)}!r}}" for n in names)
    src += ["def __repr__(_a):", f"    return f'{cls_name}({repr_parts})'"]
    if eager:
        exec(compile("\n".join(eager), f"<record {cls_name}>", "exec"), g)
        g["_fresh_"].__qualname__ = f"{cls_name}._fresh_"
    compiled = _deferred(cls_name, "\n".join(src), g)

    # Filled when the methods are compiled.
    checkers: dict[str, Any] = {}
    expanders = {name: expand for name, (_, expand) in compact.items()}
    field_names = tuple(names)
    field_set = frozenset(names)
    fresh_makers = {s.name: _fresh_maker(s) for s in lazy}
    # Filled by record() once the class and its slot readers exist.
    slot_readers: dict[str, Any] = {}

    def __setattr__(self, name, value):
        check = checkers.get(name)
        if check is None:
            if name not in field_set:
                raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
            check = compiled()[f"_check_{name}"]
        _object_setattr(self, name, check(value))

    def __eq__(self, other):
        return compiled()["__eq__"](self, other)

    def __repr__(self):
        compiled()
        return type(self).__repr__(self)

    def install(g: dict[str, Any]) -> None:
        # The compiled methods take the place of the stand-ins above.
        checkers.update({s.name: g[f"_check_{s.name}"] for s in specs})
        cls = g["_Cls"]
        cls.__new__ = staticmethod(g["__new__"])
        cls.__eq__ = g["__eq__"]
        cls.__repr__ = reprlib.recursive_repr()(g["__repr__"])

    g["_install_"] = install

    def __delattr__(self, name):
        if name in field_set:
            raise AttributeError(
                f"'{type(self).__name__}' object attribute '{name}' cannot be deleted"
            )
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def _stored(self):
        """The fields that hold a value, by name, in field order (a lazy
        field standing for its empty value holds none)."""
        state = {}
        for name in field_names:
            try:
                value = slot_readers[name](self)
            except AttributeError:
                continue
            if value is not None or name not in fresh_makers:
                state[name] = expanders[name](value) if type(value) is tuple and name in expanders else value
        return state

    def __getstate__(self):
        # Every field that is set; an empty lazy slot as the value it stands for.
        stored = _stored(self)
        return {
            name: stored[name] if name in stored else fresh_makers[name]()
            for name in field_names
            if name in stored or name in fresh_makers
        }

    def __setstate__(self, state):
        if not isinstance(state, dict):
            raise expected_type_error("dict", state)
        for name, value in state.items():
            self.__setattr__(name, value)

    def __reduce_ex__(self, protocol):
        return (_new_blank, (self.__class__,), self.__getstate__())

    # Filled by record(): each field's reader (a lazy field's makes it) and
    # its slot's writer, so that a copy looks up no name.
    copiers: list[tuple[Any, Any]] = []
    g["_copiers_"] = copiers

    def __copy__(self):
        # A shallow copy shares every value, the lazy ones included: they
        # are made in the original first, so both hold the same object.
        twin = _object_new(self.__class__)  # a record's class: no need to check it
        for read, put in copiers:
            try:
                value = read(self)
            except AttributeError:
                continue
            put(twin, value)
        return twin

    def __deepcopy__(self, memo):
        # Empty lazy slots stay empty in the copy: it stands for the same
        # empty values and costs nothing until they are used.
        twin = _new_blank(self.__class__)
        memo[id(self)] = twin
        state = _stored(self)
        twin.__setstate__(_deepcopy(state, memo))
        for name in fresh_makers:
            if name not in state:
                _object_setattr(twin, name, None)
        return twin

    def __init_subclass__(cls, **kwargs):
        raise TypeError(f"type '{cls_name}' is not an acceptable base type")

    methods = {
        "__new__": staticmethod(_DeferredNew(compiled)),
        "__eq__": __eq__,
        "__hash__": None,
        "__repr__": __repr__,
        "__setattr__": __setattr__,
        "__delattr__": __delattr__,
        "__getstate__": __getstate__,
        "__setstate__": __setstate__,
        "__reduce_ex__": __reduce_ex__,
        "__copy__": __copy__,
        "__deepcopy__": __deepcopy__,
        "__init_subclass__": __init_subclass__,
    }
    if "_fresh_" in g:
        methods["_tesra_fresh_"] = staticmethod(g["_fresh_"])
    return g, methods, slot_readers, fresh_makers


# Compiling a record class's methods: one class at a time.
_COMPILING = threading.RLock()


def _deferred(cls_name: str, code: str, g: dict[str, Any]) -> Any:
    """A function giving the namespace ``g`` with ``code`` compiled into it.

    A record class's constructor, checks, equality and text form are
    compiled on the first call of any of them: a program that imports the
    document model uses a few of its classes, and the engine builds the
    records it reads without calling their constructors. Once compiled, the
    functions take the place of their stand-ins in the class (``_install_``
    in ``g``), so a class costs the same from then on.
    """
    done = []

    def compiled() -> dict[str, Any]:
        if not done:
            with _COMPILING:
                if not done:
                    exec(compile(code, f"<record {cls_name}>", "exec"), g)
                    for function_name in ("__new__", "__eq__", "__repr__"):
                        g[function_name].__qualname__ = f"{cls_name}.{function_name}"
                    g["_install_"](g)
                    done.append(True)
        return g

    return compiled


def compile_now(*classes: type) -> None:
    """Compile the methods of record classes now rather than on first use.

    For the classes that are built last in a large piece of work (the
    document a whole read returns): compiling takes transient memory, which
    at the end of a read would add to its peak.
    """
    for cls in classes:
        new = cls.__dict__["__new__"].__func__
        if type(new) is _DeferredNew:
            new.compiled()


class _DeferredNew:
    """The constructor of a record class until its code is compiled: it
    compiles it and hands the call on; its signature is the constructor's."""

    __slots__ = ("compiled",)

    def __init__(self, compiled: Any):
        self.compiled = compiled

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self.compiled()["__new__"](*args, **kwargs)

    @property
    def __signature__(self) -> Any:
        import inspect

        return inspect.signature(self.compiled()["__new__"])


def _fresh_maker(spec: _FieldSpec) -> Any:
    """What makes the fresh empty value of a lazy field."""
    if spec.cls is dict or spec.cls is list:
        return spec.cls
    fresh = getattr(spec.cls, "_tesra_fresh_", None)
    return fresh if fresh is not None else spec.cls


def _layout(specs: list[_FieldSpec]) -> tuple[tuple[str, str, type | None, bool], ...]:
    """The published slot layout: (name, kind, type, optional) per field, in order."""
    return tuple(
        (s.name, s.kind, None if s.kind == "any" else s.cls, s.optional) for s in specs
    )


_SKIP = frozenset({"__dict__", "__weakref__", "__annotations__", "_extra_slots_", "_compact_forms_"})


def _compact_forms(cls: type, specs: list[_FieldSpec]) -> dict[str, tuple[str, Any]]:
    """The compact forms the lazy fields of ``cls`` take, by field: (form
    name, expander). Every lazy mapping takes the "mapping" form; a class
    names others in ``_compact_forms_`` (field -> (form name, expander)),
    for lazy fields only."""
    forms: dict[str, tuple[str, Any]] = {
        s.name: ("mapping", expand_mapping) for s in specs if s.default is FRESH and s.cls is dict
    }
    for name, form in cls.__dict__.get("_compact_forms_", {}).items():
        if not any(s.name == name and s.default is FRESH for s in specs):
            raise TypeError(f"compact form for {name!r}, which is no lazy field")
        forms[name] = form
    return forms


def record(cls: type) -> type:
    """Make ``cls`` a final checked record with the fields it annotates.

    A default of ``FRESH`` gives every record a new empty instance of the
    field's type. ``_extra_slots_`` names private slots that are no fields
    (initialised to None; not part of equality, text form or state).
    """
    specs = _field_specs(cls)
    field_names = tuple(s.name for s in specs)
    extra_slots = tuple(cls.__dict__.get("_extra_slots_", ()))
    compact = _compact_forms(cls, specs)
    g, methods, slot_readers, fresh_makers = _build_methods(cls.__name__, specs, extra_slots, compact)

    ns = {k: v for k, v in cls.__dict__.items() if k not in _SKIP and k not in field_names}
    ns.update(methods)
    for name in ("__dataclass_fields__", "__dataclass_params__"):
        ns[name] = _LazyDataclassMetadata(name, specs)
    ns["__slots__"] = field_names + extra_slots
    ns["__match_args__"] = field_names
    ns["__tesra_record__"] = True
    ns["__tesra_layout__"] = _layout(specs)
    new_cls = type(cls.__name__, (), ns)
    new_cls.__qualname__ = cls.__qualname__
    new_cls.__module__ = cls.__module__

    # Same slots, no checking __setattr__: the constructor fills this twin and
    # then switches the object to the record class.
    raw = type(f"_{cls.__name__}Fill", (), {"__slots__": field_names + extra_slots})
    g["_Raw"] = raw
    g["_Cls"] = new_cls
    slot_writers = {}
    for name in field_names:
        reader = new_cls.__dict__[name].__get__
        slot_readers[name] = reader
        slot_writers[name] = new_cls.__dict__[name].__set__
        g[f"_M_{name}"] = reader
    lazy = []
    for name, make in fresh_makers.items():
        member = new_cls.__dict__[name]
        prop = _lazy_property(member, make, compact[name][1] if name in compact else None)
        setattr(new_cls, name, prop)
        lazy.append((name, member, prop))
    g["_copiers_"].extend(
        (new_cls.__dict__[name].__get__, slot_writers[name]) for name in field_names
    )
    if lazy:
        new_cls.__tesra_lazy__ = tuple(lazy)
    if compact:
        new_cls.__tesra_compact__ = tuple((name, compact[name][0]) for name in field_names if name in compact)
    new_cls._tesra_slot_readers_ = dict(slot_readers)
    new_cls._tesra_compact_fields_ = {name: expand for name, (_, expand) in compact.items()}
    return new_cls


_LAZY_MAKING = threading.RLock()


def _lazy_property(member: Any, make: Any, expand: Any = None) -> property:
    """The property of a lazy field: the slot's value, made and stored on
    the first read while the slot is empty (or, for a mapping field, holds
    its compact form); assignments go to the slot."""
    get, put = member.__get__, member.__set__
    _tuple = tuple

    def stored(self):
        try:
            return get(self)
        except AttributeError:  # a blank record being restored
            return None

    def read(self):
        value = stored(self)
        if value is None or (expand is not None and type(value) is _tuple):
            # Two threads reading an unmade field at once must get the same
            # object, or what one of them puts into it is lost.
            with _LAZY_MAKING:
                value = stored(self)
                if value is None:
                    value = make()
                    put(self, value)
                elif expand is not None and type(value) is _tuple:
                    value = expand(value)
                    put(self, value)
        return value

    return property(read, put, doc=member.__doc__)


def _frozen_setattr(self, name, value):
    import dataclasses

    raise dataclasses.FrozenInstanceError(f"cannot assign to field {name!r}")


def _frozen_delattr(self, name):
    import dataclasses

    raise dataclasses.FrozenInstanceError(f"cannot delete field {name!r}")


def value_record(cls: type) -> type:
    """Make ``cls`` an immutable value: a frozen, slotted dataclass.

    Equality and hashing go by the fields in order; assigning or deleting a
    field raises the host's frozen-instance error (an AttributeError). A
    ``__post_init__`` in the body runs after construction (checks go there).
    """
    import dataclasses

    made = dataclasses.dataclass(frozen=True, slots=True)(cls)
    # The generated methods call super() on the class before slots were added,
    # which fails on the slotted copy: answer every write the same way here.
    made.__setattr__ = _frozen_setattr
    made.__delattr__ = _frozen_delattr
    return made
