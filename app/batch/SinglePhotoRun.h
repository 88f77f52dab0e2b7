// The single-photo batch: each photograph of a folder (TIFF, JPEG, PSD,
// camera raw, Radiance, OpenEXR) tone-mapped with one method, finished and
// saved with its metadata, and the batch report of the run.
//
// Use: fill `options`, set a report sink, call runBatch() on a worker
// thread. The rendering steps return the image (3 samples, 8 or 16 bits) or
// an empty vector after writing their error text to the report. The saving
// step returns the writer's result (above 0 written), -1 without image
// information.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

#include "BatchCore.h"
#include "BracketedRun.h"

namespace tvbatch {

struct ConvertOptions {
    QString sourcePath;
    QString destPath;
    bool destinationCreateInSourceFolder = true;  // optDestinationCreateInSourceFolder
    bool destinationCustom = false;               // optDestinationCustom
    QStringList fileList;                         // _fileList: names in the source folder
    QStringList selectedFiles;                    // the selected rows of tblFileList (empty: all)
    bool processPreset = false;                   // optProcessPreset
    RenderingEntry preset;              // the chosen preset's entry (method 0: none found)
    bool processCustomSettings = true;  // optProcessCustomSettings
    QString customSettingsTitle = "Zizudir Evoziviz";  // cmbCustomSettings title
    QByteArray tmParam[4];            // _tmParam1.._tmParam4 (240 bytes each, or empty: defaults)
    int saveLDR = 0;                  // cmbSaveLDR: 0 TIFF 16-bit, 1 TIFF 8-bit, 2 JPEG
    QString suffix;                   // txtSuffix
    bool reduceCA = false;            // chkCA
    bool noiseReduction = false;      // chkNR
    float nrStrength = 50;            // sldNR
    int outColor = 0;                 // cmbOutColor
    int colorTemperature = 0;         // colorTemperature
    bool saveCustomSettings = false;  // chkSaveCustomSettings
    int jpegQuality = 95;             // stpQuality
    QString contrastPreset = "None";  // cmbContrastPreset
    QString sharpenPreset = "None";   // cmbSharpenPreset
    int nbProc = 4;
};

class SinglePhotoRun {
  public:
    ConvertOptions options;
    BatchReport report;
    StopFlag stopBatch{0};
    FinishingData finishing;
    QString resPath;
    int curMethod = 0;
    // Called on the run's thread the first time a method (1..4) renders in
    // a run, with that method's settings (the window stores them).
    std::function<void(int method, const QByteArray& settings)> settingsRendered;

    // The file type code of the single-photo batch: that of the bracketed
    // batch, plus 100 for "hdr" and 101 for "exr".
    static int determineTypeFichier(const QString& path);
    // Whether a file of that type code is one the window lists and a run
    // converts: TIFF, JPEG, PSD, raw, HDR and OpenEXR.
    static bool convertible(int code);
    // The photographs of `folder` (as their extensions say) whose names are
    // not valid UTF-8, as paths with their bytes shown as \xNN. They cannot
    // be converted (as text a name would name another file, maybe one that
    // exists), so the window and the run name them rather than leave them
    // out with no word.
    static QStringList refusedPhotographs(const QString& folder);
    // Method number of a custom-settings title (1..4, 10, 11, 15; 0 other).
    static int hdrProcessingMethodFromTitle(const QString& title);

    // Rendering steps over `input` (RgbeImage for 32 bits, else 3-sample
    // pixels) described by the 13-int image record.
    std::vector<uint8_t> evozivizTonemapped(const int32_t* info, std::vector<uint8_t>& input);
    std::vector<uint8_t> zidezivavaTonemapped(const int32_t* info,
                                              const std::vector<uint8_t>& input);
    std::vector<uint8_t> rivudoridTonemapped(const int32_t* info,
                                             const std::vector<uint8_t>& input);
    std::vector<uint8_t> radedovoTonemapped(const int32_t* info, const std::vector<uint8_t>& input);
    // The 8-bit image of an RgbeImage source; empty unless bits are 32.
    static std::vector<uint8_t> originalFromHdr(const int32_t* info,
                                                const std::vector<uint8_t>& rgbe);
    // Writes and publishes the result, with the metadata of `sourcePath`
    // when its code has any to copy (publishWithMetadata: a copy that fails
    // is a report line and one more in `warnings`).
    int saveResultImage(const QString& path, int imageType, int method, const int32_t* info,
                        const uint8_t* profile, const void* exifInfo, const void* gpsBuf,
                        int iptcLength, const uint8_t* iptc, std::vector<uint8_t>& resData,
                        int sourceCode, const QString& sourcePath, QString* writtenPath = nullptr,
                        int* warnings = nullptr);
    void writeXMP(const QString& path);

    // The run; returns the processed count.
    RunCounts runBatch();

  private:
    // The steps of the run and of one file's turn (SinglePhotoRun.cpp).
    struct Steps;
    struct FileTurn;
    // The settings of method 1..4: its block, or the method's defaults
    // (def_param) when the block is empty, as everywhere else in the system.
    QByteArray settingsOf(int method) const;
    // False, with the report line, when w x h is too small for the method
    // (1..4) to render.
    bool largeEnough(int method, int w, int h);
};

}  // namespace tvbatch
