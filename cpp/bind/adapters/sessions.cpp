/*
 * Serves as both the session table and the one open session. `open` builds a session object and
 * stores it in the mapping under the agent, and `find` reads one from the mapping; either makes
 * that object current, and the session methods then act on it. Every call runs inside
 * call_foreign. `add_query` remembers the list it appended to, and `keep_queries_from` slices that
 * remembered list, so on each session it must follow an `add_query`; `open` and `find` forget it.
 */
#include "bind/adapters/sessions.hpp"

#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"

namespace tv::bind::adapters {

using namespace nb::literals;
namespace steward = memory::steward;

PySessions::PySessions(nb::handle sessions, nb::handle module_dict)
    : sessions_(nb::borrow(sessions)), module_dict_(module_dict) {}

steward::OpenSession &PySessions::open(const std::string &agent_id, const std::string &session_id) {
    return call_foreign([&]() -> steward::OpenSession & {
        nb::object agent = to_py_str(agent_id);
        // SessionContext is read from the module dict at each open, so a name the module rebinds
        // is what the next session is built from.
        auto built = call_object(get_item(module_dict_, "SessionContext"), "agent_id"_a = agent,
                                       "session_id"_a = to_py_str(session_id));
        // An agent's existing entry in the mapping is replaced by the new session.
        set_item(sessions_, agent, built);
        session_ = std::move(built);
        // The remembered query list belonged to the previous session, so it is dropped here.
        queries_ = nb::object();
        return *this;
    });
}

steward::OpenSession *PySessions::find(const std::string &agent_id) {
    return call_foreign([&]() -> steward::OpenSession * {
        auto found = call_method(sessions_, "get", agent_id);
        // A missing agent (`get` gives None) returns nullptr and leaves the current session as it
        // was.
        if (found.is_none()) return nullptr;
        session_ = std::move(found);
        queries_ = nb::object();
        return this;
    });
}

void PySessions::close(const std::string &agent_id) {
    call_foreign([&] {
        nb::object agent = to_py_str(agent_id);
        // Only an agent the mapping holds is deleted; closing an absent one does nothing.
        if (contains(sessions_, agent)) call_method(sessions_, "__delitem__", agent);
    });
}

Value PySessions::id() { return call_foreign([&] { return from_foreign(attr(session_, "session_id")); }); }

void PySessions::set_working_memory(Value memories) {
    call_foreign([&] { set_attr(session_, "working_memory", to_python(memories)); });
}

size_t PySessions::add_query(const std::string &query) {
    return call_foreign([&] {
        // The attribute is read again on each call, so a list that keep_queries_from put in its
        // place is the one appended to next. With three queries held, this append returns 4.
        queries_ = attr(session_, "recent_queries");
        call_method(queries_, "append", query);
        return length(queries_);
    });
}

void PySessions::keep_queries_from(size_t first) {
    call_foreign([&] {
        // The slice `[first:]` of the list add_query last read becomes the new attribute; for
        // example, first = 2 over five queries keeps the last three.
        nb::object from = nb::steal(PySlice_New(nb::int_(first).ptr(), nullptr, nullptr));
        set_attr(session_, "recent_queries", get_item(queries_, from));
    });
}

void PySessions::set_last_activity(const std::string &stamp) {
    call_foreign([&] { set_attr(session_, "last_activity", to_py_str(stamp)); });
}

}  // namespace tv::bind::adapters
