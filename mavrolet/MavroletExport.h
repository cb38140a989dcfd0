#pragma once

// Marks what libMavrolet exports; everything else in the library stays hidden, so two
// libraries that carry functions of the same name never bind to each other's.
#define MAVROLET_API __attribute__((visibility("default")))
// Keeps one member of an exported class inside the library.
#define MAVROLET_HIDDEN __attribute__((visibility("hidden")))
