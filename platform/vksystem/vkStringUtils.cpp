/*
 * Formats numbers and splits paths without consulting the global locale.
 */
#include "vksystem/vkStringUtils.h"

#include <iomanip>

namespace vk {

const std::locale vkStringUtils::msCplusLocale = std::locale::classic();

namespace {

template <class T>
std::string padded(T value, int width) {
  std::ostringstream stream;
  // A new stream takes the global locale, which could group digits and print 1234567 as 1,234,567.
  stream.imbue(vkStringUtils::msCplusLocale);
  stream << std::setfill('0') << std::setw(width) << value;
  return stream.str();
}

}  // namespace

std::string vkStringUtils::fromInt(int value, int width) { return padded(value, width); }

std::string vkStringUtils::fromUInt64(unsigned long value, int width) { return padded(value, width); }

void vkStringUtils::SplitFolderFilename(const std::string& path, std::string& folder, std::string& filename) {
  const size_t separator = path.rfind('/');
  if (separator == std::string::npos) {
    folder.clear();
    filename = path;
    return;
  }
  // For "/a" the separator is at 0 and the prefix would be empty, which stands for no folder, so
  // the root is named explicitly.
  folder = separator == 0 ? std::string("/") : path.substr(0, separator);
  filename = path.substr(separator + 1);
}

std::string vkStringUtils::convertCharset(const std::string& text, int, int) { return text; }

}  // namespace vk
