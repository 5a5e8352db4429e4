/*
 * Implements the host-compatible record accessors and number rules: shared constant values, typed
 * views of a stored Value that throw the host's AttributeError or TypeError text, and the Number
 * comparison, division and sum() that readers use for totals. The constants are immortal, so
 * references to them stay valid through exit. Sum tracks three modes in its flags: exact integers,
 * compensated floats once a float arrives, and plain double addition once an integer past 64 bits
 * has taken part. add(Value) converts through number_of; add(Number) moves between the modes.
 */
#include "core/host_records.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"

namespace tv::host {

// Never destroyed, so references to these stay valid while other code still runs at exit.
const Value &kNull = lifetime::immortal<const Value>();
const Value &kZero = lifetime::immortal<const Value>(0);
const Value &kEmptyText = lifetime::immortal<const Value>("");
const Value &kEmptyList = lifetime::immortal<const Value>(Array{});
const Value &kUnknown = lifetime::immortal<const Value>("unknown");

namespace {
[[noreturn]] void no_attribute(const Value &v, const char *attr) {
    // The message names the value's host type and the attribute the host would have looked up.
    throw AttributeError(std::string("'") + host_type_name(v) + "' object has no attribute '" + attr + "'");
}
}  // namespace

const Object &as_record(const Value &record) {
    // Both overloads fail the same way, naming "get" whatever the caller was doing.
    if (!record.is_object()) no_attribute(record, "get");
    return record.as_object();
}

Object &as_record(Value &record) {
    if (!record.is_object()) no_attribute(record, "get");
    return record.as_object();
}

const Value &get(const Value &record, std::string_view key, const Value &fallback) {
    const Value *v = as_record(record).find(key);
    // A key that is present but holds null returns that null, not the fallback.
    return v ? *v : fallback;
}

const Value &get_or_empty(const Value &record, std::string_view key) { return get(record, key, kEmptyText); }

const std::string &text_of(const Value &v, const char *method) {
    if (!v.is_string()) no_attribute(v, method);
    return v.as_string();
}

const std::string &path_text(const Value &v) {
    if (!v.is_string())
        throw TypeError(std::string("expected str, bytes or os.PathLike object, not ") + host_type_name(v));
    return v.as_string();
}

std::string record_path(const Value &record) { return paths::normpath(path_text(get_or_empty(record, "file_path"))); }

const Array &list_of(const Value &v) {
    if (!v.is_array()) throw TypeError(std::string("'") + host_type_name(v) + "' object is not iterable");
    return v.as_array();
}

// Int 3 gives "3", true gives "true", null gives "null"; a BigInt is written from its digit
// string.
std::string key_text(const Value &key) {
    switch (key.type()) {
        case Value::Type::String: return key.as_string();
        case Value::Type::Null: return "null";
        case Value::Type::Bool: return key.as_bool() ? "true" : "false";
        case Value::Type::Int: return std::to_string(key.as_int());
        case Value::Type::BigInt: return key.as_bigint().digits;
        case Value::Type::Double: {
            std::string out;
            json::write_double(key.as_double(), out);
            return out;
        }
        // Arrays and objects have no key text and throw, as an unhashable key would.
        default: throw TypeError(std::string("unhashable type: '") + host_type_name(key) + "'");
    }
}

Number number_of(const Value &v) {
    Number n;
    switch (v.type()) {
        // A bool becomes the Int 0 or 1, so True adds like 1.
        case Value::Type::Bool: n.integer = Value(v.as_bool() ? 1 : 0); return n;
        case Value::Type::Int:
        case Value::Type::BigInt: n.integer = v; return n;
        case Value::Type::Double:
            n.is_float = true;
            n.d = v.as_double();
            return n;
        default:
            // The message names 'int' because a sum starts from the integer 0.
            throw TypeError(std::string("unsupported operand type(s) for +: 'int' and '") + host_type_name(v) + "'");
    }
}

bool less(const Number &a, const Number &b) {
    if (a.is_float && b.is_float) return a.d < b.d;
    if (!a.is_float && !b.is_float) return integers::compare(a.integer, b.integer) < 0;
    // A mixed compare goes through integers::compare with the double, so a large integer is not
    // rounded first. The last line swaps the operands, so b > a stands for a < b.
    if (b.is_float) return integers::compare(a.integer, b.d) < 0;
    return integers::compare(b.integer, a.d) > 0;
}

double divide(const Number &a, const Number &b) {
    // Two integers go to integers::true_divide rather than each being turned into a double first.
    if (!a.is_float && !b.is_float) return integers::true_divide(a.integer, b.integer);
    return a.as_double() / b.as_double();
}

void Sum::add(const Value &v) {
    // Checked before number_of, whose message would name 'int', so once the sum is a float the
    // error names 'float'. Bools still pass.
    if (is_float_ && !v.is_number() && !v.is_bool())
        throw TypeError(std::string("unsupported operand type(s) for +: 'float' and '") + host_type_name(v) + "'");
    add(number_of(v));
}

void Sum::add(const Number &n) {
    if (!is_float_) {
        if (!n.is_float) {
            long long r;
            // The machine-integer fast path is used only when both are Int and the sum does not
            // overflow.
            if (integer_.is_int() && n.integer.is_int() && !__builtin_add_overflow(integer_.as_int(), n.integer.as_int(), &r)) {
                integer_ = Value(r);
                return;
            }
            // Past the machine integer: the host carries on exactly, by plain addition.
            integer_ = integers::add(integer_, n.integer);
            // From here on the float part, if it comes, is summed by plain addition.
            plain_ = true;
            return;
        }
        is_float_ = true;
        // The first float is added plainly to the integer total; compensation starts from zero
        // after it.
        f_ = integers::to_double(integer_) + n.d;
        return;
    }
    if (plain_) {
        // Off the fast paths every summand, integer or float, is plain double addition.
        f_ += n.as_double();
        return;
    }
    if (!n.is_float) {
        if (n.integer.is_int()) {  // the host adds machine integers to a float sum without compensation
            f_ += static_cast<double>(n.integer.as_int());
            return;
        }
        // A larger integer ends the compensated summation.
        if (c_ != 0 && std::isfinite(c_)) f_ += c_;
        // The compensation is folded into f_ once, then cleared so result() cannot add it again.
        c_ = 0;
        plain_ = true;
        f_ += integers::to_double(n.integer);
        return;
    }
    // One Neumaier step, the same as FloatSum::add: the error of f_ + x goes into c_.
    double x = n.d, t = f_ + x;
    if (std::fabs(f_) >= std::fabs(x))
        c_ += (f_ - t) + x;
    else
        c_ += (x - t) + f_;
    f_ = t;
}

Value Sum::result() const {
    if (!is_float_) return integer_;
    double r = f_;
    // As in FloatSum::result, the compensation is added only when it is nonzero and finite.
    if (c_ != 0 && std::isfinite(c_)) r += c_;
    return Value(r);
}

}  // namespace tv::host
