// Identifiers and digests checked against the host's uuid and hashlib (python3.13).
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/ids.hpp"

namespace {

using namespace tv::ids;

// Draws 2000 identifiers; each must match the version-4 text layout in lowercase hex, with the
// first digit of the third group fixed at 4 and the first digit of the fourth group one of 8, 9, a
// or b.
TEST(Ids, Uuid4HasTheHostsShapeVersionAndVariant) {
    static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = uuid4();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        // Index 19 is the first character of the fourth group (8 hex digits, dash, 4, dash, 4,
        // dash), the one carrying the variant bits.
        variants.insert(id[19]);
        seen.insert(id);
    }
    // All 2000 must be distinct: a repeat leaves the set smaller and fails here.
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(variants.size(), 4u);  // the two free variant bits are random
}

// Every row goes through both the byte digest and the UTF-8 text digest, and both must give the
// same hex, even for the row holding a NUL and a 0xff byte.
TEST(Ids, Sha256HexMatchesHashlib) {
    struct Row {
        std::string data;
        const char *hex;
    };
    const Row rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("a\0b\xff", 4), "a37cc3026aae4d519e0b19c298fa913b4dccfdf0658cbccbb7deaa0226d5acdb"},
        {"é\n", "edd3a863872a04239eb29ad4bc12fc892b3d4ae57cc7e786a3697816f8e141c2"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Row &r : rows) {
        // Failures are labelled by input length, since the million-byte row is too long to print.
        EXPECT_EQ(sha256_hex(r.data), r.hex) << r.data.size();
        EXPECT_EQ(sha256_hex_utf8(r.data), r.hex) << r.data.size();
    }
}

TEST(Ids, Sha256OfTextWithSurrogatesFailsLikeTheHostsEncode) {
    // (text, start, end) as UnicodeEncodeError reports them: a run of
    // surrogates is one error, positions in code points.
    struct Row {
        std::string text;
        size_t start, end;
    };
    // In the third row the two-byte character counts as one code point, so the first surrogate is
    // at 2, not 3; the second surrogate, after "c", is a separate run, and only the first run is
    // reported.
    const Row rows[] = {
        {"a\xed\xb2\x80\xed\xb2\x81" "b", 1, 3},
        {"\xed\xb3\xbf", 0, 1},
        {"\xc3\xa9" "b\xed\xb2\x80" "c\xed\xb2\x81", 2, 3},
    };
    for (const Row &r : rows) {
        try {
            sha256_hex_utf8(r.text);
            // Reached only when nothing was thrown; ADD_FAILURE records the failure and goes on
            // with the next row.
            ADD_FAILURE() << "no error for " << r.text;
        } catch (const tv::UnicodeEncodeError &e) {
            EXPECT_EQ(e.start, r.start);
            EXPECT_EQ(e.end, r.end);
            EXPECT_EQ(e.object, r.text);
        }
    }
}

}  // namespace
