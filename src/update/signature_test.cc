/*
 * Checks signature verification against the RFC 8032 vectors, then the accepted layouts of
 * signature text, the decoder's refusals, key parsing and the key configured for the build. Hex
 * constants become raw bytes through fromHex, and toBase64 turns those into the text that Verify
 * and ParseKey read. Encoding is done by OpenSSL, so the decoder is tested against an encoder that
 * shares no code with it. The vectors serve both the Verify and the ParseKey tests.
 */
#include "update/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "update/errors.h"

namespace ombix::update {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  // Each pair of digits makes one byte, so "af82" gives 0xaf and 0x82; an odd digit at the end
  // would be dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string toBase64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL that its result does not count, hence the extra
  // byte, which the resize removes. For 64 bytes the buffer is 4 * 22 + 1 = 89 long and the text
  // 88.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  const char* key;
  const char* message;
  const char* signature;
};
// The messages are 0, 1 and 2 bytes long, so the first entry also exercises Verify with empty
// data.
const Vector kVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
};

TEST(Verify, RFC8032VectorsHoldAndTamperingFails) {
  for (const auto& v : kVectors) {
    std::string key = fromHex(v.key), msg = fromHex(v.message), sig = fromHex(v.signature);
    std::string text = toBase64(sig);
    ASSERT_EQ(text.size(), 88u);
    EXPECT_TRUE(Verify(msg, text, key).has_value()) << v.message;

    // This is the one change of message that also works for the empty vector, which has no byte to
    // flip.
    std::string longer = msg + "x";
    EXPECT_TRUE(Is(Verify(longer, text, key).error(), ErrBadSignature));
    if (!msg.empty()) {
      std::string tampered = msg;
      tampered[0] ^= 1;
      EXPECT_TRUE(Is(Verify(tampered, text, key).error(), ErrBadSignature));
    }
    std::string badSig = sig;
    badSig[10] ^= 0x40;
    EXPECT_TRUE(Is(Verify(msg, toBase64(badSig), key).error(), ErrBadSignature));
    // The altered bytes may be another key or no valid key at all; both must end in the same
    // error.
    std::string otherKey = key;
    otherKey[0] ^= 1;
    EXPECT_TRUE(Is(Verify(msg, text, otherKey).error(), ErrBadSignature));
    // Keys of 31 and 33 bytes stop at the size check, before OpenSSL sees them.
    EXPECT_TRUE(Is(Verify(msg, text, key.substr(0, 31)).error(), ErrBadSignature));
    EXPECT_TRUE(Is(Verify(msg, text, key + "x").error(), ErrBadSignature));
  }
}

TEST(Verify, SignatureTextLayout) {
  const auto& v = kVectors[1];
  std::string key = fromHex(v.key), msg = fromHex(v.message);
  std::string text = toBase64(fromHex(v.signature));
  // Wrapped lines and surrounding blanks, as signature files are often written.
  std::string wrapped = "  \n" + text.substr(0, 30) + "\r\n" + text.substr(30, 30) + "\n" + text.substr(60) + "\r\n";
  EXPECT_TRUE(Verify(msg, wrapped, key).has_value());
  EXPECT_TRUE(Verify(msg, text + "\n", key).has_value());

  // Trimming reaches only the ends and the decoder skips only line breaks, so a blank or tab
  // inside counts as a character and makes the length 89.
  std::string spaced = text.substr(0, 40) + " " + text.substr(40);
  std::string tabbed = text.substr(0, 40) + "\t" + text.substr(40);
  std::string urlSafe = text;
  for (char& c : urlSafe) c = c == '+' ? '-' : (c == '/' ? '_' : c);
  // 64 bytes leave one over after groups of three, so the text ends in "=="; cutting at 86 removes
  // just that padding.
  std::string unpadded = text.substr(0, 86);
  std::string short63 = toBase64(fromHex(v.signature).substr(0, 63));
  // 65 bytes also encode to 88 characters, so only the decoded size tells this text from a good
  // one.
  std::string long65 = toBase64(fromHex(v.signature) + "x");
  for (const auto& bad : {spaced, tabbed, unpadded, short63, long65, std::string(""), std::string("not base64")}) {
    auto r = Verify(msg, bad, key);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrBadSignature));
    EXPECT_EQ(r.error().Text(), "the update manifest's signature is not valid");
  }
  // The two texts differ only if the signature's Base64 contains '+' or '/'; without either, there
  // is nothing to refuse.
  if (urlSafe != text) {
    EXPECT_FALSE(Verify(msg, urlSafe, key).has_value());
  }
}

TEST(DecodeBase64, StrictStandardForm) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zh==", nullptr},  // unused bits set
      {"Zm9=", nullptr},
      {"Zg=", nullptr},
      {"Zg", nullptr},
      {"Z===", nullptr},
      {"Zg==Zg==", nullptr},  // padding in the middle
      {"Zm 9v", nullptr},
      {"Zm9v-_==", nullptr},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  // The explicit length keeps the NUL in the string. Built from the pointer alone it would end
  // there as "Zm9v", which decodes.
  std::string withNul("Zm9v\0YmFy", 9);
  EXPECT_FALSE(DecodeBase64(withNul).has_value());
}

TEST(ParseKey, FormsAndErrors) {
  std::string key = fromHex(kVectors[0].key);
  auto ok = ParseKey("  " + toBase64(key) + "\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, key);

  for (const char* empty : {"", "  \t\n"}) {
    auto r = ParseKey(empty);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrNoUpdateKey));
    EXPECT_EQ(r.error().Text(), "this build has no update key, so it will not update itself");
  }
  // The 31-byte and 33-byte keys both encode to 44 characters, as a good key does, so the decoded
  // size must give them away. The other two fail in the decoder, by length 43 and by a foreign
  // character.
  for (const std::string& bad : {toBase64(key.substr(0, 31)), toBase64(key + "x"), toBase64(key).substr(0, 43),
                                 std::string("!") + toBase64(key).substr(1)}) {
    auto r = ParseKey(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_FALSE(Is(r.error(), ErrNoUpdateKey));
    EXPECT_EQ(r.error().Text(), "the update key is malformed");
  }
}

TEST(UpdateKey, BuildSettingDecodesOrIsAbsent) {
  // The configure step admits only the empty text or 44 Base64 characters.
  auto r = ParseKey(updateKey());
  // The build's configuration decides which branch runs, so one build covers only one of them.
  if (updateKey().empty()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrNoUpdateKey));
  } else {
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
}

}  // namespace
}  // namespace ombix::update
