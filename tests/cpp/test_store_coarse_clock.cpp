// Processes sharing a root on a file system whose file times move once a
// second and whose renames hand a freed inode number out again: another
// process's save of the same size then leaves size, times and inode all as
// they were, and each store must still see it.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
files::Stat coarse(const std::string &path, files::Stat st) {
    if (st.kind != files::Kind::Regular) return st;
    st.mtime_ns -= st.mtime_ns % 1000000000;
    st.ctime_ns -= st.ctime_ns % 1000000000;
    st.mtime = double(st.mtime_ns / 1000000000);
    st.inode = std::hash<std::string>()(path) | 1;
    return st;
}

class CoarseClockFs final : public fakes::PassThroughFs {
public:
    files::Stat stat(const std::string &path) override { return coarse(path, real().stat(path)); }

    // The real write, as this file system shows its stat, noting the
    // longest piece handed over: a document's kept item text comes whole.
    files::Stat write_below_pieces(const files::Folder &root, const std::string &rel,
                                   const files::TextPieces &produce) override {
        longest_piece = 0;
        const files::Stat written = real().write_below_pieces(root, rel, [&](const files::TextPut &put) {
            produce([&](std::string_view piece) {
                longest_piece = std::max(longest_piece.load(), piece.size());
                put(piece);
            });
        });
        return coarse(paths::join(root.path, rel), written);
    }

    std::atomic<size_t> longest_piece{0};  // of the last write in this process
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
    void SetUp() override { files::set_fs(fs); }
    void TearDown() override { files::set_fs(nullptr); }
    std::shared_ptr<CoarseClockFs> fs = std::make_shared<CoarseClockFs>();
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

// A store whose file holds a long item (its text kept by the store, not
// rendered again at each save) and a short one, as the test drives it.
struct LongItemStore {
    const char *name;
    std::function<void(const std::string &root, const std::string &long_text)> start;
    // Changes the short item only; what it must read as then, given what it
    // read as before.
    std::function<std::string(const std::string &root, const std::string &before, int turn)> touch;
    std::function<void(const std::string &root, const std::string &long_text)> rewrite_long;
    // The short item as touch shows it, and the long item's text.
    std::function<std::pair<std::string, std::string>(const std::string &root)> read;
};

std::vector<LongItemStore> long_item_stores() {
    auto memory_content = [](const Value &list, const char *id) {
        for (const Value &m : list.as_array())
            if (m.get("id")->as_string() == id) return m.get("content")->as_string();
        return std::string();
    };
    auto context = [](const Value &list, const char *path) -> const Value & {
        for (const Value &r : list.as_array())
            if (r.get("file_path")->as_string() == path) return r;
        throw std::runtime_error(std::string("no record of ") + path);
    };
    auto store_context = [](const std::string &root, const char *path, const std::string &text) {
        coding::CodingContextStore store(root);
        store.store_file_context("a", path, text, "auto", "", Value(), "", 0.25);
    };
    return {
        {"memory store",
         [](const std::string &root, const std::string &long_text) {
             memory::Recallbank bank(root);
             bank.save_agent_data("a", "memories",
                                  Value(Array{Value(Object{{"id", Value("short")}, {"content", Value("value 0")}}),
                                              Value(Object{{"id", Value("long")}, {"content", Value(long_text)}})}));
         },
         [](const std::string &root, const std::string &, int turn) {
             memory::Recallbank bank(root);
             const std::string value = "value " + std::to_string(turn % 10);
             bank.update_memory("a", "short", Object{{"content", Value(value)}});
             return value;
         },
         [](const std::string &root, const std::string &long_text) {
             memory::Recallbank bank(root);
             bank.update_memory("a", "long", Object{{"content", Value(long_text)}});
         },
         [=](const std::string &root) {
             memory::Recallbank bank(root);
             const Value list = bank.load_agent_data("a", "memories");
             return std::make_pair(memory_content(list, "short"), memory_content(list, "long"));
         }},
        {"coding store",
         [=](const std::string &root, const std::string &long_text) {
             store_context(root, "short.py", "x = 1");
             store_context(root, "long.py", long_text);
         },
         [](const std::string &root, const std::string &before, int) {
             coding::CodingContextStore store(root);
             store.retrieve_file_context("a", "short.py");
             return std::to_string(std::stoi(before) + 1);  // its access counted
         },
         [=](const std::string &root, const std::string &long_text) { store_context(root, "long.py", long_text); },
         [=](const std::string &root) {
             coding::CodingContextStore store(root);
             const Value list = store.load_agent_data("a", "file_contexts");
             const Value &short_record = context(list, "short.py");
             const Value &long_record = context(list, "long.py");
             return std::make_pair(std::to_string(short_record.get("access_count")->as_int()),
                                   long_record.get("chunks")->as_array().at(0).get("content")->as_string());
         }},
    };
}

// The long item's kept text is written while this process wrote its file
// last, and the item made from what the file holds once another process
// rewrote it (same size, same second, same inode: only the record of writes
// tells).
TEST_F(CoarseClock, ALongItemIsKeptOnlyWhileThisProcessWroteItsFileLast) {
    const size_t kLong = (size_t(1) << 20) + 4096;
    const std::string first(kLong, 'a'), second(kLong, 'b');
    for (const LongItemStore &store : long_item_stores()) {
        SCOPED_TRACE(store.name);
        const std::string root = tmp / store.name;
        store.start(root, first);
        std::string long_now = first;
        for (int turn = 1; turn <= 6; ++turn) {
            SCOPED_TRACE("turn " + std::to_string(turn));
            if (turn == 3) {
                in_another_process([&] { store.rewrite_long(root, second); });
                long_now = second;
            }
            const std::string shown = store.touch(root, store.read(root).first, turn);
            const auto [short_now, long_read] = store.read(root);
            EXPECT_EQ(short_now, shown);
            // The coding store's chunk starts with a line of its own.
            EXPECT_TRUE(long_read.ends_with(long_now)) << "the long item is not the last one written";
            // Turn 1 keeps the text of the item made at the start, turn 3 of
            // the item read again: the turns after write it whole.
            const bool whole = fs->longest_piece > kLong;
            EXPECT_EQ(whole, turn != 1 && turn != 3) << "longest piece " << fs->longest_piece;
        }
    }
}

}  // namespace
