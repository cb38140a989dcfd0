#pragma once

#include <cstdint>
#include <string>

#include "kestrune/KestruneExport.h"
#include "vksystem/vkVariant.h"

namespace zq {
namespace proxy {

// A daemon's settings file "<folder>/data.ini" (see vk::LoadIniFile for the
// mapping), with one ciphered section: "ciphered/data" holds, as lowercase
// hexadecimal text, the secret settings written as JSON (plus "cryptversion" 3 and
// the caller's content "version") and enciphered with libKestrune's key phrase and
// the settings IV text of its secrets file (see KeyPhrases.h), checksum included.
//
// The folder's backslashes become "/"; a missing folder is created; an empty folder
// fails every call. Saves merge into the file (members not written survive) and
// leave it readable by its owner and group only (0640). No function throws, keeps
// state or takes a lock; two processes writing one file are not guarded against.
// The second text argument of the secured forms takes no part.

// Writes `settings` as the ciphered section; the file's plain members stay.
KESTRUNE_API bool SecuredSaveInfos(uint32_t version, const std::string& folder, const std::string& unused,
                                   const vk::vkVariant::vkVariantMapImpl& settings);
// Writes `settings` as plain members and sections. `onlyIfExists` and no file:
// false, nothing written.
KESTRUNE_API bool UnSecuredSaveInfos(const std::string& folder, const vk::vkVariant::vkVariantMapImpl& settings,
                                     bool onlyIfExists);
// Reads the file into `out`: its plain members and sections (the ciphered section
// still in hexadecimal), then, unless `plainOnly`, every deciphered member,
// "cryptversion" and "version" included, which must be the integers 3 and
// `version`. A deciphered key that the plain part already has fails the load
// ("Key conflict between General and ciphered sections : " + key). On false the
// content of `out` is not defined (a refused merge leaves part of it there): do not
// use it.
KESTRUNE_API bool SecuredLoadInfos(uint32_t version, const std::string& folder, const std::string& unused,
                                   vk::vkVariant::vkVariantMapImpl& out, bool plainOnly);

}  // namespace proxy
}  // namespace zq
