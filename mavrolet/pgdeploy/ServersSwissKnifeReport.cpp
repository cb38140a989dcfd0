// The HTML generation report: the statistics JSON of a generation put into the page
// template of the resource bundle.

#include <QFile>
#include <QString>

#include <string>

#include "mavrolet/pgdeploy/MarkerSubstitution.h"
#include "mavrolet/pgdeploy/ScriptText.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkjson/JsonText.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace deployment {

namespace {

const char kReportTemplate[] = ":/server/generation_report.html";

// The JSON becomes a literal of the page's script. Text that is not JSON could end
// the literal and go on as code, so only what the JSON layer read and wrote again
// reaches the page. A "<" could still close the script element ("</script>") or open
// a comment from inside a string, so that a property value would turn into markup;
// in the written JSON it only occurs inside strings, where "\u003c" stands for the
// same character.
std::string ScriptSafeJson(const std::string& json) {
  std::string safe;
  safe.reserve(json.size());
  for (const char c : json) {
    if (c == '<')
      safe += "\\u003c";
    else
      safe += c;
  }
  return safe;
}

}  // namespace

void ServersSwissKnife::SaveHtmlGenerationReport(const std::string& path, const std::string& reportJson) {
  std::string page;
  if (!ReadScriptText(kReportTemplate, page)) {
    vk::vkWarning() << "Missing ressource file generation_report.html";
    return;
  }
  // Refused before the file is opened: an existing page stays as it was.
  std::string json;
  if (!vk::json::JsonText::Compact(reportJson, json)) {
    vk::vkWarning() << "Fail to read the report JSON for generation_report.html";
    return;
  }
  QFile file(QString::fromUtf8(path.data(), int(path.size())));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    vk::vkWarning() << "Fail to create generation_report.html";
    return;
  }
  page = SubstituteMarkers(page, {ScriptSafeJson(json)});
  file.write(page.data(), qint64(page.size()));
}

}  // namespace deployment
}  // namespace zq
