// The user-default keys and the notification names of the application, each
// spelled once.
//
// Conventions:
//  - The texts are stored in users' settings files and matched by the
//    observers of notifications, so they never change, not even in case;
//    a new key or name is added here and used through its constant.
//  - Constants are QLatin1StringView, which converts to QString where a
//    call takes one (`UserDefaults::stringForKey`, `NotificationCenter::post`)
//    and compares with a QString directly.
//  - QtCore only: batchrunner and the QtCore libraries include it too.
//  - The user-info keys of notifications and the keys inside stored
//    dictionaries belong to the code that builds them, not here; a key that
//    is both a user default and a dictionary key ("SaveWithSizeType") is here.
#pragma once

#include <QLatin1StringView>
#include <QString>

// Keys of UserDefaults.
namespace DefaultsKey {

// --- resources of the machine ---
// Folder for temporary files; the system's when unset or not a folder.
inline constexpr QLatin1StringView kFolderTemporaryFiles{"FolderTemporaryFiles"};
// Threads for merges, raw decoding and noise reduction; set to the number
// of processors at the first launch.
inline constexpr QLatin1StringView kMaxNumberOfCores{"MaxNumberOfCores"};

// --- files ---
// "NO" stops TIFF files from being probed as camera raw files.
inline constexpr QLatin1StringView kTifAsRaw{"TifAsRaw"};
// "NO": batchrunner has wq_exr2 write OpenEXR files instead of the OpenEXR
// library; the application skips the statistics it logs before writing one.
inline constexpr QLatin1StringView kWriteExrViaMacAPI{"WriteExrViaMacAPI"};
// IPTC keyword added to saved images.
inline constexpr QLatin1StringView kTagKeyword{"TagKeyword"};
inline constexpr QLatin1StringView kLastSourceDirectory{"LastSourceDirectory"};
inline constexpr QLatin1StringView kLastSaveDirectory{"LastSaveDirectory"};
inline constexpr QLatin1StringView kLastSaveDirectory32bit{"LastSaveDirectory32-bit"};
// Format last chosen in the save panel of 8-bit and 16-bit images, and the
// default format of 32-bit ones.
inline constexpr QLatin1StringView kLastSaveFormat8bit{"LastSaveFormat8bit"};
inline constexpr QLatin1StringView kLastSaveFormat16bit{"LastSaveFormat16bit"};
inline constexpr QLatin1StringView kDefaultSaveFileFormatHDR{"DefaultSaveFileFormatHDR"};
inline constexpr QLatin1StringView kGeneralQuality{"GeneralQuality"};
// Also the key of the save panel's size dictionary that it is copied from.
inline constexpr QLatin1StringView kSaveWithSizeType{"SaveWithSizeType"};
// Opening a saved image in another application: "YES"/"NO" and the
// application last used, for tone-mapped and for 32-bit images.
inline constexpr QLatin1StringView kCheckOpenSavedImage{"checkOpenSavedImage"};
inline constexpr QLatin1StringView kAppForOpeningSavedImage{"appForOpeningSavedImage"};
inline constexpr QLatin1StringView kCheckOpenSavedHdrImage{"checkOpenSavedHdrImage"};
inline constexpr QLatin1StringView kAppForOpeningSavedHdrImage{"appForOpeningSavedHdrImage"};

// --- processing ---
inline constexpr QLatin1StringView kPreviousProcessingMethod{"PreviousProcessingMethod"};
// The settings block last used with `method`: "PreviousSettingsMethod<n>".
inline QString previousSettingsMethod(int method) {
    return QStringLiteral("PreviousSettingsMethod%1").arg(method);
}
// Preset identifiers marked as favourites.
inline constexpr QLatin1StringView kPresetFavoriteList{"PresetFavoriteList"};
// Dictionaries a scripting client leaves for the next tone-mapping run.
inline constexpr QLatin1StringView kLoadSettings{"LoadSettings"};
inline constexpr QLatin1StringView kPreprocessingSettings{"PreprocessingSettings"};
// "RealEstate" or "None": the preset filter the Selected Photos dialog chose.
inline constexpr QLatin1StringView kDefaultFilter{"DefaultFilter"};

// --- bracketed batch window ---
// The source folder, then the destination folder, each when set.
inline constexpr QLatin1StringView kBatchDefaultFolders{"BatchDefaultFolders"};
// The window's stored controls (a dictionary; its keys belong to the window).
inline constexpr QLatin1StringView kBatchBracketedSettings{"BatchBracketedSettings"};
// "NO" opens the window with its defaults instead of the stored controls.
inline constexpr QLatin1StringView kBatchStickySettings{"BatchStickySettings"};

// --- single-photo batch window ---
// The source folder and the destination folder of the last run.
inline constexpr QLatin1StringView kBatchSingleDefaultFolders{"BatchSingleDefaultFolders"};
// The window's stored controls (a dictionary; its keys belong to the window).
inline constexpr QLatin1StringView kBatchSingleSettings{"BatchSingleSettings"};
// The settings of a method the last time it rendered in a run.
inline QString previousRenderingMethodBatch(int method) {
    return QString("PreviousRenderingMethodBatch%1").arg(method);
}

// --- windows and prompts ---
// Nib name of the window last made key; cleared at launch.
inline constexpr QLatin1StringView kLastKeyWindow{"LastKeyWindow"};
// 1 for the workflow-shortcuts interface.
inline constexpr QLatin1StringView kInterfaceMode{"InterfaceMode"};
// "ColorSchemeDark" (ColorSchemeName::kDark) selects the dark scheme.
inline constexpr QLatin1StringView kColorScheme{"ColorScheme"};
// Left x and upward top y of the histogram window.
inline constexpr QLatin1StringView kTopLeftHistoSettingsWindow{"TopLeftHistoSettingsWindow"};
inline constexpr QLatin1StringView kBypassLoadDialog{"BypassLoadDialog"};
inline constexpr QLatin1StringView kSkipMultipleDragPrompt{"SkipMultipleDragPrompt"};
// The choice last made in the multiple-drag prompt.
inline constexpr QLatin1StringView kMultipleDrag{"MultipleDrag"};
inline constexpr QLatin1StringView kShowV60UpdateList{"ShowV60UpdateList"};
inline constexpr QLatin1StringView kShowV61UpdateList{"ShowV61UpdateList"};
inline constexpr QLatin1StringView kUpdateListSettings{"UpdateListSettings"};
inline constexpr QLatin1StringView kUpdateCheckAddress{"UpdateCheckAddress"};
// The merge options window: its left x and top y (screen coordinates, y
// downwards) when it was last closed or confirmed, and its origin at the end
// of a merge.
inline constexpr QLatin1StringView kTopLeftPreprocessingWindow{"TopLeftPreprocessingWindow"};
inline constexpr QLatin1StringView kWindowOriginPreprocessingOptions{
    "WindowOriginPreprocessingOptions"};
// "YES" hides the merge options' warnings.
inline constexpr QLatin1StringView kSuppressAlignPanoMessage{"SuppressAlignPanoMessage"};
inline constexpr QLatin1StringView kSuppressDeghostingWithRealEstateMessage{
    "SuppressDeghostingWithRealEstateMessage"};
// "YES" opens the HDR viewer beside every new 32-bit document window.
inline constexpr QLatin1StringView kShowHDRViewer{"ShowHDRViewer"};

// --- live preview ---
// {PreviewSizeLevel, PreviewZoom, PreviewWidth, PreviewHeight}, written after
// every size or zoom change of the preview.
inline constexpr QLatin1StringView kWQPreviewSizeSettings{"WQPreviewSizeSettings"};
// 0: the preview refreshes when the slider is released.
inline constexpr QLatin1StringView kRefreshContinuouslyV6{"RefreshContinuouslyV6"};
// "NO": the adjustments window opens without the histogram panel.
inline constexpr QLatin1StringView kShowHistogram{"ShowHistogram"};
}  // namespace DefaultsKey

// The values of DefaultsKey::kColorScheme, also handed to the controls that
// draw themselves in either scheme.
namespace ColorSchemeName {
inline constexpr QLatin1StringView kDark{"ColorSchemeDark"};
// Dark scheme for the buttons whose light images stay in the dark scheme.
inline constexpr QLatin1StringView kDarkForLightButton{"ColorSchemeDarkForLightButton"};
}  // namespace ColorSchemeName

// Names of the notifications of NotificationCenter. Their user-info is
// documented by the classes that post them.
namespace NotificationName {
// Progress of a merge or raw conversion, for the progress window.
inline constexpr QLatin1StringView kProgressReportUpdated{"progressReportUpdated"};
// A document's processing state changed, for the workflow-shortcuts window.
inline constexpr QLatin1StringView kRefreshStateShortcutButtons{"RefreshStateShortcutButtons"};
// The outcome of a window a scripting client waits for.
inline constexpr QLatin1StringView kUserAction{"userAction"};
inline constexpr QLatin1StringView kHistoUpdated{"histoUpdated"};
// Deghosting: an area marked in the selection view, and the window's answer.
inline constexpr QLatin1StringView kSelectionMarked{"selectionMarked"};
inline constexpr QLatin1StringView kBestExpoCalculated{"bestExpoCalculated"};
inline constexpr QLatin1StringView kCropRectangleDrawn{"CropRectangleDrawn"};
inline constexpr QLatin1StringView kHandleBrushToolActions{"HandleBrushToolActions"};
inline constexpr QLatin1StringView kPresetThumbSelected{"PresetThumbSelected"};
// The preset panel's passes ended; the preset to highlight in it.
inline constexpr QLatin1StringView kPresetThumbsLoaded{"PresetThumbsLoaded"};
inline constexpr QLatin1StringView kPresetItemSelected{"PresetItemSelected"};
inline constexpr QLatin1StringView kPresetFavoriteRatingSelected{"PresetFavoriteRatingSelected"};
inline constexpr QLatin1StringView kSliderDoubleClicked{"SliderDoubleClicked"};
// A progress window opened or went, for the workflow-shortcuts window.
inline constexpr QLatin1StringView kImageProcessing{"ImageProcessing"};
// The pointer moved over a document window's image, for the HDR viewer.
inline constexpr QLatin1StringView kCoordChange{"coordChange"};
// A bracketed batch run appended to its report, for its window.
inline constexpr QLatin1StringView kBatchReportUpdated{"BatchReportUpdated"};
// An undo of any document's undo stack (sender: that stack).
inline constexpr QLatin1StringView kUndoManagerDidUndo{"UndoManagerDidUndo"};

// The preview's smoothed colour reference of the edge-aware brush:
// {statusBilateralFilteredImage: "IsInProgress" or "IsReady"}.
inline constexpr QLatin1StringView kBilateralFilteredImageStatus{"BilateralFilteredImageStatus"};
}  // namespace NotificationName
