#pragma once

#include <cstdint>

// The 16-bit float formats of the weight files, widened exactly (NaN stays NaN, subnormals
// kept). Apart from the file reader so that the kernels need nothing else.
namespace HalfFloat {

float fromHalf(uint16_t bits);
float fromBfloat16(uint16_t bits);

}  // namespace HalfFloat
