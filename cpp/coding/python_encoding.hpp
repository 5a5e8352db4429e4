// The encoding a Python source file declares, and the file's text read in it.
//
// A Python file may name its encoding in a comment on its first or second
// line (`# -*- coding: latin-1 -*-`, `# vim: set fileencoding=cp1252 :`), and
// the host reads the file in that codec. Finding the declaration is ours;
// decoding by a codec's name is the host's service, asked through a decoder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tv::coding {

// Decodes `bytes` with the named codec into UTF-8 text; nullopt when the codec
// is unknown, is no text codec, or cannot decode the bytes.
using CodecDecoder = std::function<std::optional<std::string>(const std::string &codec, std::string_view bytes)>;

// The codec a Python file's bytes declare, found as the host's tokenizer finds
// it: a comment line matching `^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+)` (ASCII
// word characters), on the first line or on the second when the first is
// blank or a comment and valid UTF-8. Lines end at "\n", "\r\n" or "\r". The
// name is the host's normal name: compared in lower case with "_" read as
// "-", utf-8 and utf-8-* give "utf-8", latin-1, iso-8859-1, iso-latin-1 and
// their -* forms "iso-8859-1"; any other name stays as written.
// nullopt without a declaration, and for a file that starts with a UTF-8
// byte-order mark (the host reads it as UTF-8 and refuses any other codec).
std::optional<std::string> declared_encoding(std::string_view bytes);

// The text of a Python file, line ends made "\n": in the codec its declaration
// names when `decode` reads the file in it and the text read still declares
// that codec (an ASCII-incompatible codec, such as UTF-16 or EBCDIC, cannot
// read its own declaration); otherwise, as any text file, UTF-8 with
// undecodable bytes replaced and a byte-order mark kept.
std::string python_file_text(std::string_view bytes, const CodecDecoder &decode);

}  // namespace tv::coding
