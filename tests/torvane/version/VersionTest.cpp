/*
 * Runs the shared library version checks on the Torvane version class.
 */
#include "torvane/version/Version.h"

#include "common/VersionChecks.h"

TEST(TorvaneVersion, GettersAndTextsAgree) { CheckLibraryVersion<Torvane::Version>(); }
