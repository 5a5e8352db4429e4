"""What every native class of the package answers at its edges: a read-only
attribute refuses assignment by its name, a built instance refuses a second
__init__ (what it was given stays for its life), and an instance whose
__init__ never ran refuses every use with TypeError."""

import inspect
import warnings

import pytest

from seam_inventory import CLASSES, ENGINE_CLASSES, init_arguments


def members(kind):
    return [pytest.param(cls, name, id=f"{cls.__name__}.{name}")
            for cls in CLASSES for name, member in inspect.getmembers_static(cls)
            if not name.startswith("__") and kind(member)]


READ_ONLY = members(lambda member: isinstance(member, property) and member.fset is None)


def test_the_tables_cover_the_package():
    assert len(CLASSES) >= 20 and len(READ_ONLY) >= 25


@pytest.mark.parametrize("cls, name", READ_ONLY)
def test_assigning_a_read_only_attribute_names_it(cls, name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        instance = cls.__new__(cls)
    with pytest.raises(AttributeError) as refused:
        setattr(instance, name, None)
    assert str(refused.value) == f"property {name!r} of {cls.__name__!r} object has no setter"


@pytest.mark.parametrize("cls", ENGINE_CLASSES, ids=lambda cls: cls.__name__)
def test_a_built_instance_refuses_a_second_init(cls, tmp_path):
    given = init_arguments(cls, str(tmp_path))
    instance = cls(**given)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # nanobind warns of the second __init__
        with pytest.raises(TypeError):
            cls.__init__(instance, **given)


def arguments(method):
    """None for every parameter but self."""
    try:
        return [None] * (len(inspect.signature(method).parameters) - 1)
    except (TypeError, ValueError):
        return []


@pytest.mark.parametrize("cls, name", members(lambda member: isinstance(member, property)
                                              or type(member).__name__ == "nb_method"))
def test_an_uninitialised_instance_refuses_every_use_with_type_error(cls, name):
    member = inspect.getattr_static(cls, name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # nanobind warns of the uninitialised instance
        instance = cls.__new__(cls)
        with pytest.raises(TypeError):
            if isinstance(member, property):
                getattr(instance, name)
            else:
                member(instance, *arguments(member))
