#pragma once

// The conf compiler: turns a conf document into the Elasticsearch filtered query
// that the build database keeps for it, and hands both to the database's conf store.
// Internal to libMavrolet.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <string>

#include "vksystem/vkVariant.h"

namespace vkPgDb {
class vkPostgreConnection;
}

namespace zq {
namespace deployment {

// Compiles `conf` (a CouchDB conf document) and stores it with
// "Metadata".confs_createOrUpdate on `connection` (open on a build database,
// borrowed for the call), passing `schema` as its schema and the two cache flags on.
// False, without a statement or a log line, when the document has no "effectivity"
// or no "_id"; false with one warning "Fail to create conf : " + id + error when the
// statement fails. What the SQL function returns is not read. Keeps no state: any
// thread, on a connection of its own.
//
// The query text depends only on the document, and $3 is the document's own JSON
// text as Json2Variant writes it: the same document always gives the same bytes,
// which the build database compares to decide whether a conf has changed.
bool createOrUpdateConf(vkPgDb::vkPostgreConnection& connection, const std::string& schema,
                        const vk::vkVariant::vkVariantMapImpl& conf, bool updateCache, bool forceCacheUpdate);

// The Qt form of a variant, as vk::json::Json2Qt::Convert makes it (an integer as
// long, a map as QVariantMap, null as an invalid variant, ...).
void variantToQVariant(const vk::vkVariant& source, QVariant& target);

// The fragment builders: each gives one JSON member (name and value, no braces
// around it), without white space. Every field, path and value is written as the
// content of a JSON string, escaped the way Json2Variant escapes texts.
namespace conffilter {

QString buildBoolFilter(bool orFlag, const QStringList& fragments);
QString buildNotFilter(const QString& fragment);
QString buildExistsFilter(const QString& field);
QString buildMissingFilter(const QString& field);
QString buildTermFilter(const QString& field, const QString& value);
QString buildTermsFilter(const QString& field, const QStringList& values);
QString buildNestedFilter(const QString& path, const QString& fragment);
QString buildOrFilter(const QString& first, const QString& second);
QString buildBinaryBoolFilter(bool orFlag, const QString& first, const QString& second);

// The whole query text of a conf document given as its Qt map: the member
// "query" of a filtered query (match_all) whose filter rejects what the conf rejects.
QString buildConfQuery(const QVariantMap& conf);

}  // namespace conffilter

}  // namespace deployment
}  // namespace zq
