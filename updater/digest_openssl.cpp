#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "updater/digest.h"

namespace updater {
namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

void check(int ok, const char* step) {
    if (ok != 1) throw std::runtime_error(std::string("SHA-256 ") + step + " failed");
}

}  // namespace

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, DigestFree> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->context) throw std::runtime_error("SHA-256 context could not be made");
    check(EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr), "start");
}

Sha256::~Sha256() = default;

void Sha256::update(const unsigned char* data, std::size_t size) {
    check(EVP_DigestUpdate(state_->context.get(), data, size), "update");
}

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(state_->context.get(), digest, &length), "finish");
    return hexOf(digest, length);
}

}  // namespace updater
