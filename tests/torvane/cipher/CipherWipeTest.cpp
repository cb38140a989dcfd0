// Secrets must be overwritten before their memory goes back to the allocator.
// This program replaces the global allocation functions with ones that, while a
// probe is armed, search every block released through them for the secrets of the
// test; a find means some copy of a key, IV or phrase was released unwiped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "CipherTestSupport.h"
#include "torvane/cipher/CreateCipherer.h"
#include "torvane/cipher/KeyPhrases.h"
#include "torvane/cipher/SecureWipe.h"

namespace {

constexpr std::size_t kHeader = 16;  // keeps malloc's alignment and holds the size

struct Probe {
  bool armed = false;
  std::vector<std::string> needles;  // filled before arming
  std::vector<std::string> found;    // reserved before arming, so it never allocates
};
Probe gProbe;

void Inspect(const char* block, std::size_t size) {
  if (!gProbe.armed) return;
  for (const std::string& needle : gProbe.needles) {
    if (size < needle.size()) continue;
    for (std::size_t i = 0; i + needle.size() <= size; ++i) {
      if (std::memcmp(block + i, needle.data(), needle.size()) == 0) {
        if (gProbe.found.size() < gProbe.found.capacity()) gProbe.found.push_back(needle);
        break;
      }
    }
  }
}

void* Allocate(std::size_t size) {
  char* base = static_cast<char*>(std::malloc(size + kHeader));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &size, sizeof size);
  return base + kHeader;
}

void Release(void* block) {
  if (block == nullptr) return;
  char* base = static_cast<char*>(block) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, base, sizeof size);
  Inspect(static_cast<const char*>(block), size);
  std::free(base);
}

// Arms the probe for one scope; the findings are read after it ends. Pass an
// lvalue: a temporary released while armed would be found itself.
class Armed {
 public:
  explicit Armed(const std::vector<std::string>& needles) {
    gProbe.needles = needles;
    gProbe.found.clear();
    gProbe.found.reserve(64);
    gProbe.armed = true;
  }
  ~Armed() { gProbe.armed = false; }
};

std::string Text(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

const std::string kPhrase = "5d8a1f0c3b7e29d4a6c1f08e7b3d5a9c2e4f6a8b0c1d3e5f7a9b2c4d6e8f0a1b";
const std::string kIvText = "wipe test iv text";

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = Allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

using zq::proxy::AesCipherer;
using zq::proxy::AesKey;

TEST(CipherWipe, TheProbeSeesASecretReleasedUnwiped) {
  const std::string needle = kPhrase.substr(0, 32);
  const std::vector<std::string> needles = {needle};
  {
    Armed armed(needles);
    std::string leaked = kPhrase;
  }
  EXPECT_EQ(gProbe.found, std::vector<std::string>{needle});
}

TEST(CipherWipe, KeysAreWipedWhenSetClearedAssignedOrDestroyed) {
  const std::vector<char> bytes = ciphertest::FromHex(kPhrase);
  const std::vector<char> other(32, 'o');
  const std::vector<std::string> needles = {Text(bytes).substr(0, 16)};
  {
    Armed armed(needles);
    AesKey key;
    key.set(bytes, zq::proxy::AesModeCbc);
    AesKey copy(key);
    AesKey assigned;
    assigned = key;
    assigned = AesKey();
    copy.set(other, zq::proxy::AesModeCbc);
    key.clear();
    AesKey destroyed(copy);
    destroyed.set(bytes, zq::proxy::AesModeOfb);
  }
  EXPECT_TRUE(gProbe.found.empty());
}

TEST(CipherWipe, CiphererWipesKeyAndIvOnEveryDrop) {
  const std::vector<char> bytes = ciphertest::FromHex(kPhrase);
  std::vector<char> iv;
  AesCipherer::ivFromText(kIvText, iv);
  const std::vector<char> shortIv(iv.begin(), iv.begin() + 8);
  AesKey key;
  key.set(bytes, zq::proxy::AesModeCbc);
  AesKey otherKey;
  otherKey.set(std::vector<char>(16, 'o'), zq::proxy::AesModeCbc);
  const std::vector<char> data(64, 'd');
  const std::vector<std::string> needles = {Text(bytes).substr(0, 16), Text(iv), Text(shortIv)};
  {
    Armed armed(needles);
    AesCipherer cipherer(key, iv);
    std::vector<char> framed;
    std::vector<char> plain;
    cipherer.encrypt(data, true, framed);
    cipherer.decrypt(framed, plain);
    AesCipherer copy(cipherer);
    AesCipherer assigned;
    assigned = cipherer;
    assigned.init(otherKey, std::vector<char>(16, 'i'));
    copy.init(key, shortIv);  // fails: the IV is zeroed, the key kept until the next drop
    AesCipherer temporary(key, iv);
    temporary = AesCipherer();
  }
  EXPECT_TRUE(gProbe.found.empty()) << gProbe.found.size();
}

namespace {

// A CBC cipherer of the test's phrase and IV text, or with the empty key the
// pass-through one.
AesCipherer TestCipherer(bool keyed) {
  std::vector<char> iv;
  AesCipherer::ivFromText(kIvText, iv);
  AesKey key;
  key.set(keyed ? ciphertest::FromHex(kPhrase) : std::vector<char>(), zq::proxy::AesModeCbc);
  return AesCipherer(key, iv);
}

}  // namespace

// A decrypt that fails after deciphering ("Fail to finish decrypt", "Checksum
// error") wipes what it deciphered before the output's memory can be released.
TEST(CipherWipe, FailedDecryptsWipeWhatTheyDeciphered) {
  const AesCipherer cipherer = TestCipherer(true);
  const std::string secret = "deciphered secret, 32 bytes long";
  std::vector<char> framed;
  ASSERT_TRUE(cipherer.encrypt(std::vector<char>(secret.begin(), secret.end()), true, framed));
  ASSERT_EQ(framed.size(), 65u);  // header, 2 data blocks, the checksum block, the padding block
  // A bit flipped in the checksum block spoils the padding; one in the first byte
  // spoils the checksum, and of the second data block only its first byte.
  const std::vector<std::string> needles = {secret.substr(17)};
  for (std::size_t flipped : {std::size_t(1 + 2 * 16 + 15), std::size_t(1)}) {
    std::vector<char> changed = framed;
    changed[flipped] = static_cast<char>(changed[flipped] ^ 0x01);
    bool deciphered = true;
    {
      Armed armed(needles);
      std::vector<char> plain;
      deciphered = cipherer.decrypt(changed, plain);
    }
    EXPECT_FALSE(deciphered) << flipped;
    EXPECT_TRUE(gProbe.found.empty()) << flipped;
  }
}

// An output vector too small for the result must not let the vector reallocate on
// its own: its old block, released then, holds what the caller kept in it (here an
// earlier secret, whole or beyond a size cut short).
TEST(CipherWipe, AGrowingOutputWipesTheCallersOldBlock) {
  const AesCipherer keyed = TestCipherer(true);
  const AesCipherer passThrough = TestCipherer(false);
  const std::vector<char> data(64, 'd');
  std::vector<char> keyedFrame;
  std::vector<char> passThroughFrame;
  ASSERT_TRUE(keyed.encrypt(data, true, keyedFrame));
  ASSERT_TRUE(passThrough.encrypt(data, true, passThroughFrame));

  const std::string earlier = "earlier secret of the caller";
  const std::vector<std::string> needles = {earlier.substr(8)};
  struct Case {
    const char* name;
    std::function<bool(std::vector<char>&)> call;
  };
  const Case cases[] = {
      {"keyed decrypt", [&](std::vector<char>& out) { return keyed.decrypt(keyedFrame, out); }},
      {"pass-through decrypt", [&](std::vector<char>& out) { return passThrough.decrypt(passThroughFrame, out); }},
      {"keyed encrypt", [&](std::vector<char>& out) { return keyed.encrypt(data, true, out); }},
  };
  for (const Case& c : cases) {
    for (std::size_t keptSize : {earlier.size(), std::size_t(4)}) {
      SCOPED_TRACE(std::string(c.name) + ", size kept " + std::to_string(keptSize));
      std::vector<char> out(earlier.begin(), earlier.end());
      out.resize(keptSize);
      bool done = false;
      {
        Armed armed(needles);
        done = c.call(out);
      }
      EXPECT_TRUE(done);
      EXPECT_TRUE(gProbe.found.empty());
      EXPECT_GT(out.size(), earlier.size());
    }
  }
}

TEST(CipherWipe, CreateCiphererWipesThePhraseTheFileAndTheKeyOnEveryPath) {
  ciphertest::TempDir dir;
  const std::vector<char> bytes = ciphertest::FromHex(kPhrase);
  std::vector<char> iv;
  AesCipherer::ivFromText(kIvText, iv);
  // The bad phrase decodes 31 bytes before its last pair fails.
  const std::string badPhrase = kPhrase.substr(0, 62) + "zz";
  const std::string good = dir.write("good.conf", "key_phrase=" + kPhrase + "\niv_phrase=" + kPhrase + "\n", 0600);
  const std::string bad = dir.write("bad.conf", "key_phrase=" + badPhrase + "\n", 0600);
  const std::string refused = dir.write("refused.conf", "key_phrase=" + kPhrase + "\n", 0644);
  const std::vector<std::string> needles = {kPhrase.substr(0, 32), kPhrase.substr(32), Text(bytes).substr(0, 16),
                                            Text(iv)};
  const std::vector<char> data(64, 'd');

  const std::vector<std::string> paths = {good, bad, refused};
  for (const std::string& path : paths) {
    ciphertest::ScopedEnv env("TORVANE_SECRETS_FILE", path);
    bool made = false;
    {
      Armed armed(needles);
      std::unique_ptr<AesCipherer> cipherer;
      made = zq::proxy::createCipherer(cipherer, kIvText);
      if (cipherer) {
        std::vector<char> framed;
        cipherer->encrypt(data, true, framed);
      }
      std::string phrase;
      zq::proxy::BuildIvPhrase(phrase);
      zq::proxy::SecureWipe(phrase);
    }
    EXPECT_EQ(made, path == good) << path;
    EXPECT_TRUE(gProbe.found.empty()) << path << ": " << gProbe.found.size() << " unwiped";
  }
}
