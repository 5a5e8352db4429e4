#include "bind/edge/convert.hpp"

#include <cstring>
#include <vector>

#include "bind/edge/checks.hpp"
#include "bind/edge/host_ops.hpp"
#include "core/json.hpp"

namespace tv::bind {

namespace {

[[noreturn]] void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

// Appends the UTF-8 form of a Python str; surrogates (which UTF-8 cannot
// hold) take their 3-byte form, as surrogatepass writes them.
void append_py_str(PyObject *s, std::string &out) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void *data = PyUnicode_DATA(s);
    if (PyUnicode_IS_ASCII(s)) {
        out.append(static_cast<const char *>(data), static_cast<size_t>(n));
        return;
    }
    const int kind = PyUnicode_KIND(s);
    out.reserve(out.size() + static_cast<size_t>(n) * (kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

PyObject *new_str(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
}

// Object keys repeat across records: keep one interned str per key text in a
// fixed direct-mapped table (a colliding key simply replaces the older one).
// Used with the GIL held only.
class KeyCache {
public:
    // New reference, or nullptr with a Python error set.
    PyObject *get(std::string_view key) {
        if (key.size() > kMaxKeyBytes) return new_str(key);
        CachedKey &slot = slots_[hash(key) & (kSlots - 1)];
        if (slot.str && slot.key == key) return Py_NewRef(slot.str);
        PyObject *s = new_str(key);
        if (!s) return nullptr;
        PyUnicode_InternInPlace(&s);
        Py_XDECREF(slot.str);
        slot.key.assign(key);
        slot.str = Py_NewRef(s);
        return s;
    }

private:
    static constexpr size_t kSlots = 4096;
    static constexpr size_t kMaxKeyBytes = 64;
    struct CachedKey {
        std::string key;
        PyObject *str = nullptr;
    };
    static size_t hash(std::string_view s) {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }
    std::vector<CachedKey> slots_ = std::vector<CachedKey>(kSlots);
};

KeyCache &key_cache() {
    static KeyCache *cache = new KeyCache();  // never destroyed: it owns Python objects
    return *cache;
}

}  // namespace

nb::str key_str(std::string_view key) { return nb::steal<nb::str>(checked(key_cache().get(key)).release()); }

namespace {

// dict[key] = value into a dict being made, as the C API reports it: 0, or
// -1 with the Python error set.
int stored(PyObject *dict, PyObject *key, PyObject *value) {
    try {
        dict_set(dict, key, value);
        return 0;
    } catch (nb::python_error &error) {
        error.restore();
        return -1;
    }
}

// New reference, or nullptr with a Python error set.
PyObject *to_py(const Value &v, size_t depth) {
    switch (v.type()) {
        case Value::Type::Null: return Py_NewRef(Py_None);
        case Value::Type::Bool: return Py_NewRef(v.as_bool() ? Py_True : Py_False);
        case Value::Type::Int: return PyLong_FromLongLong(v.as_int());
        case Value::Type::BigInt: return PyLong_FromString(v.as_bigint().digits.c_str(), nullptr, 10);
        case Value::Type::Double: return PyFloat_FromDouble(v.as_double());
        case Value::Type::String: return new_str(v.as_string());
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    if (depth >= json::kMaxDepth) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while decoding a JSON object");
        return nullptr;
    }
    if (v.is_array()) {
        const Array &a = v.as_array();
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(a.size()));
        if (!list) return nullptr;
        for (size_t i = 0; i < a.size(); ++i) {
            PyObject *item = to_py(a[i], depth + 1);
            if (!item) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return list;
    }
    const Object &object = v.as_object();
    // Sized up front: no rehashing while the members go in.
    PyObject *dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(object.size()));
    if (!dict) return nullptr;
    KeyCache &keys = key_cache();
    for (const auto &[k, item] : object) {
        PyObject *key = keys.get(k);
        PyObject *value = key ? to_py(item, depth + 1) : nullptr;
        const int rc = value ? stored(dict, key, value) : -1;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (rc < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

// json.dumps' rules, turning Python objects into Values.
class FromPython {
public:
    explicit FromPython(FromPythonOptions options) : options_(options) {}

    Value convert(PyObject *o) {
        if (PyUnicode_Check(o)) return Value(str_of(o));
        if (o == Py_None) return Value();
        if (o == Py_True) return Value(true);
        if (o == Py_False) return Value(false);
        if (PyLong_Check(o)) return int_of(o);
        if (PyFloat_Check(o)) return Value(PyFloat_AS_DOUBLE(o));
        if (PyList_Check(o) || PyTuple_Check(o)) return sequence(o);
        if (PyDict_Check(o)) return mapping(o);
        if (!options_.default_str) {
            nb::object name = nb::steal(PyType_GetName(Py_TYPE(o)));
            if (!name) raise_python_error();
            PyErr_Format(PyExc_TypeError, "Object of type %U is not JSON serializable", name.ptr());
            raise_python_error();
        }
        return Value(str_of(bind::str_of(o).ptr()));
    }

private:
    static std::string str_of(PyObject *s) {
        std::string out;
        append_py_str(s, out);
        return out;
    }

    static Value int_of(PyObject *o) {
        int overflow = 0;
        const long long v = as_long_long(o, &overflow);
        if (!overflow) return Value(v);
        return Value(BigInt{big_int_text(o)});
    }

    // int.__repr__ (not the subclass's), as the host's encoder writes it; it
    // raises the host's ValueError past the int conversion digit limit.
    static std::string big_int_text(PyObject *o) {
        nb::object text = nb::steal(PyLong_Type.tp_repr(o));
        if (!text) raise_python_error();
        return str_of(text.ptr());
    }

    // Containers on the path from the root: a repeat is a cycle.
    void enter(PyObject *container) {
        for (PyObject *p : path_)
            if (p == container) raise(PyExc_ValueError, "Circular reference detected");
        if (path_.size() >= json::kMaxDepth)
            raise(PyExc_RecursionError, "maximum recursion depth exceeded while encoding a JSON object");
        path_.push_back(container);
    }

    Value sequence(PyObject *o) {
        if (Py_SIZE(o) == 0) return Value(Array{});
        enter(o);
        Array out;
        out.reserve(static_cast<size_t>(Py_SIZE(o)));
        auto add = [&](nb::handle item) { out.push_back(convert(item.ptr())); };
        // A str() call (default_str) or a dict subclass's items() may change a list.
        if (PyList_Check(o))
            list_walk(o, add);
        else
            for (nb::handle item : nb::borrow<nb::tuple>(o)) add(item);
        path_.pop_back();
        return Value(std::move(out));
    }

    Value mapping(PyObject *o) {
        if (PyDict_GET_SIZE(o) == 0) return Value(Object{});
        enter(o);
        Object out;
        out.reserve(static_cast<size_t>(PyDict_GET_SIZE(o)));
        if (PyDict_CheckExact(o)) {
            dict_walk(o, [&](nb::handle key, nb::handle value) { add_member(out, key.ptr(), value.ptr()); });
        } else {
            // A dict subclass is read through its items(), as the host does.
            for (nb::handle pair : snapshot(mapping_items(o))) {
                if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
                    raise(PyExc_ValueError, "items must return 2-tuples");
                add_member(out, PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
            }
        }
        path_.pop_back();
        return Value(std::move(out));
    }

    // Keys that are no str become text; two keys that come out as the same
    // text are both kept, so the written text is the host's.
    void add_member(Object &out, PyObject *key, PyObject *value) {
        std::string k;
        if (PyUnicode_Check(key)) {
            append_py_str(key, k);
        } else if (PyFloat_Check(key)) {
            json::write_double(PyFloat_AS_DOUBLE(key), k);
        } else if (key == Py_True) {
            k = "true";
        } else if (key == Py_False) {
            k = "false";
        } else if (key == Py_None) {
            k = "null";
        } else if (PyLong_Check(key)) {
            int overflow = 0;
            const long long v = as_long_long(key, &overflow);
            if (overflow)
                k = big_int_text(key);
            else
                json::write_int(v, k);
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(key)->tp_name);
            raise_python_error();
        }
        out.push_back_unchecked(std::move(k), convert(value));
    }

    FromPythonOptions options_;
    std::vector<PyObject *> path_;
};

}  // namespace

nb::str to_py_str(std::string_view s) {
    PyObject *o = new_str(s);
    if (!o) raise_python_error();
    return nb::steal<nb::str>(o);
}

nb::list to_py_str_list(const std::vector<std::string> &texts) {
    nb::list out;
    for (const std::string &text : texts) out.append(to_py_str(text));
    return out;
}

std::string from_py_str(nb::handle str) {
    if (!PyUnicode_Check(str.ptr())) raise(PyExc_TypeError, "expected str");
    std::string out;
    append_py_str(str.ptr(), out);
    return out;
}

nb::object to_python(const Value &value) {
    PauseCollector pause;
    PyObject *o = to_py(value, 0);
    if (!o) raise_python_error();
    return nb::steal(o);
}

Value from_python(nb::handle obj, FromPythonOptions options) {
    return FromPython(options).convert(obj.ptr());
}

}  // namespace tv::bind
