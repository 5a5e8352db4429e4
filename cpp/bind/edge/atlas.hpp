// The coding virtual file system's Python object and its calls into the
// engine, shared by its module and the coding facade (which calls the
// engine directly when its virtual file system is our own class as it is).
// Our own store and object store are called natively; any other objects
// handed in (or set as `_dag`) are called through their Python methods.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "bind/edge/collaborator.hpp"
#include "bind/edge/store.hpp"
#include "coding/sourceatlas.hpp"
#include "layers/object_store_history.hpp"

namespace tv::bind {

namespace nb = nanobind;

// The Python object Sourceatlas: the store and the object store it holds
// (not the engine's view, coding::Sourceatlas, which a call makes over them).
struct SourceatlasObject {
    Collaborator store, dag;
};

// The object store of the view, opened on first need where the engine says
// (coding::kHistoryModules); None while none imports.
Held bind_dag(SourceatlasObject &self);

// The engine's view of one call: adapters chosen for the objects held now.
// The call holds the store and the object store it uses until it ends,
// whatever another thread sets on the view meanwhile.
class AtlasCall {
public:
    explicit AtlasCall(SourceatlasObject &self);
    ~AtlasCall();

    // Runs engine work with the GIL released; the adapters take it back.
    template <class F>
    auto run(F &&work) {
        coding::Sourceatlas atlas{store(), [this] { return history(); }};
        return without_gil([&] { return work(atlas); });
    }

private:
    struct Parts;  // the store and the object store chosen for the call
    coding::AtlasStore &store();
    layers::AgentHistory *history();

    SourceatlasObject &self_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace tv::bind
