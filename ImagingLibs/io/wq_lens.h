// Tonvantara imaging engine: lens distortion correction with lensfun.
//
// Conventions:
//  - Every call opens its own lens database (lensfun's default locations,
//    /usr/share/lensfun on Debian) and its own modifier; nothing is shared
//    between calls, so calls may run on several threads at once.
//  - A lookup yields a list of texts whose first entry is a status:
//      "OK: Exact match"      listing; exact matches, "-", compatible lenses
//      "OK: No exact matches" listing; "-", compatible lenses
//      "OK: Processed image"  correction done with an exact match
//      "OK"                   correction done with a compatible lens
//      "ERR: %d"              correction failed with that processImage code
//      "ERR: -102 Lens requested was the separator"
//      "ERR: -103 Can't load lens database"
//      "ERR: -104 Cannot find a matching camera in database"
//      "ERR: -105 Requested lens number greater than the number of matching lenses"
//    Each lens entry reads maker, " / ", model.
//  - Lens numbers for a correction: the exact matches are 0 .. E - 1 in list
//    order, E is the separator "-" (also when E is 0), the compatible lenses
//    follow from E + 1 in list order; the numbering is that of the listing.
//  - Images are interleaved RGB, 3 samples a pixel, 8 or 16 bits a sample;
//    row length is counted in samples. The caller owns source and
//    destination (height x row length samples each); they must not overlap.
//  - When the lens text does not name a calibrated lens, the lens identification
//    printed by exiftool for the photograph is tried. exiftool is looked for
//    as "metadata/exiftool" in the folder named by the environment variable
//    TV_RESOURCES_DIR when it is set (and only there), else in the `resources/`
//    folder beside the executable, else as /usr/bin/exiftool. It is started
//    with an argument list (no shell) and only its "Lens ID" line is read.
//  - Diagnostics go to standard output and standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct lfCamera;
struct lfLens;

extern "C" {

// Lists the lenses matching a photograph's camera and lens, serialized into
// out: each entry as two lowercase hex digits per byte of its text, then a
// zero byte; one more zero byte after the last entry.
//   path         the photograph (for exiftool's lens identification); may be
//                null or empty, then exiftool is not asked
//   cameraModel  camera model text from the metadata, e.g. "Canon EOS 5D Mark III"
//   lensText     lens text from the metadata; may be null or empty
//   out          buffer of *capacity bytes
//   capacity     in: size of out; out: bytes written
//   aperture, focalLength  0 accepts every lens; used to filter compatible lenses
// Returns true when every entry fitted. A capacity of 2 or less clears out
// over that capacity and returns false; a null out or capacity returns false.
bool getMatchingLenses(const char* path, const char* cameraModel, const char* lensText, char* out,
                       int32_t* capacity, float aperture, float focalLength);

// Corrects the geometric distortion of an RGB image with lens number
// lensNumber of the list getMatchingLenses gives for the same arguments.
//   geometry     {width, height, row length in samples}; on success the size
//                and row length of the corrected (cropped) image in destination
//   pad          non-zero: the new row length is rounded up to a multiple of 4
//   spp, bps     samples per pixel (must be 3), bits per sample (8 or 16)
// Returns 1 on success; otherwise the code of the first result entry:
// -102 separator, -103 database, -104 camera, -105 lens number beyond the
// list, or processImage's code (-1, -2, -4, -100, -101); -1 also for a null
// geometry or a negative lens number. On failure destination may be partly
// written and geometry is unchanged.
int32_t lensCorrectionWithLens(const char* path, const char* cameraModel, const char* lensText,
                               int32_t lensNumber, int32_t geometry[3], int32_t pad, float aperture,
                               float focalLength, int32_t spp, int32_t bps, const void* source,
                               void* destination);

}  // extern "C"

// The lookup behind both entry points. A negative lensNumber asks for the
// listing (the image arguments are not used); 0 or more asks for the
// correction with that lens. Returns the result list (see above); it is
// never empty.
std::vector<std::string> getOrProcessWithMatchingLensesImpl(
    const char* path, const char* cameraModel, const char* lensText, float aperture,
    float focalLength, int32_t lensNumber, int32_t* width, int32_t* height, int32_t* rowLength,
    int32_t pad, int32_t spp, int32_t bps, const uint8_t* source, uint8_t* destination);

// maker: the text before the first blank or tab; model: the rest after the
// run of blanks and tabs that follows. A text without blank or tab, or one
// that begins with one, gives an empty maker and the whole text as model.
// A null text gives two empty texts.
void splitMakerModel(const char* text, std::string& maker, std::string& model);

// Corrects distortion (keeping the lens's projection) from source into
// destination, then crops away the white border where the corrected image has
// no source pixels and writes the new width, height and row length back.
// focalLength and aperture of 0 or less mean the lens's minimum.
// Returns 1; -1 null pointer, width or height below 1, or row length below
// 3 x width; -101 samples per pixel not 3; -2 bits per sample not 8 or 16;
// -100 the lensfun modifier cannot be made; -4 out of memory.
int32_t processImage(const lfCamera* camera, const lfLens* lens, int32_t* width, int32_t* height,
                     int32_t* rowLength, int32_t pad, float aperture, float focalLength,
                     int32_t spp, int32_t bps, const uint8_t* source, uint8_t* destination);

// Path of the exiftool program the lookup runs; empty when none is found.
std::string lensExiftoolPath();

// Runs exiftool on path (argument list, no shell) and returns the value of
// its last "Lens ID" line, empty when there is none or the tool cannot run.
std::string lensIdFromExiftool(const std::string& toolPath, const std::string& path);
