// The records the memory retriever's steps hand each other: the analysis
// record's layout, the symbolic rules read from it, and the date a hit is
// read to have.
#include <cctype>
#include <functional>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "memory/blendfinder/record.hpp"

namespace {

using namespace tv::memory::blendfinder;

struct Record {
    std::vector<std::pair<std::string, std::string>> fields;
    void set(const char *name, const std::string &value) { fields.emplace_back(name, value); }
    std::string empty_list() const { return "[]"; }
};

TEST(BlendfinderRecords, AnalysisRecordHasItsFieldsInOrderAndNoEntities) {
    Record record;
    lay_out_analysis(record, std::string("k"), std::string("p"), std::string("t"), std::string("c"),
                     std::string("q"));
    EXPECT_EQ(record.fields, (std::vector<std::pair<std::string, std::string>>{{"keywords", "k"},
                                                                                {"persons", "p"},
                                                                                {"time_filter", "t"},
                                                                                {"entities", "[]"},
                                                                                {"complexity", "c"},
                                                                                {"original_query", "q"}}));
}

// An analysis record of optional texts: missing, none (nullopt) or a
// comma-separated list ("" is an empty one).
struct TextAnalysis {
    std::map<std::string, std::optional<std::string>> fields;
    using Value = std::optional<std::string>;

    Value item(const char *name) const { return fields.at(name); }
    Value get(const char *name) const {
        auto found = fields.find(name);
        return found == fields.end() ? std::nullopt : found->second;
    }
    bool truthy(const Value &value) const { return value && !value->empty(); }
    bool is_none(const Value &value) const { return !value; }
    std::vector<std::string> lowered(const Value &value) const {
        std::vector<std::string> out;
        std::string word;
        for (char c : *value + ",") {
            if (c != ',') word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            else out.push_back(std::exchange(word, ""));
        }
        return out;
    }
    std::function<DateRange()> range(const Value &) const {
        return [] { return DateRange{{2024, 5, 1}, {2024, 5, 2}}; };
    }
};

TEST(BlendfinderRecords, SymbolicRulesReadPersonsAndTimeFilter) {
    struct Case {
        std::map<std::string, std::optional<std::string>> fields;
        bool narrows;
        std::vector<std::string> persons;
        bool range;
    };
    for (const Case &c : std::vector<Case>{
             {{{"persons", "Ann,BOB"}, {"time_filter", std::nullopt}}, true, {"ann", "bob"}, false},
             {{{"persons", ""}, {"time_filter", "today"}}, true, {}, true},
             {{{"persons", ""}, {"time_filter", ""}}, true, {}, false},  // an empty filter narrows, reads no range
             {{{"persons", ""}, {"time_filter", std::nullopt}}, false, {}, false},
         }) {
        TextAnalysis analysis{c.fields};
        EXPECT_EQ(narrows(analysis), c.narrows);
        SymbolicQuery query = symbolic_query(analysis);
        EXPECT_EQ(query.persons, c.persons);
        EXPECT_EQ(static_cast<bool>(query.range), c.range);
    }
    // narrows reads the time filter only without persons, and fails on a missing
    // field; the symbolic query takes a missing one as none.
    TextAnalysis partial{{{"persons", "Ann"}}};
    EXPECT_TRUE(narrows(partial));
    EXPECT_THROW(narrows(TextAnalysis{{{"time_filter", "today"}}}), std::out_of_range);
    EXPECT_EQ(symbolic_query(TextAnalysis{}).persons, std::vector<std::string>{});
}

// A hit whose fields are texts ("" counts as false), read as "YYYY-MM-DD..."
// once "Z" is replaced; a text that does not start with a date, or still
// holds a "Z", does not read.
struct TextHit {
    std::map<std::string, std::string> fields;
    mutable std::vector<std::string> read;

    std::string field(const char *name) const {
        read.emplace_back(name);
        auto found = fields.find(name);
        return found == fields.end() ? "" : found->second;
    }
    bool present(const std::string &value) const { return !value.empty(); }
    std::optional<CalendarDate> date_of(std::string value, const char *from, const char *to) const {
        for (size_t at; (at = value.find(from)) != std::string::npos;) value.replace(at, std::string(from).size(), to);
        if (value.size() < 10 || value[4] != '-' || value[7] != '-') return std::nullopt;
        if (value.find('Z') != std::string::npos) return std::nullopt;  // as a reader without "Z" for UTC
        return CalendarDate{std::stoi(value.substr(0, 4)), std::stoi(value.substr(5, 2)),
                            std::stoi(value.substr(8, 2))};
    }
};

TEST(BlendfinderRecords, HitDateIsCreatedAtElseTimestampWithZAsUtc) {
    struct Case {
        std::map<std::string, std::string> fields;
        std::optional<CalendarDate> date;
        std::vector<std::string> read;
    };
    const std::vector<std::string> both{"created_at", "timestamp"};
    for (const Case &c : std::vector<Case>{
             {{{"created_at", "2024-05-01T10:00:00"}, {"timestamp", "2023-01-01"}}, CalendarDate{2024, 5, 1},
              {"created_at"}},
             {{{"created_at", ""}, {"timestamp", "2023-01-02T00:00:00Z"}}, CalendarDate{2023, 1, 2}, both},
             {{{"timestamp", "not a date"}}, std::nullopt, both},
             {{}, std::nullopt, both},
         }) {
        TextHit hit{c.fields, {}};
        EXPECT_EQ(dated(hit), c.date);
        EXPECT_EQ(hit.read, c.read);
    }
}

}  // namespace
