#pragma once

#include <locale>
#include <sstream>
#include <string>

namespace vk {

// Text helpers that must not depend on the process's global locale.
class vkStringUtils {
 public:
  // The classic "C" locale: plain ASCII digits, no grouping.
  static const std::locale msCplusLocale;

  // Decimal text of the value, padded on the left with '0' to at least `width`
  // characters (stream semantics: the zeros come before a minus sign, "0-5").
  static std::string fromInt(int value, int width);
  static std::string fromUInt64(unsigned long value, int width);

  // Reads a value with stream extraction in the classic locale. True exactly when
  // the whole text was consumed, whether or not the read succeeded (so "" is true
  // with `out` unchanged, and "42 " is false).
  template <class T>
  static bool parseVal(const std::string& text, T& out) {
    std::istringstream stream(text);
    stream.imbue(msCplusLocale);
    stream >> out;
    return stream.eof();
  }

  // Splits a path at its last "/": `folder` gets what precedes it (empty for a
  // path without one, "/" for a name right under the root), `filename` what
  // follows it (empty when the path ends with "/").
  static void SplitFolderFilename(const std::string& path, std::string& folder, std::string& filename);

  // Converts a text between character sets. Every set the system uses is UTF-8
  // (0 the local set, 1 the set of file paths), so the text comes back unchanged.
  static std::string convertCharset(const std::string& text, int from = 1, int to = 0);
};

}  // namespace vk
