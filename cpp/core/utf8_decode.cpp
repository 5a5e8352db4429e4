// UTF-8 decoding as the host's codec does it, strict or with "replace".
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "files.hpp"

namespace tv::files {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

struct Invalid {
    size_t length;       // bytes in the maximal subpart, at least 1
    const char *reason;  // the host's reason text
};

// Length of the well-formed sequence at p[0..avail), or 0 with `bad` set to
// the maximal subpart that the host replaces by one U+FFFD. Surrogates
// (ED A0..BF) and overlong forms are ill-formed.
size_t sequence_at(const unsigned char *p, size_t avail, Invalid &bad) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 == 0xE0) {
        need = 3, lo = 0xA0;
    } else if (b0 == 0xED) {
        need = 3, hi = 0x9F;
    } else if (b0 >= 0xE1 && b0 <= 0xEF) {
        need = 3;
    } else if (b0 == 0xF0) {
        need = 4, lo = 0x90;
    } else if (b0 == 0xF4) {
        need = 4, hi = 0x8F;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 4;
    } else {
        bad = {1, "invalid start byte"};
        return 0;
    }
    for (size_t i = 1; i < need; ++i) {
        if (i >= avail) {
            bad = {i, "unexpected end of data"};
            return 0;
        }
        const unsigned char c = p[i];
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) {
            bad = {i, "invalid continuation byte"};
            return 0;
        }
    }
    return need;
}

// Offset of the first ill-formed byte (bytes.size() when all is well).
size_t first_invalid(std::string_view bytes, Invalid &bad) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // ASCII runs, eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const size_t len = sequence_at(p + i, n - i, bad);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

}  // namespace

UnicodeDecodeError::UnicodeDecodeError(std::string_view bytes, size_t start, size_t end,
                                       std::string reason)
    : std::invalid_argument([&] {
          char head[96];
          if (end - start == 1)
              std::snprintf(head, sizeof head, "'utf-8' codec can't decode byte 0x%02x in position %zu: ",
                            static_cast<unsigned char>(bytes[start]), start);
          else
              std::snprintf(head, sizeof head, "'utf-8' codec can't decode bytes in position %zu-%zu: ",
                            start, end - 1);
          return head + reason;
      }()),
      object(bytes), start(start), end(end), reason(std::move(reason)) {}

std::string decode_utf8_strict(std::string_view bytes) {
    Invalid bad{};
    const size_t at = first_invalid(bytes, bad);
    if (at != bytes.size()) throw UnicodeDecodeError(bytes, at, at + bad.length, bad.reason);
    return std::string(bytes);
}

std::string decode_utf8_replace(std::string_view bytes) {
    Invalid bad{};
    size_t at = first_invalid(bytes, bad);
    if (at == bytes.size()) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    size_t done = 0;
    while (at != bytes.size()) {
        out.append(bytes.substr(done, at - done));
        out += kReplacement;
        done = at + bad.length;
        const size_t next = first_invalid(bytes.substr(done), bad);
        at = done + next;
    }
    out.append(bytes.substr(done));
    return out;
}

std::string universal_newlines(std::string_view text) {
    size_t cr = text.find('\r');
    if (cr == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    while (cr != std::string_view::npos) {
        out.append(text.substr(done, cr - done));
        out += '\n';
        done = cr + 1;
        if (done < text.size() && text[done] == '\n') ++done;
        cr = text.find('\r', done);
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace tv::files
