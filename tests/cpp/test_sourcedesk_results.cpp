// The coding facade's tool results as the engine lays them out.
#include <gtest/gtest.h>

#include <string>

#include "coding/sourcedesk.hpp"
#include "core/json.hpp"

namespace {

using namespace tv;
namespace desk = coding::desk;

// Builds the expected layouts from JSON text.
Value parsed(const char *text) { return json::parse(text); }

// Each case pairs a built result with the JSON it must equal. An empty listing path shows as "/";
// items, sha and diff are null; a failed snapshot or comparison gives an error message; the
// performance report wraps the profile, where 3.0 / 2 gives 1.5.
TEST(ToolResults, LayoutsAndErrorTexts) {
    struct Case {
        Value made;
        const char *expected;
    };
    const Case cases[] = {
        {desk::listing_result("", 0), R"({"status": "ok", "path": "/", "items": null, "count": 0})"},
        {desk::listing_result("files/python", 3), R"({"status": "ok", "path": "files/python", "items": null,
                                                      "count": 3})"},
        {desk::snapshot_result(true, "v1"), R"({"status": "ok", "sha": null, "message": "v1"})"},
        {desk::snapshot_result(false, "v1"),
         R"j({"status": "error",
              "message": "Snapshot failed. Is .brisol initialized? (Requires brisol DAG backend)"})j"},
        {desk::comparison_result(true, "a1", "b2"), R"({"status": "ok", "sha_a": "a1", "sha_b": "b2", "diff": null})"},
        {desk::comparison_result(false, "a1", "b2"),
         R"({"status": "error",
             "message": "Could not compare snapshots a1 vs b2. Check SHAs or .brisol availability."})"},
        {desk::performance_report(parsed(R"({"search": {"total_ms": 3.0, "count": 2}})")),
         R"({"status": "ok", "profile": {"search": {"avg_ms": 1.5, "count": 2}}})"},
        {desk::error_result("x"), R"({"status": "error", "message": "x"})"},
    };
    // The expected text is streamed into the failure message to name the failing case.
    for (const Case &c : cases) EXPECT_EQ(c.made, parsed(c.expected)) << c.expected;
}

}  // namespace
