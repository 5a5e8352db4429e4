// Identifiers and digests.
#pragma once

#include <string>
#include <string_view>

namespace tv::ids {

std::string uuid4();                          // str(uuid.uuid4())
std::string sha256_hex(std::string_view data);  // hashlib.sha256(data).hexdigest()
// hashlib.sha256(text.encode("utf-8")).hexdigest(): a lone surrogate in the
// text (its 3-byte form) throws tv::UnicodeEncodeError as the host's encode does.
std::string sha256_hex_utf8(std::string_view text);

// hashlib.sha256() fed piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void update(std::string_view data);
    std::string hex_digest();  // once, at the end

private:
    void *ctx_;  // EVP_MD_CTX
};

}  // namespace tv::ids
