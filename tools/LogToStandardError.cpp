// Linked into every benchmark and tool: their standard output carries their results (figures
// as JSON, file lists), so the log lines the engines write go to standard error instead.
#include "core/Log.h"

namespace {
const bool kLogOnStandardError = (Log::setStandardError(true), true);
}  // namespace
