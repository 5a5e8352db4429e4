// The freshness hash of a source file, streamed: the file (or its bytes read
// before) is decoded with replacement, its line ends translated and the
// result hashed block by block.
#include <cstring>

#include "core/files.hpp"
#include "core/ids.hpp"

namespace tv::files {

namespace {

constexpr size_t kBlock = size_t(1) << 20;

// Bytes a UTF-8 sequence starting with `lead` spans (1 for anything that is
// no multi-byte lead: the decoder handles it on its own).
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// Where the decoded text of `bytes` may be cut when more follows: before a
// sequence the block does not finish, and before a final "\r" (it may be the
// first half of "\r\n"). Decoding each part on its own then gives what
// decoding the whole would.
size_t safe_cut(std::string_view bytes) {
    size_t cut = bytes.size();
    for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const size_t at = bytes.size() - back;
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        if (c < 0x80) break;
        if (c >= 0xC0) {
            if (sequence_length(c) > back) cut = at;
            break;
        }
    }
    if (cut > 0 && bytes[cut - 1] == '\r') --cut;
    return cut;
}

// The hash of the decoded text of the blocks that `read` hands to its
// argument, in order.
template <class Read>
std::string hash_blocks(Read &&read) {
    ids::Sha256 digest;
    std::string pending;
    auto feed = [&](std::string_view text) { digest.update(universal_newlines(decode_utf8_replace(text))); };
    read([&](std::string_view block) {
        // Only the few bytes held back from the last block are copied.
        if (!pending.empty()) {
            pending.append(block);
            block = pending;
        }
        const size_t cut = safe_cut(block);
        feed(block.substr(0, cut));
        pending = std::string(block.substr(cut));
    });
    feed(pending);
    return digest.hex_digest();
}

}  // namespace

std::string text_sha256_replace(const std::string &path) {
    return hash_blocks([&](const auto &take) { fs().read_blocks(path, kBlock, take); });
}

std::string text_sha256_replace_bytes(std::string_view bytes) {
    return hash_blocks([&](const auto &take) {
        for (size_t at = 0; at < bytes.size(); at += kBlock) take(bytes.substr(at, kBlock));
    });
}

}  // namespace tv::files
