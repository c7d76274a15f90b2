// libFuzzer target: the readers of a downloaded model's files. The first byte picks the reader
// (a language model's config.json, a Whisper config.json, a .safetensors file, a tokenizer.json);
// the rest is the file. Every reader must refuse damage with its own error, never crash, hang or
// allocate without bound.
#include "lm/LanguageModelRuntime.h"
#include "lm/ModelShape.h"
#include "modelfiles/BpeTokenizer.h"
#include "modelfiles/SafeTensorsFile.h"
#include "speech/WhisperRuntime.h"
#include "speech/whisper/WhisperDimensions.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const QString& scratchFile()
{
    // The path is built once per process and carries the process id, so fuzzing processes running
    // side by side each write their own file. The exit hook is registered inside the initializer,
    // so it is registered only once, and it removes the file when the process ends.
    static const QString path = [] {
        std::atexit([] { QFile::remove(scratchFile()); });
        return QDir::tempPath() + QStringLiteral("/kiv-fuzz-%1.safetensors").arg(getpid());
    }();
    return path;
}

void readTensors(const QByteArray& bytes)
{
    QFile f(scratchFile());
    // Truncate ensures a short input never keeps the tail of an earlier, longer one. A scratch
    // file that cannot be opened aborts the run rather than fuzzing nothing.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        abort();
    f.write(bytes);
    f.close();
    try {
        const SafeTensorsFile file(scratchFile());
        for (const std::string& name : file.names()) {
            const SafeTensorsFile::Tensor* t = file.find(name);
            // Tensors over 1 << 20 (1,048,576) elements are skipped, which keeps the float read
            // bounded in memory; a 1024×1025 tensor is skipped, while a 1024×1024 one is read.
            if (!t || t->elementCount() > (1 << 20))
                continue;
            try {
                const std::vector<float> values = file.floats(name, t->shape);
                // floats must give exactly one value per element of the shape the file itself
                // declares; any other count aborts so the fuzzer reports it.
                if (values.size() != size_t(t->elementCount()))
                    abort();
            } catch (const WhisperError&) {
            }
        }
    } catch (const WhisperError&) {
    }
}

void readTokenizer(const QByteArray& json)
{
    try {
        const auto tokenizer = BpeTokenizer::fromJson(json, QStringLiteral("tokenizer.json"));
        // Three fixed texts cover ASCII punctuation and digits, CJK with an emoji and control
        // characters, and special-token markers.
        for (const QString& text : {QStringLiteral("Hello world, it's 12:30!"), QStringLiteral("你好 🎉\n\tx"),
                                    QStringLiteral("<|im_start|>user\n<|im_end|>")}) {
            try {
                const std::vector<int> ids = tokenizer->encode(text);
                tokenizer->decode(ids);
                tokenizer->decode(tokenizer->encodeWithAddedTokens(text));
            } catch (const WhisperError&) {
            }
        }
    } catch (const WhisperError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input has no selector byte.
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    // The selector is taken modulo 4. For example, a byte of 6 gives 2, the safetensors reader,
    // and a byte of 7 gives 3, which falls to the tokenizer.
    switch (data[0] % 4) {
    case 0:
        try {
            const ModelShape shape = ModelShape::fromConfigJson(rest, QStringLiteral("config.json"));
            // A config that parses must give a positive memory need for the planned token count;
            // zero or negative aborts.
            if (shape.memoryNeed(ModelShape::kPlannedTokens) <= 0)
                abort();
        } catch (const LanguageModelError&) {
        }
        break;
    case 1:
        try {
            WhisperDimensions::fromConfigJson(rest, QStringLiteral("config.json"));
        } catch (const WhisperError&) {
        }
        break;
    case 2:
        readTensors(rest);
        break;
    default:
        readTokenizer(rest);
        break;
    }
    return 0;
}
