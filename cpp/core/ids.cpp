#include "core/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/errors.hpp"

namespace tv::ids {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// OpenSSL frees its state at exit unless told not to, while a daemon thread
// may still be hashing: it is set up when the library loads, before any use,
// to keep its state for the life of the process.
[[maybe_unused]] const bool kOpenSslKept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

void append_hex(std::string &out, const unsigned char *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
}

// The kernel's CSPRNG; OpenSSL's seeded generator where getrandom is missing.
void random_bytes(unsigned char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
            throw std::runtime_error("no random source available");
        }
    }
}

bool is_surrogate_at(std::string_view s, size_t i) {
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
           static_cast<unsigned char>(s[i + 1]) >= 0xA0 && static_cast<unsigned char>(s[i + 1]) <= 0xBF &&
           (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Throws the host's encode error for the first run of surrogates. Every
// surrogate starts with 0xED, so a byte search skips the plain text.
void check_encodable(std::string_view text) {
    size_t i = text.find('\xED');
    while (i != std::string_view::npos && !is_surrogate_at(text, i)) i = text.find('\xED', i + 1);
    if (i == std::string_view::npos) return;
    size_t start = 0;
    for (size_t k = 0; k < i; ++k) start += !is_continuation(static_cast<unsigned char>(text[k]));
    size_t end = start;
    while (is_surrogate_at(text, i)) {
        i += 3;
        ++end;
    }
    throw UnicodeEncodeError(std::string(text), start, end);
}

}  // namespace

std::string uuid4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    append_hex(out, b, 4);
    out += '-';
    append_hex(out, b + 4, 2);
    out += '-';
    append_hex(out, b + 6, 2);
    out += '-';
    append_hex(out, b + 8, 2);
    out += '-';
    append_hex(out, b + 10, 6);
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    std::string out;
    out.reserve(2 * len);
    append_hex(out, md, len);
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_));
        throw std::runtime_error("SHA-256 digest failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

void Sha256::update(std::string_view data) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), data.data(), data.size()) != 1)
        throw std::runtime_error("SHA-256 digest failed");
}

std::string Sha256::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), md, &len) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    std::string out;
    append_hex(out, md, len);
    return out;
}

std::string sha256_hex_utf8(std::string_view text) {
    check_encodable(text);
    return sha256_hex(text);
}

}  // namespace tv::ids
