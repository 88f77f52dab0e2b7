// CIE L*a*b* (D65 white) from and to linear RGB with the primaries of
// Adobe RGB (1998).
//
// Conventions:
//  - RGB is taken as linear, nominally 0..1, and is never clamped; any
//    transfer curve lives in the callers' code tables.
//  - L is 0..100 for RGB within 0..1; a and b are unbounded.
//  - Code mode: instead of float RGB a pixel is three int32 codes. The forward
//    direction maps each code through a float32 table (code to linear value);
//    the inverse maps each linear value to an index 0..maxCode and returns the
//    int32 table entry at that index.
//  - No state; both functions are safe on any thread.
#pragma once

#include <cstdint>

extern "C" {

// direct != 0: RGB comes from rgb (table and codes unused).
// direct == 0: RGB is table[codes[0]], table[codes[1]], table[codes[2]]
//              (rgb unused); the caller's table must cover every code given.
void rgb2Lab(int32_t direct, const float* rgb, const float* table, const int32_t* codes,
             float* lab);

// toFloat != 0: linear RGB goes to rgb (maxCode, table and codes unused).
// toFloat == 0: each channel v becomes codes[c] = table[k] with
//               k = trunc(v x maxCode + 0.5) limited to 0..maxCode; the table
//               holds maxCode + 1 entries.
void Lab2rgb(int32_t toFloat, const float* lab, float* rgb, int32_t maxCode, const int32_t* table,
             int32_t* codes);

}  // extern "C"
