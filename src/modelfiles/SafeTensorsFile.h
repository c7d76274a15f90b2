#pragma once

#include <QFile>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A .safetensors file, mapped read-only (read into memory where mapping fails); tensors point into
// it for the object's lifetime. The header is checked when the file opens (length, JSON,
// dtypes, shapes, offsets inside the data area and not overlapping), so a damaged file fails with
// a WhisperError instead of reading out of bounds or allocating without bound later.
class SafeTensorsFile {
public:
    enum class DType { F16, BF16, F32, U32, Other };

    struct Tensor {
        DType dtype = DType::Other;
        QString dtypeName;
        std::vector<int64_t> shape;
        const unsigned char* data = nullptr;
        size_t bytes = 0;
        int64_t elementCount() const;
    };

    // Throws WhisperError with a readable description.
    explicit SafeTensorsFile(const QString& path);
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    const Tensor* find(const std::string& name) const;
    std::vector<std::string> names() const;

    // The tensor converted to 32-bit floats; throws WhisperError when it is missing, its shape
    // differs from the expected one or its dtype is not F16, BF16 or F32.
    std::vector<float> floats(const std::string& name, const std::vector<int64_t>& expectedShape) const;
    // Writes t's elementCount() values as floats (t must be F16, BF16 or F32).
    static void toFloats(const Tensor& t, float* out);
    // The same checks as floats(), without converting anything.
    const Tensor& checked(const std::string& name, const std::vector<int64_t>& expectedShape) const;
    // Size of the data area after the header. No two tensors share a byte of it.
    uint64_t dataBytes() const { return m_dataBytes; }
    // Whether the tensors' data is the file's memory mapping (else a copy read into memory).
    bool mapped() const { return m_map != nullptr; }

    static float halfToFloat(uint16_t bits);
    static float bfloat16ToFloat(uint16_t bits);

private:
    QString m_path;
    QFile m_file;
    unsigned char* m_map = nullptr;
    std::unique_ptr<unsigned char[]> m_copy;  // the file's bytes when it could not be mapped
    uint64_t m_dataBytes = 0;
    std::map<std::string, Tensor> m_tensors;
};
