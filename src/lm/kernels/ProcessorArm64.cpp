#include "lm/QuantKernels.h"

const QuantKernels& quantKernelsNeon();

bool QuantKernelSet::hasProcessorPath() { return true; }

const QuantKernels* QuantKernelSet::processor() { return &quantKernelsNeon(); }

std::vector<const QuantKernels*> QuantKernelSet::processorPaths() { return {&quantKernelsNeon()}; }

std::vector<const QuantKernels*> QuantKernelSet::bytePaths() { return {}; }
