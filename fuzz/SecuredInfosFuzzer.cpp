// The load of the secured settings file over arbitrary "ciphered/data" values.
// Input byte 0, bit 0 clear: the rest is the value as it stands in the file; set:
// the rest is the plain text, enciphered here under the file's key (bit 1: with a
// checksum) and written in hexadecimal (bit 2: upper case). Bit 3 adds a plain
// member "password", which a deciphered member of that name conflicts with.
//
// The outcome must be the one the value stands for: the pairs decoded up to the
// first one that is not hexadecimal, zero bytes after, nothing decoded for an odd
// length, then deciphered, read as a JSON object with "cryptversion" 3 and
// "version" 5 and merged without a conflict; an accepted load holds exactly the
// plain members and the deciphered ones. A load changes no byte of the file, and
// no log line holds the stored value or the plain text.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kestrune/proxydb/SecuredInfos.h"
#include "torvane/cipher/AesCipherer.h"
#include "torvane/cipher/CreateCipherer.h"
#include "torvane/cipher/KeyPhrases.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkHex.h"
#include "vksystem/vkLog.h"

using vk::vkVariant;
using Map = vk::vkVariant::vkVariantMapImpl;

namespace {

constexpr uint32_t kVersion = 5;

class RecordingLog : public vk::vkLog {
 public:
  void Write(const std::string& text, vk::vkLogType, const std::string&) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

RecordingLog* gLog = nullptr;
std::string gFolder;
std::string gFile;
std::unique_ptr<zq::proxy::AesCipherer> gCipherer;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_secured_infos: %s\n", what);
    std::abort();
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the value stands for, worked out apart from the loader: true with the
// deciphered members, or false.
bool Expected(const std::string& hex, const Map& plain, Map& secrets) {
  std::vector<char> ciphered(hex.size() / 2, '\0');
  if (hex.size() % 2 == 0) {
    for (size_t i = 0; i < ciphered.size(); ++i) {
      const int high = vk::HexDigitValue(hex[2 * i]);
      const int low = vk::HexDigitValue(hex[2 * i + 1]);
      if (high < 0 || low < 0) break;
      ciphered[i] = char(high * 16 + low);
    }
  }
  std::vector<char> text;
  if (ciphered.empty() || !gCipherer->decrypt(ciphered, text)) return false;
  if (!vk::json::Json2Variant::Convert(text.data(), text.size(), secrets)) return false;
  const auto integer = [&](const char* key, int64_t value) {
    const auto found = secrets.find(key);
    return found != secrets.end() && found->second.type() == vkVariant::Integer && found->second.toInteger() == value;
  };
  if (!integer("cryptversion", 3) || !integer("version", kVersion)) return false;
  for (const auto& member : secrets)
    if (plain.count(member.first)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gLog = new RecordingLog;
  vk::vkLog::msInstance = gLog;
  // Memory-backed when there is such a folder: every input writes and reads files.
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
  std::string pattern = base + "/zq-fuzz-settings-XXXXXX";
  if (!mkdtemp(&pattern[0])) std::abort();
  static std::string root = pattern;
  gFolder = root + "/settings";
  gFile = gFolder + "/data.ini";
  const std::string secrets = root + "/secrets.conf";
  {
    std::ofstream out(secrets, std::ios::trunc);
    out << "key_phrase=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
           "iv_phrase=settings-iv-text-of-64-characters-for-the-fuzz-target-only!!!\n";
  }
  chmod(secrets.c_str(), 0600);
  setenv("KESTRUNE_SECRETS_FILE", secrets.c_str(), 1);
  std::string ivText;
  zq::proxy::BuildIvPhrase(ivText);
  if (!zq::proxy::createCipherer(gCipherer, ivText)) std::abort();
  std::atexit([] {
    std::remove(gFile.c_str());
    rmdir(gFolder.c_str());
    std::remove((root + "/secrets.conf").c_str());
    rmdir(root.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string value = rest;
  if (data[0] & 1) {
    std::vector<char> ciphered;
    Check(gCipherer->encrypt(rest.data(), int(rest.size()), (data[0] & 2) != 0, ciphered), "encrypt failed");
    value = vk::ToHexString(ciphered.data(), ciphered.size(), (data[0] & 4) != 0);
  }
  Map plain{{"ciphered", vkVariant(Map{{"data", vkVariant(value)}})}};
  if (data[0] & 8) plain["password"] = vkVariant("plain");
  std::remove(gFile.c_str());
  Check(zq::proxy::UnSecuredSaveInfos(gFolder, plain, false), "the plain save failed");
  const std::string bytes = ReadFile(gFile);

  Map plainRead;
  Check(zq::proxy::SecuredLoadInfos(kVersion, gFolder, "", plainRead, true), "the plain load failed");
  Check(plainRead.getValuePath("ciphered/data", vkVariant()).toString() == value, "the value did not round-trip");

  Map secrets;
  const bool expected = Expected(value, plainRead, secrets);
  gLog->texts.clear();
  Map out;
  const bool loaded = zq::proxy::SecuredLoadInfos(kVersion, gFolder, "", out, false);
  Check(loaded == expected, loaded ? "a load succeeded that should fail" : "a load failed that should succeed");
  if (loaded) {
    Map merged = plainRead;
    merged.insert(secrets.begin(), secrets.end());
    Check(out == merged, "the load holds other members");
  }
  Check(ReadFile(gFile) == bytes, "the load changed the file");
  // Longer than any fixed message, so that a match is a leak and not a coincidence.
  for (const std::string& line : gLog->texts) {
    Check(value.size() < 16 || line.find(value) == std::string::npos, "a log line holds the stored value");
    Check(!(data[0] & 1) || rest.size() <= 64 || line.find(rest) == std::string::npos,
          "a log line holds the plain text");
  }
  return 0;
}
