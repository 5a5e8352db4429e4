// Processes sharing a root on a file system whose file times move once a
// second and whose renames hand a freed inode number out again: another
// process's save of the same size then leaves size, times and inode all as
// they were, and each store must still see it.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coding/sourcevault.hpp"
#include "core/embedding.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/store/vector_file.hpp"
#include "core/text.hpp"
#include "fault_fs.hpp"
#include "memory/recallbank.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;

// Times cut to whole seconds, and one inode number per path, as a rename
// that frees a number and takes it again at once would give.
class CoarseClockFs final : public fakes::PassThroughFs {
public:
    files::Stat stat(const std::string &path) override {
        files::Stat st = real().stat(path);
        if (st.kind != files::Kind::Regular) return st;
        st.mtime_ns -= st.mtime_ns % 1000000000;
        st.ctime_ns -= st.ctime_ns % 1000000000;
        st.mtime = double(st.mtime_ns / 1000000000);
        st.inode = std::hash<std::string>()(path) | 1;
        return st;
    }
};

// One store as the test drives it: a write of a value of a fixed length, and
// a read of the value the store holds now.
struct Store {
    const char *name;
    std::function<void(const std::string &root, const std::string &value)> write;
    std::function<std::string(const std::string &root)> read;
};

std::vector<Store> stores() {
    return {
        {"memory store",
         [](const std::string &root, const std::string &value) {
             memory::Recallbank bank(root);
             bank.save_agent_data("a", "memories", Value(Array{Value(Object{{"id", Value("m")}, {"content", Value(value)}})}));
         },
         [](const std::string &root) {
             memory::Recallbank bank(root);
             return bank.load_agent_data("a", "memories").as_array().at(0).get("content")->as_string();
         }},
        {"coding store",
         [](const std::string &root, const std::string &value) {
             coding::CodingContextStore store(root);
             store.save_agent_data("a", "file_contexts", Value(Array{Value(Object{{"file_path", Value(value)}})}));
         },
         [](const std::string &root) {
             coding::CodingContextStore store(root);
             return store.load_agent_data("a", "file_contexts").as_array().at(0).get("file_path")->as_string();
         }},
        {"vector store",
         [](const std::string &root, const std::string &value) {
             store::VectorFiles files(root, {"vectors.json", "test", "[test]"});
             files.put("a", {{"v", Embedding({double(value.back() - '0'), 0.5})}});
         },
         [](const std::string &root) {
             store::VectorFiles files(root, {"vectors.json", "test", "[test]"});
             return files.read("a", [](const store::VectorMap &map) {
                 return std::to_string(int(map.find("v")->vector.floats().at(0)));
             });
         }},
    };
}

class CoarseClock : public ::testing::Test {
protected:
    void SetUp() override { files::set_fs(std::make_shared<CoarseClockFs>()); }
    void TearDown() override { files::set_fs(nullptr); }
    fakes::TempRoot tmp;
};

// Runs `step` in a child process, as another server process on the root.
void in_another_process(const std::function<void()> &step) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        step();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(CoarseClock, EveryStoreSeesAnotherProcesssSaveOfTheSameSize) {
    for (const Store &store : stores()) {
        SCOPED_TRACE(store.name);
        const std::string root = tmp / store.name;
        // Turns within one second: only a record of the writes can tell them apart.
        for (int turn = 1; turn <= 6; ++turn) {
            const std::string mine = "value " + std::to_string(turn);
            if (turn % 2) {
                store.write(root, mine);
            } else {
                in_another_process([&] { store.write(root, mine); });
            }
            EXPECT_EQ(store.read(root).back(), mine.back()) << "turn " << turn;
        }
    }
}

}  // namespace
