/*
 * Writes and reads a settings file in which one enciphered hexadecimal value can stand beside
 * plain members. A secured save takes the settings through JSON, encryption and hexadecimal text
 * into the file; a load goes the same way back, checks two version members and only then merges
 * the secrets with the plain part. Both directions get their cipherer from one helper, so they
 * agree on the IV text.
 */
#include "kestrune/proxydb/SecuredInfos.h"

#include <memory>
#include <vector>

#include "torvane/cipher/AesCipherer.h"
#include "torvane/cipher/CreateCipherer.h"
#include "torvane/cipher/KeyPhrases.h"
#include "torvane/cipher/SecureWipe.h"
#include "vkjson/Json2Variant.h"
#include "vksystem/vkDirUtils.h"
#include "vksystem/vkHex.h"
#include "vksystem/vkIniFile.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace proxy {

namespace {

const char kCipheredSection[] = "ciphered";
const char kCipheredKey[] = "data";
// Written by each secured save and compared for equality on load, so a changed value here makes
// the files saved before it fail to load.
constexpr int64_t kCryptVersion = 3;

// The cipherer of the settings file, or null (the toolkit has logged why).
std::unique_ptr<AesCipherer> settingsCipherer() {
  WipedBuffer<std::string> ivText;
  BuildIvPhrase(ivText.value);
  std::unique_ptr<AesCipherer> cipherer;
  if (!createCipherer(cipherer, ivText.value)) return nullptr;
  return cipherer;
}

// A missing key or a value of another type, such as the text "3", is no match; nothing is
// converted.
bool isInteger(const vk::vkVariant::vkVariantMapImpl& map, const char* key, int64_t expected) {
  const auto found = map.find(key);
  return found != map.end() && found->second.type() == vk::vkVariant::Integer && found->second.toInteger() == expected;
}

// The rights are part of the save: a file that keeps its old, wider rights is not
// saved as asked.
bool saveFile(const std::string& path, const vk::vkVariant::vkVariantMapImpl& content) {
  return vk::SaveIniFile(path, content, true) && vk::vkDirUtils::GrantAllFilePermissionsUtf8(path);
}

// "<folder>/data.ini" with the folder made; empty when there is no folder.
std::string GetInfosFilePath(const std::string& folder) {
  // Must come before path.back() below, which needs a string that is not empty.
  if (folder.empty()) return std::string();
  std::string path = folder;
  // For example "conf\daemon" becomes "conf/daemon/" and the result is "conf/daemon/data.ini".
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.back() != '/') path += '/';
  // A load comes through here too, so it makes a missing folder before it finds that there is no
  // file.
  if (!vk::vkDirUtils::MkpathUtf8(path)) return std::string();
  return path + "data.ini";
}

}  // namespace

bool SecuredSaveInfos(uint32_t version, const std::string& folder, const std::string&,
                      const vk::vkVariant::vkVariantMapImpl& settings) {
  WipedBuffer<std::string> json;
  {
    vk::vkVariant::vkVariantMapImpl copy(settings);
    // Set after the copy, so these two values replace members of the same names in the caller's
    // settings.
    copy["cryptversion"] = vk::vkVariant(kCryptVersion);
    copy["version"] = vk::vkVariant(static_cast<long long>(version));
    if (!vk::json::Json2Variant::Convert(copy, json.value, false)) return false;
  }
  const std::string path = GetInfosFilePath(folder);
  if (path.empty()) return false;
  std::vector<char> ciphered;
  {
    const std::unique_ptr<AesCipherer> cipherer = settingsCipherer();
    if (!cipherer || !cipherer->encrypt(json.value.data(), int(json.value.size()), true, ciphered)) return false;
  }
  vk::vkVariant::vkVariantMapImpl content;
  content[kCipheredSection] = vk::vkVariant(vk::vkVariant::vkVariantMapImpl{
      {kCipheredKey, vk::vkVariant(vk::ToHexString(ciphered.data(), ciphered.size()))}});
  return saveFile(path, content);
}

bool UnSecuredSaveInfos(const std::string& folder, const vk::vkVariant::vkVariantMapImpl& settings,
                        bool onlyIfExists) {
  const std::string path = GetInfosFilePath(folder);
  if (path.empty()) return false;
  // The folder has been made by now, even when the answer is false for want of the file.
  if (onlyIfExists && !vk::vkDirUtils::FileExistsUtf8(path)) return false;
  return saveFile(path, settings);
}

bool SecuredLoadInfos(uint32_t version, const std::string& folder, const std::string&,
                      vk::vkVariant::vkVariantMapImpl& out, bool plainOnly) {
  out.clear();
  const std::string path = GetInfosFilePath(folder);
  if (path.empty() || !vk::vkDirUtils::FileExistsUtf8(path)) return false;
  if (!vk::LoadIniFile(path, out)) return false;
  // Leaves before any cipherer is made, so the plain part can be read even where deciphering would
  // fail.
  if (plainOnly) return true;

  const std::string hex = out.getValuePath("ciphered/data", vk::vkVariant()).toString();
  // Half the length in bytes, all zero first; an odd length is not decoded, and the
  // first pair that is not hexadecimal ends the decoding.
  WipedBuffer<std::vector<char>> ciphered(hex.size() / 2);
  if (hex.size() % 2 == 0 && !ciphered.value.empty())
    vk::DecodeHexPairs(hex.data(), ciphered.value.size(), ciphered.value.data());
  // A text of fewer than two digits ends here as well, since 1 / 2 gives 0 bytes.
  if (ciphered.value.empty()) {
    vk::vkCritical() << "ciphered/data is empty";
    return false;
  }

  WipedBuffer<std::vector<char>> plain;
  {
    const std::unique_ptr<AesCipherer> cipherer = settingsCipherer();
    if (!cipherer || !cipherer->decrypt(ciphered.value, plain.value)) return false;
  }
  vk::vkVariant::vkVariantMapImpl secrets;
  if (!vk::json::Json2Variant::Convert(plain.value.data(), plain.value.size(), secrets)) {
    vk::vkCritical() << "Stored data : invalid json data";
    return false;
  }
  // The format is checked before the caller's content version, so a file that differs in both is
  // reported for its format.
  if (!isInteger(secrets, "cryptversion", kCryptVersion)) {
    vk::vkCritical() << "Stored data : invalid crypt version";
    return false;
  }
  if (!isInteger(secrets, "version", version)) {
    vk::vkCritical() << "Stored data : invalid content version";
    return false;
  }
  for (const auto& member : secrets) {
    // At this point `out` also holds the section "ciphered" itself, so a secret of that name is a
    // conflict too.
    if (out.count(member.first)) {
      vk::vkCritical() << "Key conflict between General and ciphered sections : " << member.first;
      return false;
    }
    out.insert(member);
  }
  return true;
}

}  // namespace proxy
}  // namespace zq
