// A write of a file from inside an open load-change-save of that file on
// the same root and thread is refused before it loads, until the change's
// save wrote the file; reads, other files, other roots and other threads go
// on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/errors.hpp"
#include "core/store/open_change.hpp"
#include "core/store/root.hpp"
#include "memory/recallbank.hpp"
#include "temp_root.hpp"

using tv::Array;
using tv::Object;
using tv::ReentrantWrite;
using tv::Value;
using tv::fakes::TempRoot;
using tv::memory::ListAccess;
using tv::memory::Recallbank;
using tv::store::OpenChange;
using tv::store::Root;

namespace {

TEST(OpenChange, RefusesOnlyTheSameFileOnTheSameRootAndThreadWhileOpen) {
    TempRoot tmp;
    Root root(tmp / "r"), same(tmp / "r"), other(tmp / "o");
    {
        OpenChange open(root, "agents/a/m.json");
        EXPECT_THROW(OpenChange(same, "agents/a/m.json"), ReentrantWrite);  // one lock per root: the same root
        EXPECT_THROW(OpenChange::refuse_open(root, "agents/a/m.json"), ReentrantWrite);
        EXPECT_NO_THROW(OpenChange(root, "agents/a/d.json"));  // another file of the same folder
        EXPECT_NO_THROW(OpenChange(root, "agents/b/m.json"));
        EXPECT_NO_THROW(OpenChange(other, "agents/a/m.json"));
        std::thread([&] { EXPECT_NO_THROW(OpenChange(root, "agents/a/m.json")); }).join();
        OpenChange moved(std::move(open));
        EXPECT_THROW(OpenChange::refuse_open(root, "agents/a/m.json"), ReentrantWrite);
    }
    EXPECT_NO_THROW(OpenChange(root, "agents/a/m.json"));
}

TEST(OpenChange, TheMessageNamesTheFile) {
    TempRoot tmp;
    Root root(tmp / "r");
    OpenChange open(root, "agents/a/m.json");
    try {
        OpenChange::refuse_open(root, "agents/a/m.json");
        FAIL() << "not refused";
    } catch (const ReentrantWrite &e) {
        EXPECT_NE(std::string(e.what()).find(root.full("agents/a/m.json")), std::string::npos) << e.what();
    }
}

// The file is open until the change's save writes it: a write of it before
// saving() (a load step's) or of another file leaves it open.
TEST(OpenChange, TheSaveOfTheFileEndsIt) {
    TempRoot tmp;
    Root root(tmp / "r"), other(tmp / "o");
    root.make_dirs("agents/a");
    OpenChange open(root, "agents/a/m.json");
    root.write("agents/a/m.json", "[]");  // before the save: the load step's own doing
    EXPECT_TRUE(OpenChange::is_open(root, "agents/a/m.json"));
    open.saving();
    root.write("agents/a/d.json", "[]");
    other.make_dirs("agents/a");
    other.write("agents/a/m.json", "[]");
    std::thread([&] { root.write("agents/a/m.json", "[]"); }).join();
    EXPECT_TRUE(OpenChange::is_open(root, "agents/a/m.json"));
    root.write_pieces("agents/a/m.json", [](const tv::files::TextPut &put) { put("[1]"); });
    EXPECT_FALSE(OpenChange::is_open(root, "agents/a/m.json"));
    EXPECT_NO_THROW(OpenChange(root, "agents/a/m.json"));
}

// Removing a folder is refused while a change of any file in it is open, saved ones aside.
TEST(OpenChange, AFolderIsRefusedWhileAnyOfItsFilesIsOpen) {
    TempRoot tmp;
    Root root(tmp / "r");
    root.make_dirs("agents/a");
    EXPECT_NO_THROW(OpenChange::refuse_open_in(root, "agents/a"));
    OpenChange open(root, "agents/a/m.json");
    EXPECT_THROW(OpenChange::refuse_open_in(root, "agents/a"), ReentrantWrite);
    EXPECT_NO_THROW(OpenChange::refuse_open_in(root, "agents/ab"));  // a folder whose name starts the same
    EXPECT_NO_THROW(OpenChange::refuse_open_in(root, "agents/b"));
    open.saving();
    root.write("agents/a/m.json", "[]");
    EXPECT_NO_THROW(OpenChange::refuse_open_in(root, "agents/a"));
}

// A caller's list primitives whose load runs `inside` once, after its own
// load, and whose save runs `after_save` once, after its own save.
class Reentering final : public ListAccess {
public:
    explicit Reentering(Recallbank &bank) : bank_(bank) {}
    std::function<void()> inside, after_save;
    Value load(const std::string &agent_id, const std::string &data_type) override {
        Value loaded = bank_.load_agent_data(agent_id, data_type);
        if (auto run = std::exchange(inside, nullptr)) run();
        return loaded;
    }
    void save(const std::string &agent_id, const std::string &data_type, const Value &data) override {
        bank_.save_agent_data(agent_id, data_type, data);
        if (auto run = std::exchange(after_save, nullptr)) run();
    }

private:
    Recallbank &bank_;
};

Value record(const std::string &id) {
    Object r;
    r.set("id", id);
    return Value(std::move(r));
}

TEST(OpenChange, AWriteOfTheFileFromInsideALoadStepIsRefusedAndTheOuterWriteLands) {
    TempRoot tmp;
    Recallbank bank(tmp / "root");
    auto steps = std::make_shared<Reentering>(bank);
    bank.set_list_access(steps);
    std::optional<std::string> refused;
    std::optional<Value> found;
    steps->inside = [&] {
        try {
            bank.append("a", "memories", record("inner"));  // the list the outer change will save
        } catch (const ReentrantWrite &e) {
            refused = e.what();
        }
        bank.append("a", "documents", record("same agent, another file"));
        bank.append("b", "memories", record("other agent"));
        found = bank.find("a", "memories", "seed");
    };
    bank.append("a", "memories", record("seed"));  // its load runs `inside`
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("memories.json"), std::string::npos) << *refused;
    EXPECT_EQ(bank.load_agent_data("a", "memories").as_array().size(), 1u);
    EXPECT_EQ(bank.load_agent_data("a", "documents").as_array().size(), 1u);
    EXPECT_EQ(bank.load_agent_data("b", "memories").as_array().size(), 1u);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->is_null());  // the read saw the list as loaded, before the outer change
}

// Once a save step has saved through ours, the file is written again by
// nothing of the outer change: the step's own later write of it lands.
TEST(OpenChange, AWriteOfTheFileAfterTheSaveStepSavedLands) {
    TempRoot tmp;
    Recallbank bank(tmp / "root");
    auto steps = std::make_shared<Reentering>(bank);
    bank.set_list_access(steps);
    steps->after_save = [&] { bank.append("a", "memories", record("after the save")); };
    bank.append("a", "memories", record("seed"));
    EXPECT_EQ(bank.load_agent_data("a", "memories").as_array().size(), 2u);
}

}  // namespace
