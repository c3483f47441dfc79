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

void check(NTSTATUS status, const char* step) {
    if (!BCRYPT_SUCCESS(status)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
        throw std::runtime_error(std::string("SHA-256 ") + step + " failed (BCrypt status " + code +
                                 ")");
    }
}

constexpr ULONG digestSize = 32;

}  // namespace

struct Sha256::State {
    std::unique_ptr<void, AlgorithmClose> algorithm;
    std::unique_ptr<void, HashDestroy> hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    check(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0), "start");
    state_->algorithm.reset(algorithm);
    // The system keeps the hash object itself (Windows 7 and later).
    BCRYPT_HASH_HANDLE hash = nullptr;
    check(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0), "start");
    state_->hash.reset(hash);
}

Sha256::~Sha256() = default;

void Sha256::update(const unsigned char* data, std::size_t size) {
    // BCryptHashData takes at most 4 GiB at a time.
    while (size > 0) {
        ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        check(BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(data), piece, 0), "update");
        data += piece;
        size -= piece;
    }
}

std::string Sha256::finishHex() {
    unsigned char digest[digestSize];
    check(BCryptFinishHash(state_->hash.get(), digest, digestSize, 0), "finish");
    return hexOf(digest, digestSize);
}

}  // namespace updater
