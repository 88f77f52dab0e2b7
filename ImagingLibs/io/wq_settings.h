// Settings block of a rendering: processing methods and the TmParam block.
//
// Every rendering is chosen by a `ProcessingMethod` code and tuned by one
// settings block of 60 float32 (`TmParam`, 240 bytes). Slot k is the k-th
// float of the block, numbered from 0; its meaning depends on the method.
// A block is always zeroed before it is filled, so a slot that a method does
// not use is 0.
//
// Conventions:
//  - Blocks are passed as pointers to 60 float32 (`TmParam::slot` or any
//    float[60]); the functions here only read them, except `def_param`.
//  - Null pointers are refused with the code each function documents; none
//    of these functions keeps a pointer or touches process-wide state, so
//    they may run on any thread at once.
//
// Method codes and their names (the name written in settings XMP first, then
// the older names still accepted on reading):
//    1 "Zizudir Evoziviz"    ("Contrast Evoziviz")    tone mapping
//    2 "Zode Zidezivava"     ("Smooth Adaptation")    tone mapping
//    3 "Devareze Rivudorid"                           tone mapping
//    4 "Ravu Radedovo"                                tone mapping
//   10 "Fusion/Natural"      ("Fusion/Adjust")        fusion
//   11 "Fusion/Intensive"                             fusion
//   12 "Fusion/Auto" (shown by the batch only; never written in XMP)
//   13 "Fusion/2 images"                              fusion
//   14 "Average"                                      fusion
//   15 "Fusion/Interior"     ("Fusion/Realistic", "Fusion/Real-Estate")
// Codes 5 to 9 name no method; a name outside this list reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wq_types.h"

extern "C" {

// The integer that selects a rendering (values below).
typedef int32_t ProcessingMethod;

enum {
    WQ_METHOD_NONE = 0,
    WQ_METHOD_ZIZUDIR_EVOZIVIZ = 1,
    WQ_METHOD_ZODE_ZIDEZIVAVA = 2,
    WQ_METHOD_DEVAREZE_RIVUDORID = 3,
    WQ_METHOD_RAVU_RADEDOVO = 4,
    WQ_METHOD_FUSION_NATURAL = 10,
    WQ_METHOD_FUSION_INTENSIVE = 11,
    WQ_METHOD_FUSION_AUTO = 12,
    WQ_METHOD_FUSION_2IMAGES = 13,
    WQ_METHOD_AVERAGE = 14,
    WQ_METHOD_FUSION_INTERIOR = 15
};

// One settings block. Carried between objects as its 240 raw bytes.
struct TmParam {
    float slot[60];
};
static_assert(sizeof(TmParam) == 240, "TmParam is 60 float32");

// Zeroes the 60 slots of p and stores the defaults of the method:
//   1: slot 1 = 70, 3 = 0.25, 5 = 1, 7 = 2, 16 = 1
//   3: slot 0 = 50, 2 = 20, 3 = 0.6, 4 = 0.25
//   4: slot 0 = 50, 3 = 0.6035908
//  10: slot 8 = 2
//  11: slot 2 = 70
//  12 and 15: slot 8 = 2, 9 = 1
// Every other code (2, 13, 14, 5..9, ...) leaves all 60 slots 0.
// Returns 0; -1 when p is null.
int32_t def_param(int32_t method, float* p);

// Compares the core slots of two blocks of one method (the slots that change
// the core rendering; colours, brightness and blending can reuse it):
//   1: 0, 3, 4, 5, 6, 7, 16, 15, 17      2: 1, 2, 3, 4
//   3: 0, 1, 2, 3, 4, 15                 4: 0, 1, 2, 3, 4, 5, 15
//  10 and 15: 0, 1, 2, 7, 8              11: 0, 2
// Returns 1 when they are equal, 0 when one differs (a NaN in either block
// counts as a difference), -1 for a method without core slots (12, 13, 14 and
// every code not listed) or a null block.
int32_t has_same_hdr_settings(int32_t method, const float* a, const float* b);

// Returns 1 when the block changes the global colour (the method's
// saturation, brightness or colour temperature slot is not exactly 0; a NaN
// counts as set; method 4 always gives 1), else 2 when an individual-colour
// slot (21..29, 31..39, 41..49) is set, else 0. A null block gives 0.
int32_t has_color_param(int32_t method, const float* p);

// Returns 1 when the slot is a colour setting of the method, else 0. Slots 21
// to 49 are colour settings of every method; below 21: method 1 slots 2, 8,
// 12; method 2 slots 0, 12, 13; methods 3 and 4 slots 8, 12, 13; methods 10
// and 15 slots 3, 6, 12; method 11 slots 1, 6, 12; methods 12 to 14 slots 6,
// 12, 13.
int32_t index_is_color_param(int32_t method, int32_t slot);

// Returns 0 for the methods without a settings panel (12 "Fusion/Auto",
// 13 "Fusion/2 images", 14 "Average"), 1 for every other value.
int32_t method_has_settings(int32_t method);

// The name of a method as written in settings XMP and shown to the user
// ("Fusion/Auto" for 12, which is never written); null for a code that names
// no method. The text is static.
const char* method_name(int32_t method);

// The code of a method name: the current names and the older ones, compared
// exactly (case-sensitive) over `length` bytes; 0 for any other text or a
// null pointer. "Fusion/Auto" is not a stored name and reads as 0.
int32_t method_from_name(const char* name, size_t length);

}  // extern "C"
