#pragma once

#include "torvane/TorvaneExport.h"

namespace Torvane {

// The version of libTorvane. Static getters only; the texts are constants that live
// as long as the library, and the caller never frees them.
class TORVANE_API Version {
 public:
  Version() = delete;

  static int GetMajor();
  static int GetMinor();
  static int GetRelease();
  static int GetRevision();
  static int GetYear();
  static int GetMonth();
  static const char* GetDescription();
  static const char* GetStringMajorMinor();
  static const char* GetStringMajorMinorRelease();
  static const char* GetStringMajorMinorReleaseRevision();
  static const char* GetStringMajorMinorReleaseRevisionDate();
};

}  // namespace Torvane
