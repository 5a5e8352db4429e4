// The facade's store, vector store and builder for one call, decided once
// per call: each that is our own class as it is, with none of the operations
// the call touches set on it, runs in the engine; anything else is called
// through its Python methods.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>

#include "bind/adapters/builder.hpp"
#include "bind/adapters/code_vectors.hpp"
#include "bind/adapters/coding_store.hpp"
#include "bind/adapters/sink.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/intake.hpp"
#include "coding/sourcedesk/parts.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"

namespace tv::bind::desk_parts {

using Operations = std::initializer_list<const char *>;

// The store of a call that touches only the store.
class CallStore {
public:
    CallStore(nb::handle store, Operations operations) {
        store_.choose<coding::CodingContextStore>(store, operations);
    }
    coding::desk::DeskStore &operator*() { return *store_; }

private:
    Chosen<coding::desk::DeskStore, coding::desk::NativeDeskStore, adapters::PyCodingStore> store_;
};

// All three parts; the builder is looked at only when the call builds.
class CallParts {
public:
    CallParts(nb::handle store, nb::handle bank, nb::handle builder, Operations store_operations,
              Operations bank_operations, bool builds)
        : store_(store, store_operations) {
        bank_.choose<coding::Sourceembedbank>(bank, bank_operations);
        builder_.hold(builder);
        std::optional<NativeBuilder> found = builds ? native_builder(builder) : std::nullopt;
        if (found) {
            const NativeBuilder &ours = ours_builder_.emplace(*found);
            builder_.use_native(ours.store, ours.bank, *ours.client, python_sink());
        } else
            builder_.use_foreign(builder_.held());
    }

    coding::desk::DeskParts parts() { return {*store_, *bank_, *builder_}; }
    // The builder's own result when it was called through Python.
    std::optional<nb::object> foreign_result() const {
        if (const adapters::PyBuilder *foreign = builder_.foreign()) return Held(foreign->file_chunks_result).take();
        return std::nullopt;
    }

private:
    CallStore store_;
    Chosen<coding::desk::DeskVectors, coding::desk::NativeDeskVectors, adapters::PyCodeVectors> bank_;
    std::optional<NativeBuilder> ours_builder_;  // holds the client for the call
    Chosen<coding::desk::DeskBuilder, coding::desk::NativeDeskBuilder, adapters::PyBuilder> builder_;
};

}  // namespace tv::bind::desk_parts
