#pragma once

// libTorvane and libKestrune each compile the cipher toolkit from these same
// sources, and each copy reads its own key phrases. ZQ_CIPHER_NS, set by the build
// of each library, puts each copy into an inline namespace of its own inside
// zq::proxy: code names zq::proxy::AesCipherer, zq::proxy::createCipherer, ... as
// usual, while the symbols of the two copies differ, so neither library can bind to
// the other's copy (and keys), and a program linking both sets of objects sees no
// clash.
//
// Include the toolkit's headers from source files only, never from a header another
// library may include, and never forward-declare its classes elsewhere: a
// declaration outside the inline namespace would name a different class.
#ifndef ZQ_CIPHER_NS
#error "ZQ_CIPHER_NS must name the library that carries this copy of the cipher toolkit"
#endif
