#include "lm/QuantKernels.h"
#include "lm/WorkerTeam.h"

// A processor without a vector path of ours: the models would be too slow to use.
bool QuantKernelSet::hasProcessorPath() { return false; }

const QuantKernels* QuantKernelSet::processor() { return nullptr; }

std::vector<const QuantKernels*> QuantKernelSet::processorPaths() { return {}; }

void WorkerTeam::pause() {}
