/*
 * Loads a script into memory in one go, taking Qt or the plain file reader by the first two
 * characters of the path.
 */
#include "mavrolet/pgdeploy/ScriptText.h"

#include <QFile>
#include <QString>

#include "vksystem/vkFile.h"

namespace zq {
namespace deployment {

bool ReadScriptText(const std::string& path, std::string& text) {
  text.clear();
  // Only Qt reaches the resource bundle.
  if (path.compare(0, 2, ":/") != 0) return vk::ReadWholeFile(path, text);
  QFile file(QString::fromUtf8(path.data(), int(path.size())));
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray content = file.readAll();
  // readAll returns no status, so only the error state tells a broken read from a short file.
  if (file.error() != QFileDevice::NoError) return false;
  text.assign(content.constData(), size_t(content.size()));
  return true;
}

}  // namespace deployment
}  // namespace zq
