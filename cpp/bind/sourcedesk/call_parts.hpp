// The facade's store, vector store and builder for one call, decided once
// per call: each that is our own class as it is, with none of the operations
// the call touches set on it, runs in the engine; anything else is called
// through its Python methods.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>

#include "bind/edge/foreign.hpp"
#include "bind/edge/intake.hpp"
#include "bind/edge/sinks.hpp"
#include "bind/sourcedesk/foreign_parts.hpp"
#include "coding/sourcedesk/parts.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"

namespace tv::bind::desk_parts {

using Operations = std::initializer_list<const char *>;

// The store of a call that touches only the store.
class CallStore {
public:
    CallStore(nb::handle store, Operations operations) {
        if (auto *ours = native<coding::CodingContextStore>(store, operations))
            store_ = &native_.emplace(*ours);
        else
            store_ = &foreign_.emplace(store);
    }
    CallStore(const CallStore &) = delete;
    CallStore &operator=(const CallStore &) = delete;
    coding::desk::DeskStore &operator*() { return *store_; }

private:
    std::optional<coding::desk::NativeDeskStore> native_;
    std::optional<PyDeskStore> foreign_;
    coding::desk::DeskStore *store_;
};

// All three parts; the builder is looked at only when the call builds.
class CallParts {
public:
    CallParts(nb::handle store, nb::handle bank, nb::handle builder, Operations store_operations,
              Operations bank_operations, bool builds)
        : store_(store, store_operations) {
        if (auto *ours = native<coding::Sourceembedbank>(bank, bank_operations))
            bank_ = &native_bank_.emplace(*ours);
        else
            bank_ = &foreign_bank_.emplace(bank);
        std::optional<NativeBuilder> found = builds ? native_builder(builder) : std::nullopt;
        if (found) {
            const NativeBuilder &ours = ours_builder_.emplace(*found);
            builder_ = &native_builder_.emplace(ours.store, ours.bank, *ours.client, python_sink());
        } else
            builder_ = &foreign_builder_.emplace(builder);
    }

    CallParts(const CallParts &) = delete;
    CallParts &operator=(const CallParts &) = delete;

    coding::desk::DeskParts parts() { return {*store_, *bank_, *builder_}; }
    // The builder's own result when it was called through Python.
    std::optional<nb::object> foreign_result() const {
        if (foreign_builder_) return foreign_builder_->result;
        return std::nullopt;
    }

private:
    CallStore store_;
    std::optional<coding::desk::NativeDeskVectors> native_bank_;
    std::optional<PyDeskVectors> foreign_bank_;
    coding::desk::DeskVectors *bank_;
    std::optional<NativeBuilder> ours_builder_;  // holds the client for the call
    std::optional<coding::desk::NativeDeskBuilder> native_builder_;
    std::optional<PyDeskBuilder> foreign_builder_;
    coding::desk::DeskBuilder *builder_;
};

}  // namespace tv::bind::desk_parts
