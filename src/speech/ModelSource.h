#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// Where Whisper models come from and where they live on disk. Stateless.
//
// Install directory: "Application Support/Kiv/Models", with one folder "openai_whisper-<variant>"
// per downloaded model (config.json, model.safetensors, tokenizer.json), staging folders
// ".staging-<variant>-XXXXXX" (one per running install) and the marker ".bad-cdn-<variant>" of a hosted archive that unpacked
// incomplete. The engine's own downloads go to "Application Support/Kiv/hub".
namespace ModelSource {

// The model host: the build's KIV_MODEL_HOST, replaced at run time by the environment variable
// KIV_MODEL_HOST when it holds an http(s) address.
QUrl baseURL();
// baseURL() + "/openai_whisper-<variant>.zip?v=3".
QUrl archiveURL(const QString& variant);
QString installDirectory();
// The model folder of a variant, whether or not it exists.
QString localFolder(const QString& variant);
// The model folder when something exists at its path.
std::optional<QString> installedFolder(const QString& variant);

// ".staging-<variant>": each install unpacks into its own "<this>-XXXXXX" beside it.
QString stagingFolder(const QString& variant);
QString markerFile(const QString& variant);
// "openai_whisper-<variant>".
QString folderName(const QString& variant);

// Variants become parts of file names: one that holds a path separator is never used.
bool isUsableVariant(const QString& variant);

}  // namespace ModelSource
