// Calls from the engine into foreign Python objects (a caller's own
// embedding client or store): their errors cross the engine as
// layers::ForeignError (core/errors.hpp) and come out at the host unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "bind/edge/gil.hpp"
#include "bind/edge/held.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"

namespace tv::bind {

namespace nb = nanobind;

// Wraps the Python error into a layers::ForeignError that carries it.
[[noreturn]] void throw_foreign(nb::python_error &error);

// Sets the ForeignError's original Python error again (once; a copy that
// reaches the host a second time raises RuntimeError with its text). Called
// by the edge's error mapping.
void raise_foreign(const layers::ForeignError &error);

// Whether a failure is a Python error that `except type:` would catch: one
// raised here (nb::python_error) or one a ForeignError carries. Takes the GIL.
bool is_python_error(const std::exception &error, PyObject *type);
// The Python exception object of such a failure; None for any other.
Held python_error_value(const std::exception &error);

// layers::passes_on, and a Python error raised here that is no Exception
// (KeyboardInterrupt, SystemExit): what every handler that reports a failure
// and goes on passes.
bool passes_on(const std::exception &error);

// Reports a failure as the host reports an error it cannot raise
// (sys.unraisablehook), with `context` as the place it happened.
void discard_as_unraisable(const std::exception &error, const char *context);

// str() of the host error an exception stands for (a Python error's own
// str(), not its traceback). An interruption raised while it is taken (a
// signal's handler runs there) leaves as a ForeignError instead.
std::string exception_text(const std::exception &error);

// --- our engine or the caller's object ----------------------------------------
// A caller may hand in any object that answers a collaborator's interface (a
// store, a vector store, an embedding client) or a subclass of ours that
// replaces some of its steps. This is the one rule, used by every binding,
// for running our own code natively or calling the object through Python.

// Whether the object's operation (or class table) `name` is our class
// `ours`'s own: not set on the instance (whose attribute shadows the
// class's), and not replaced by the object's class when that is a subclass.
bool keeps_ours(nb::handle object, nb::handle ours, const char *name);

// Whether a collaborator is exactly our class `ours` with none of
// `operations` set on the instance: the engine then runs them itself.
// Anything else (a subclass, a stand-in, an instance override) is called
// through its Python methods; where nothing was replaced they answer as the
// engine would.
bool ours_as_is(nb::handle object, nb::handle ours, std::initializer_list<const char *> operations);

// The native object behind a collaborator of our class T as ours_as_is
// says; nullptr when it is to be called through Python.
template <class T>
T *native(nb::handle object, std::initializer_list<const char *> operations = {}) {
    return ours_as_is(object, nb::type<T>(), operations) ? nb::inst_ptr<T>(object) : nullptr;
}
// Not from a temporary: the object would go at the end of the statement while
// the engine still works on it (hold it in a local for the whole call).
template <class T>
T *native(nb::object &&object, std::initializer_list<const char *> operations = {}) = delete;

// One collaborator as the engine sees it during a call: `Native`, the
// engine's own part over our object, or `Foreign`, the adapter that calls the
// caller's object through Python, whichever was chosen (both are kept inline;
// `*` gives the chosen one). It holds the object chosen for until it is
// destroyed, so a collaborator lives for the whole call even when another
// thread replaces the attribute it was read from.
//
// When each choice is made:
// - once, when an object is built: its embedding client (a native client
//   over our own, an adapter over any other; `native_embedding_client`);
// - at each call: every store, vector store, object store, builder and
//   retriever the call reaches (with this class), and whether an object runs
//   its own step or one its subclass or instance replaced (`own_step`; for
//   the load and save steps the engine asks at each load, `StepChoice` in
//   step_choice.hpp), since any of them may be set or replaced between two
//   calls.
//
// Read-only collaborators: Sourceintake's and Sourceblender's store, vector
// store and embedding client, Sourcedesk's store, embedbank, builder,
// retriever and folderatlas, and the vector stores' embedding client. Each
// is given to __init__ once and has no setter: assigning or deleting it
// raises AttributeError (a property is a data descriptor, so an instance
// __dict__ cannot shadow it; tests/test_class_surface.py tries every
// read-only attribute), and nanobind refuses a second __init__ on a built
// instance. So the engine part made from one when the object is built
// (Sourceintake's `client`, Sourceblender's `native_client`, the client a
// vector store's engine holds) may go to the engine as a raw reference for a
// call: the object it stands for never changes under it, the binding object
// owns it, and the call's own `self` keeps that object alive. Settable
// collaborators (Blendfinder's embedbank and config, Recallsteward's store
// and fs, the atlases' store, ...) are read at each call through
// Collaborator::get() into a Chosen, which holds them for the call.
template <class Interface, class Native, class Foreign>
class Chosen {
public:
    Chosen() = default;
    Chosen(const Chosen &) = delete;
    Chosen &operator=(const Chosen &) = delete;

    // Native over our own class T as it is (`native<T>`), made from it and
    // `native_args`; Foreign over the held object otherwise.
    template <class T, class... NativeArgs>
    Interface &choose(nb::handle object, std::initializer_list<const char *> operations,
                      NativeArgs &&...native_args) {
        hold(object);
        if (T *ours = native<T>(held_, operations)) return use_native(*ours, std::forward<NativeArgs>(native_args)...);
        return use_foreign(held_);
    }

    // The object the call keeps alive, for a choice made by hand.
    void hold(nb::handle object) {
        chosen_ = nullptr;
        native_.reset();
        foreign_.reset();
        held_ = Held::borrow(object);
    }
    const Held &held() const { return held_; }

    template <class... Args>
    Native &use_native(Args &&...args) {
        Native &part = native_.emplace(std::forward<Args>(args)...);
        chosen_ = &part;
        return part;
    }
    template <class... Args>
    Foreign &use_foreign(Args &&...args) {
        Foreign &part = foreign_.emplace(std::forward<Args>(args)...);
        chosen_ = &part;
        return part;
    }

    explicit operator bool() const { return chosen_ != nullptr; }
    Interface &operator*() const { return *chosen_; }
    Interface *get() const { return chosen_; }
    // The adapter, when one was made.
    Foreign *foreign() { return foreign_ ? &*foreign_ : nullptr; }
    const Foreign *foreign() const { return foreign_ ? &*foreign_ : nullptr; }

private:
    Held held_;
    std::optional<Native> native_;
    std::optional<Foreign> foreign_;
    Interface *chosen_ = nullptr;
};

// Whether an object of our class T (or a subclass) runs its own step `name`
// natively, or calls it through the object because it was replaced.
template <class T>
bool own_step(nb::handle self, const char *name) {
    nb::handle ours = nb::type<T>();
    return ours.is_valid() && keeps_ours(self, ours, name);
}

// A value a caller handed in to be stored, or one read from a foreign object:
// what JSON cannot hold becomes its str() text (json.dumps(default=str)).
Value from_foreign(nb::handle obj);

// Runs `fn` with the GIL held; Python errors leave as ForeignError.
template <class Fn>
decltype(auto) call_foreign(Fn &&fn) {
    HeldGil gil;
    try {
        return fn();
    } catch (nb::python_error &e) {
        throw_foreign(e);
    }
}

}  // namespace tv::bind
