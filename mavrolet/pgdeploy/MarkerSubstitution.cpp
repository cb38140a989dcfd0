/*
 * Copies a template to the result character by character, putting values in place of numbered
 * markers.
 */
#include "mavrolet/pgdeploy/MarkerSubstitution.h"

namespace zq {
namespace deployment {

std::string SubstituteMarkers(const std::string& templateText, const std::vector<std::string>& values) {
  std::string result;
  result.reserve(templateText.size());
  const size_t size = templateText.size();
  for (size_t i = 0; i < size; ++i) {
    const char c = templateText[i];
    // A "%" at the very end has no digit to read and is copied.
    if (c == '%' && i + 1 < size) {
      const char digit = templateText[i + 1];
      if (digit >= '1' && digit <= '9') {
        // "%3" gives index 2, so it needs at least three values.
        const size_t index = size_t(digit - '1');
        if (index < values.size()) {
          result += values[index];
          ++i;
          continue;
        }
      }
    }
    result += c;
  }
  return result;
}

}  // namespace deployment
}  // namespace zq
