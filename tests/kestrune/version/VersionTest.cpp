/*
 * Applies the shared library version checks to the Kestrune::Version class.
 */
#include "kestrune/version/Version.h"

#include "common/VersionChecks.h"

TEST(KestruneVersion, GettersAndTextsAgree) { CheckLibraryVersion<Kestrune::Version>(); }
