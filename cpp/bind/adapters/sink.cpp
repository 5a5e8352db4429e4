/*
 * Forwards the engine's diagnostics into the host: logger lines to the `logging` module and
 * standard-error lines to sys.stderr. Each write takes the GIL itself. python_sink hands out one
 * process-wide instance, made once by lifetime::immortal.
 */
#include "bind/adapters/sink.hpp"

#include <nanobind/nanobind.h>

#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/py_call.hpp"
#include "core/lifetime.hpp"

namespace tv::bind {

namespace nb = nanobind;

namespace adapters {

class PySink final : public Sink {
public:
    void log(std::string_view logger, LogLevel level, std::string_view message) override {
        HeldGil gil;
        write_or_report([&] {
            // `logging` and the named logger are looked up again for each line, so the host's
            // current logging setup is what receives it.
            nb::object logging = import_module("logging");
            auto log = call_method(logging, "getLogger", logger);
            // The engine's level goes over as its integer value, which is the level number that
            // Logger.log receives.
            call_method(log, "log", static_cast<int>(level), message);
        });
    }

    void stderr_line(std::string_view line) override {
        HeldGil gil;
        write_or_report([&] {
            nb::object err = import_from("sys", "stderr");
            std::string text(line);
            // sys.stderr's `write` adds no newline, so one is added to end the line.
            text += '\n';
            call_method(err, "write", text);
        });
    }

private:
    // A diagnostic must never fail the operation that emits it; an
    // interruption of the host still passes, as it does the host's logging.
    template <class F>
    static void write_or_report(F &&f) {
        try {
            f();
        } catch (const std::exception &e) {
            // An error that passes_on accepts, such as an interruption, is rethrown; any other
            // error goes to the host's unraisable hook, and the engine's operation carries on.
            if (passes_on(e)) throw;
            discard_as_unraisable(e, "tarvoline diagnostics");
        }
    }
};

}  // namespace adapters

Sink &python_sink() {
    // A function-local static is made once, even when several threads call at once; every later
    // call returns the same sink.
    static adapters::PySink &sink = lifetime::immortal<adapters::PySink>();
    return sink;
}

}  // namespace tv::bind
