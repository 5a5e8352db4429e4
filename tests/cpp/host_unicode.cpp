/*
 * Builds the host's character table by running one python script over every code point and parsing
 * what it prints. The script emits a P line (code point, flag bits) only where the flag set
 * changes from the previous code point, plus L and U lines for case mappings that differ from the
 * character. load expands these runs into one entry per code point. host_unicode builds the table
 * once and caches it, or gives nullptr when no host python is found.
 */
#include "host_unicode.hpp"

#include <optional>
#include <sstream>

#include "host_python.hpp"

namespace tv::testing {
namespace {

constexpr const char *kScript = R"PY(
import re, sys
out = []
prev = None
word = re.compile(r"\w")
for c in range(0x110000):
    ch = chr(c)
    f = (ch.isspace() | ch.isalnum() << 1 | ch.isalpha() << 2 | ch.isdecimal() << 3
         | ch.isdigit() << 4 | ch.isnumeric() << 5 | ch.isupper() << 6 | ch.islower() << 7
         | ch.isprintable() << 8 | bool(word.match(ch)) << 9
         | (len(("a" + ch + "b").splitlines()) == 2) << 10
         | (("A" + ch + "\u03a3").lower()[-1] == "\u03c2") << 11
         | (("A\u03a3" + ch).lower()[1] == "\u03c2") << 12)
    if f != prev:
        out.append("P %x %x" % (c, f))
        prev = f
    lo, up = ch.lower(), ch.upper()
    if lo != ch:
        out.append("L %x %s" % (c, ",".join("%x" % ord(x) for x in lo)))
    if up != ch:
        out.append("U %x %s" % (c, ",".join("%x" % ord(x) for x in up)))
sys.stdout.write("\n".join(out) + "\n")
)PY";

std::u32string parse_cps(const std::string &list) {
    std::u32string out;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(static_cast<char32_t>(std::stoul(item, nullptr, 16)));
    return out;
}

HostUnicode load() {
    HostUnicode h;
    h.properties.assign(0x110000, 0);
    std::stringstream in(run_host_python(kScript));
    std::string kind, cp_hex, value;
    std::vector<std::pair<char32_t, uint16_t>> runs;
    while (in >> kind >> cp_hex >> value) {
        char32_t cp = static_cast<char32_t>(std::stoul(cp_hex, nullptr, 16));
        if (kind == "P")
            runs.emplace_back(cp, static_cast<uint16_t>(std::stoul(value, nullptr, 16)));
        else
            (kind == "L" ? h.lower : h.upper)[cp] = parse_cps(value);
    }
    for (size_t r = 0; r < runs.size(); ++r) {
        // A run lasts up to the next run's start, and the last run lasts to 0x110000; e.g. runs
        // starting at 0x0 and 0x9 fill 0..8 with the first run's flags.
        char32_t end = r + 1 < runs.size() ? runs[r + 1].first : 0x110000;
        for (char32_t cp = runs[r].first; cp < end; ++cp) h.properties[cp] = runs[r].second;
    }
    return h;
}

}  // namespace

const HostUnicode *host_unicode() {
    static const std::optional<HostUnicode> table =
        host_python().empty() ? std::nullopt : std::optional<HostUnicode>(load());
    return table ? &*table : nullptr;
}

}  // namespace tv::testing
