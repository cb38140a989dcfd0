// Feeds arbitrary texts to vk::Url::setUrl. An accepted text must print
// (toEncodedUrl, the form with credentials) to a text that parses back to the same
// parts and prints again to the same bytes; a segment appended to it must come
// back as exactly one encoded segment. A refused text must leave an invalid Url.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vksystem/Url.h"

namespace {

void Check(bool condition, const char* what, const std::string& text) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_url: %s (input \"%s\")\n", what, text.c_str());
    std::abort();
  }
}

bool SameParts(const vk::Url& a, const vk::Url& b) {
  return a.getScheme() == b.getScheme() && a.getHost() == b.getHost() && a.getPort() == b.getPort() &&
         a.getUserName() == b.getUserName() && a.getPassword() == b.getPassword() &&
         a.getEncodedPath() == b.getEncodedPath() && a.getQuery() == b.getQuery() &&
         a.getIpAddress().getAddressAsString() == b.getIpAddress().getAddressAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vk::Url url;
  if (!url.setUrl(text)) {
    Check(!url.isValid(), "a refused text left a valid Url", text);
    return 0;
  }
  Check(url.isValid(), "an accepted text gave an invalid Url", text);

  const std::string printed = url.toEncodedUrl();
  vk::Url again;
  Check(again.setUrl(printed), "the printed form does not parse", text);
  Check(SameParts(url, again), "the printed form parses to other parts", text);
  Check(again.toEncodedUrl() == printed, "the printed form prints differently", text);

  // The input itself as a name: one segment more, whatever it holds.
  const vk::Url appended = url.toUrl(text);
  vk::Url appendedAgain;
  Check(appendedAgain.setUrl(appended.toEncodedUrl()), "the appended form does not parse", text);
  const std::string expectedPath =
      (url.getEncodedPath() == "/" ? std::string() : url.getEncodedPath()) + "/" + vk::Url::EncodeSegment(text);
  Check(appendedAgain.getEncodedPath() == expectedPath, "the appended name is not one segment", text);
  return 0;
}
