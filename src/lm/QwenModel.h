#pragma once

#include "lm/CacheLineVector.h"
#include "lm/ModelShape.h"
#include "lm/QuantKernels.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class SafeTensorsFile;
class WorkerTeam;

// The keys and values of every layer for the positions seen so far, in float.
struct KeyValueCache {
    std::vector<CacheLineVector<float>> keys, values;  // per layer: capacity x kvHeads x headDim
    int length = 0;
    int capacity = 0;
    // Grows to hold `tokens` positions, keeping what it holds.
    void reserve(const ModelShape& shape, int tokens);
};

// A Qwen2 or Qwen3 transformer over memory-mapped 4-bit weights.
class QwenModel {
public:
    using Progress = std::function<void(double fraction)>;

    // Opens the weights of the snapshot folder (model.safetensors, or the shards its index
    // names) and checks every tensor against the shape. Throws LanguageModelError.
    // byteProducts: the matrices are also repacked for the 8-bit kernels (and their mapped
    // source pages given back), and kernels with 8-bit products use them.
    QwenModel(const QString& folder, const ModelShape& shape, const Progress& progress = {},
              bool byteProducts = false);
    ~QwenModel();
    QwenModel(const QwenModel&) = delete;
    // The same checks of the weights as loading, without reading or copying any: every tensor
    // the shape asks for is there with its type and shape. Throws LanguageModelError.
    static void checkWeights(const QString& folder, const ModelShape& shape);
    QwenModel& operator=(const QwenModel&) = delete;

    const ModelShape& shape() const { return m_shape; }

    // Runs `count` tokens at the cache's next positions, appends their keys and values and
    // writes the logits of the last `outputs` of them (vocab floats each, in order). blocked:
    // the prompt path (several tokens per pass over the weights); else the decoding path, where
    // each token gets exactly the numbers it gets when run alone (several tokens still share
    // one pass over the weights: checking a drafted continuation). Either way a token gets the
    // same numbers however the tokens are split.
    void forward(const QuantKernels& kernels, WorkerTeam& team, const int* tokens, int count, KeyValueCache& cache,
                 float* logits, bool blocked, int outputs = 1);

    // Brings what a request reads into memory before the first one, so that it runs at the speed
    // of the next ones: the mapped weights the kernels read in place are read in and mapped, the
    // working memory of a pass over `promptTokens` and a cache of `positions` are allocated and
    // touched, and one short pass on each path wakes the team. Leaves `cache` empty.
    void warmUp(const QuantKernels& kernels, WorkerTeam& team, KeyValueCache& cache, int promptTokens, int positions);

    // A quantised matrix by name prefix; for tests and benchmarks.
    const QuantMatrix* matrix(const std::string& prefix) const;

private:
    struct CheckOnly {};
    QwenModel(const QString& folder, const ModelShape& shape, CheckOnly);
    void open(const QString& folder, const Progress& progress);
    struct Linear;
    struct Layer;
    struct Scratch;
    struct Input;
    struct Target {
        const Linear* linear;
        float* y;  // tokens x the linear's rows
        float* residual = nullptr;  // when set, y is also added to it (same layout), piece by piece
    };
    // packed: when set, receives the repacked matrix and the source's mapped pages are released.
    QuantMatrix loadMatrix(const std::string& prefix, int rows, int cols, PackedQuantMatrix* packed);
    void loadLinear(const std::string& prefix, int rows, int cols, Linear& linear);
    std::vector<float> loadFloats(const std::string& name, int count);
    void prepare(const QuantKernels& kernels, WorkerTeam& team, const float* x, int tokens, int cols, bool blocked,
                 Input& in) const;
    void product(const QuantKernels& kernels, const Input& in, const Linear& l, int r0, int r1, float* y) const;
    // The products of one input with several matrices, their rows split among the team at once.
    void products(const QuantKernels& kernels, WorkerTeam& team, const Input& in, const Target* targets, int count);
    // silu(x W_gate) * (x W_up) into the scratch's gate rows, both halves of a row range together;
    // with next (8-bit products), each range is also quantised into it.
    void gatedProduct(const QuantKernels& kernels, WorkerTeam& team, const Input& in, const Layer& l, Input* next);
    void rmsNorm(const float* x, int tokens, int width, const std::vector<float>& weight, float* out) const;

    ModelShape m_shape;
    std::vector<std::unique_ptr<SafeTensorsFile>> m_files;
    std::vector<std::vector<uint32_t>> m_copies;  // tensors whose data was not aligned
    std::vector<Layer> m_layers;
    QuantMatrix m_embedding;
    std::unique_ptr<Linear> m_head;
    bool m_bytes = false;
    bool m_checkOnly = false;  // checkWeights: tensors are looked at, not loaded
    std::vector<float> m_finalNorm;
    std::vector<double> m_inverseFrequency;
    std::unique_ptr<Scratch> m_scratch;
    std::vector<std::pair<std::string, QuantMatrix>> m_named;
    // Mapped tensor data the kernels read in place (not repacked).
    std::vector<std::pair<const unsigned char*, size_t>> m_mappedInUse;
};
