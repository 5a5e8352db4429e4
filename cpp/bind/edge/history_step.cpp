#include "bind/edge/history_step.hpp"

#include "bind/edge/convert.hpp"
#include "bind/edge/gil.hpp"
#include "layers/object_store.hpp"

namespace tv::bind {

std::recursive_mutex &history_step_mutex(nb::handle dag) {
    layers::ObjectStore *ours = nullptr;
    if (nb::try_cast<layers::ObjectStore *>(dag, ours) && ours) return ours->step_mutex();
    static auto &shared = lifetime::immortal<lifetime::RecursiveMutex>();  // threads may use it during exit
    return shared;
}

HistoryStep::HistoryStep(nb::handle dag, const std::string &agent_id)
    : dag_(nb::borrow(dag)), held_(history_step_mutex(dag), std::defer_lock) {
    {
        ReleasedGil released;
        held_.lock();
    }
    dag_.attr("set_agent")(to_py_str(agent_id));
}

}  // namespace tv::bind
