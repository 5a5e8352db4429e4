// A folder view's answer to a file read as the manager's engine reads it:
// the host's truth, mapping test and dict() of the object the view gave.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "memory/recallsteward_answers.hpp"

namespace tv::bind::recallsteward {

namespace nb = nanobind;

class PyFileRead final : public memory::steward::FileRead {
public:
    // Made with the GIL held, as the engine's calls are.
    explicit PyFileRead(Held answer) : answer_(std::move(answer)) {}

    bool truthy() override {
        return call_foreign([&] { return !answer_.is_none() && truth(answer_); });
    }
    bool is_mapping() override {
        return call_foreign([&] { return PyDict_Check(answer_.ptr()) || has_attr(answer_, "keys"); });
    }
    Object items() override {
        return call_foreign([&] {
            nb::dict found;
            dict_merge(found, answer_);
            return from_foreign(found).as_object();
        });
    }
    // As the host's messages name a type: its first 200 bytes.
    std::string type_name() override {
        return call_foreign([&] {
            nb::object name = nb::steal(PyUnicode_FromFormat("%.200s", Py_TYPE(answer_.ptr())->tp_name));
            if (!name.is_valid()) throw nb::python_error();
            return from_py_str(name);
        });
    }

private:
    Held answer_;
};

}  // namespace tv::bind::recallsteward
