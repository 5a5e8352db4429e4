// An ingestion builder that is not our own class as it is (over our own
// stores), as the facade sees it: the pass is the object's
// `process_file_chunks`, called through Python.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>

#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/py_call.hpp"
#include "coding/sourcedesk/parts.hpp"

namespace tv::bind::adapters {

namespace nb = nanobind;

// Made and dropped with the GIL held; the pass takes it back.
class PyBuilder final : public coding::desk::DeskBuilder {
public:
    explicit PyBuilder(nb::handle builder) : builder_(nb::borrow(builder)) {}

    // The answer is kept in `file_chunks_result`; the engine gets null. The
    // method takes no content hash: its store hashes the file it finds.
    Value process_file_chunks(const std::string &agent_id, const std::string &file_path, Array records,
                              const std::string &language, const std::optional<std::string> &) override {
        using namespace nb::literals;
        call_foreign([&] {
            file_chunks_result = call_method(builder_, "process_file_chunks", "agent_id"_a = to_py_str(agent_id),
                                             "file_path"_a = to_py_str(file_path),
                                             "chunks"_a = to_python(Value(std::move(records))),
                                             "language"_a = to_py_str(language));
        });
        return Value();
    }

    // What the builder answered, handed back to the caller as it returned it.
    Held file_chunks_result;

private:
    Held builder_;
};

}  // namespace tv::bind::adapters
