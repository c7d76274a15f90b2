#include "lm/QuantKernels.h"

const QuantKernels& quantKernelsNeon();

bool QuantKernelSet::hasProcessorPath() { return true; }

const QuantKernels* QuantKernelSet::processor() { return &quantKernelsNeon(); }
