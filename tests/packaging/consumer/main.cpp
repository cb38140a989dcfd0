// A user's program: finds the three libraries through their CMake packages and
// calls their exported interface.
#include <cstdio>
#include <cstring>

#include <kestrune/version/Version.h>
#include <mavrolet/version/Version.h>
#include <torvane/version/Version.h>

int main() {
  const char* expected = "2.2.6.8818 2019-2";
  if (std::strcmp(Mavrolet::Version::GetStringMajorMinorReleaseRevisionDate(), expected) != 0 ||
      std::strcmp(Torvane::Version::GetStringMajorMinorReleaseRevisionDate(), expected) != 0 ||
      std::strcmp(Kestrune::Version::GetStringMajorMinorReleaseRevisionDate(), expected) != 0) {
    std::fprintf(stderr, "unexpected version\n");
    return 1;
  }
  std::printf("Mavrolet %s, Torvane %s, Kestrune %s\n", Mavrolet::Version::GetDescription(),
              Torvane::Version::GetDescription(), Kestrune::Version::GetDescription());
  return 0;
}
