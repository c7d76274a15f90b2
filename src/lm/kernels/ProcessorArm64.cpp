#include "lm/QuantKernels.h"
#include "lm/WorkerTeam.h"

const QuantKernels& quantKernelsNeon();

bool QuantKernelSet::hasProcessorPath() { return true; }

const QuantKernels* QuantKernelSet::processor() { return &quantKernelsNeon(); }

std::vector<const QuantKernels*> QuantKernelSet::processorPaths() { return {&quantKernelsNeon()}; }

void WorkerTeam::pause() { asm volatile("yield"); }
