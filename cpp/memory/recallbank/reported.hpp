// A collaborator call whose ordinary failure the store reports on standard
// error and passes over.
#pragma once

#include <new>
#include <string>

#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/sink.hpp"

namespace tv::memory {

// Runs `call`; a failure becomes the line "[Recallbank] " + `failure` + its
// text and false. An interruption of the host and a lack of memory pass.
template <class F>
bool reported(Sink &sink, const std::string &failure, F &&call) {
    try {
        call();
        return true;
    } catch (const layers::ForeignError &e) {
        if (e.interrupt) throw;
        sink.stderr_line("[Recallbank] " + failure + e.what());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        sink.stderr_line("[Recallbank] " + failure + host_error_text(e));
    }
    return false;
}

}  // namespace tv::memory
