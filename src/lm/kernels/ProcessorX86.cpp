/*
 * Reports the x86 kernel paths this processor can run, fastest first. The AVX-512 VNNI byte path
 * comes first when all the listed AVX-512 features are present, followed by the two AVX2 paths
 * when AVX2, FMA and F16C are. The results of processor and hasProcessorPath are computed once per
 * process.
 */
#include "lm/QuantKernels.h"
#include "lm/WorkerTeam.h"

const QuantKernels& quantKernelsAvx2();
const QuantKernels& quantKernelsAvx2Bytes();
const QuantByteKernels& quantByteKernelsAvx512();
const StepKernels& stepKernelsAvx512();

namespace {

bool hasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

bool hasAvx512()
{
    __builtin_cpu_init();
    return hasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
           && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")
           && __builtin_cpu_supports("avx512vnni");
}

// The AVX2 path's float kernels (tests and the embedding rows use them) with the AVX-512 8-bit
// products on inputs in two parts.
const QuantKernels& quantKernelsAvx512Bytes()
{
    static const QuantKernels kernels = [] {
        QuantKernels k = quantKernelsAvx2();
        k.name = "AVX-512 VNNI 8+8-bit";
        k.bytes = &quantByteKernelsAvx512();
        // The step kernels are replaced too, so StepKernelSet::processorPaths picks up the AVX-512
        // step set from this path.
        k.step = stepKernelsAvx512;
        return k;
    }();
    return kernels;
}

}  // namespace

bool QuantKernelSet::hasProcessorPath()
{
    static const bool has = hasAvx2();
    return has;
}

std::vector<const QuantKernels*> QuantKernelSet::processorPaths()
{
    std::vector<const QuantKernels*> paths;
    if (hasAvx512())
        paths.push_back(&quantKernelsAvx512Bytes());
    if (hasProcessorPath()) {
        paths.push_back(&quantKernelsAvx2Bytes());
        paths.push_back(&quantKernelsAvx2());
    }
    return paths;
}

const QuantKernels* QuantKernelSet::processor()
{
    // This is null when AVX2 is missing; on the first call processorPaths is built twice when it
    // is not empty.
    static const QuantKernels* const fastest = processorPaths().empty() ? nullptr : processorPaths().front();
    return fastest;
}

void WorkerTeam::pause() { __builtin_ia32_pause(); }
