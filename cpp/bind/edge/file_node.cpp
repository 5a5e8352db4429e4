#include "bind/edge/file_node.hpp"

#include "bind/edge/convert.hpp"
#include "bind/edge/py_call.hpp"
#include "core/clock.hpp"

namespace tv::bind {

using namespace nb::literals;

nb::list file_node_fields() {
    nb::object field = nb::module_::import_("dataclasses").attr("field");
    nb::object optional_str = nb::module_::import_("typing").attr("Optional")[nb::handle((PyObject *)&PyUnicode_Type)];
    nb::handle str_type((PyObject *)&PyUnicode_Type), int_type((PyObject *)&PyLong_Type);
    nb::object now = nb::cpp_function([] { return to_py_str(clock::now_iso()); });
    nb::list fields;
    fields.append(nb::make_tuple("name", str_type));
    fields.append(nb::make_tuple("path", str_type));
    fields.append(nb::make_tuple("type", str_type));
    fields.append(nb::make_tuple("size", int_type, call_object(field, "default"_a = 0)));
    fields.append(nb::make_tuple("last_modified", str_type, call_object(field, "default_factory"_a = now)));
    fields.append(nb::make_tuple("content_type", str_type, call_object(field, "default"_a = "file")));
    fields.append(nb::make_tuple("id", optional_str, call_object(field, "default"_a = nb::none())));
    return fields;
}

}  // namespace tv::bind
