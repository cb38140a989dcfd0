// The document templates as the library carries them: each one is read from the
// resource bundle, filled the way the database creation fills it, and the fields that
// the rest of the system reads back are checked.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include "mavrolet/metadata/ProjectDocumentPrefix.h"

namespace {

QString ReadResource(const char* path) {
  QFile file(QString::fromUtf8(path));
  if (!file.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "missing resource " << path;
    return QString();
  }
  return QString::fromUtf8(file.readAll());
}

// The templates here hold at most "%1" and "%2", so plain replacement fills them as the
// database creation does.
QString Fill(QString text, const QStringList& values) {
  for (int i = 0; i < values.size(); ++i) text.replace(QString("%%1").arg(i + 1), values.at(i));
  return text;
}

QJsonObject ParseObject(const QString& text) {
  QJsonParseError error;
  QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n"
                                                   << text.toStdString();
  EXPECT_TRUE(document.isObject());
  return document.object();
}

QJsonValue AtPath(const QJsonObject& object, const std::string& path) {
  QJsonValue value(object);
  for (const QString& key : QString::fromStdString(path).split('/')) {
    if (!value.isObject()) return QJsonValue(QJsonValue::Undefined);
    value = value.toObject().value(key);
  }
  return value;
}

// A template from the bundle with its markers filled, as a JSON object.
QJsonObject FilledTemplate(const std::string& path, const QStringList& values) {
  return ParseObject(Fill(ReadResource(path.c_str()), values));
}

// One JSON value written as text, so that expectations read like the documents.
QJsonValue Json(const std::string& text) {
  QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString("[" + text + "]"));
  EXPECT_TRUE(document.isArray()) << text;
  return document.array().at(0);
}

struct FieldCase {
  std::string path;
  std::string json;
};

void ExpectFields(const QJsonObject& document, const std::vector<FieldCase>& fields) {
  for (const FieldCase& field : fields) {
    EXPECT_EQ(AtPath(document, field.path), Json(field.json)) << field.path;
  }
}

std::string ProjectDocumentId(const std::string& kind) {
  return std::string(zq::deployment::kProjectDocumentPrefix) + ":" + kind;
}

TEST(DocumentTemplates, ProjectDesignDocumentHasItsFilterAndViews) {
  QJsonObject design = ParseObject(ReadResource(":/couchdb/design/global.json"));
  ExpectFields(design, {{"_id", "\"_design/global\""}, {"version", "\"3.0\""}});
  EXPECT_EQ(design.value("filters").toObject().keys(), QStringList({"prj_replication_filter"}));
  EXPECT_TRUE(design.value("filters").toObject().value("prj_replication_filter").isString());
  QJsonObject views = design.value("views").toObject();
  EXPECT_EQ(views.keys(), QStringList({"conf", "conflicts", "projectdocument", "timestamped"}));
  for (const QString& name : views.keys()) {
    EXPECT_EQ(views.value(name).toObject().keys(), QStringList({"map"})) << name.toStdString();
    EXPECT_TRUE(views.value(name).toObject().value("map").isString()) << name.toStdString();
  }
}

TEST(DocumentTemplates, AssetDesignDocumentHasOnlyItsFilter) {
  QJsonObject design = ParseObject(ReadResource(":/assets/global.json"));
  ExpectFields(design, {{"_id", "\"_design/global\""}, {"version", "\"2.0\""}});
  EXPECT_EQ(design.value("filters").toObject().keys(), QStringList({"asset_replication_filter"}));
  EXPECT_FALSE(design.contains("views"));
}

TEST(DocumentTemplates, SecurityObjectTakesTheRolesAsJsonStrings) {
  QString text = ReadResource(":/couchdb/security/securityobject.json");
  QJsonObject security = ParseObject(Fill(text, {"\"db_admin\"", "\"d\\\"b\""}));
  ExpectFields(security, {{"_id", "\"_security\""},
                          {"admins/names", "[]"},
                          {"admins/roles", "[\"db_admin\"]"},
                          {"members/names", "[]"},
                          {"members/roles", "[\"d\\\"b\"]"}});
}

TEST(DocumentTemplates, UserTemplateCarriesItsMarkers) {
  QJsonObject user = ParseObject(ReadResource(":/couchdb/security/usertemplate.json"));
  ExpectFields(user, {{"type", "\"user\""}, {"name", "\"%1\""}, {"password", "\"%2\""}, {"roles", "[\"%3\"]"}});
}

TEST(DocumentTemplates, ProjectDocumentsShareTheirCommonFields) {
  for (const char* kind : {"projectstatus", "defaultsettings", "scripts", "converterscripts", "indexmapping"}) {
    SCOPED_TRACE(kind);
    std::string path = std::string(":/couchdb/template/projectdocument_") + kind + ".json";
    QJsonObject document = FilledTemplate(path, {"5.0", "8"});
    ExpectFields(document, {{"_id", "\"" + ProjectDocumentId(kind) + "\""},
                            {"ts", "0"},
                            {"type", "\"projectdocument\""},
                            {"subtype", std::string("\"") + kind + "\""},
                            {"version", "\"5.0\""}});
  }
  EXPECT_FALSE(QFile::exists(":/couchdb/template/projectdocument_effectivities.json"));
}

TEST(DocumentTemplates, ProjectStatusDefaults) {
  QJsonObject status = FilledTemplate(":/couchdb/template/projectdocument_projectstatus.json", {"5.0", "8"});
  ExpectFields(status, {
      {"status", "\"idle\""},
      {"statusmessage", "\"\""},
      {"buildparameters/rootstructuredocid", "\"...\""},
      {"buildparameters/sourcers/defaultsourcer/type", "\"FileSystemSourcer\""},
      {"buildparameters/sourcers/defaultsourcer/baseurl", "\"...\""},
      {"buildparameters/defaultgeometrysettings/sourcer", "\"defaultsourcer\""},
      {"buildparameters/defaultgeometrysettings/addtolowdef", "true"},
      {"buildparameters/defaultgeometrysettings/connexitythreshold", "2"},
      {"buildparameters/defaultgeometrysettings/minobjsizeforlowdef", "300"},
      {"buildparameters/defaultgeometrysettings/visibilityvoxelizationstep", "175"},
      {"buildparameters/defaultgeometrysettings/visibilitymaxvoxelcount", "5000"},
      {"buildparameters/lowdeftrlcount", "1000000"},
      {"buildparameters/buildcomment", "\"Build comment\""},
      {"buildparameters/visiblersets", "[10000, 20000]"},
      {"buildparameters/modelaabblimit",
       "{\"xmin\":-3.3e38,\"xmax\":3.3e38,\"ymin\":-3.3e38,\"ymax\":3.3e38,\"zmin\":-3.3e38,\"zmax\":3.3e38}"},
      {"buildparameters/workertimeoutsec", "900"},
      {"buildparameters/workermemorylimitMB", "3000"},
      // The thread count arrives as a number, not as a text.
      {"buildparameters/workercount", "8"},
      {"connectorstatus/isbuildable", "true"},
      {"connectorstatus/needrebuild", "false"},
  });
}

TEST(DocumentTemplates, DefaultSettingsScriptsAndIndexMapping) {
  QJsonObject settings = FilledTemplate(":/couchdb/template/projectdocument_defaultsettings.json", {"5.0"});
  ExpectFields(settings, {{"profiles", "[]"},
                          {"settings/backfaceculling", "false"},
                          {"settings/frameorientation/dir", "[1, 0, 0]"},
                          {"settings/frameorientation/up", "[0, 0, 1]"},
                          {"settings/fieldofview/degree", "25"},
                          {"settings/fieldofview/orientation", "\"vertical\""},
                          {"tasksettings/PresentationTask/aspectratio", "[16, 9]"}});
  QJsonObject scripts = FilledTemplate(":/couchdb/template/projectdocument_scripts.json", {"5.0"});
  ExpectFields(scripts, {{"scriptbase64", "\"\""}, {"taskscripts", "{\"AnnotationTask\": \"\"}"}});
  QJsonObject converter = FilledTemplate(":/couchdb/template/projectdocument_converterscripts.json", {"5.0"});
  ExpectFields(converter, {{"scriptbase64", "\"\""}, {"scriptparameters", "{}"}});
  QJsonObject mapping = FilledTemplate(":/couchdb/template/projectdocument_indexmapping.json", {"5.0"});
  ExpectFields(mapping, {{"metadatamapping", "{}"}});
}

}  // namespace
