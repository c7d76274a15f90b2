/*
 * Opens a safetensors model file, checks its header and hands out views of its tensors and float
 * copies of them. The constructor maps the file, or reads it whole when mapping fails. It then
 * parses the JSON header behind the 8-byte length and records each tensor's type, shape and byte
 * range, rejecting anything out of bounds, mis-sized or overlapping. Tensor::data points into that
 * mapping or copy, so tensors are valid only while the SafeTensorsFile lives. Callers fetch
 * weights by name through checked() or floats(), which enforce the expected shape and a float type
 * before converting.
 */
#include "modelfiles/SafeTensorsFile.h"

#include "modelfiles/HalfFloat.h"
#include "modelfiles/WhisperError.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace {

// A header larger than this is not a model header (the published ones are well under 1 MB).
constexpr uint64_t kMaxHeaderBytes = 64ull << 20;

// Messages name only the file, not its full path.
[[noreturn]] void fail(const QString& path, const QString& what)
{
    throw WhisperError(QStringLiteral("The model file %1 is damaged: %2.")
                           .arg(QFileInfo(path).fileName(), what)
                           .toStdString());
}

// Other gets 0; callers test for Other first, so this 0 is never divided by.
size_t elementSize(SafeTensorsFile::DType t)
{
    switch (t) {
    case SafeTensorsFile::DType::F16:
    case SafeTensorsFile::DType::BF16:
        return 2;
    case SafeTensorsFile::DType::F32:
    case SafeTensorsFile::DType::U32:
        return 4;
    case SafeTensorsFile::DType::Other:
        break;
    }
    return 0;
}

// Formats a shape for messages, e.g. {80, 3} as "[80, 3]".
QString shapeText(const std::vector<int64_t>& shape)
{
    QStringList parts;
    for (int64_t d : shape)
        parts << QString::number(d);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

// An empty shape gives 1 and any zero dimension gives 0.
int64_t SafeTensorsFile::Tensor::elementCount() const
{
    int64_t n = 1;
    for (int64_t d : shape)
        n *= d;
    return n;
}

SafeTensorsFile::SafeTensorsFile(const QString& path)
    : m_path(path)
    , m_file(path)
{
    if (!m_file.open(QIODevice::ReadOnly))
        throw WhisperError(QStringLiteral("Cannot open the model file %1: %2.")
                               .arg(path, m_file.errorString())
                               .toStdString());
    const qint64 size = m_file.size();
    if (size < 8)
        fail(path, QStringLiteral("it is too short"));
    // bytes points at the mapping or at m_copy below; both are owned by this object until its
    // destruction.
    const unsigned char* bytes = m_map = m_file.map(0, size);
    if (!m_map) {
        // Some file systems cannot map files; read it whole instead.
        m_copy.reset(new (std::nothrow) unsigned char[size_t(size)]);
        if (!m_copy)
            throw WhisperError(QStringLiteral("The model file %1 does not fit in memory.").arg(path).toStdString());
        qint64 done = 0;
        while (done < size) {
            const qint64 got = m_file.read(reinterpret_cast<char*>(m_copy.get()) + done, size - done);
            if (got <= 0)
                throw WhisperError(QStringLiteral("Cannot read the model file %1: %2.")
                                       .arg(path, m_file.errorString())
                                       .toStdString());
            done += got;
        }
        bytes = m_copy.get();
    }

    uint64_t headerLength = 0;
    // The first 8 bytes are a little-endian length: bytes[7] is shifted in first, so 0x10 followed
    // by seven zeros reads as 16.
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | bytes[i];
    // size is at least 8 here, so size - 8 cannot wrap; the header must fit inside the file and
    // stay under 64 MiB.
    if (headerLength > kMaxHeaderBytes || headerLength > uint64_t(size) - 8)
        fail(path, QStringLiteral("the header length is out of range"));

    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes + 8), qsizetype(headerLength)), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        fail(path, QStringLiteral("the header is not valid JSON"));

    const unsigned char* dataStart = bytes + 8 + headerLength;
    const uint64_t dataSize = uint64_t(size) - 8 - headerLength;
    m_dataBytes = dataSize;
    const QJsonObject header = doc.object();
    struct Extent {
        uint64_t begin, end;
        QString name;
    };
    std::vector<Extent> extents;
    for (auto it = header.begin(); it != header.end(); ++it) {
        // The __metadata__ entry describes no tensor.
        if (it.key() == QLatin1String("__metadata__"))
            continue;
        const QString name = it.key();
        const QJsonObject entry = it.value().toObject();
        const QJsonArray shape = entry.value(QLatin1String("shape")).toArray();
        const QJsonArray offsets = entry.value(QLatin1String("data_offsets")).toArray();
        if (!entry.value(QLatin1String("dtype")).isString() || !entry.value(QLatin1String("shape")).isArray()
            || offsets.size() != 2)
            fail(path, QStringLiteral("the entry of %1 is incomplete").arg(name));

        Tensor t;
        t.dtypeName = entry.value(QLatin1String("dtype")).toString();
        // Any other dtype name is still kept in dtypeName, which checked() puts into its error
        // message.
        if (t.dtypeName == QLatin1String("F16"))
            t.dtype = DType::F16;
        else if (t.dtypeName == QLatin1String("BF16"))
            t.dtype = DType::BF16;
        else if (t.dtypeName == QLatin1String("F32"))
            t.dtype = DType::F32;
        else if (t.dtypeName == QLatin1String("U32"))
            t.dtype = DType::U32;

        uint64_t count = 1;
        for (const QJsonValue& v : shape) {
            const double d = v.toDouble(-1);
            // Each dimension must be a whole number from 0 to 2^40, and the division check before
            // multiplying catches a product that would pass 64 bits.
            if (!v.isDouble() || d < 0 || d > double(1ull << 40) || d != std::floor(d))
                fail(path, QStringLiteral("the shape of %1 is invalid").arg(name));
            t.shape.push_back(int64_t(d));
            if (d != 0 && count > std::numeric_limits<uint64_t>::max() / uint64_t(d))
                fail(path, QStringLiteral("the shape of %1 is too large").arg(name));
            count *= uint64_t(d);
        }
        const double b = offsets.at(0).toDouble(-1), e = offsets.at(1).toDouble(-1);
        // Offsets count from the end of the header, not the start of the file, and must satisfy
        // begin <= end <= the data size.
        if (!offsets.at(0).isDouble() || !offsets.at(1).isDouble() || b < 0 || e < b || e > double(dataSize)
            || b != std::floor(b) || e != std::floor(e))
            fail(path, QStringLiteral("the data of %1 lies outside the file").arg(name));
        const uint64_t begin = uint64_t(b), end = uint64_t(e);
        if (end > dataSize)
            fail(path, QStringLiteral("the data of %1 lies outside the file").arg(name));
        // Dividing first ensures count * element size cannot overflow in the exact check that
        // follows.
        if (t.dtype != DType::Other && count > (end - begin) / elementSize(t.dtype))
            fail(path, QStringLiteral("the size of %1 does not match its shape").arg(name));
        // Example: F16 with shape [3, 4] is 12 elements of 2 bytes, so the two offsets must be
        // exactly 24 apart.
        if (t.dtype != DType::Other && count * elementSize(t.dtype) != end - begin)
            fail(path, QStringLiteral("the size of %1 does not match its shape").arg(name));
        t.data = dataStart + begin;
        t.bytes = size_t(end - begin);
        // Empty tensors are left out of the overlap check, since they cover no bytes even at a
        // shared offset.
        if (end > begin)
            extents.push_back({begin, end, name});
        m_tensors.emplace(name.toStdString(), std::move(t));
    }
    // Tensors sharing bytes would let a small file stand for a model many times its size, and
    // the loader would allocate all of it.
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
    // Once sorted by start, any overlap shows up between neighbours: an extent that overlaps a
    // later one also overlaps the next one, whose start lies no further on.
    for (size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].begin < extents[i - 1].end)
            fail(path, QStringLiteral("the tensors %1 and %2 share bytes").arg(extents[i - 1].name, extents[i].name));
    }
}

// m_copy frees itself; only a mapping needs an explicit release.
SafeTensorsFile::~SafeTensorsFile()
{
    if (m_map)
        m_file.unmap(m_map);
}

const SafeTensorsFile::Tensor* SafeTensorsFile::find(const std::string& name) const
{
    const auto it = m_tensors.find(name);
    // Null when no tensor has that name.
    return it == m_tensors.end() ? nullptr : &it->second;
}

std::vector<std::string> SafeTensorsFile::names() const
{
    std::vector<std::string> out;
    for (const auto& [name, tensor] : m_tensors)
        out.push_back(name);
    return out;
}

float SafeTensorsFile::halfToFloat(uint16_t h) { return HalfFloat::fromHalf(h); }

float SafeTensorsFile::bfloat16ToFloat(uint16_t h) { return HalfFloat::fromBfloat16(h); }

// Throws on a missing name, on a shape not exactly equal to expectedShape (dimension order
// included), or on a non-float type, so toFloats() only sees F16, BF16 or F32 from here.
const SafeTensorsFile::Tensor& SafeTensorsFile::checked(const std::string& name,
                                                        const std::vector<int64_t>& expectedShape) const
{
    const Tensor* t = find(name);
    if (!t)
        fail(m_path, QStringLiteral("the tensor %1 is missing").arg(QString::fromStdString(name)));
    if (t->shape != expectedShape)
        fail(m_path, QStringLiteral("the tensor %1 has the shape %2 where the configuration asks for %3")
                         .arg(QString::fromStdString(name), shapeText(t->shape), shapeText(expectedShape)));
    // Integer data read as floats would come out as zeros: only float types are weights here.
    if (t->dtype != DType::F16 && t->dtype != DType::BF16 && t->dtype != DType::F32)
        fail(m_path, QStringLiteral("the tensor %1 has the unsupported type %2")
                         .arg(QString::fromStdString(name), t->dtypeName));
    return *t;
}

// out must have room for elementCount() floats. F32 is copied byte for byte, and the half formats
// are read two bytes at a time with memcpy, since offsets need not be aligned. U32 and Other write
// nothing.
void SafeTensorsFile::toFloats(const Tensor& t, float* out)
{
    const size_t n = size_t(t.elementCount());
    switch (t.dtype) {
    case DType::F32:
        std::memcpy(out, t.data, n * 4);
        break;
    case DType::F16:
        for (size_t i = 0; i < n; ++i) {
            uint16_t v;
            std::memcpy(&v, t.data + 2 * i, 2);
            out[i] = halfToFloat(v);
        }
        break;
    case DType::BF16:
        for (size_t i = 0; i < n; ++i) {
            uint16_t v;
            std::memcpy(&v, t.data + 2 * i, 2);
            out[i] = bfloat16ToFloat(v);
        }
        break;
    case DType::U32:
    case DType::Other:
        break;
    }
}

// Allocates exactly elementCount() floats, a size that checked() has tied to the validated shape.
std::vector<float> SafeTensorsFile::floats(const std::string& name, const std::vector<int64_t>& expectedShape) const
{
    const Tensor& t = checked(name, expectedShape);
    std::vector<float> out(size_t(t.elementCount()));
    toFloats(t, out.data());
    return out;
}
