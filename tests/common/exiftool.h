// Reading exiftool's output in the tests that check files against it.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace tvtest {

// The tags of `exiftool -j` for one file as a flat map ("Group:Tag" keys
// with -G1); string values lose their quotes, numbers stay as printed.
std::map<std::string, std::string> parse_exiftool_json(const std::string& out);

// The ICC profile exiftool extracts from a file, byte for byte (empty when
// it finds none).
std::vector<unsigned char> exiftool_icc_profile(const std::filesystem::path& file);

// `exiftool -validate`: it runs, reports no error, and every warning
// contains one of `allowed` (the remarks the format itself leads to).
void expect_exiftool_valid(const std::filesystem::path& file,
                           std::initializer_list<const char*> allowed);

// The remark exiftool's validation makes on every TIFF that carries GPS
// data: it asks for GPSProcessingMethod, which the capture metadata
// (GpsBuf) does not record, so no value can honestly be written for it.
inline constexpr const char kTiffGpsProcessingMethod[] =
    "Missing required TIFF GPS tag 0x001b GPSProcessingMethod";

// A file as the outside readers take it: tiffinfo (TIFF, DNG), ImageMagick's
// identify (a DNG through its TIFF coder: Debian's ImageMagick hands DNG to
// a raw converter it does not install; not for OpenEXR, which Debian's
// ImageMagick 6 cannot read at all), exrheader (OpenEXR), and
// `exiftool -validate -warning -a`. The kind comes from the extension
// (.tif, .dng, .jpg, .hdr, .exr). Fails on any warning or error of any of
// them that contains none of `unavoidable`; a missing tool is skipped.
void expect_reads_cleanly(const std::filesystem::path& file,
                          std::initializer_list<const char*> unavoidable = {});
void expect_reads_cleanly(const std::filesystem::path& file,
                          const std::vector<std::string>& unavoidable);

// What expect_reads_cleanly looks at: every warning or error line of those
// tools for the file, each as "tool: line" (empty when they take it without
// a remark).
std::vector<std::string> reading_remarks(const std::filesystem::path& file);

// Every line of `wants` occurs in `text` (exiftool's listing of a file).
void expect_all_found(const std::string& text, std::initializer_list<const char*> wants);

}  // namespace tvtest
