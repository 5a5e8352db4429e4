// A coding context store that is not our own class as it is (a caller's
// store, a subclass, an operation set on the instance), as every engine that
// works on a coding store sees it: each operation calls the object's Python
// method of that name; its errors cross the engine as foreign errors.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "coding/sourceatlas.hpp"
#include "coding/sourcedesk/parts.hpp"
#include "coding/sourceintake.hpp"
#include "core/host_value.hpp"

namespace tv::bind::adapters {

namespace nb = nanobind;

// Made and dropped with the GIL held; each operation takes it back.
class PyCodingStore final : public coding::IntakeStore, public coding::AtlasStore, public coding::desk::DeskStore {
public:
    explicit PyCodingStore(nb::handle store) : store_(nb::borrow(store)) {}

    // What store_file_chunks answered, handed back to the caller as the store returned it.
    Held file_chunks_result;

    // --- the ingestion pass ---
    void cache_chunks(const coding::ChunkRefs &records) override {
        call_foreign([&] {
            for (const auto &[hash, record] : records) call_method(store_, "cache_chunk", *record);
        });
    }
    // The answer is kept in `file_chunks_result`; the engine gets null. The
    // method takes no content hash: it hashes the file it finds.
    Value store_file_chunks(const std::string &agent_id, const std::string &file_path, Value chunks,
                            const std::string &language, const std::string &session_id,
                            const std::optional<std::string> &) override {
        using namespace nb::literals;
        call_foreign([&] {
            file_chunks_result = call_method(store_, "store_file_chunks", "agent_id"_a = to_py_str(agent_id),
                                             "file_path"_a = to_py_str(file_path), "chunks"_a = to_python(chunks),
                                             "language"_a = to_py_str(language),
                                             "session_id"_a = to_py_str(session_id));
        });
        return Value();
    }

    // --- the virtual file system ---
    Value load_agent_data(const std::string &agent_id, const std::string &data_type) override {
        return ask(store_, "_load_agent_data", agent_id, data_type);
    }
    Value get_stats(const std::string &agent_id) override { return ask(store_, "get_stats", agent_id); }
    Value get_token_savings_report(const std::string &agent_id) override {
        return ask(store_, "get_token_savings_report", agent_id);
    }
    Value store_file_context(const std::string &agent_id, const std::string &file_path, const std::string &content,
                             const std::string &language, const std::string &session_id, const Value &keywords,
                             const std::string &content_summary) override {
        using namespace nb::literals;
        return call_foreign([&] {
            return from_foreign(call_method(store_, "store_file_context", "agent_id"_a = to_py_str(agent_id),
                                            "file_path"_a = to_py_str(file_path), "content"_a = to_py_str(content),
                                            "language"_a = to_py_str(language), "session_id"_a = to_py_str(session_id),
                                            "keywords"_a = to_python(keywords),
                                            "content_summary"_a = to_py_str(content_summary)));
        });
    }
    Value delete_context(const std::string &agent_id, const std::string &context_id) override {
        using namespace nb::literals;
        return call_foreign([&] {
            return from_foreign(call_method(store_, "delete_context", "agent_id"_a = to_py_str(agent_id),
                                            "context_id"_a = to_py_str(context_id)));
        });
    }

    // --- the facade ---
    // The list `_load_agent_data` answers; anything else fails as its own result would.
    void read_file_contexts(const std::string &agent_id, const coding::desk::ListReader &read) override {
        read(list_answer("_load_agent_data", agent_id, "file_contexts").as_array());
    }
    void save_file_contexts(const std::string &agent_id, Value list) override {
        call_foreign([&] { call_method(store_, "_save_agent_data", agent_id, "file_contexts", list); });
    }
    Value get_file_imports(const std::string &agent_id, const std::string &file_path) override {
        return list_answer("get_file_imports", agent_id, file_path);
    }
    Value find_importers(const std::string &agent_id, const std::string &module_name) override {
        return list_answer("find_importers", agent_id, module_name);
    }
    Value retrieve_file_context(const std::string &agent_id, const std::string &file_path) override {
        return ask(store_, "retrieve_file_context", agent_id, file_path);
    }
    Value invalidate_with_vectors(const std::string &agent_id, const std::string &file_path) override {
        return ask(store_, "invalidate_with_vectors", agent_id, file_path);
    }
    Value invalidate_stale(const std::string &agent_id) override { return ask(store_, "invalidate_stale", agent_id); }
    bool delete_code_mem(const std::string &agent_id, const std::string &file_path) override {
        return call_foreign([&] { return truth(call_method(store_, "delete_code_mem", agent_id, file_path)); });
    }
    void update_global_index(const std::string &file_path, const std::vector<std::string> &symbols) override {
        call_foreign([&] { call_method(store_, "_update_global_index", file_path, symbols); });
    }
    void remove_from_global_index(const std::string &file_path, bool save) override {
        call_foreign([&] { call_method(store_, "_remove_from_global_index", file_path, save); });
    }
    void save_global_index() override {
        call_foreign([&] { call_method(store_, "_save_global_index"); });
    }
    // The folders that are text.
    std::vector<std::string> list_agents() override {
        return call_foreign([&] {
            std::vector<std::string> out;
            for (nb::handle folder : iterate(call_method(store_, "list_agents")))
                if (PyUnicode_Check(folder.ptr())) out.push_back(from_py_str(folder));
            return out;
        });
    }

private:
    // An answer that must be a list once converted.
    template <class... Args>
    Value list_answer(const char *name, Args &&...args) {
        Value list = ask(store_, name, std::forward<Args>(args)...);
        if (!list.is_array()) throw expected_type_error("list", list);
        return list;
    }

    Held store_;
};

}  // namespace tv::bind::adapters
