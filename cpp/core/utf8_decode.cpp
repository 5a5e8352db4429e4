// UTF-8 decoding as the host's codec does it, strict or with "replace".
#include <cstdio>

#include "core/files.hpp"
#include "core/utf8_valid.hpp"

namespace tv::files {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The bytes of a file: surrogates are ill-formed there.
size_t first_invalid(std::string_view bytes, utf8::Invalid &bad) {
    // Refused makes the 3-byte surrogate forms ED A0..BF ill-formed here.
    return utf8::first_invalid<utf8::Surrogates::Refused>(bytes, bad);
}

}  // namespace

// One bad byte is reported by its hex value; a longer subpart is reported as an inclusive range,
// so start 4 and end 6 give "position 4-5".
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
    utf8::Invalid bad{};
    const size_t at = first_invalid(bytes, bad);
    // On success the bytes are returned unchanged, since well-formed UTF-8 is already its own
    // decoded text.
    if (at != bytes.size()) throw UnicodeDecodeError(bytes, at, at + bad.length, bad.reason);
    return std::string(bytes);
}

std::string decode_utf8_replace(std::string_view bytes) {
    utf8::Invalid bad{};
    size_t at = first_invalid(bytes, bad);
    // Fast path: input with nothing ill-formed is copied once, without a scan loop.
    if (at == bytes.size()) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    size_t done = 0;
    while (at != bytes.size()) {
        out.append(bytes.substr(done, at - done));
        out += kReplacement;
        // Each maximal subpart becomes one U+FFFD and scanning resumes after it. For example,
        // "a\xE2\x82b" stops at 'b' with length 2 and yields "a", U+FFFD, "b".
        done = at + bad.length;
        const size_t next = first_invalid(bytes.substr(done), bad);
        at = done + next;
    }
    out.append(bytes.substr(done));
    return out;
}

// Both "\r\n" and a lone "\r" become "\n"; "a\r\r\nb" gives "a\n\nb".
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
