#pragma once

#include <memory>
#include <string>

#include "torvane/cipher/AesCipherer.h"
#include "torvane/cipher/CipherNamespace.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

// Makes a ready AES-CBC cipherer from this library's key phrase (BuildKeyPhrase:
// 32, 48 or 64 hexadecimal digits give AES-128, -192 or -256) and the IV
// ivFromText(ivText).
// cipherer must be empty: when it already owns a cipherer the result is false and
// it is left alone. Otherwise true with cipherer owning the new cipherer (the
// caller destroys it when done; its destructor wipes key and IV), or false with
// cipherer empty after "Invalid cipher phrase" (a phrase of another length,
// the empty one included, or with a non-hexadecimal character) or after the
// toolkit's own message and "Fail to init cipherer". Every copy of the phrase and
// of the key is wiped before release. Any thread; keeps nothing.
bool createCipherer(std::unique_ptr<AesCipherer>& cipherer, const std::string& ivText);

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
