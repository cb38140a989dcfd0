#include "mavrolet/metadata/ConfCompiler.h"

#include <QVariantList>
#include <QVariantMap>

#include "vkjson/Json2Qt.h"
#include "vkjson/Json2Variant.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vkpg/vkPostgreSynchronousBinaryQuery.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace deployment {

namespace {

// The content of a JSON string for the text, without its quotes, in the one escape
// form of the JSON layer. A QString always has a UTF-8 form, so writing cannot fail.
QString escaped(const QString& text) {
  std::string quoted;
  vk::json::Json2Variant::Convert(vk::vkVariant(text.toStdString()), quoted);
  if (quoted.size() < 2) return QString();
  return QString::fromStdString(quoted.substr(1, quoted.size() - 2));
}

QString quoted(const QString& text) { return QLatin1Char('"') + escaped(text) + QLatin1Char('"'); }

// The text of a scalar value; a container or an invalid variant has none. Written
// out rather than left to QVariant's conversions, which changed between Qt versions.
QString scalarText(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::QString:
      return value.toString();
    case QMetaType::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Long:
      return QString::number(value.value<long>());
    case QMetaType::Double:
      return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
      return QString();
  }
}

// A list gives the text of each element, one text a list of that text, anything
// else no text at all.
QStringList textList(const QVariant& value) {
  QStringList texts;
  switch (value.typeId()) {
    case QMetaType::QStringList:
      return value.value<QStringList>();
    case QMetaType::QVariantList:
      for (const QVariant& element : value.value<QVariantList>()) texts << scalarText(element);
      return texts;
    case QMetaType::QString:
      texts << value.toString();
      return texts;
    default:
      return texts;
  }
}

QVariantMap mapOf(const QVariant& value) {
  return value.typeId() == QMetaType::QVariantMap ? value.value<QVariantMap>() : QVariantMap();
}

QString qtText(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

void variantToQVariant(const vk::vkVariant& source, QVariant& target) { vk::json::Json2Qt::Convert(source, target); }

namespace conffilter {

QString buildBoolFilter(bool orFlag, const QStringList& fragments) {
  QString text = orFlag ? QStringLiteral("\"or\":[") : QStringLiteral("\"and\":[");
  const QString joined = fragments.join(QStringLiteral("},{"));
  if (!joined.isEmpty()) text += QLatin1Char('{') + joined + QLatin1Char('}');
  return text + QLatin1Char(']');
}

QString buildNotFilter(const QString& fragment) { return QStringLiteral("\"not\":{") + fragment + QLatin1Char('}'); }

QString buildExistsFilter(const QString& field) {
  return QStringLiteral("\"exists\":{\"field\":") + quoted(field) + QLatin1Char('}');
}

QString buildMissingFilter(const QString& field) {
  return QStringLiteral("\"missing\":{\"field\":") + quoted(field) + QLatin1Char('}');
}

QString buildTermFilter(const QString& field, const QString& value) {
  return QStringLiteral("\"term\":{") + quoted(field) + QLatin1Char(':') + quoted(value) + QLatin1Char('}');
}

QString buildTermsFilter(const QString& field, const QStringList& values) {
  if (values.size() == 1) return buildTermFilter(field, values.first());
  QStringList escapedValues;
  for (const QString& value : values) escapedValues << escaped(value);
  // No value gives a list of one empty text.
  return QStringLiteral("\"terms\":{") + quoted(field) + QStringLiteral(":[\"") +
         escapedValues.join(QStringLiteral("\",\"")) + QStringLiteral("\"]}");
}

QString buildNestedFilter(const QString& path, const QString& fragment) {
  return QStringLiteral("\"nested\":{\"path\":") + quoted(path) + QStringLiteral(",\"filter\":{") + fragment +
         QStringLiteral("}}");
}

QString buildOrFilter(const QString& first, const QString& second) {
  return buildBoolFilter(true, QStringList{first, second});
}

QString buildBinaryBoolFilter(bool orFlag, const QString& first, const QString& second) {
  return buildBoolFilter(orFlag, QStringList{first, second});
}

QString buildConfQuery(const QVariantMap& conf) {
  const QString effectivity = QStringLiteral("effectivity");
  const QString exclusion = QStringLiteral("exclusion");
  const QString effectivityPrefix = effectivity + QLatin1Char('.');
  const QString exclusionPrefix = exclusion + QLatin1Char('.');

  QStringList effectivityFilters;
  QStringList exclusionFilters;
  // Ignored names first, in the document's order.
  for (const QString& name : textList(conf.value(QStringLiteral("ignored")))) {
    effectivityFilters << buildMissingFilter(effectivityPrefix + name);
    exclusionFilters << buildMissingFilter(exclusionPrefix + name);
  }
  // Then the criteria in QMap order (UTF-16 code units). Both sides take their
  // values from "effectivity": a conf document has no member of its own for
  // exclusions.
  const QVariantMap criteria = mapOf(conf.value(effectivity));
  for (auto criterion = criteria.cbegin(); criterion != criteria.cend(); ++criterion) {
    const QStringList values = textList(criterion.value());
    effectivityFilters << buildOrFilter(buildMissingFilter(effectivityPrefix + criterion.key()),
                                        buildTermsFilter(effectivityPrefix + criterion.key(), values));
    exclusionFilters << buildOrFilter(buildMissingFilter(exclusionPrefix + criterion.key()),
                                      buildTermsFilter(exclusionPrefix + criterion.key(), values));
  }
  const QString effectivityFilter = buildBoolFilter(false, effectivityFilters);
  const QString exclusionFilter = buildBoolFilter(false, exclusionFilters);

  const QString rejectedByEffectivity = buildBinaryBoolFilter(
      false, buildExistsFilter(effectivity), buildNotFilter(buildNestedFilter(effectivity, effectivityFilter)));
  const QString rejectedByExclusion =
      buildBinaryBoolFilter(false, buildExistsFilter(exclusion), buildNestedFilter(exclusion, exclusionFilter));
  return QStringLiteral("\"query\":{\"filtered\":{\"query\":{\"match_all\":{}},\"filter\":{") +
         buildOrFilter(rejectedByEffectivity, rejectedByExclusion) + QStringLiteral("}}}");
}

}  // namespace conffilter

bool createOrUpdateConf(vkPgDb::vkPostgreConnection& connection, const std::string& schema,
                        const vk::vkVariant::vkVariantMapImpl& conf, bool updateCache, bool forceCacheUpdate) {
  QVariantMap qtConf;
  for (const auto& member : conf) variantToQVariant(member.second, qtConf[qtText(member.first)]);

  using ParamType = vkPgDb::vkPostgreSynchronousBinaryQuery::ParamType;
  vkPgDb::vkPostgreSynchronousBinaryQuery query(connection);
  query.setStatement("SELECT \"Metadata\".confs_createOrUpdate(" + vkPgDb::ToQuottedAndEscapedString(schema) +
                         ",$1,$2,$3,$4,$5);",
                     {ParamType::Text, ParamType::Text, ParamType::Text, ParamType::Boolean, ParamType::Boolean});

  if (!qtConf.contains(QStringLiteral("effectivity")) || !qtConf.contains(QStringLiteral("_id"))) return false;
  const std::string confId = scalarText(qtConf.value(QStringLiteral("_id"))).toStdString();

  // The framework map itself, not the Qt map, gives the stored JSON text.
  std::string json;
  if (!vk::json::Json2Variant::Convert(conf, json, false)) {
    // A document with a text that is no UTF-8 has no JSON text; an empty one would
    // be stored in its place.
    vk::vkWarning() << "Fail to create conf : " << confId << "the document has no JSON form";
    return false;
  }
  query.setParameterValueAsText(1, confId);
  query.setParameterValueAsText(2, conffilter::buildConfQuery(qtConf).toStdString());
  query.setParameterValueAsText(3, json);
  query.setParameterValueAsBoolean(4, updateCache);
  query.setParameterValueAsBoolean(5, forceCacheUpdate);
  if (!query.exec()) {
    vk::vkWarning() << "Fail to create conf : " << confId << query.getLastErrorMsg();
    return false;
  }
  return true;
}

}  // namespace deployment
}  // namespace zq
