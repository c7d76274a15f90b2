// Reading .safetensors files: values of each dtype, and damaged files failing cleanly.
#include "modelfiles/SafeTensorsFile.h"
#include "speech/WhisperRuntime.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Builds a file image: an 8-byte little-endian header length, then the header, then the data. A
// 2-byte header "{}" gets the prefix 02 00 00 00 00 00 00 00.
QByteArray withHeader(const QByteArray& header, const QByteArray& data)
{
    QByteArray out(8, '\0');
    const quint64 n = quint64(header.size());
    for (int i = 0; i < 8; ++i)
        out[i] = char((n >> (8 * i)) & 0xff);
    return out + header + data;
}

// Writes each 16-bit value low byte first, so 0x3C00 becomes the bytes 00 3C.
QByteArray le16(std::initializer_list<uint16_t> values)
{
    QByteArray out;
    for (uint16_t v : values) {
        out.append(char(v & 0xff));
        out.append(char(v >> 8));
    }
    return out;
}

// Appends each float's four bytes as the host stores them.
QByteArray f32(std::initializer_list<float> values)
{
    QByteArray out;
    for (float v : values)
        out.append(reinterpret_cast<const char*>(&v), 4);
    return out;
}

// The static counter gives each file a new name (t1, t2, ...) for the whole run, so no file
// written here replaces another. EXPECT is used because gtest's ASSERT cannot be used in a
// function that returns a value.
QString writeFile(const QTemporaryDir& dir, const QByteArray& bytes)
{
    static int counter = 0;
    const QString path = dir.filePath(QStringLiteral("t%1.safetensors").arg(++counter));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

}  // namespace

TEST(SafeTensorsFile, ReadsF16BF16AndF32)
{
    QTemporaryDir dir;
    // F16: 1.0, -2.0, 0.5, the smallest subnormal, 65504, +inf. BF16: 1.0, -3.0. F32: 0.25, 7.
    const QByteArray data = le16({0x3C00, 0xC000, 0x3800, 0x0001, 0x7BFF, 0x7C00}) + le16({0x3F80, 0xC040})
        + f32({0.25f, 7.0f});
    // The offsets follow from the element counts: a has six F16 values (12 bytes, [0,12]), b has
    // two BF16 values ([12,16]), and c has two F32 values ([16,24]).
    const QByteArray header = R"({"__metadata__":{"format":"pt"},)"
                              R"("a":{"dtype":"F16","shape":[2,3],"data_offsets":[0,12]},)"
                              R"("b":{"dtype":"BF16","shape":[2],"data_offsets":[12,16]},)"
                              R"("c":{"dtype":"F32","shape":[1,2],"data_offsets":[16,24]}})";
    const SafeTensorsFile file(writeFile(dir, withHeader(header, data)));

    const std::vector<float> a = file.floats("a", {2, 3});
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(a[1], -2.0f);
    EXPECT_EQ(a[2], 0.5f);
    // The half pattern 0x0001 is 2^-24, the smallest subnormal.
    EXPECT_EQ(a[3], std::ldexp(1.0f, -24));
    // 0x7BFF is the largest finite half value, 65504, and the next pattern, 0x7C00, is infinity.
    EXPECT_EQ(a[4], 65504.0f);
    EXPECT_TRUE(std::isinf(a[5]));
    // A BF16 value is the upper 16 bits of a float: 0x3F80 widens to 0x3F800000 (1.0) and 0xC040
    // to 0xC0400000 (-3.0).
    EXPECT_EQ(file.floats("b", {2}), (std::vector<float>{1.0f, -3.0f}));
    EXPECT_EQ(file.floats("c", {1, 2}), (std::vector<float>{0.25f, 7.0f}));

    // Asked with another shape, a missing name or an unsupported dtype: a readable error.
    try {
        // [3, 2] has the same six elements as [2, 3] but must still be refused, because the shape
        // is compared dimension by dimension.
        file.floats("a", {3, 2});
        FAIL() << "shape mismatch accepted";
    } catch (const WhisperError& e) {
        EXPECT_NE(std::string(e.what()).find("a has the shape [2, 3] where the configuration asks for [3, 2]"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_THROW(file.floats("missing", {1}), WhisperError);
}

TEST(SafeTensorsFile, DamagedFilesFailWithReadableErrors)
{
    QTemporaryDir dir;
    const QByteArray data = f32({1, 2, 3, 4});
    // Wraps one entry text under the tensor name "w".
    auto header = [](const char* entry) { return QByteArray("{\"w\":") + entry + "}"; };
    // Each case pairs a label with whole file bytes. For example, "end before begin" has offsets
    // [8,4], "size differs from shape" gives 3 floats (12 bytes) a 16-byte range, and "header
    // longer than the file" sets the low length byte to 0xff so the header claims 255 bytes while
    // two follow.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"shorter than the length field", QByteArray("\x05\x00\x00", 3)},
        {"header longer than the file", withHeader("{}", QByteArray()).replace(0, 1, "\xff")},
        {"header length near 2^64", QByteArray(8, '\xff') + "{}"},
        {"header not JSON", withHeader("{\"w\": [1,", data)},
        {"header not an object", withHeader("[1,2,3]", data)},
        {"data past the end", withHeader(header(R"({"dtype":"F32","shape":[4],"data_offsets":[0,32]})"), data)},
        {"end before begin", withHeader(header(R"({"dtype":"F32","shape":[0],"data_offsets":[8,4]})"), data)},
        {"size differs from shape", withHeader(header(R"({"dtype":"F32","shape":[3],"data_offsets":[0,16]})"), data)},
        {"negative dimension", withHeader(header(R"({"dtype":"F32","shape":[-4],"data_offsets":[0,16]})"), data)},
        {"fractional offset", withHeader(header(R"({"dtype":"F32","shape":[4],"data_offsets":[0.5,16]})"), data)},
        {"overflowing shape",
         withHeader(header(R"({"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,16]})"), data)},
        {"no dtype", withHeader(header(R"({"shape":[4],"data_offsets":[0,16]})"), data)},
        {"one offset", withHeader(header(R"({"dtype":"F32","shape":[4],"data_offsets":[0]})"), data)},
    };
    for (const auto& c : cases) {
        try {
            // Construction alone must throw; none of these files may open and fail only later on a
            // read.
            SafeTensorsFile file(writeFile(dir, c.bytes));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const WhisperError& e) {
            EXPECT_NE(std::string(e.what()).find("is damaged"), std::string::npos) << c.name << ": " << e.what();
        }
    }

    // A dtype the engine cannot use is only an error when that tensor is read.
    const SafeTensorsFile odd(writeFile(dir, withHeader(header(R"({"dtype":"I8","shape":[16],"data_offsets":[0,16]})"), data)));
    // The I8 file opens, but reading its tensor as floats must throw.
    EXPECT_THROW(odd.floats("w", {16}), WhisperError);
    // Nor are integer words where floats are read, though the engines know the type elsewhere.
    const SafeTensorsFile words(writeFile(dir, withHeader(header(R"({"dtype":"U32","shape":[4],"data_offsets":[0,16]})"), data)));
    EXPECT_THROW(words.floats("w", {4}), WhisperError);
    // checked must refuse the U32 tensor just as floats does.
    EXPECT_THROW(words.checked("w", {4}), WhisperError);

    // A path with no file behind it must also raise WhisperError rather than some other failure.
    EXPECT_THROW(SafeTensorsFile(dir.filePath(QStringLiteral("absent.safetensors"))), WhisperError);
}

TEST(SafeTensorsFile, TensorsSharingBytesAreRefused)
{
    // Sharing would let a small file stand for a model many times its size.
    QTemporaryDir dir;
    // Eight floats make a 32-byte data section that every case's offsets point into.
    const QByteArray data = f32({1, 2, 3, 4, 5, 6, 7, 8});
    // Splices two entries, a and b, into one header. Each argument finishes its shape list and
    // supplies the offsets, as in 4],"data_offsets":[0,16].
    auto two = [](const char* a, const char* b) {
        return QByteArray(R"({"a":{"dtype":"F32","shape":[)") + a + R"(},"b":{"dtype":"F32","shape":[)" + b + "}}";
    };
    // accepted tells whether the case's layout must open. Zero-byte tensors may sit at the same
    // offset or inside another tensor. A shared byte range, even one element such as bytes 12 to
    // 16, must be refused whatever order the header lists the tensors in.
    const struct {
        const char* name;
        QByteArray header;
        bool accepted;
    } cases[] = {
        {"side by side", two(R"(4],"data_offsets":[0,16])", R"(4],"data_offsets":[16,32])"), true},
        {"listed in reverse order", two(R"(4],"data_offsets":[16,32])", R"(4],"data_offsets":[0,16])"), true},
        {"empty tensors at one offset", two(R"(0],"data_offsets":[8,8])", R"(0],"data_offsets":[8,8])"), true},
        {"empty tensor inside another", two(R"(0],"data_offsets":[8,8])", R"(8],"data_offsets":[0,32])"), true},
        {"the same bytes", two(R"(4],"data_offsets":[0,16])", R"(4],"data_offsets":[0,16])"), false},
        {"one element in common", two(R"(4],"data_offsets":[0,16])", R"(4],"data_offsets":[12,28])"), false},
        {"one inside the other", two(R"(8],"data_offsets":[0,32])", R"(2],"data_offsets":[8,16])"), false},
        {"overlap listed in reverse", two(R"(4],"data_offsets":[12,28])", R"(4],"data_offsets":[0,16])"), false},
    };
    for (const auto& c : cases) {
        // Labels every failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        try {
            const SafeTensorsFile file(writeFile(dir, withHeader(c.header, data)));
            EXPECT_TRUE(c.accepted) << "accepted";
            // An accepted file must report the full 32 bytes of data.
            EXPECT_EQ(file.dataBytes(), uint64_t(data.size()));
        } catch (const WhisperError& e) {
            EXPECT_FALSE(c.accepted) << e.what();
            // A refusal must be for shared bytes, not some other damage.
            EXPECT_NE(std::string(e.what()).find(" share bytes"), std::string::npos) << e.what();
        }
    }
}
