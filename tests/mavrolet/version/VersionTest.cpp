/*
 * Applies the version check shared by the libraries to Mavrolet's version class.
 */
#include "mavrolet/version/Version.h"

#include "common/VersionChecks.h"

TEST(MavroletVersion, GettersAndTextsAgree) { CheckLibraryVersion<Mavrolet::Version>(); }
