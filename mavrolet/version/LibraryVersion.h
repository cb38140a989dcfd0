#pragma once

// The one place where the version of the three libraries is written down. Each
// library defines its own exported Version class with ZQ_DEFINE_LIBRARY_VERSION.
// The texts are literals, not formatted at run time, so every call returns the
// same pointer.
#define ZQ_VERSION_MAJOR 2
#define ZQ_VERSION_MINOR 2
#define ZQ_VERSION_RELEASE 6
#define ZQ_VERSION_REVISION 8818
#define ZQ_VERSION_YEAR 2019
#define ZQ_VERSION_MONTH 2

#define ZQ_DEFINE_LIBRARY_VERSION(Class)                                                      \
  int Class::GetMajor() { return ZQ_VERSION_MAJOR; }                                          \
  int Class::GetMinor() { return ZQ_VERSION_MINOR; }                                          \
  int Class::GetRelease() { return ZQ_VERSION_RELEASE; }                                      \
  int Class::GetRevision() { return ZQ_VERSION_REVISION; }                                    \
  int Class::GetYear() { return ZQ_VERSION_YEAR; }                                            \
  int Class::GetMonth() { return ZQ_VERSION_MONTH; }                                          \
  const char* Class::GetDescription() { return GetStringMajorMinor(); }                       \
  const char* Class::GetStringMajorMinor() { return "2.2"; }                                  \
  const char* Class::GetStringMajorMinorRelease() { return "2.2.6"; }                         \
  const char* Class::GetStringMajorMinorReleaseRevision() { return "2.2.6.8818"; }            \
  const char* Class::GetStringMajorMinorReleaseRevisionDate() { return "2.2.6.8818 2019-2"; }
