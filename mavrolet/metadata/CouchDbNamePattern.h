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

// True when the name can stand for one Elasticsearch index or river of the system:
// a CouchDB database name without "/". Whatever else reaches the server in a path
// may address other resources ("*", "_all" and comma lists address several indices,
// and a "/", even encoded, another path), so such names are never sent.
bool IsValidIndexName(const std::string& name);

}  // namespace deployment
}  // namespace zq
