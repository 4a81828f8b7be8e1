/*
 * Checks a manifest's Ed25519 signature with OpenSSL. verify_manifest_signature first turns the
 * key text into an EVP_PKEY, then the signature text into 64 raw bytes, and only then verifies the
 * manifest bytes in a single call. Each stage that fails ends the check with its own message. No
 * state outlives a call, and the OpenSSL objects are freed by their smart pointers on every
 * return.
 */
#include "epub-update/src/apply/signature.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <string>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"

namespace kordo::update {

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey read_public_key(std::string_view text) {
    text = core::trim(text);
    if (text.starts_with("-----BEGIN")) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                      BIO_free);
        if (!bio) return nullptr;
        Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        // A PEM block can hold another kind of key, such as RSA, so the type is checked before the
        // key is accepted.
        if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
        return key;
    }
    auto raw = core::base64_decode_lenient(text);
    if (!raw || raw->size() != KEY_BYTES) return nullptr;
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
}

std::optional<std::string> read_signature(std::string_view text) {
    // Tested before any trimming, because raw signature bytes may happen to look like white space
    // at either end.
    if (text.size() == SIGNATURE_BYTES) {
        // 64 Base64 characters would decode to 48 bytes, so 64 bytes are the raw form.
        return std::string(text);
    }
    auto decoded = core::base64_decode_lenient(core::trim(text));
    if (!decoded || decoded->size() != SIGNATURE_BYTES) return std::nullopt;
    return decoded;
}

}  // namespace

core::Result<void> verify_manifest_signature(std::span<const std::uint8_t> manifest, std::string_view signature,
                                             std::string_view public_key) {
    Pkey key = read_public_key(public_key);
    if (!key) return core::fail("更新公钥不正确（应为 Ed25519 公钥）");
    auto sig = read_signature(signature);
    if (!sig) return core::fail("签名文件格式不正确");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so no digest may be named here, and the message has to be given
    // whole to EVP_DigestVerify.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return core::fail("无法校验签名");
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                    manifest.data(), manifest.size());
    // Only 1 means a match; 0 is a mismatch and negative values are other errors, so testing for
    // non-zero would accept an error.
    if (ok != 1) return core::fail("签名与更新清单不符");
    return {};
}

}  // namespace kordo::update
