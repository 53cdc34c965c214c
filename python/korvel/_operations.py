"""The operations as the library declares them (src/operations.def, shipped
inside the package as korvel/operations.def): C names, verbs, package names,
what each needs of its input, how its output is named, and every argument
with its C type, accepted values, default and help text.

The file is read on first use by a small reader of its one macro form, not
with re: that import alone costs a cold process more than the package."""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Dict, List, Optional, Tuple, Union

    Value = Union[str, float]


class Param:
    """One C parameter: role "input" (data and size), "out_size" or "argument"."""

    __slots__ = ("role", "name", "type", "kind", "place", "minimum", "maximum", "fallback",
                 "metavar", "accepted", "help")

    def __init__(self, role: str, name: str, fields: Tuple[Value, ...] = ()) -> None:
        self.role = role
        self.name = name
        self.type = self.kind = self.place = self.metavar = self.accepted = self.help = ""
        self.minimum = self.maximum = 0.0
        # A text for TEXT arguments ("" for none), an int for INT32, else a float.
        self.fallback: Union[str, int, float] = ""
        if fields:
            c_type, kind, place, minimum, maximum, fallback, metavar, accepted, help = fields
            self.type, self.kind, self.place = str(c_type), str(kind), str(place)
            self.minimum, self.maximum = float(minimum), float(maximum)
            self.metavar, self.accepted, self.help = str(metavar), str(accepted), str(help)
            if self.type == "TEXT":
                self.fallback = fallback if isinstance(fallback, str) else ""
            elif self.type == "INT32":
                self.fallback = int(float(fallback))
            else:
                self.fallback = float(fallback)

    @property
    def required(self) -> bool:
        """Whether every call must give a value (no fallback stands in)."""
        return self.place in ("POSITIONAL", "REQUIRED")

    def choices(self) -> Tuple[str, ...]:
        """The words of a CHOICE argument's accepted text ("a, b or c")."""
        return tuple(self.accepted.replace(" or ", ", ").split(", "))

    def __repr__(self) -> str:
        return f"Param({self.role}, {self.name})"


class Operation:
    __slots__ = ("c_name", "verb", "python_name", "needs", "output", "help", "params")

    def __init__(self, c_name: str, verb: str, python_name: str, needs: str, output: str,
                 help: str) -> None:
        self.c_name, self.verb, self.python_name = c_name, verb, python_name
        self.needs, self.output, self.help = needs, output, help
        self.params: List[Param] = []

    @property
    def arguments(self) -> List[Param]:
        return [p for p in self.params if p.role == "argument"]

    @property
    def inputs(self) -> int:
        return sum(p.role == "input" for p in self.params)

    def argument(self, name: str) -> Param:
        for p in self.params:
            if p.role == "argument" and p.name == name:
                return p
        raise KeyError(f"{self.c_name} has no argument {name!r}")

    def __repr__(self) -> str:
        return f"Operation({self.c_name})"


def declaration_path() -> str:
    """operations.def inside the package, else the source checkout's."""
    here = os.path.dirname(os.path.abspath(__file__))
    packaged = os.path.join(here, "operations.def")
    if os.path.exists(packaged):
        return packaged
    return os.path.join(os.path.dirname(os.path.dirname(here)), "src", "operations.def")


def _tokens(text: str) -> List[Tuple[str, str]]:
    """(kind, value) pairs: "name", "number", "text" (adjacent texts joined),
    and the punctuation "(", ")" and ","."""
    found: List[Tuple[str, str]] = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in " \t\r\n":
            i += 1
        elif c == "#" and (i == 0 or text[i - 1] == "\n"):
            # A preprocessor line: the C side's defaults, nothing declared.
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif c == "/" and text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif c in "(),":
            found.append((c, c))
            i += 1
        elif c == '"':
            end = text.index('"', i + 1)
            if found and found[-1][0] == "text":
                found[-1] = ("text", found[-1][1] + text[i + 1:end])
            else:
                found.append(("text", text[i + 1:end]))
            i = end + 1
        else:
            start = i
            while i < n and text[i] not in " \t\r\n(),\"":
                i += 1
            word = text[start:i]
            found.append(("name" if word[0].isalpha() or word[0] == "_" else "number", word))
    return found


class Declarations:
    """What operations.def declares: the operations, the failure reasons'
    texts by category, and the FFmpeg lines that name a refused argument."""

    __slots__ = ("operations", "reasons", "argument_lines")

    def __init__(self, operations: Tuple[Operation, ...], reasons: Dict[str, str],
                 argument_lines: Tuple[str, ...]) -> None:
        self.operations, self.reasons, self.argument_lines = operations, reasons, argument_lines


def parse(text: str) -> Declarations:
    """What the text of operations.def declares."""
    tokens = _tokens(text)
    operations: List[Operation] = []
    reasons: Dict[str, str] = {}
    argument_lines: List[str] = []
    i = 0
    while i < len(tokens):
        kind, macro = tokens[i]
        if kind != "name" or tokens[i + 1][0] != "(":
            raise ValueError(f"operations.def: unexpected {macro!r}")
        args: List[Value] = []
        i += 2
        while tokens[i][0] != ")":
            token_kind, value = tokens[i]
            if token_kind == "number":
                args.append(float(value))
            elif token_kind in ("name", "text"):
                args.append(value)
            i += 1
            if tokens[i][0] == ",":
                i += 1
        i += 1
        if macro == "KORVEL_OPERATION":
            operations.append(Operation(*(str(a) for a in args)))
        elif macro == "KORVEL_INPUT":
            operations[-1].params.append(Param("input", str(args[0])))
        elif macro == "KORVEL_OUT_SIZE":
            operations[-1].params.append(Param("out_size", "out_size"))
        elif macro == "KORVEL_ARG":
            operations[-1].params.append(Param("argument", str(args[0]), tuple(args[1:])))
        elif macro == "KORVEL_REASON":
            reasons[str(args[0])] = str(args[1])
        elif macro == "KORVEL_ARGUMENT_LINE":
            argument_lines.append(str(args[0]))
        elif macro != "KORVEL_END":
            raise ValueError(f"operations.def: unknown entry {macro}")
    return Declarations(tuple(operations), reasons, tuple(argument_lines))


_declared: Optional[Declarations] = None
_by_name: Dict[str, Operation] = {}


def declarations() -> Declarations:
    """Everything operations.def declares (read once)."""
    global _declared
    if _declared is None:
        with open(declaration_path(), encoding="utf-8") as file:
            declared = parse(file.read())
        # The names first: a thread that sees the declarations finds them too.
        for op in declared.operations:
            _by_name.update({op.c_name: op, op.verb: op, op.python_name: op})
        _declared = declared
    return _declared


def operations() -> Tuple[Operation, ...]:
    """Every operation, in declaration order."""
    return declarations().operations


def find(name: str) -> Operation:
    """The operation whose C name, verb or package name is ``name``."""
    operations()
    try:
        return _by_name[name]
    except KeyError:
        known = ", ".join(op.python_name for op in operations())
        raise ValueError(f"unknown operation {name!r} (one of {known})") from None
