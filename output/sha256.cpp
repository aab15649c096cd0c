// SPDX-License-Identifier: MIT
#include "output/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/share.h"

// Computes SHA-256 through libcrypto's EVP calls, with the running digest kept in a state whose
// ctx is null while no digest runs. sha256_begin allocates the context, sha256_add feeds it, and
// either finish function takes the result and frees the context through sha256_discard, so the
// same state can be begun again. With no digest running, adding does nothing and finishing gives
// an empty string or false. sha256_of_file goes through the whole cycle on a state of its own.
bool sha256_begin(sha256_state& s) {
    // The digest needs nothing of the system's OpenSSL configuration (a
    // site's openssl.cnf would only cost memory and start-up time).
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    (void)initialised;
    sha256_discard(s);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return false;
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return false;
    }
    // Stored only once the digest is initialised, so a failed begin leaves ctx null.
    s.ctx = ctx;
    return true;
}

void sha256_add(sha256_state& s, const void* data, std::size_t n) {
    if (s.ctx != nullptr && n > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(s.ctx), data, n);
}

std::string sha256_finish(sha256_state& s) {
    if (s.ctx == nullptr) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(s.ctx), md, &n);
    sha256_discard(s);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        // High four bits first: 0xA5 gives "a5".
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

bool sha256_finish_bytes(sha256_state& s, std::uint8_t (&out)[32]) {
    if (s.ctx == nullptr) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(s.ctx), md, &n);
    sha256_discard(s);
    if (n != sizeof out) return false;
    std::memcpy(out, md, sizeof out);
    return true;
}

void sha256_discard(sha256_state& s) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(s.ctx));
    s.ctx = nullptr;
}

bool sha256_of_file(const char* path, std::string& hex) {
    const int fd = platform::open_regular(path, O_RDONLY);
    if (fd < 0) return false;
    sha256_state s;
    if (!sha256_begin(s)) {
        ::close(fd);
        // Set after the close, which could change errno itself.
        errno = ENOMEM;
        return false;
    }
    static unsigned char buf[1 << 16];
    while (true) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Kept across the clean-up, so that the caller sees the read's error.
            const int e = errno;
            sha256_discard(s);
            ::close(fd);
            errno = e;
            return false;
        }
        if (r == 0) break;
        sha256_add(s, buf, std::size_t(r));
    }
    ::close(fd);
    hex = sha256_finish(s);
    return true;
}
