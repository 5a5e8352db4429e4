// A facade's store, vector store and builder that are not our own objects as
// they are: each operation is called through the object's Python method of
// that name, with the GIL taken for the call; its errors cross the engine as
// foreign errors.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/py_call.hpp"
#include "coding/sourcedesk/parts.hpp"
#include "core/host_value.hpp"

namespace tv::bind::desk_parts {

namespace nb = nanobind;
using namespace nb::literals;

// Builds Python objects, so it must run under the GIL; every caller here calls it inside
// call_foreign.
inline nb::list text_list(const std::vector<std::string> &texts) {
    nb::list out;
    for (const std::string &text : texts) out.append(to_py_str(text));
    return out;
}

// A list as the store answered it; anything else fails as its own result would.
inline Value list_result(nb::handle result) {
    // A non-list answer fails with a type error naming "list" and the value received.
    Value list = from_foreign(result);
    if (!list.is_array()) throw expected_type_error("list", list);
    return list;
}

// Each operation is forwarded to the Python store method of that name. Only a non-owning handle is
// held, so the Python store must outlive this object.
class PyDeskStore final : public coding::desk::DeskStore {
public:
    explicit PyDeskStore(nb::handle store) : store_(store) {}

    // The list is loaded and checked while the GIL is held. read is called after call_foreign
    // returns, on the converted Value, so it runs with no Python objects alive.
    void read_file_contexts(const std::string &agent_id, const coding::desk::ListReader &read) override {
        Value list = call_foreign([&] { return list_result(load(agent_id)); });
        read(list.as_array());
    }
    // Saves under the key "file_contexts", the same key that load() reads back.
    void save_file_contexts(const std::string &agent_id, Value list) override {
        call_foreign(
            [&] { call_method(store_, "_save_agent_data", to_py_str(agent_id), "file_contexts", to_python(list)); });
    }
    Value get_file_imports(const std::string &agent_id, const std::string &file_path) override {
        return by_agent("get_file_imports", agent_id, file_path);
    }
    // A record that is not an object, or that has no string file_path, asks for the imports of an
    // empty path rather than failing.
    Value record_imports(const std::string &agent_id, const Value &record) override {
        const Value *path = record.is_object() ? record.get("file_path") : nullptr;
        return get_file_imports(agent_id, path && path->is_string() ? path->as_string() : std::string());
    }
    Value find_importers(const std::string &agent_id, const std::string &module_name) override {
        return by_agent("find_importers", agent_id, module_name);
    }
    Value retrieve_file_context(const std::string &agent_id, const std::string &file_path) override {
        return call_foreign([&] {
            return from_foreign(
                call_method(store_, "retrieve_file_context", to_py_str(agent_id), to_py_str(file_path)));
        });
    }
    Value invalidate_with_vectors(const std::string &agent_id, const std::string &file_path) override {
        return call_foreign([&] {
            return from_foreign(
                call_method(store_, "invalidate_with_vectors", to_py_str(agent_id), to_py_str(file_path)));
        });
    }
    Value invalidate_stale(const std::string &agent_id) override {
        return call_foreign([&] { return from_foreign(call_method(store_, "invalidate_stale", to_py_str(agent_id))); });
    }
    // The Python result is reduced to its truth value, so any object Python counts as true gives
    // true.
    bool delete_code_mem(const std::string &agent_id, const std::string &file_path) override {
        return call_foreign(
            [&] { return truth(call_method(store_, "delete_code_mem", to_py_str(agent_id), to_py_str(file_path))); });
    }
    void update_global_index(const std::string &file_path, const std::vector<std::string> &symbols) override {
        call_foreign([&] { call_method(store_, "_update_global_index", to_py_str(file_path), text_list(symbols)); });
    }
    // save crosses to Python as a bool argument to _remove_from_global_index.
    void remove_from_global_index(const std::string &file_path, bool save) override {
        call_foreign([&] { call_method(store_, "_remove_from_global_index", to_py_str(file_path), save); });
    }
    void save_global_index() override {
        call_foreign([&] { call_method(store_, "_save_global_index"); });
    }
    // The folders that are text; Python objects live only while the GIL is held.
    std::vector<std::string> list_agents() override {
        return call_foreign([&] {
            std::vector<std::string> out;
            // Items that are not str are skipped, so the result can be shorter than the Python
            // list.
            for (nb::handle folder : call_method(store_, "list_agents"))
                if (PyUnicode_Check(folder.ptr())) out.push_back(from_py_str(folder));
            return out;
        });
    }
    // A caller's store is asked for every folder's list.
    bool may_hold_file_contexts(const std::string &) override { return true; }

private:
    nb::object load(const std::string &agent_id) {
        return call_method(store_, "_load_agent_data", to_py_str(agent_id), "file_contexts");
    }
    // Both arguments are passed as str, and the answer must be a list or list_result throws.
    Value by_agent(const char *operation, const std::string &agent_id, const std::string &text) {
        return call_foreign(
            [&] { return list_result(call_method(store_, operation, to_py_str(agent_id), to_py_str(text))); });
    }

    nb::handle store_;
};

// Only deletion is forwarded, to the Python bank's delete_vectors with the hashes as a list of
// str.
class PyDeskVectors final : public coding::desk::DeskVectors {
public:
    explicit PyDeskVectors(nb::handle bank) : bank_(bank) {}

    void delete_vectors(const std::string &agent_id, const std::vector<std::string> &hash_ids) override {
        call_foreign([&] { call_method(bank_, "delete_vectors", to_py_str(agent_id), text_list(hash_ids)); });
    }

private:
    nb::handle bank_;
};

// The builder's answer is handed back as the object it returned.
class PyDeskBuilder final : public coding::desk::DeskBuilder {
public:
    explicit PyDeskBuilder(nb::handle builder) : builder_(builder) {}

    // The records are moved into a Value and converted, and everything is passed by keyword. The
    // Python return is kept in result and an empty Value is returned; CallParts::foreign_result
    // hands the kept object back to the caller.
    Value process_file_chunks(const std::string &agent_id, const std::string &file_path, Array records,
                              const std::string &language) override {
        call_foreign([&] {
            result = call_method(builder_, "process_file_chunks", "agent_id"_a = to_py_str(agent_id),
                                 "file_path"_a = to_py_str(file_path),
                                 "chunks"_a = to_python(Value(std::move(records))),
                                 "language"_a = to_py_str(language));
        });
        return Value();
    }

    // Written by each process_file_chunks call, replacing the previous answer, and read by
    // CallParts::foreign_result.
    nb::object result;

private:
    nb::handle builder_;
};

}  // namespace tv::bind::desk_parts
