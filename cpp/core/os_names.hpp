// Path text <-> the bytes the operating system takes, as the host's
// os.fsencode / os.fsdecode on POSIX (UTF-8 with surrogateescape): a file
// name that is not valid UTF-8 reaches the host as text holding U+DC80..DCFF,
// one per raw byte. Every path handed to a system call goes through
// `os_bytes`; every name read back from one through `os_text`.
#pragma once

#include <string>
#include <string_view>

namespace tv::files {

// os.fsencode: the 3-byte forms of U+DC80..DCFF become the bytes 0x80..0xFF.
// Any other lone surrogate throws tv::UnicodeEncodeError with the host's
// positions ("surrogates not allowed").
std::string os_bytes(std::string_view text);

// os.fsdecode: well-formed UTF-8 is kept, every other byte b becomes the
// 3-byte form of U+DC00 + b.
std::string os_text(std::string_view bytes);

}  // namespace tv::files
