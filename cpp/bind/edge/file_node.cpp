/*
 * Builds the (name, type) or (name, type, field(...)) tuples that dataclasses.make_dataclass
 * takes, one per entry in the folder_entry field table and in the table's order. Each field's
 * Python type and default come from that table entry's kind and given_by.
 */
#include "bind/edge/file_node.hpp"

#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/py_call.hpp"
#include "core/clock.hpp"
#include "core/folder_entry.hpp"

namespace tv::bind {

using namespace nb::literals;

nb::list file_node_fields() {
    namespace entry = tv::folder_entry;
    nb::object field = import_from("dataclasses", "field");
    // typing.Optional subscripted with str gives Optional[str].
    nb::object optional_str = get_item(import_from("typing", "Optional"), nb::handle((PyObject *)&PyUnicode_Type));
    nb::handle str_type((PyObject *)&PyUnicode_Type), int_type((PyObject *)&PyLong_Type);
    // A single factory is shared by every Now field, and it returns the current time each time an
    // instance is built.
    nb::object now = nb::cpp_function([] { return to_py_str(clock::now_iso()); });
    nb::list fields;
    for (const entry::Field &f : entry::fields()) {
        // Integer maps to int and OptionalText to Optional[str]. Every other kind maps to str.
        nb::object type = f.kind == entry::Kind::Integer        ? nb::object(nb::borrow(int_type))
                          : f.kind == entry::Kind::OptionalText ? optional_str
                                                                : nb::object(nb::borrow(str_type));
        // A given_by value not listed in this switch adds no tuple, so that field is left out of
        // the list.
        switch (f.given_by) {
            case entry::Default::Required: fields.append(nb::make_tuple(f.name, type)); break;
            case entry::Default::Fixed:
                // The fallback Value is converted to its Python form once, and that object becomes
                // the field's default.
                fields.append(nb::make_tuple(f.name, type, call_object(field, "default"_a = to_python(f.fallback))));
                break;
            case entry::Default::Now:
                fields.append(nb::make_tuple(f.name, type, call_object(field, "default_factory"_a = now)));
                break;
        }
    }
    return fields;
}

}  // namespace tv::bind
