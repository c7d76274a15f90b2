#pragma once

#include <QString>

// The application's resources folder (the source tree's resources/ in a build, or the folder
// named by KIV_RESOURCES_DIR). Sounds, word lists, the bundled model folder live below it.
namespace Resources {

QString folder();
// folder() + "/" + relativePath; empty when nothing exists there.
QString path(const QString& relativePath);

}  // namespace Resources
