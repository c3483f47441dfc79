/*
 * Implements Digest on Windows with BCrypt. The constructor opens an MD5 or SHA-256 provider and
 * creates a hash object on it. update feeds data in pieces, and finishHex finishes into a fixed
 * buffer and formats the result with hexOf. State owns both handles; every BCrypt status is
 * checked, and a failure throws std::runtime_error naming the algorithm, the step and the status.
 */
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "updater/digest.h"

namespace updater {
namespace {

struct AlgorithmClose {
    void operator()(BCRYPT_ALG_HANDLE algorithm) const {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};
struct HashDestroy {
    void operator()(BCRYPT_HASH_HANDLE hash) const { BCryptDestroyHash(hash); }
};

}  // namespace

// hash is declared after algorithm, so it is destroyed first and the provider is closed only after
// its hash object is gone.
struct Digest::State {
    const char* name;
    ULONG size;
    std::unique_ptr<void, AlgorithmClose> algorithm;
    std::unique_ptr<void, HashDestroy> hash;

    void check(NTSTATUS status, const char* step) const {
        if (!BCRYPT_SUCCESS(status)) {
            char code[16];
            // A status of 5, for example, reads "0x00000005".
            std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
            throw std::runtime_error(std::string(name) + " " + step + " failed (BCrypt status " +
                                     code + ")");
        }
    }
};

Digest::Digest(Algorithm algorithm) : state_(std::make_unique<State>()) {
    const bool md5 = algorithm == Algorithm::md5;
    state_->name = md5 ? "MD5" : "SHA-256";
    state_->size = md5 ? 16 : 32;
    BCRYPT_ALG_HANDLE provider = nullptr;
    state_->check(BCryptOpenAlgorithmProvider(
                      &provider, md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM, nullptr, 0),
                  "start");
    // Taken into ownership at once, so a failure to create the hash still closes the provider.
    state_->algorithm.reset(provider);
    // The system keeps the hash object itself (Windows 7 and later).
    BCRYPT_HASH_HANDLE hash = nullptr;
    state_->check(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0), "start");
    state_->hash.reset(hash);
}

Digest::~Digest() = default;

void Digest::update(const unsigned char* data, std::size_t size) {
    // BCryptHashData takes at most 4 GiB at a time.
    while (size > 0) {
        // A size_t can exceed ULONG, so data goes in pieces of at most 1 GiB: 3 GiB takes three
        // calls.
        ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        // BCryptHashData takes a non-const pointer but does not change the data.
        state_->check(BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(data), piece, 0),
                      "update");
        data += piece;
        size -= piece;
    }
}

std::string Digest::finishHex() {
    // Thirty-two bytes hold either result: 16 for MD5, 32 for SHA-256.
    unsigned char digest[32];
    state_->check(BCryptFinishHash(state_->hash.get(), digest, state_->size, 0), "finish");
    return hexOf(digest, state_->size);
}

}  // namespace updater
