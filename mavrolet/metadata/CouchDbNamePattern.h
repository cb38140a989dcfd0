#pragma once

#include <QRegularExpression>

#include <string>

namespace zq {
namespace deployment {

// The names CouchDB accepts for a database: a lower-case ASCII letter, then lower-case
// letters, digits and "_$()+/-". Compiled once while the library loads and only read
// afterwards, so every thread may use it. It matches whole names only: "abc\n" is
// refused although "$" alone would match before a final line break.
extern const QRegularExpression sCouchDbNameRegExp;

// True when the whole name, read as UTF-8, matches sCouchDbNameRegExp.
bool IsValidCouchDbName(const std::string& name);

}  // namespace deployment
}  // namespace zq
