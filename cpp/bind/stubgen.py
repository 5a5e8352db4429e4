"""nanobind's stub generator, taught the two kinds of class members it cannot
see in a class's namespace: the fields of a data class and the instance
attributes a class declares in its annotations.

Our data classes are made at run time (`dataclasses.make_dataclass`), and
the plain generator writes them from the class's namespace: the fields that
have no class-level default go missing, and the members the decorator wrote
(`__dataclass_params__`, `__hash__ = None`, ...) come out as declarations a
type checker rejects. Here a data class is written as its source would be:
the decorator, then its fields in order, then its own methods. A class of
ours that sets an attribute on each instance declares it in the class's
`__annotations__`, and its stub gets that declaration.

Run as nanobind's generator is, with the same options.
"""

import dataclasses
import types

from nanobind import stubgen

# What the decorator adds to a data class; a type checker derives all of it
# from the decorator and the fields.
_DATACLASS_MADE = frozenset({
    "__dataclass_params__", "__dataclass_fields__", "__match_args__", "__init__", "__repr__",
    "__eq__", "__hash__", "__lt__", "__le__", "__gt__", "__ge__", "__setattr__", "__delattr__",
    "__getstate__", "__setstate__", "__replace__", "__slots__",
})


def _private(name):
    return name is not None and name.startswith("_") and not name.startswith("__")


class StubGen(stubgen.StubGen):
    def put_type(self, tp, name):
        if name == tp.__name__ and tp.__module__ == self.module.__name__ and dataclasses.is_dataclass(tp):
            self.write_ln("@" + self.bind("dataclasses", "dataclass"))
        super().put_type(tp, name)

    def put(self, value, name=None, parent=None):
        if isinstance(parent, type) and dataclasses.is_dataclass(parent):
            if name == "__dataclass_fields__":
                self.put_fields(parent)
                return
            if name in _DATACLASS_MADE or name in parent.__dataclass_fields__:
                return
        elif isinstance(parent, type) and name == "__annotations__":
            self.put_instance_attributes(parent)
            return
        elif isinstance(parent, types.ModuleType) and _private(name) and not callable(value):
            # A module's private data is its process-wide state, no part of its interface.
            return
        super().put(value, name, parent)

    def put_fields(self, tp):
        for f in dataclasses.fields(tp):
            line = f"{f.name}: {self.annotation_str(f.type)}"
            if f.default is not dataclasses.MISSING:
                line += " = " + (self.expr_str(f.default) or "...")
            elif f.default_factory is not dataclasses.MISSING:
                line += " = ..."
            self.write_ln(line + "\n")

    def put_instance_attributes(self, tp):
        for attr, annotation in tp.__dict__["__annotations__"].items():
            if attr not in tp.__dict__:
                self.write_ln(f"{attr}: {self.annotation_str(annotation)}\n")

    def annotation_str(self, annotation):
        # A written annotation names its types in full, as an nb::sig does.
        if isinstance(annotation, str):
            return self.simplify_types(annotation)
        return self.type_str(annotation)


if __name__ == "__main__":
    # The generator's entry point makes its StubGen by this name.
    stubgen.StubGen = StubGen
    stubgen.main()
