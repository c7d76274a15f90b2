#include "lm/QuantKernels.h"
#include "lm/WorkerTeam.h"

#include <sys/auxv.h>

const QuantKernels& quantKernelsNeon();
const QuantByteKernels& quantByteKernelsNeonDot();

namespace {

// The 8-bit dot products (SDOT) are an extension; the system says whether this processor has it.
bool hasDotProduct() { return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0; }

// The NEON float kernels (tests and the embedding rows use them) with the 8-bit products.
const QuantKernels& quantKernelsNeonDot()
{
    static const QuantKernels kernels = [] {
        QuantKernels k = quantKernelsNeon();
        k.name = "NEON SDOT 8+8-bit";
        k.bytes = &quantByteKernelsNeonDot();
        return k;
    }();
    return kernels;
}

}  // namespace

bool QuantKernelSet::hasProcessorPath() { return true; }

std::vector<const QuantKernels*> QuantKernelSet::processorPaths()
{
    std::vector<const QuantKernels*> paths;
    if (hasDotProduct())
        paths.push_back(&quantKernelsNeonDot());
    paths.push_back(&quantKernelsNeon());
    return paths;
}

const QuantKernels* QuantKernelSet::processor()
{
    static const QuantKernels* const fastest = processorPaths().front();
    return fastest;
}

void WorkerTeam::pause() { asm volatile("yield"); }
