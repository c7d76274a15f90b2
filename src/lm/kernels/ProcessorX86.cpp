#include "lm/QuantKernels.h"
#include "lm/WorkerTeam.h"

const QuantKernels& quantKernelsAvx2();
const QuantIntegerKernels& quantIntegerKernelsAvx512();
const QuantKernels& quantKernelsAvx2Bytes();
const QuantKernels& quantKernelsAvx2ByteResiduals();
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

// The float kernels of the AVX2 path (tests and the embedding rows use them) with integer
// products for the model.
const QuantKernels& quantKernelsAvx512()
{
    static const QuantKernels kernels = [] {
        QuantKernels k = quantKernelsAvx2();
        k.name = "AVX-512+VNNI";
        k.integer = &quantIntegerKernelsAvx512();
        k.step = stepKernelsAvx512;
        return k;
    }();
    return kernels;
}

// The same float kernels with the 8-bit AVX-512 products, on inputs in 8 bits or in two 8-bit
// parts.
const QuantKernels& quantKernelsAvx512Bytes(bool residuals)
{
    static const QuantKernels plain = [] {
        QuantKernels k = quantKernelsAvx2();
        k.name = "AVX-512 VNNI 8-bit";
        k.bytes = &quantByteKernelsAvx512();
        k.step = stepKernelsAvx512;
        return k;
    }();
    static const QuantKernels twoParts = [] {
        QuantKernels k = plain;
        k.name = "AVX-512 VNNI 8+8-bit";
        k.byteResiduals = true;
        return k;
    }();
    return residuals ? twoParts : plain;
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
        paths.push_back(&quantKernelsAvx512());
    if (hasProcessorPath())
        paths.push_back(&quantKernelsAvx2());
    return paths;
}

std::vector<const QuantKernels*> QuantKernelSet::bytePaths()
{
    std::vector<const QuantKernels*> paths;
    if (hasAvx512()) {
        paths.push_back(&quantKernelsAvx512Bytes(false));
        paths.push_back(&quantKernelsAvx512Bytes(true));
    }
    if (hasProcessorPath()) {
        paths.push_back(&quantKernelsAvx2Bytes());
        paths.push_back(&quantKernelsAvx2ByteResiduals());
    }
    return paths;
}

const QuantKernels* QuantKernelSet::processor()
{
    static const QuantKernels* const fastest = processorPaths().empty() ? nullptr : processorPaths().front();
    return fastest;
}

void WorkerTeam::pause() { __builtin_ia32_pause(); }
