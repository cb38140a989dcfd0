#pragma once

// Helpers shared by the sources of ProxyDbExtended (libKestrune only: it names the
// library's own copy of the cipher toolkit, see CipherNamespace.h).

#include <memory>
#include <string>
#include <vector>

#include "torvane/cipher/AesCipherer.h"
#include "vkpg/vkPostgreStatement.h"
#include "vkpg/vkPostgreTransaction.h"
#include "vksystem/Url.h"

namespace zq {
namespace proxy {

// Deciphers `ciphered` into `out` when it gives at least one byte; `out` stays as it
// was otherwise (no cipherer, a damaged value, one enciphered under another IV or
// key phrase). The plain buffer is wiped. Returns the decrypt result (0 for no
// cipherer).
int DecipherToString(const std::unique_ptr<AesCipherer>& cipherer, const std::vector<char>& ciphered,
                     std::string& out);

// Enciphers `plain` with the checksum; false, `out` empty, without a cipherer or
// when the toolkit fails.
bool EncipherText(const std::unique_ptr<AesCipherer>& cipherer, const std::string& plain, std::vector<char>& out);

// Why a change run inside `transaction` failed: the failing statement's error, or,
// when every statement ran, the guard's (BEGIN or COMMIT refused).
inline std::string TransactionError(const vkPgDb::vkPostgreStatementResult& run,
                                    const vkPgDb::vkPostgreTransaction& transaction) {
  return !run && !run.error.empty() ? run.error : transaction.getLastErrorMsg();
}

// The host of `url`: an IPv6 address in square brackets, any other text unchanged.
void SetUrlHost(vk::Url& url, const std::string& host);

}  // namespace proxy
}  // namespace zq
