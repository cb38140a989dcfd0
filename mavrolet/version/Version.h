#pragma once

#include "mavrolet/MavroletExport.h"

namespace Mavrolet {

// The version of libMavrolet. Static getters only; the texts are constants that live
// as long as the library, and the caller never frees them.
class MAVROLET_API Version {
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

}  // namespace Mavrolet
