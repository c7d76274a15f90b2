#pragma once

// e^x for x <= 0 as 2^n * p(r), r = x - n ln2 in [-ln2/2, ln2/2], p of degree 6 (about 2 ulp).
// Every vector path takes its constants from here, so that they give the same numbers.
namespace ExpPolynomial {

constexpr float lowest = -87.0f;  // e^x flushes to 0 below this
constexpr float log2e = 1.44269504088896341f;
constexpr float ln2High = 0.693359375f;  // ln 2 in two parts, so that r keeps its low bits
constexpr float ln2Low = -2.12194440e-4f;
// Highest power first; p(r) = 1 + r + r^2 (c0 r^5 + ... + c5).
constexpr float coefficients[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                  4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

}  // namespace ExpPolynomial
