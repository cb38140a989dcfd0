/*
 * Gives Mavrolet::Version its getters, all taken from the shared version macro.
 */
#include "mavrolet/version/Version.h"

#include "mavrolet/version/LibraryVersion.h"

ZQ_DEFINE_LIBRARY_VERSION(Mavrolet::Version)
