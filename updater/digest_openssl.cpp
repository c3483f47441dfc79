/*
 * Implements Digest with OpenSSL's EVP interface. State holds the algorithm's name for messages
 * and one context. The constructor starts the context with MD5 or SHA-256, update feeds it, and
 * finishHex finishes it and formats the bytes with hexOf.
 */
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "updater/digest.h"

namespace updater {
namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

const char* nameOf(Digest::Algorithm algorithm) {
    return algorithm == Digest::Algorithm::md5 ? "MD5" : "SHA-256";
}

}  // namespace

struct Digest::State {
    const char* name;
    // Made with State; it may be null, which the constructor checks before any use.
    std::unique_ptr<EVP_MD_CTX, DigestFree> context{EVP_MD_CTX_new()};

    void check(int ok, const char* step) const {
        if (ok != 1) throw std::runtime_error(std::string(name) + " " + step + " failed");
    }
};

// Aggregate initialisation sets name; the context comes from its default member initialiser.
Digest::Digest(Algorithm algorithm) : state_(std::make_unique<State>(nameOf(algorithm))) {
    if (!state_->context) {
        throw std::runtime_error(std::string(state_->name) + " context could not be made");
    }
    const EVP_MD* md = algorithm == Algorithm::md5 ? EVP_md5() : EVP_sha256();
    state_->check(EVP_DigestInit_ex(state_->context.get(), md, nullptr), "start");
}

Digest::~Digest() = default;

void Digest::update(const unsigned char* data, std::size_t size) {
    // EVP_DigestUpdate takes a size_t length, so any size goes in one call.
    state_->check(EVP_DigestUpdate(state_->context.get(), data, size), "update");
}

std::string Digest::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // length is 16 for MD5 and 32 for SHA-256.
    state_->check(EVP_DigestFinal_ex(state_->context.get(), digest, &length), "finish");
    return hexOf(digest, length);
}

}  // namespace updater
