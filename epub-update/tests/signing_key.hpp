#pragma once
// An Ed25519 key pair made by the test, to sign update manifests the way the
// maker's release does.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "epub-core/src/base/crypto.hpp"

namespace kordo::testing {

class SigningKey {
public:
    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
            throw std::runtime_error("no Ed25519 key");
        key_.reset(key);
    }

    // Base64 of the 32 raw public key bytes.
    std::string public_base64() const {
        unsigned char raw[32];
        std::size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
        return core::base64_encode(std::string_view(reinterpret_cast<const char*>(raw), n));
    }
    std::string public_pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key_.get());
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(n));
    }

    // The 64 raw signature bytes of `message`.
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return std::string(reinterpret_cast<const char*>(sig), n);
    }
    // As "update.json.sig" is published: Base64 and a line break.
    std::string sign_base64(std::string_view message) const { return core::base64_encode(sign(message)) + "\n"; }

private:
    struct Free {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace kordo::testing
