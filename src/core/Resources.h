#pragma once

#include <QString>

// The application's resources folder: the folder named by KIV_RESOURCES_DIR, else the one beside
// the running binary (see Installation). Sounds, word lists, the bundled model folder live below it.
namespace Resources {

QString folder();
// folder() + "/" + relativePath; empty when nothing exists there.
QString path(const QString& relativePath);

}  // namespace Resources
