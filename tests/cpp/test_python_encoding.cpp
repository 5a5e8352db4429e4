// The encoding a Python file declares, checked against what python3.13 does
// when it runs the file, and the text read through a decoder.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coding/python_encoding.hpp"

namespace {

using tv::coding::declared_encoding;
using tv::coding::python_file_text;

TEST(PythonEncoding, DeclarationFormsAsTheHostReadsThem) {
    struct Case {
        std::string bytes;
        std::optional<std::string> codec;
    };
    const Case cases[] = {
        {"# -*- coding: latin-1 -*-\n", "iso-8859-1"},                 // emacs
        {"# vim: set fileencoding=cp1252 :\n", "cp1252"},               // vim
        {"#!/usr/bin/env python\n# coding=iso-8859-15\n", "iso-8859-15"},  // second line after a comment
        {"\n# coding: latin-1\n", "iso-8859-1"},                        // second line after a blank one
        {" \t\f# coding: koi8-r\n", "koi8-r"},
        {"# coding is good, coding: cp1252\n", "cp1252"},  // the first "coding" a name follows
        {"# coding: \n# coding: cp1252\n", "cp1252"},      // no name on the first line
        {"# coding: UTF_8-sig\n", "utf-8"},
        {"# coding: Latin_1-x\n", "iso-8859-1"},
        {"# coding: latin1\n", "latin1"},  // the host's codec registry knows it
        {"# coding: no-such-codec\n", "no-such-codec"},
        {"# -*- coding: latin-1 -*- (c) Jos\xe9\n", "iso-8859-1"},  // bytes after the name are the codec's
        {"# coding: cp1252\rx = 1\r", "cp1252"},
        {"\r# coding: cp1252\r", "cp1252"},
        {"# coding:latin-1", "iso-8859-1"},
        {"x = 1\n# coding: latin-1\n", std::nullopt},  // the first line is code
        {"x = 1  # coding: latin-1\n", std::nullopt},  // not the line's only content
        {"#!python\n#\n# coding: latin-1\n", std::nullopt},  // third line
        {"# caf\xe9\n# coding: latin-1\n", std::nullopt},     // a first line that is no UTF-8
        {"\xEF\xBB\xBF# coding: latin-1\n", std::nullopt},    // a byte-order mark means UTF-8
        {"\xEF\xBB\xBF# coding: utf-8\n", std::nullopt},
        {"# coding= \n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(declared_encoding(c.bytes), c.codec) << c.bytes;
}

// Decodes iso-8859-1 as the host does; "utf-16" reads the ASCII bytes of a
// file as the host's UTF-16 would (pairs of bytes, one character each); any
// other codec is unknown.
struct FakeCodecs {
    std::vector<std::string> asked;

    std::optional<std::string> operator()(const std::string &codec, std::string_view bytes) {
        asked.push_back(codec);
        std::string out;
        if (codec == "iso-8859-1") {
            for (unsigned char c : bytes) {
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else {
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
            }
            return out;
        }
        if (codec == "utf-16") return std::string(bytes.size() / 2, '?');
        return std::nullopt;
    }
};

TEST(PythonEncoding, FileTextInTheDeclaredCodecOrAsAnyTextFile) {
    struct Case {
        std::string bytes, text;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"# coding: latin-1\r\ndef caf\xe9():\r\n    pass\r\n", "# coding: latin-1\ndef caf\u00e9():\n    pass\n",
         {"iso-8859-1"}},
        {"# coding: no-such-codec\nx = '\xe9'\n", "# coding: no-such-codec\nx = '\uFFFD'\n", {"no-such-codec"}},
        // A codec that cannot read its own declaration is not the file's.
        {"# coding: utf-16\nx = 1\n", "# coding: utf-16\nx = 1\n", {"utf-16"}},
        {"# coding: utf-8\r\nx = '\xe9'\n", "# coding: utf-8\nx = '\uFFFD'\n", {}},
        {"\xEF\xBB\xBF# coding: latin-1\nx = '\xe9'\n", "\xEF\xBB\xBF# coding: latin-1\nx = '\uFFFD'\n", {}},
        {"x = 'caf\xc3\xa9'\r", "x = 'caf\u00e9'\n", {}},
    };
    for (const auto &c : cases) {
        FakeCodecs codecs;
        EXPECT_EQ(python_file_text(c.bytes, std::ref(codecs)), c.text) << c.bytes;
        EXPECT_EQ(codecs.asked, c.asked) << c.bytes;
    }
}

}  // namespace
