// The engine's failure types, all of them. The binding edge maps each to the
// Python exception it stands for in one place (cpp/bind/edge/errors.cpp);
// module bindings only let them propagate.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A write refused because the same thread has a load-change-save of the same
// files open (store/open_change.hpp); it passes every handler that reports
// and goes on, since the caller must see it.
struct ReentrantWrite : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// "'list' object has no attribute 'get'": a stored value of the wrong kind
// met an operation the host would look up as a method.
struct AttributeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Text holding a lone surrogate met an explicit UTF-8 encode (hashing).
// The message is the host's: "'utf-8' codec can't encode character '\udc80'
// in position 3: surrogates not allowed".
struct UnicodeEncodeError : std::runtime_error {
    UnicodeEncodeError(std::string object, size_t start, size_t end)
        : std::runtime_error("surrogates not allowed"),
          object(std::move(object)), start(start), end(end) {}
    std::string object;  // the text (UTF-8 with surrogates in 3-byte form)
    size_t start, end;   // code point positions
};

// A pattern that does not compile (the host's re.error is a ValueError).
struct RegexError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tv

namespace tv::files {

// An OS-level failure, with the host's OSError text:
// "[Errno 2] No such file or directory: 'x.py'". The binding edge raises
// OSError(err or None, reason or None, path, None, path2) from the fields,
// which the host turns into the matching subclass with the same text.
struct OSError : std::runtime_error {
    // "[Errno 2] No such file or directory: 'x.py'"; err 0 stands for the
    // host's errno None ("[Errno None] None: 'x'").
    OSError(int err, std::string path);
    // "[Errno 2] No such file or directory: 'a' -> 'b'" (os.rename).
    OSError(int err, std::string path, std::string path2);
    // "[Errno 2] No such file or directory": no file name (os.getcwd, a
    // failed write to an open file).
    explicit OSError(int err);
    // "[Errno 22] Not a regular file: 'fifo'": our own reason for an errno.
    static OSError with_reason(int err, std::string reason, std::string path);

    int err;
    std::string path;
    std::string path2;
    std::string reason;       // the strerror text; empty when err is 0
    bool has_path = true;
    bool has_path2 = false;

private:
    OSError(int err, std::string reason, std::string path, std::string path2, bool has_path,
            bool has_path2);
};

// Bytes that are not valid UTF-8, with the host's UnicodeDecodeError text:
// "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte".
struct UnicodeDecodeError : std::invalid_argument {
    UnicodeDecodeError(std::string_view bytes, size_t start, size_t end, std::string reason);
    std::string object;  // the bytes that failed to decode, as the host keeps them
    size_t start, end;   // byte positions of the bad subpart, end exclusive
    std::string reason;  // "invalid start byte", "invalid continuation byte", "unexpected end of data"
};

}  // namespace tv::files

namespace tv::json {

// A syntax error, carrying what `json.JSONDecodeError` carries. Positions count
// code points, as the host's do. what() is the host's str(): "Expecting value:
// line 1 column 1 (char 0)".
struct ParseError : std::runtime_error {
    ParseError(std::string msg, size_t pos, size_t lineno, size_t colno);
    std::string msg;   // "Expecting value"
    size_t pos;        // code point offset into the document
    size_t lineno;     // 1-based
    size_t colno;      // 1-based
    std::string file;  // the store file it was read from, if any: shown as a note
};

// The document is not valid UTF-8 (the host raises UnicodeDecodeError while
// decoding the bytes, before parsing). what() is the host's text: "'utf-8'
// codec can't decode byte 0xff in position 3: invalid start byte".
struct DecodeError : std::runtime_error {
    DecodeError(std::string reason, size_t start, size_t end, unsigned char byte);
    std::string reason;  // "invalid start byte", "invalid continuation byte", "unexpected end of data"
    size_t start, end;   // byte range of the undecodable sequence
};

// Nesting deeper than json::kMaxDepth (the host's RecursionError).
struct DepthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tv::json

namespace tv {
class Embedding;
}  // namespace tv

namespace tv::layers {

// A failure of a foreign object: a caller's own embedding client, store or
// vector store that the engine calls through the binding. Carries the
// original error, so the binding can raise it again unchanged; what() is its
// text (the host's str() of it).
struct ForeignError : std::runtime_error {
    ForeignError(std::string message, std::shared_ptr<void> original, bool interrupt)
        : std::runtime_error(std::move(message)),
          original(std::move(original)), interrupt(interrupt) {}
    // Out of line, so the type has one identity across the modules that
    // throw and catch it.
    ~ForeignError() override;
    std::shared_ptr<void> original;
    // An interruption or exit request rather than an ordinary error: the
    // engine passes it on and never handles it.
    bool interrupt;
};

// Whether a failure passes every handler that reports a failure and goes on:
// an interruption of the host (a ForeignError marked so), a lack of memory or
// a refused re-entrant write.
bool passes_on(const std::exception &error);

// Thrown by an embedding client that failed part-way through converting a
// batch result: `converted` holds the vectors before the bad one, `returned`
// how many vectors the client returned in all. Never reaches the host.
struct EmbedBatchError : std::runtime_error {
    EmbedBatchError(std::string message, std::vector<Embedding> converted, size_t returned);
    ~EmbedBatchError() override;
    std::vector<Embedding> converted;
    size_t returned;
};

}  // namespace tv::layers
