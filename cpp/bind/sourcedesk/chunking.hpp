// The host's chunker for one call of the facade: slicewright's Slicewright
// and detect_language as the module holds them when first needed, and the
// chunks the caller handed in.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "bind/edge/args.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/intake.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/sourcedesk/host_codecs.hpp"
#include "coding/sourcedesk/parts.hpp"

namespace tv::bind::desk_parts {

namespace nb = nanobind;

// Made and dropped with the GIL held.
class PyDeskChunking final : public coding::desk::DeskChunking {
public:
    // The chunks the caller handed in, if any; when present, the engine takes them through
    // given_chunks() instead of running the host's chunker.
    explicit PyDeskChunking(std::optional<nb::list> given) : given_(std::move(given)) {}

    // nullopt tells the engine that no chunks were given. A given list is turned into records
    // inside call_foreign, so a Python error raised during that conversion crosses the engine as a
    // foreign error.
    std::optional<Array> given_chunks() override {
        if (!given_) return std::nullopt;
        return call_foreign([&] { return given_records(*given_); });
    }
    // find_chunker and detect_language can each be first to need detect_language, so both fetch it
    // only while detect_ is still unset; the module itself is imported once by module().
    void find_chunker() override {
        call_foreign([&] {
            chunker_class_ = name_from(module(), "Slicewright");
            if (!detect_.is_valid()) detect_ = name_from(module(), "detect_language");
        });
    }
    // The Python result is stored as it is, whatever its type; chunk(), language() and
    // language_name() all read it from language_.
    void detect_language(const std::string &path) override {
        call_foreign([&] {
            if (!detect_.is_valid()) detect_ = name_from(module(), "detect_language");
            language_ = call_object(detect_, path);
        });
    }
    Array chunk(const std::string &content, const std::string &path) override {
        return call_foreign([&] {
            // Each call asks the Slicewright class for a chunker for the stored language. Each
            // chunk it returns is turned into one record through its to_dict method.
            auto chunker = call_method(chunker_class_, "get_chunker", language_);
            auto chunks = call_method(chunker, "chunk_file", content, path);
            Array records;
            for (nb::handle chunk : iterate(chunks)) records.push_back(from_python(call_method(chunk, "to_dict")));
            return records;
        });
    }
    // language() needs a str and fails through arg_str under the name "language". language_name()
    // instead gives an empty string for any non-str value.
    std::string language() override {
        return call_foreign([&] { return arg_str(language_, "language"); });
    }
    std::string language_name() override {
        return call_foreign([&] { return nb::isinstance<nb::str>(language_) ? from_py_str(language_) : std::string(); });
    }
    std::optional<std::string> decode(const std::string &codec, std::string_view bytes) override {
        return host_decode(codec, bytes);
    }

private:
    nb::handle module() {
        if (!module_.is_valid()) module_ = tv::bind::import_module("tarvoline_mcp.brisol_coding.slicewright");
        return module_;
    }

    std::optional<nb::list> given_;
    Held module_, chunker_class_, detect_;
    Held language_;
};

}  // namespace tv::bind::desk_parts
