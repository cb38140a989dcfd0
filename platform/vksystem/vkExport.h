#pragma once

// Marks what the platform layers give to the users of the deliverables: the types
// that appear in a deliverable's public interface (addresses, variants, connection
// parameters, the migration manager) and the process-wide log. Everything else in
// a layer is built with hidden visibility and stays inside the library that links
// it, so a layer's internals and the templates it instantiates (RapidJSON's) never
// bind to a host program's own symbols of the same name.
#define VK_API __attribute__((visibility("default")))
