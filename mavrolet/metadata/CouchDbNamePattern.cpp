#include "mavrolet/metadata/CouchDbNamePattern.h"

#include <QString>

namespace zq {
namespace deployment {

namespace {

QRegularExpression CompileCouchDbNamePattern() {
  QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("^[a-z][a-z0-9_$()+/-]*$")));
  // Compiled here rather than at the first match, so that later matches only read it.
  pattern.optimize();
  return pattern;
}

}  // namespace

const QRegularExpression sCouchDbNameRegExp = CompileCouchDbNamePattern();

bool IsValidCouchDbName(const std::string& name) {
  return sCouchDbNameRegExp.match(QString::fromStdString(name)).hasMatch();
}

bool IsValidIndexName(const std::string& name) {
  return name.find('/') == std::string::npos && IsValidCouchDbName(name);
}

}  // namespace deployment
}  // namespace zq
