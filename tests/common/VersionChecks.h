/*
 * Holds the shared version check as a template, so one set of expected values is applied to
 * whichever version class it is instantiated with. It first pins the literal numbers and texts,
 * then rebuilds the longer texts from the numbers, and finally checks that repeated calls return
 * the same storage. The class needs static getters under these names, with C strings for the
 * texts.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

// The three libraries carry version classes of one form; each library's test runs
// these checks on its own class.
template <class Version>
void CheckLibraryVersion() {
  EXPECT_EQ(Version::GetMajor(), 2);
  EXPECT_EQ(Version::GetMinor(), 2);
  EXPECT_EQ(Version::GetRelease(), 6);
  EXPECT_EQ(Version::GetRevision(), 8818);
  EXPECT_EQ(Version::GetYear(), 2019);
  EXPECT_EQ(Version::GetMonth(), 2);
  EXPECT_STREQ(Version::GetDescription(), "2.2");
  EXPECT_STREQ(Version::GetStringMajorMinor(), "2.2");
  EXPECT_STREQ(Version::GetStringMajorMinorRelease(), "2.2.6");
  EXPECT_STREQ(Version::GetStringMajorMinorReleaseRevision(), "2.2.6.8818");
  EXPECT_STREQ(Version::GetStringMajorMinorReleaseRevisionDate(), "2.2.6.8818 2019-2");

  // The texts agree with the numbers.
  const std::string majorMinor = std::to_string(Version::GetMajor()) + "." + std::to_string(Version::GetMinor());
  const std::string release = majorMinor + "." + std::to_string(Version::GetRelease());
  const std::string revision = release + "." + std::to_string(Version::GetRevision());
  EXPECT_EQ(Version::GetStringMajorMinor(), majorMinor);
  EXPECT_EQ(Version::GetStringMajorMinorRelease(), release);
  EXPECT_EQ(Version::GetStringMajorMinorReleaseRevision(), revision);
  EXPECT_EQ(Version::GetStringMajorMinorReleaseRevisionDate(),
            revision + " " + std::to_string(Version::GetYear()) + "-" + std::to_string(Version::GetMonth()));

  // Constants, not texts formatted per call.
  EXPECT_EQ(Version::GetStringMajorMinorReleaseRevisionDate(), Version::GetStringMajorMinorReleaseRevisionDate());
  // Two C strings are compared here by address, not by content, so equal text in a fresh buffer
  // would fail.
  EXPECT_EQ(Version::GetStringMajorMinor(), Version::GetStringMajorMinor());
  EXPECT_EQ(Version::GetDescription(), Version::GetStringMajorMinor());
}
