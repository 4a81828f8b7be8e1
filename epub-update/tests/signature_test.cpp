/*
 * Checks manifest signatures with key pairs generated for the run, one table row for each accepted
 * form or reason for refusal. A signature may be raw or Base64, and the public key Base64 or PEM.
 * Mismatched signatures, malformed signatures and malformed keys each have their own message.
 */
#include "epub-update/src/apply/signature.hpp"

#include <gtest/gtest.h>

#include "epub-update/tests/signing_key.hpp"

namespace kordo::update {
namespace {

// Views the text's own memory, so the result is valid only while that text lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ManifestSignature, AcceptsOnlyTheKeysOwnSignatureOfTheExactBytes) {
    const testing::SigningKey key, other;
    const std::string manifest = R"({"version":"3.1","files":[]})";
    const std::string raw = key.sign(manifest);
    struct Case {
        const char* name;
        std::string manifest, signature, public_key;
        const char* error;  // nullptr: accepted
    };
    // A single added space breaks the match, since the signature covers the exact bytes. A
    // signature cut to 63 of its 64 bytes is reported as malformed, not as a mismatch.
    const Case cases[] = {
        {"base64 with line break", manifest, key.sign_base64(manifest), key.public_base64(), nullptr},
        {"raw bytes", manifest, raw, key.public_base64(), nullptr},
        {"PEM key", manifest, key.sign_base64(manifest), key.public_pem(), nullptr},
        {"one byte more", manifest + " ", raw, key.public_base64(), "签名与更新清单不符"},
        {"another key's signature", manifest, other.sign(manifest), key.public_base64(), "签名与更新清单不符"},
        {"empty signature", manifest, "", key.public_base64(), "签名文件格式不正确"},
        {"short signature", manifest, raw.substr(0, 63), key.public_base64(), "签名文件格式不正确"},
        {"not a key", manifest, raw, "bm90IGEga2V5", "更新公钥不正确（应为 Ed25519 公钥）"},
        {"empty key", manifest, raw, "", "更新公钥不正确（应为 Ed25519 公钥）"},
    };
    for (const auto& c : cases) {
        auto r = verify_manifest_signature(bytes(c.manifest), c.signature, c.public_key);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace kordo::update
