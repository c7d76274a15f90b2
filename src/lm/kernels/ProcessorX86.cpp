#include "lm/QuantKernels.h"

const QuantKernels& quantKernelsAvx2();

namespace {

bool hasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

}  // namespace

bool QuantKernelSet::hasProcessorPath()
{
    static const bool has = hasAvx2();
    return has;
}

const QuantKernels* QuantKernelSet::processor() { return hasProcessorPath() ? &quantKernelsAvx2() : nullptr; }
