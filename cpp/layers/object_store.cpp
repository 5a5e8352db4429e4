// The object store's history: staging, commits, log, states and differences.
#include "layers/object_store.hpp"

#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"

namespace tv::layers {

namespace {

// The bytes an object is stored and named by: compact JSON, keys sorted.
std::string canonical(const Value &v) { return json::dumps(v, -1, true); }

const Value &field(const Value &object, std::string_view key) {
    static const Value &null = lifetime::immortal<const Value>();
    const Value *v = object.get(key);
    return v ? *v : null;
}
const Value &field(const Value &&object, std::string_view key) = delete;

std::string text_field(const Value &object, std::string_view key) {
    const Value &v = field(object, key);
    return v.is_string() ? v.as_string() : std::string();
}

// The name an entry is compared by across commits.
std::string entry_name(const Value &entry, const std::string &digest) {
    const Value &metadata = field(entry, "metadata");
    for (const char *key : {"file_path", "entry_id"}) {
        const Value &v = field(metadata, key);
        if (v.is_string() && !v.as_string().empty()) return v.as_string();
    }
    return digest;
}

Value commit_record(const std::string &id, const Value &commit) {
    Object r;
    r.set("sha", id);
    r.set("message", field(commit, "message"));
    r.set("author", field(commit, "author"));
    r.set("timestamp", field(commit, "timestamp"));
    r.set("parent", field(commit, "parent"));
    r.set("entry_count", field(commit, "entry_count"));
    return Value(std::move(r));
}

}  // namespace

namespace {

store::Root own_folder(const std::string &root_path) {
    const std::string path = paths::normpath(paths::abspath(root_path));
    const std::string name = paths::basename(path);
    if (name.empty() || name == "..") return store::Root(path);
    return store::Root::below(paths::dirname(path), name);
}

// The calling thread's selections: store -> agent. They are the thread's
// own, so they end with it: a new thread starts with none (also one that is
// given an ended thread's id) and a long-running process keeps no entry of an
// ended thread. A store is named by its identity token, not its address:
// while an ended store's entry is kept, its token's control block stays, so
// no later store at the same address is taken for it; such entries are
// dropped at the thread's next selection.
thread_local std::map<std::weak_ptr<void>, std::string, std::owner_less<>> t_selections;

// The steps running on the calling thread, innermost last: the store and the step.
thread_local std::vector<std::pair<const ObjectStore *, uint64_t>> t_steps;

// The calling thread's innermost running step on `store`, if any.
std::optional<uint64_t> running_step(const ObjectStore *store) {
    for (auto it = t_steps.rbegin(); it != t_steps.rend(); ++it)
        if (it->first == store) return it->second;
    return std::nullopt;
}

}  // namespace

ObjectStore::ObjectStore(std::string root_path)
    : root_path_(paths::abspath(root_path)), root_(own_folder(root_path)) {}

std::optional<std::string> ObjectStore::own_selection() const {
    auto it = t_selections.find(identity_);
    if (it == t_selections.end()) return std::nullopt;
    return it->second;
}

void ObjectStore::set_own_selection(const std::optional<std::string> &agent_id) const {
    std::erase_if(t_selections, [](const auto &selection) { return selection.first.expired(); });
    if (agent_id) t_selections.insert_or_assign(std::weak_ptr<void>(identity_), *agent_id);
    else t_selections.erase(identity_);
}

void ObjectStore::set_agent(const std::string &agent_id) {
    set_own_selection(agent_id);
    // Made inside one of the thread's steps (a subclass's set_agent that the
    // step calls to select and to give back), it is the thread's own for the
    // rest of the step: other threads see the step as they see one of ours,
    // its agent from its start until a plain selection made after it.
    if (running_step(this)) return;
    std::lock_guard g(mu_);
    latest_.assign(1, Latest{0, agent_id});
}

void ObjectStore::after_fork_child() noexcept {
    if (!mu_.held_at_fork()) {
        // The parent's running steps end in the parent only: their selections go.
        std::erase_if(latest_, [](const Latest &latest) { return latest.step != 0; });
        return;
    }
    lifetime::renew(staged_);
    lifetime::renew(latest_);
    latest_.push_back(Latest{0, "default"});
}

std::string ObjectStore::selected() const {
    auto it = t_selections.find(identity_);
    return it != t_selections.end() ? it->second : latest_.back().agent;
}

ObjectStore::StepSelection::StepSelection(ObjectStore &store, const std::string &agent_id)
    : store_(store), previous_(store.own_selection()) {
    store_.set_own_selection(agent_id);
    std::lock_guard g(store_.mu_);
    step_ = ++store_.steps_;
    store_.latest_.push_back(Latest{step_, agent_id});
    t_steps.emplace_back(&store_, step_);
}

ObjectStore::StepSelection::~StepSelection() {
    std::erase(t_steps, std::pair<const ObjectStore *, uint64_t>(&store_, step_));
    store_.set_own_selection(previous_);
    std::lock_guard g(store_.mu_);
    std::erase_if(store_.latest_, [this](const Latest &latest) { return latest.step == step_; });
}

std::string ObjectStore::agent() const {
    std::lock_guard g(mu_);
    return selected();
}

Value ObjectStore::stored_entry(const StagedEntry &e) {
    if (!e.importance.is_number()) throw TypeError("importance must be a number");
    if (!e.metadata.is_object()) throw TypeError("metadata must be a dict");
    Object stored;
    stored.set("content", e.content);
    stored.set("memory_type", e.memory_type);
    stored.set("importance", e.importance);
    if (e.tags) stored.set("tags", *e.tags);
    if (e.keywords) stored.set("keywords", *e.keywords);
    if (e.persons) stored.set("persons", *e.persons);
    stored.set("metadata", e.metadata);
    return Value(std::move(stored));
}

std::string ObjectStore::digest(const Value &value) { return ids::sha256_hex(canonical(value)); }

void ObjectStore::add(const StagedEntry &e) {
    Value entry = stored_entry(e);
    std::string id = digest(entry);
    const std::string name = entry_name(entry, id);

    std::lock_guard g(mu_);
    const std::string agent = selected();
    Staged &staged = staged_[agent];
    if (auto at = staged.positions.find(name); at != staged.positions.end()) {
        staged.entries[at->second].entry = std::move(entry);
        staged.entries[at->second].digest = std::move(id);
    } else {
        staged.positions.emplace(name, staged.entries.size());
        staged.entries.push_back({name, std::move(entry), std::move(id)});
    }
}

void ObjectStore::reset() {
    std::lock_guard g(mu_);
    const std::string agent = selected();
    staged_.erase(agent);
}

Value ObjectStore::index() const {
    std::lock_guard g(mu_);
    const std::string agent = selected();
    Object out;
    if (auto it = staged_.find(agent); it != staged_.end())
        for (const StagedRow &row : it->second.entries) out.set(row.name, row.digest);
    return Value(std::move(out));
}

bool ObjectStore::has_staged() const {
    std::lock_guard g(mu_);
    const std::string agent = selected();
    auto it = staged_.find(agent);
    return it != staged_.end() && !it->second.entries.empty();
}

std::optional<std::string> ObjectStore::commit(const std::string &message, const std::optional<std::string> &author) {
    std::lock_guard g(mu_);
    const std::string agent = selected();
    auto it = staged_.find(agent);
    if (it == staged_.end() || it->second.entries.empty()) return std::nullopt;
    // Held from reading the head to moving it: no other commit comes between.
    std::lock_guard root_lock(root_.lock());
    const Staged &staged = it->second;

    Array entries;
    entries.reserve(staged.entries.size());
    for (const StagedRow &staged_row : staged.entries) {
        Object row;
        row.set("id", staged_row.digest);
        row.set("name", staged_row.name);
        row.set("entry", staged_row.entry);
        entries.emplace_back(std::move(row));
    }
    Object tree;
    tree.set("type", "tree");
    tree.set("entries", Value(std::move(entries)));
    const std::string tree_bytes = canonical(Value(std::move(tree)));
    const std::string tree_id = ids::sha256_hex(tree_bytes);

    const std::optional<std::string> parent = read_head(agent);
    Object commit;
    commit.set("type", "commit");
    commit.set("agent", agent);
    commit.set("tree", tree_id);
    commit.set("parent", parent ? Value(*parent) : Value());
    commit.set("message", message);
    commit.set("author", author ? *author : "agent:" + agent);
    commit.set("timestamp", clock::now_iso());
    commit.set("entry_count", static_cast<long long>(staged.entries.size()));
    const std::string commit_bytes = canonical(Value(std::move(commit)));
    const std::string commit_id = ids::sha256_hex(commit_bytes);

    // Objects first, the head last: until the head moves, the old one stands.
    put_object(tree_bytes, tree_id);
    put_object(commit_bytes, commit_id);
    write_head(agent, commit_id);
    staged_.erase(it);
    return commit_id;
}

Value ObjectStore::log(int64_t limit) const {
    std::lock_guard g(mu_);
    const std::string agent = selected();
    Array out;
    std::optional<std::string> at = limit > 0 ? read_head(agent) : std::nullopt;
    while (at && static_cast<int64_t>(out.size()) < limit) {
        std::optional<Value> commit = agent_commit(agent, *at);
        if (!commit) throw ValueError("Broken history of agent " + agent + ": commit " + *at + " is missing");
        out.push_back(commit_record(*at, *commit));
        const Value &parent = field(*commit, "parent");
        at.reset();
        if (parent.is_string()) {
            check_commit_id(parent.as_string());
            at = parent.as_string();
        }
    }
    return Value(std::move(out));
}

Value ObjectStore::state_of(const std::string &id, const Value &commit) const {
    Value record = commit_record(id, commit);
    const std::string tree_id = text_field(commit, "tree");
    check_commit_id(tree_id);
    Value tree = get_object(tree_id);
    Array entries;
    if (const Value *rows = tree.get("entries"); rows && rows->is_array())
        for (const Value &row : rows->as_array()) entries.push_back(field(row, "entry"));
    record.as_object().set("entries", Value(std::move(entries)));
    return record;
}

Value ObjectStore::export_state(const std::string &sha) const {
    std::lock_guard g(mu_);
    const std::string agent = selected();
    std::optional<std::string> id = resolve(agent, sha);
    if (!id) return Value();
    return state_of(*id, *agent_commit(agent, *id));
}

Value ObjectStore::checkout(const std::string &sha) {
    std::lock_guard g(mu_);
    const std::string agent = selected();
    std::optional<std::string> id = resolve(agent, sha);
    if (!id) return Value();
    Value state = state_of(*id, *agent_commit(agent, *id));
    std::lock_guard root_lock(root_.lock());
    write_head(agent, *id);
    return state;
}

Value ObjectStore::diff(const std::string &sha_a, const std::string &sha_b) const {
    std::lock_guard g(mu_);
    const std::string agent = selected();
    std::optional<std::string> a = resolve(agent, sha_a), b = resolve(agent, sha_b);
    if (!a || !b) return Value();
    auto rows_of = [&](const std::string &id) {
        const Value commit = *agent_commit(agent, id);
        const std::string tree_id = text_field(commit, "tree");
        check_commit_id(tree_id);
        Value tree = get_object(tree_id);
        const Value *rows = tree.get("entries");
        return rows && rows->is_array() ? rows->as_array() : Array{};
    };
    const Array before = rows_of(*a), after = rows_of(*b);

    std::unordered_map<std::string, const Value *> old_by_name;
    for (const Value &row : before) old_by_name.emplace(text_field(row, "name"), &row);
    Array added, removed, changed;
    long long unchanged = 0;
    std::unordered_map<std::string, bool> seen;
    for (const Value &row : after) {
        const std::string name = text_field(row, "name");
        seen.emplace(name, true);
        auto old = old_by_name.find(name);
        if (old == old_by_name.end()) {
            added.push_back(Object{{"name", name}, {"entry", field(row, "entry")}});
        } else if (text_field(*old->second, "id") != text_field(row, "id")) {
            changed.push_back(
                Object{{"name", name}, {"before", field(*old->second, "entry")}, {"after", field(row, "entry")}});
        } else {
            ++unchanged;
        }
    }
    for (const Value &row : before)
        if (!seen.count(text_field(row, "name")))
            removed.push_back(Object{{"name", text_field(row, "name")}, {"entry", field(row, "entry")}});

    Object out;
    out.set("from", *a);
    out.set("to", *b);
    out.set("added", Value(std::move(added)));
    out.set("removed", Value(std::move(removed)));
    out.set("changed", Value(std::move(changed)));
    out.set("unchanged", unchanged);
    return Value(std::move(out));
}

}  // namespace tv::layers
