// SHA-1, HMAC-SHA1 and RC4 on guest records against published vectors, and refused ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/guest_memory.h"
#include "kernel/services/common.h"
#include "kernel/services/crypto.h"
#include "services_fixture.h"

namespace {

constexpr uint32_t CTX = 0x1000, DIGEST = 0x1100, DATA = 0x2000, KEY = 0x8000, STATE = 0x9000;

std::string hex(const std::string &b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

class CryptoTest : public ServicesTest {
 protected:
  std::string sha1(const std::string &message) {
    put(DATA, message.data(), message.size());
    xbox_XcSHAInit(CTX);
    xbox_XcSHAUpdate(CTX, DATA, (uint32_t)message.size());
    xbox_XcSHAFinal(CTX, DIGEST);
    return hex(bytes(DIGEST, 20));
  }
  std::string hmac(const std::string &key, const std::string &data) {
    put(KEY, key.data(), key.size());
    put(DATA, data.data(), data.size());
    xbox_XcHMAC(KEY, (uint32_t)key.size(), DATA, (uint32_t)data.size(), 0, 0, DIGEST);
    return hex(bytes(DIGEST, 20));
  }
};

TEST_F(CryptoTest, Sha1MatchesPublishedDigests) {
  EXPECT_EQ(sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST_F(CryptoTest, Sha1ContextKeepsTheGuestLayout) {
  xbox_XcSHAInit(CTX);
  EXPECT_EQ(guest_read32(CTX), 0x67452301u);
  EXPECT_EQ(guest_read32(CTX + 16), 0xC3D2E1F0u);
  put(DATA, "abcdefgh", 8);
  xbox_XcSHAUpdate(CTX, DATA, 3);
  EXPECT_EQ(guest_read32(CTX + 20), 24u);  // bit count, low half
  EXPECT_EQ(guest_read32(CTX + 24), 0u);
  EXPECT_EQ(bytes(CTX + 28, 3), "abc");    // the block buffer
}

TEST_F(CryptoTest, SplitUpdatesGiveTheSameDigest) {
  std::string message;
  for (int i = 0; i < 128; i++) message += (char)(i * 7 + 3);
  std::string whole = sha1(message);
  xbox_XcSHAInit(CTX);
  xbox_XcSHAUpdate(CTX, DATA, 1);
  xbox_XcSHAUpdate(CTX, DATA + 1, 63);
  xbox_XcSHAUpdate(CTX, DATA + 64, 64);
  xbox_XcSHAFinal(CTX, DIGEST);
  EXPECT_EQ(hex(bytes(DIGEST, 20)), whole);
}

TEST_F(CryptoTest, HmacMatchesRfc2202) {
  EXPECT_EQ(hmac(std::string(20, '\x0b'), "Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hmac("Jefe", "what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hmac(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST_F(CryptoTest, LongKeyEqualsItsDigestAsKey) {
  std::string key(80, '\xaa');
  std::string data = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
  std::string long_key = hmac(key, data);
  EXPECT_EQ(long_key, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91");
  sha1(key);
  std::string key_digest = bytes(DIGEST, 20);
  EXPECT_EQ(hmac(key_digest, data), long_key);
}

TEST_F(CryptoTest, HmacPartsAreOptional) {
  std::string whole = hmac("Jefe", "what do ya want for nothing?");
  // Data 1 missing, data 2 present.
  xbox_XcHMAC(KEY, 4, 0, 12, DATA, 28, DIGEST);
  EXPECT_EQ(hex(bytes(DIGEST, 20)), whole);
  // Split over both parts.
  xbox_XcHMAC(KEY, 4, DATA, 10, DATA + 10, 18, DIGEST);
  EXPECT_EQ(hex(bytes(DIGEST, 20)), whole);
}

TEST_F(CryptoTest, Rc4MatchesPublishedKeystreamAndRoundTrips) {
  put(KEY, "Key", 3);
  put(DATA, "Plaintext", 9);
  xbox_XcRC4Key(STATE, 3, KEY);
  xbox_XcRC4Crypt(STATE, 4, DATA);  // state carries over between calls
  xbox_XcRC4Crypt(STATE, 5, DATA + 4);
  EXPECT_EQ(hex(bytes(DATA, 9)), "bbf316e8d940af0ad3");
  xbox_XcRC4Key(STATE + 0x200, 3, KEY);
  xbox_XcRC4Crypt(STATE + 0x200, 9, DATA);
  EXPECT_EQ(bytes(DATA, 9), "Plaintext");
}

TEST_F(CryptoTest, RangesOutsideGuestMemoryAreRefused) {
  // Lengths near 4 GiB and buffers at the end of the window leave guest memory untouched.
  put(DATA, "abc", 3);
  xbox_XcSHAInit(CTX);
  std::string before = bytes(CTX, SHA1_CONTEXT_BYTES);
  xbox_XcSHAUpdate(CTX, DATA, 0xFFFFFFF0u);
  xbox_XcSHAUpdate(CTX, RAM - 2, 3);
  xbox_XcSHAUpdate(RAM - 40, DATA, 3);
  EXPECT_EQ(bytes(CTX, SHA1_CONTEXT_BYTES), before);
  memset(memory_.host(DIGEST), 0x77, 20);
  xbox_XcHMAC(KEY, 0xFFFFFFFFu, DATA, 3, 0, 0, DIGEST);
  xbox_XcHMAC(KEY, 4, DATA, 0xFFFFF000u, 0, 0, DIGEST);
  EXPECT_EQ(bytes(DIGEST, 20), std::string(20, '\x77'));
  put(KEY, "Key", 3);
  xbox_XcRC4Key(STATE, 3, KEY);
  std::string state = bytes(STATE, RC4_STATE_BYTES);
  xbox_XcRC4Crypt(STATE, 0xFFFFFFFFu, DATA);
  EXPECT_EQ(bytes(STATE, RC4_STATE_BYTES), state);
}

std::vector<std::string> lines;
void capture(int level, const char *category, const char *text) {
  lines.push_back(std::to_string(level) + " " + category + " " + text);
}

TEST_F(CryptoTest, PublicKeyStubsWriteNothing) {
  static const KernelServiceHooks hooks = {capture, nullptr, nullptr, nullptr};
  xbox_ServiceSetHooks(&hooks);
  lines.clear();
  memset(memory_.host(DATA), 0x55, 64);
  EXPECT_EQ(xbox_XcModExp(DATA, DATA + 16, DATA + 32, DATA + 48, 4), 0u);
  EXPECT_EQ(xbox_XcPKEncPublic(DATA, DATA + 16, DATA + 32), 0u);
  EXPECT_EQ(xbox_XcVerifyPKCS1Signature(DATA, DATA, DATA), 1u);
  EXPECT_EQ(xbox_XcPKDecPrivate(DATA, DATA + 16, DATA + 32), 0u);
  EXPECT_EQ(xbox_XcPKGetKeySize(DATA), 0u);
  EXPECT_EQ(bytes(DATA, 64), std::string(64, '\x55'));
  xbox_ServiceSetHooks(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"1 CRYPTO XcModExp: stubbed", "1 CRYPTO XcPKEncPublic: stubbed (no Xbox Live)",
                                             "1 CRYPTO XcPKDecPrivate: stubbed (no Xbox Live)"}));
}

}  // namespace
