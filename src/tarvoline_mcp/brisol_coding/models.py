"""The code chunk model that the chunkers hand out, and the language names.

A `CodeChunk` holds the keyword fields it was built with, in the order given;
`to_dict` turns it into the plain code chunk record that the rest of the
code-context family works on.
"""

from enum import StrEnum

__all__ = ["CodeChunk", "FileLanguage", "TOKENS_PER_CHAR_RATIO"]

# Estimated tokens per character of chunk text.
TOKENS_PER_CHAR_RATIO = 0.25

# Every chunk carries these; the Python chunker adds signature, parameters,
# return_type, calls and external_imports, and callers may add more.
_CONSTRUCTION_FIELDS = (
    "hash_id", "content", "type", "name",
    "start_line", "end_line", "language", "token_count",
)
_REQUIRED = frozenset(_CONSTRUCTION_FIELDS)


class FileLanguage(StrEnum):
    """Language names; each member is equal to its text ("python", ...)."""

    PYTHON = "python"
    JAVASCRIPT = "javascript"
    TYPESCRIPT = "typescript"
    JAVA = "java"
    CPP = "cpp"
    C = "c"
    CSHARP = "csharp"
    GO = "go"
    RUST = "rust"
    RUBY = "ruby"
    PHP = "php"
    SWIFT = "swift"
    KOTLIN = "kotlin"
    HTML = "html"
    CSS = "css"
    SQL = "sql"
    SHELL = "shell"
    YAML = "yaml"
    JSON = "json"
    TOML = "toml"
    MARKDOWN = "markdown"
    XML = "xml"
    TEXT = "text"
    OTHER = "other"


def _rebuild(cls, fields):
    return cls(**fields)


class CodeChunk:
    """One chunk of a source file, built from keyword fields only.

    Fields read as attributes (`chunk.name`); setting an attribute adds or
    replaces a field.
    """

    __slots__ = ("_fields",)

    def __init__(self, **fields):
        if not fields.keys() >= _REQUIRED:
            missing = ", ".join(repr(name) for name in _CONSTRUCTION_FIELDS if name not in fields)
            raise TypeError(f"CodeChunk() missing required field(s): {missing}")
        object.__setattr__(self, "_fields", fields)

    def __getattr__(self, name):
        if name == "_fields":  # not set yet (object made without __init__)
            raise AttributeError(name)
        try:
            return self._fields[name]
        except KeyError:
            raise AttributeError(
                f"'{type(self).__name__}' object has no attribute {name!r}"
            ) from None

    def __setattr__(self, name, value):
        self._fields[name] = value

    def __delattr__(self, name):
        try:
            del self._fields[name]
        except KeyError:
            raise AttributeError(name) from None

    # With __eq__ and no __hash__ of its own, the class is unhashable: its fields can change.
    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self._fields == other._fields

    def __repr__(self):
        inner = ", ".join(f"{key}={value!r}" for key, value in self._fields.items())
        return f"{type(self).__name__}({inner})"

    def __reduce__(self):
        return (_rebuild, (type(self), dict(self._fields)))

    def to_dict(self):
        """A new dict of every field, in construction order."""
        return dict(self._fields)
