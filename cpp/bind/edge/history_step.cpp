#include "bind/edge/history_step.hpp"

#include <map>
#include <mutex>

#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/py_call.hpp"
#include "layers/object_store.hpp"

namespace tv::bind {

namespace {

// The mutexes of the objects that steps hold or wait for, by object. A step
// holds a strong reference to its object, so no other object takes its
// address while its entry is in use; an entry goes with its last user.
struct StepMutexes {
    struct Entry {
        lifetime::RecursiveMutex mutex;
        size_t users = 0;
    };
    lifetime::Mutex guard;  // held briefly, never while waiting for the GIL or an entry
    std::map<PyObject *, Entry> entries;
};

StepMutexes &step_mutexes() {
    static auto &mutexes = lifetime::immortal<StepMutexes>();  // threads may use it during exit
    return mutexes;
}

// A step's object store when it is one of ours, else nullptr.
layers::ObjectStore *ours(nb::handle dag) {
    layers::ObjectStore *store = nullptr;
    return nb::try_cast<layers::ObjectStore *>(dag, store) ? store : nullptr;
}

// What the object's agent_id attribute says, when it is text; else invalid.
nb::object reported_agent(nb::handle dag) {
    PyObject *value = nullptr;
    if (PyObject_GetOptionalAttrString(dag.ptr(), "agent_id", &value) < 0) throw nb::python_error();
    nb::object agent = nb::steal(value);
    return agent.is_valid() && PyUnicode_Check(agent.ptr()) ? agent : nb::object();
}

}  // namespace

// One object's step mutex, held by this step.
class ObjectStepLock {
public:
    // Waits without the GIL.
    explicit ObjectStepLock(nb::handle object) : key_(object.ptr()) {
        StepMutexes &all = step_mutexes();
        {
            std::lock_guard g(all.guard);
            StepMutexes::Entry &entry = all.entries[key_];
            ++entry.users;
            mutex_ = &entry.mutex;
        }
        ReleasedGil released;
        mutex_->lock();
    }
    ~ObjectStepLock() {
        mutex_->unlock();
        StepMutexes &all = step_mutexes();
        std::lock_guard g(all.guard);
        auto it = all.entries.find(key_);
        if (--it->second.users == 0) all.entries.erase(it);
    }
    ObjectStepLock(const ObjectStepLock &) = delete;
    ObjectStepLock &operator=(const ObjectStepLock &) = delete;

private:
    PyObject *key_;
    lifetime::RecursiveMutex *mutex_ = nullptr;
};

HistoryStep::HistoryStep(nb::handle dag, const std::string &agent_id) : dag_(nb::borrow(dag)) {
    layers::ObjectStore *store = ours(dag_);
    if (store && own_step<layers::ObjectStore>(dag_, "set_agent")) {
        ReleasedGil released;
        selection_.emplace(*store, agent_id);
        return;
    }
    held_ = std::make_unique<ObjectStepLock>(dag_);
    try {
        reported_ = reported_agent(dag_);
        if (store) {
            ReleasedGil released;
            selection_.emplace(*store, agent_id);
        }
        call_method(dag_, "set_agent", to_py_str(agent_id));
    } catch (...) {
        // A failed selection has nothing to give back; the earlier one stands.
        reported_.reset();
        release();
        throw;
    }
}

void HistoryStep::finish() {
    nb::object reported = std::move(reported_);  // given back once, whatever set_agent does
    if (reported.is_valid()) call_method(dag_, "set_agent", reported);
}

HistoryStep::~HistoryStep() {
    HeldGil gil;
    if (reported_.is_valid()) {
        PyObject *pending = PyErr_GetRaisedException();
        try {
            call_method(dag_, "set_agent", reported_);
        } catch (const std::exception &e) {
            discard_as_unraisable(e, "giving a thread its object store selection back");
        }
        PyErr_SetRaisedException(pending);
        reported_.reset();
    }
    release();
    dag_.reset();
}

void HistoryStep::release() noexcept {
    ReleasedGil released;  // the store's mutex may be held by a thread that waits for the GIL
    selection_.reset();
    held_.reset();
}

}  // namespace tv::bind
