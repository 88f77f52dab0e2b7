/*
 * Takes a list of photograph files from inspection to an opened document or a merge.
 * selectDialogTab inspects the files, picks the page that suits them, fills it and sizes the
 * window; confirming ends in processLoadPhotos, which opens a single file or passes a set on
 * through handOverToMerge. The lists of names, thumbnails, exposures, histograms and check boxes
 * are indexed by a photograph's place in inputFiles, while table rows follow the display order and
 * are translated by photoForRow. Inspection must come before filling, since it may shorten
 * inputFiles and it provides `info`.
 */
#include "LoadPhotosController.h"
#include "OwnerWindow.h"

#include "AppPaths.h"
#include "DocumentCommands.h"
#include "DroppedFiles.h"
#include "DocumentSaving.h"
#include "FileUtils.h"
#include "ImageDecode.h"
#include "JpegScreen.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "PreprocessingController.h"
#include "PromptMultipleDim.h"
#include "RawOptionsPage.h"
#include "StringUtils.h"
#include "UserDefaults.h"
#include "WorkflowHooks.h"

#include "wq_resample.h"
#include "wq_selection.h"
#include "wq_tiffinfo.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QTabBar>
#include <QTableWidget>
#include <QTextBrowser>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace LoadPhotosModel;

namespace {

// A null button counts as off, so the confirming code can ask about controls even when no window
// was built.
bool isOn(const QAbstractButton* b) {
    return b && b->isChecked();
}

// Every path a file whose extension is listed exactly (case included).
bool allListed(const QStringList& paths, const QStringList& types) {
    // Without this an empty list would pass the loop and be accepted; a drag that carries no local
    // file gives such a list.
    if (paths.isEmpty()) return false;
    for (const QString& p : paths) {
        const QFileInfo fi(p);
        if (!fi.isFile() || !types.contains(fi.suffix())) return false;
    }
    return true;
}

// An 8-bit copy of a decoded photograph reduced so that its longer side is
// at most JpegScreen::kThumbnailSide pixels, without alpha; null on failure.
std::unique_ptr<WQBitmap> reducedCopy(const WQBitmap& src) {
    if (src.width < 1 || src.height < 1 || src.samplesPerPixel < 1) return nullptr;
    const int spp = src.samplesPerPixel;
    const int longer = std::max(src.width, src.height);
    int w = src.width, h = src.height;
    const int side = JpegScreen::kThumbnailSide;
    // 6000 x 4000 becomes 200 x 133. A very thin picture keeps at least 2 pixels on its short
    // side: 6000 x 20 would otherwise come down to 1. A picture already small enough keeps its
    // size and is only converted below.
    if (longer > side) {
        w = std::max(2, int(std::lround(double(src.width) * side / longer)));
        h = std::max(2, int(std::lround(double(src.height) * side / longer)));
    }
    std::vector<uint8_t> scaled(size_t(w) * h * spp);
    if (src.bitsPerSample == 16) {
        if (w == src.width && h == src.height) {
            // At equal size the high byte of each sample is the 8-bit value: 65535 gives 255 and
            // 256 gives 1.
            for (int y = 0; y < h; ++y) {
                const auto* row = reinterpret_cast<const uint16_t*>(src.row(y));
                for (int x = 0; x < w * spp; ++x)
                    scaled[size_t(y) * w * spp + x] = uint8_t(row[x] >> 8);
            }
        } else {
            // The mark travels to wq_downsample in the first byte of the output buffer, so it has
            // to be written before the call. The buffer holds one byte per sample, which fits
            // 8-bit results only. The source stride is halved because it counts 16-bit samples
            // here, while the 8-bit call below passes rowBytes as it is.
            scaled[0] = kWqDownsampleTo8BitMark;
            if (wq_downsample(src.width, src.height, int(src.rowBytes / 2), w, h, w * spp, spp,
                              WQ_SAMPLES_U16, src.pixels.data(), scaled.data()) <= 0)
                return nullptr;
        }
    } else if (w == src.width && h == src.height) {
        // Copied row by row because `scaled` is packed, while the source steps from row to row by
        // its own rowBytes.
        for (int y = 0; y < h; ++y)
            std::memcpy(&scaled[size_t(y) * w * spp], src.row(y), size_t(w) * spp);
    } else if (wq_downsample(src.width, src.height, int(src.rowBytes), w, h, w * spp, spp,
                             WQ_SAMPLES_U8, src.pixels.data(), scaled.data()) <= 0) {
        return nullptr;
    }
    // Two samples are grey with alpha and four are colour with alpha: the last one is dropped,
    // giving 1 and 3. The copy below then takes the first outSpp samples of each pixel and steps
    // over the rest.
    const int outSpp = (spp == 2 || spp == 4) ? spp - 1 : spp;
    auto out =
        WQBitmap::make(w, h, outSpp, 8, false,
                       outSpp == 1 ? "NSCalibratedWhiteColorSpace" : "NSCalibratedRGBColorSpace");
    if (!out) return nullptr;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            std::memcpy(out->row(y) + x * outSpp, &scaled[(size_t(y) * w + x) * spp],
                        size_t(outSpp));
    return out;
}

// Makes a QImage from 8-bit samples; another depth or an empty bitmap gives a null image, which
// reloadTable leaves out of its cell. Grey is repeated in all three channels. Each row is
// addressed through scanLine because QImage pads its rows to 4 bytes: 199 pixels take 597 bytes
// but the next row starts at 600.
QImage toImage(const WQBitmap& bmp) {
    if (bmp.bitsPerSample != 8 || bmp.width < 1 || bmp.height < 1) return {};
    const int spp = bmp.samplesPerPixel;
    QImage img(bmp.width, bmp.height, QImage::Format_RGB888);
    for (int y = 0; y < bmp.height; ++y) {
        const uint8_t* s = bmp.row(y);
        uchar* d = img.scanLine(y);
        for (int x = 0; x < bmp.width; ++x) {
            const uint8_t* p = s + x * spp;
            d[3 * x] = p[0];
            d[3 * x + 1] = p[spp >= 3 ? 1 : 0];
            d[3 * x + 2] = p[spp >= 3 ? 2 : 0];
        }
    }
    return img;
}

// The photograph lists' usual height: their rows share it (three to five in
// view); a longer bracket makes the list taller where the screen has room.
constexpr int kListHeight = 300;

// Builds an empty table whose columns are known to the code by identifier rather than by
// translated title: the identifier is kept in the header item under Qt::UserRole, where columnOf
// reads it. `columns` and `titles` must have the same length, because setHorizontalHeaderLabels
// creates the header items that the loop then marks.
QTableWidget* makeTable(const QStringList& columns, const QStringList& titles) {
    auto* t = new QTableWidget(0, int(columns.size()));
    t->setHorizontalHeaderLabels(titles);
    for (int c = 0; c < columns.size(); ++c)
        t->horizontalHeaderItem(c)->setData(Qt::UserRole, columns[c]);
    t->verticalHeader()->hide();
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->horizontalHeader()->setStretchLastSection(true);
    t->setFixedHeight(kListHeight);
    // Names of one bracket differ at their end (a number, an exposure): a
    // name too long for its column loses its start, never its end.
    t->setTextElideMode(Qt::ElideLeft);
    if (columns.first() == "colCheckbox") t->setColumnWidth(0, 36);
    // The name takes all the room the other columns leave: the exposure
    // text what it needs (the page without capture data sizes its exposure
    // and EV columns itself).
    const int file = int(columns.indexOf("colFilename"));
    const int exif = int(columns.indexOf("colExif"));
    if (file >= 0) {
        t->horizontalHeader()->setStretchLastSection(false);
        t->horizontalHeader()->setSectionResizeMode(file, QHeaderView::Stretch);
        if (exif >= 0 && !columns.contains("colEV"))
            t->horizontalHeader()->setSectionResizeMode(exif, QHeaderView::ResizeToContents);
    }
    return t;
}

// Needs a table made by makeTable: the header item is used without a null test.
QString columnOf(const QTableWidget* t, int c) {
    return t->horizontalHeaderItem(c)->data(Qt::UserRole).toString();
}

}  // namespace

// ---------------------------------------------------------------- WQKTabView

WQKTabView::WQKTabView(QWidget* parent) : QTabWidget(parent) {}

bool WQKTabView::acceptsPaths(const QStringList& paths) const {
    return allListed(paths, types4OpenPanel_);
}

void WQKTabView::dragEnterEvent(QDragEnterEvent* e) {
    if (!acceptsPaths(droppedLocalPaths(e->mimeData()))) {
        e->ignore();
        return;
    }
    // accept() keeps the action set here, whereas acceptProposedAction() would put the source's
    // proposed one back.
    e->setDropAction(offeredDropAction(e));
    e->accept();
}

// Loads nothing itself: it posts the paths in a notification with this view as sender. In the load
// dialog drops on the view are switched off in windowDidLoad, and the window's event filter
// handles them.
void WQKTabView::dropEvent(QDropEvent* e) {
    const QStringList paths = droppedLocalPaths(e->mimeData());
    if (!paths.isEmpty())
        NotificationCenter::defaultCenter().post("draggedFilesToIcon", this,
                                                 {{"draggedFiles", paths}});
    e->acceptProposedAction();
}

// ---------------------------------------------------------------- creation

LoadPhotosController::LoadPhotosController(QObject* parent) : ILoadPhotosController(parent) {
    // Held between 1 and 32 whatever is stored. setAsideUnreadablePhotos uses this number only
    // when the user has a stored preference, and the machine's own thread count otherwise.
    nbProc = int(
        std::clamp<qint64>(UserDefaults::standard().integerForKey("MaxNumberOfCores", 1), 1, 32));
    for (const auto& [group, extensions] : FileUtils::supportedFileTypesDico())
        if (group == "JPG" || group == "TIF" || group == "PSD" || group == "RAW" || group == "HDR")
            types4OpenPanel << extensions;
}

LoadPhotosController::~LoadPhotosController() = default;

// The page's object name is the key by which the methods here tell the pages apart. It is empty
// while no window exists, and processLoadPhotos then merely finishes.
QString LoadPhotosController::selectedTab() const {
    return tabView && tabView->currentWidget() ? tabView->currentWidget()->objectName() : QString();
}

// ---------------------------------------------------------------- inspection

QString LoadPhotosController::getTabDialog() {
    // An empty result means there is no page to show, and selectDialogTab then closes the window.
    // An inspection error clears inputFiles, so a refused set cannot be confirmed later. The alert
    // appears only when the error brings both a title and a message; an error without them ends
    // quietly.
    if (inputFiles.isEmpty()) return QString("");
    const InspectionResult r = validateSourceFiles();
    if (r.errorCount >= 1) {
        if (!r.errorTitle.isEmpty() && !r.errorMessage.isEmpty())
            AlertPresenter::runModal({r.errorTitle, r.errorMessage, {tr("OK")}});
        inputFiles.clear();
        return QString("");
    }
    // The count is read after the inspection, which may have left files out: a set of three with
    // two unreadable files goes on as a single photograph.
    if (inputFiles.size() > 1)
        return info.needsEvInput ? "TabBracketedNoExif" : "TabBracketedStandard";
    return tabForSinglePhoto(fileType, info.bps);
}

// The steps run from the cheapest to the dearest and stop at the first error. The screening has to
// come before checkSourceAndGetInfo, because it may shorten inputFiles and the lists in `info`
// must match the files that remain.
InspectionResult LoadPhotosController::validateSourceFiles() {
    const InspectionResult r = extensionTest(inputFiles);
    if (r.errorCount > 0) return r;
    const InspectionResult readable = setAsideUnreadablePhotos();
    if (readable.errorCount > 0) return readable;
    return checkSourceAndGetInfo();
}

InspectionResult LoadPhotosController::setAsideUnreadablePhotos() {
    // A file that is no JPEG, or whose data is cut or corrupt, is refused
    // with the reason the merge's own reader gives, rather than merged with
    // guessed exposures or failing in the merge; the other photographs of
    // the set go on. The files are decoded at an eighth of their size on
    // workers, which reads all their data at a fraction of a whole decode;
    // the small pictures are kept for photographs without a thumbnail.
    screenedReduced_.clear();
    // The first file decides for the whole set. A default result carries no error, so the
    // inspection goes on.
    if (inputFiles.isEmpty() ||
        FileUtils::getFileTypeForExtension(QFileInfo(inputFiles.first()).suffix()) != "JPG")
        return {};
    // Without a stored preference nbProc would hold the fallback of 1 and the files would be
    // decoded one after another.
    const int workers = UserDefaults::standard().hasKey("MaxNumberOfCores")
                            ? nbProc
                            : std::max(1, QThread::idealThreadCount());
    const std::vector<JpegScreen::Verdict> verdicts = JpegScreen::screen(inputFiles, workers);
    QStringList kept, refused;
    // The verdicts come back in the order of the paths, so one index serves both lists.
    for (qsizetype i = 0; i < inputFiles.size(); ++i) {
        const QString& path = inputFiles[i];
        const JpegScreen::Verdict& v = verdicts[size_t(i)];
        if (v.problem.isEmpty()) {
            kept << path;
            screenedReduced_.insert(path, v.reduced);
            continue;
        }
        refused << tr("%1 (%2)").arg(QFileInfo(path).fileName(), v.problem);
        AppPaths::logLine("left out of the set: " + path + ": " + v.problem);
    }
    if (refused.isEmpty()) return {};
    // When no file is left the refusal goes back as an error, and getTabDialog shows it and drops
    // the set. When some are left the alert is shown from here and the result carries no error.
    if (kept.isEmpty())
        return {1, tr("Unsupported File Format"),
                refused.size() == 1
                    ? tr("The file %1 could not be read.").arg(refused.first())
                    : tr("None of the files could be read: %1.").arg(refused.join(", "))};
    inputFiles = kept;
    AlertPresenter::runModal(
        {refused.size() == 1 ? tr("One photograph could not be read")
                             : tr("%1 photographs could not be read").arg(refused.size()),
         tr("%1 %2 left out; Tonvantara goes on with the other photographs.")
             .arg(refused.join(", "), refused.size() == 1 ? tr("is") : tr("are")),
         {tr("OK")}});
    return {};
}

InspectionResult LoadPhotosController::checkSourceAndGetInfo() {
    // The hook may be unset; an empty map then makes batchPreset false.
    const QVariantMap dico = DocumentSaving::applicationHooks().automationDico
                                 ? DocumentSaving::applicationHooks().automationDico()
                                 : QVariantMap();
    const bool batchPreset = dico.value("PluginProcessType").toString() == "SetPresetForBatch";
    fileType = inputFiles.isEmpty()
                   ? QString()
                   : FileUtils::getFileTypeForExtension(QFileInfo(inputFiles.first()).suffix());
    // Handed to the inspection as a question it may put to the user; true means go on. The
    // megapixels are whole numbers, rounded down: 1936 x 1288 is 2493568 pixels and reads as 2.
    // The product is taken in 64 bits.
    auto ask = [](int w, int h) {
        AlertRequest q;
        q.title = tr("Selected photos may be low resolution previews. Do you want to continue?");
        q.message =
            tr("It looks like the photos were dragged from Aperture, which often results in "
               "loading previews rather than the photos at original size. The image received by "
               "Tonvantara is %1 x %2 i.e. %3 MegaPixels. Please check whether this is the "
               "correct image size.\n\nTo ensure that photos in your Aperture library are loaded "
               "at their original size, go to Aperture's 'File > Export' menu and then load the "
               "exported files in Tonvantara.")
                .arg(w)
                .arg(h)
                .arg(qint64(w) * h / 1000000);
        q.buttons = {tr("Continue"), tr("Cancel")};
        return AlertPresenter::runModal(q) == kAlertFirstButtonReturn;
    };
    const InspectionResult r =
        LoadPhotosModel::checkSourceAndGetInfo(inputFiles, fileType, batchPreset, ask, info);
    // While an automation waits for an action, it is told that the user cancelled.
    if (r.errorCount > 0) {
        const auto& hooks = DocumentSaving::applicationHooks();
        if (hooks.automationWaitAction && hooks.automationWaitAction() > 0)
            NotificationCenter::defaultCenter().post("userAction", this,
                                                     {{"actionTaken", "Cancel"}});
        return r;
    }
    // evArr is the working copy that the EV column and the spacing menu change; initialEvArr keeps
    // the starting values, to which the menu's first item returns. fillThumbnails may later
    // replace both with estimates made from the pictures.
    evArr = info.exifEvs.evs;
    initialEvArr = info.exifEvs.evs;
    indexDisplayedObjectInInputList = info.exifEvs.display;
    composedFileName = combinedFileName(
        inputFiles, UserDefaults::standard().integerForKey("DocumentNameRoot") == 1);
    return r;
}

// Runs at the first load of the window and again after each accepted drop. The page is filled
// before it is made current and measured, because resizeDialog works from the row heights and the
// visible boxes that the filling leaves behind.
void LoadPhotosController::selectDialogTab() {
    const QString tab = getTabDialog();
    if (tab.isEmpty()) {
        if (isWindowLoaded()) close();
        return;
    }
    initializeDialogFor(tab);
    if (!tabView) return;
    for (int i = 0; i < tabView->count(); ++i)
        if (tabView->widget(i)->objectName() == tab) tabView->setCurrentIndex(i);
    resizeDialog(tab, fileType);
    window()->update();
}

// ---------------------------------------------------------------- window

QWidget* LoadPhotosController::loadWindow() {
    // Builds all five pages at once; which one shows is decided later from the files. A page's
    // object name is the key used by selectedTab and resizeDialog, so renaming a page here means
    // changing the comparisons as well.
    auto* w = new QWidget;
    w->setObjectName("WindowLoadPhotos");
    auto* layout = new QVBoxLayout(w);
    tabView = new WQKTabView;
    tabView->tabBar()->hide();
    tabView->setDocumentMode(true);
    layout->addWidget(tabView);

    // Single photograph.
    {
        auto* page = new QWidget;
        page->setObjectName("TabSinglePhoto");
        auto* v = new QVBoxLayout(page);
        tblSinglePhoto = makeTable({"colThumb", "colFilename", "colExif"},
                                   {tr("Photo"), tr("File name"), tr("Exposure")});
        // A fixed height also sets the minimum height, and reloadTable reads this 140 back through
        // minimumHeight().
        tblSinglePhoto->setFixedHeight(140);
        v->addWidget(tblSinglePhoto);
        btnMoreOptions = new QCheckBox(tr("More options"));
        v->addWidget(btnMoreOptions);
        boxMoreOptionsSinglePhoto = new QGroupBox;
        auto* g = new QGridLayout(boxMoreOptionsSinglePhoto);
        chkNR = new QCheckBox(tr("Reduce noise"));
        lblNR = new QLabel(tr("Strength:"));
        sldNR = new QSlider(Qt::Horizontal);
        sldNR->setRange(0, 100);
        sldNR->setValue(100);
        txtNR = new QLabel;
        chkCA = new QCheckBox(tr("Reduce chromatic aberrations"));
        g->addWidget(chkNR, 0, 0, 1, 3);
        g->addWidget(lblNR, 1, 0);
        g->addWidget(sldNR, 1, 1);
        g->addWidget(txtNR, 1, 2);
        g->addWidget(chkCA, 2, 0, 1, 3);
        v->addWidget(boxMoreOptionsSinglePhoto);
        chkEnableFusion = new QCheckBox(tr("Enable Exposure Fusion"));
        v->addWidget(chkEnableFusion);
        boxRawOptions = new QGroupBox(tr("RAW conversion"));
        boxRawOptions->setLayout(new QVBoxLayout);
        // The page keeps its own margins: the box adds none, so its rows
        // line up with those of the more-options box.
        boxRawOptions->layout()->setContentsMargins(0, 0, 0, 0);
        rawOptions = new RawOptionsPage;
        // Fusion is the dialog's own check box above, shown for every raw
        // photograph; a second one in the box would disagree with it.
        rawOptions->chkEnableFusion()->hide();
        boxRawOptions->layout()->addWidget(rawOptions);
        v->addWidget(boxRawOptions);
        v->addStretch();
        tabView->addTab(page, "TabSinglePhoto");
        // showMoreOptions sets this same box again. That does not loop, since toggled is sent only
        // when the state changes.
        connect(btnMoreOptions, &QCheckBox::toggled, this,
                [this](bool on) { showMoreOptions(on); });
        connect(chkNR, &QCheckBox::toggled, this, [this] { changeNR(); });
        connect(sldNR, &QSlider::valueChanged, this, [this] { changeNR(); });
    }
    // Single HDR image.
    {
        auto* page = new QWidget;
        page->setObjectName("TabSingleHDR");
        auto* v = new QVBoxLayout(page);
        v->addWidget(
            new QLabel(tr("The selected file is an HDR image. What would you like to do?")));
        optRender = new QRadioButton(tr("Adjust the HDR image (tone mapping)"));
        optOpen = new QRadioButton(tr("Only open the HDR image"));
        // With automatic exclusion off, a click on the ticked button unticks it, and the handlers
        // below then tick the other, so that one of the two stays on. They listen to clicked,
        // which setChecked does not send, so the two handlers cannot set each other off.
        optRender->setAutoExclusive(false);
        optOpen->setAutoExclusive(false);
        optRender->setChecked(true);
        v->addWidget(optRender);
        v->addWidget(optOpen);
        v->addStretch();
        tabView->addTab(page, "TabSingleHDR");
        connect(optRender, &QRadioButton::clicked, this, [this](bool on) { setChooseRender(on); });
        connect(optOpen, &QRadioButton::clicked, this, [this](bool on) { setChooseOpen(on); });
    }
    // Bracketed set with exposure data.
    {
        auto* page = new QWidget;
        page->setObjectName("TabBracketedStandard");
        auto* v = new QVBoxLayout(page);
        tblBracketedStandard = makeTable({"colCheckbox", "colThumb", "colFilename", "colExif"},
                                         {QString(), tr("Photo"), tr("File name"), tr("Exposure")});
        v->addWidget(tblBracketedStandard);
        // The filter lets Space tick the photograph of the current row.
        tblBracketedStandard->installEventFilter(this);
        lblInfoMergeStandard = new QLabel;
        lblInfoSelectionStandard = new QLabel;
        lblInfoSelectionStandard->setWordWrap(true);
        v->addWidget(lblInfoMergeStandard);
        v->addWidget(lblInfoSelectionStandard);
        auto* row = new QHBoxLayout;
        chkRealEstateView = new QCheckBox(tr("Real Estate / Interior"));
        // The filter shows and hides the help text as the pointer enters and leaves the box.
        chkRealEstateView->installEventFilter(this);
        btnRecommendations = new QPushButton(tr("Check exposures"));
        btnHideReport = new QPushButton(tr("Hide report"));
        row->addWidget(chkRealEstateView);
        row->addStretch();
        row->addWidget(btnRecommendations);
        row->addWidget(btnHideReport);
        v->addLayout(row);
        boxHelpRealEstateView = new QLabel(StringUtils::contextualHelpFor("RealEstateView"));
        boxHelpRealEstateView->setWordWrap(true);
        boxHelpRealEstateView->hide();
        v->addWidget(boxHelpRealEstateView);
        wbvReport = new QTextBrowser;
        wbvReport->setMinimumHeight(170);
        wbvReport->hide();
        btnHideReport->hide();
        v->addWidget(wbvReport);
        tabView->addTab(page, "TabBracketedStandard");
        connect(btnRecommendations, &QPushButton::clicked, this,
                [this] { clickRecommendations(); });
        connect(btnHideReport, &QPushButton::clicked, this, [this] { showRecommendations(false); });
    }
    // Bracketed set without usable exposure data.
    {
        auto* page = new QWidget;
        page->setObjectName("TabBracketedNoExif");
        auto* v = new QVBoxLayout(page);
        txtIntro = new QLabel;
        txtInstructions = new QLabel;
        txtIntro->setWordWrap(true);
        txtInstructions->setWordWrap(true);
        v->addWidget(txtIntro);
        v->addWidget(txtInstructions);
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(tr("set the EV spacing:")));
        cmbEV = new QComboBox;
        cmbEV->addItems(spacingMenuItems());
        row->addWidget(cmbEV);
        row->addWidget(new QLabel(tr("or type the values in the EV column.")));
        row->addStretch();
        v->addLayout(row);
        tblBracketedNoExif =
            makeTable({"colCheckbox", "colThumb", "colFilename", "colExif", "colEV"},
                      {QString(), tr("Photo"), tr("File name"), tr("Exposure"), tr("EV")});
        v->addWidget(tblBracketedNoExif);
        tblBracketedNoExif->installEventFilter(this);
        lblInfoMergeNoExif = new QLabel;
        lblInfoSelectionNoExif = new QLabel;
        v->addWidget(lblInfoMergeNoExif);
        v->addWidget(lblInfoSelectionNoExif);
        tabView->addTab(page, "TabBracketedNoExif");
        // activated is sent for a choice by the user only, so refilling the menu in
        // prepareNoExifDialog leaves the exposure values alone.
        connect(cmbEV, &QComboBox::activated, this, [this](int i) { changeEVSpacing(i); });
        // itemChanged also comes while reloadTable fills the cells. Without the reloading_ test
        // the displayed text, rounded to two decimals, would be written back: 0.3333 would turn
        // into 0.33. Text that is not a number leaves the stored value as it was; toFloat reads
        // the C locale, so the decimal sign is a point.
        connect(tblBracketedNoExif, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* it) {
            if (reloading_ || columnOf(tblBracketedNoExif, it->column()) != "colEV") return;
            bool ok = false;
            const float ev = it->text().toFloat(&ok);
            if (ok) setEvForRow(it->row(), ev);
        });
    }
    // Browse.
    {
        auto* page = new QWidget;
        page->setObjectName("TabBrowse");
        auto* v = new QVBoxLayout(page);
        v->addWidget(new QLabel(tr("Choose the photos to load.")));
        btnLoad = new QPushButton(tr("Browse..."));
        v->addWidget(btnLoad);
        v->addStretch();
        tabView->addTab(page, "TabBrowse");
        connect(btnLoad, &QPushButton::clicked, this, [] {
            if (const auto& browse = WorkflowHooks::applicationHooks().browsePhotos) browse();
        });
    }

    auto* buttons = new QHBoxLayout;
    btnCancel = new QPushButton(tr("Cancel"));
    btnOK = new QPushButton(tr("OK"));
    // The window is a plain QWidget rather than a QDialog, so it is eventFilter that takes Return
    // to this button.
    btnOK->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(btnCancel);
    buttons->addWidget(btnOK);
    layout->addLayout(buttons);
    connect(btnOK, &QPushButton::clicked, this, [this] { stuurOK(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { kiesCancel(); });
    // Drops and keys for the whole window are handled in eventFilter, so both the drop flag and
    // the filter are needed.
    w->setAcceptDrops(true);
    w->installEventFilter(this);
    w->resize(720, 560);
    return w;
}

// At the first call there is no window yet, and windowDidLoad sets the colours instead.
void LoadPhotosController::showWindow() {
    // The scheme may have changed since the window was made or last shown.
    if (isWindowLoaded()) applyColourScheme();
    ILoadPhotosController::showWindow();
}

void LoadPhotosController::applyColourScheme() {
    MiscUtils misc;
    // The skinning visits every page of the tab view: the shown one stays.
    const int page = tabView ? tabView->currentIndex() : -1;
    misc.setColorSchemeForWindows({window()});
    if (tabView && page >= 0) tabView->setCurrentIndex(page);
    const bool dark = colourSchemeDark();
    // The tables take the window's background, their text the scheme's.
    for (QTableWidget* t : {tblSinglePhoto, tblBracketedStandard, tblBracketedNoExif}) {
        if (!t) continue;
        // Starting from the application's palette rather than the table's own makes a return to
        // the light scheme drop the dark colours. The disabled group keeps the application's
        // colours in both schemes.
        QPalette p = QApplication::palette(t);
        if (dark) {
            for (auto group : {QPalette::Active, QPalette::Inactive}) {
                p.setColor(group, QPalette::Base, misc.backDarkColor());
                p.setColor(group, QPalette::AlternateBase, misc.backDarkColor());
                p.setColor(group, QPalette::Window, misc.backDarkColor());
                p.setColor(group, QPalette::Text, misc.frontLightColor());
                p.setColor(group, QPalette::WindowText, misc.frontLightColor());
                p.setColor(group, QPalette::Button, misc.backBoxDark());
                p.setColor(group, QPalette::ButtonText, misc.frontLightColor());
            }
        }
        t->setPalette(p);
        t->viewport()->setPalette(p);
        // The header's own colours: a sheet in the dark scheme, the
        // table's palette in the light one (whatever an earlier scheme left).
        t->horizontalHeader()->setStyleSheet(
            dark ? "QHeaderView::section { background-color: #3a3a3a; color: #F2F2F2; "
                   "border: 0; border-right: 1px solid #555; padding: 2px; }"
                 : "");
        // Header, viewport and table each hold a palette of their own, so each gets it.
        t->horizontalHeader()->setPalette(p);
        t->horizontalHeader()->viewport()->setPalette(p);
        t->viewport()->update();
    }
}

void LoadPhotosController::windowDidLoad() {
    // Now and at every change of the scheme, while the window lives.
    MiscUtils::followColorScheme(window(), [this] { applyColourScheme(); });
    tabView->setTypes4OpenPanel(types4OpenPanel);
    // The tab view is not registered for drops: a drop anywhere reaches the
    // dialog's own handler.
    tabView->setAcceptDrops(false);
    // Has to be set before selectDialogTab, which leads to prepareNoExifDialog, where the width is
    // shared out.
    initialExifColumnWidth_ = 120;
    selectDialogTab();
    // selectDialogTab closes the window when the files are refused, and there is nothing left to
    // place.
    if (!isWindowLoaded()) return;
    // Placement: y-up rules converted once at the window's edge.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect avail = screen->availableGeometry();
    const int screenH = screen->geometry().height();
    // Turns the available area over so that y grows upwards from the bottom of the screen. On a
    // screen 1080 high with 40 pixels reserved at the bottom, bottom() is 1039 and y becomes 1080
    // - 1039 - 1 = 40. The -1 is there because QRect's bottom() names the last row inside. The
    // final move turns y back the same way.
    const QRectF vUp(avail.x(), screenH - avail.bottom() - 1, avail.width(), avail.height());
    const QSize frame = OwnerWindow::frameNow(window()).size();
    const QPointF tl = placedTopLeft(
        vUp, frame, UserDefaults::standard().objectForKey("TopLeftLoadPhotosWindow").toList());
    window()->move(int(tl.x()), int(screenH - tl.y()));
}

// Gives the window's top left corner with y growing upwards. A stored position is used only if it
// lies right of the area's left edge and below its top edge. Otherwise the window is centred
// sideways with a quarter of the spare height above it: in an area 1920 x 1040 at the origin, a
// 720 x 560 frame gets x = 600 and y = 780 + 140 = 920, which leaves 120 above and 360 below.
QPointF LoadPhotosController::placedTopLeft(const QRectF& v, const QSizeF& f,
                                            const QVariantList& stored) {
    if (stored.size() >= 2) {
        const double x = stored[0].toDouble(), y = stored[1].toDouble();
        if (x > v.x() && y < v.y() + v.height()) return {x, y};
    }
    return {v.x() + (v.width() - f.width()) * 0.5, v.y() + v.height() * 0.75 + f.height() * 0.25};
}

// Never prevents the closing. The remembered window is forgotten only if it is this one, so
// another window's entry survives.
bool LoadPhotosController::windowShouldClose() {
    UserDefaults& d = UserDefaults::standard();
    if (d.stringForKey("LastKeyWindow") == windowNibName()) {
        d.removeObject("LastKeyWindow");
        d.synchronize();
    }
    return true;
}

// Serves three watched objects: the window (keys and drops), the table that holds the check boxes
// (Space) and the Real Estate box (help while hovering). True consumes the event; whatever is not
// handled goes on to the base class.
bool LoadPhotosController::eventFilter(QObject* watched, QEvent* event) {
    if (isWindowLoaded() && watched == window()) {
        // Keys the focused control leaves reach the window, as in a dialog:
        // Return and Enter press a focused button, stay in a field (an EV
        // being typed is applied) and else press OK; Escape closes the
        // window.
        if (event->type() == QEvent::KeyPress) {
            const auto* k = static_cast<QKeyEvent*>(event);
            // The Enter key of the number pad carries KeypadModifier, which must not count as a
            // modifier here.
            const bool plain = (k->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
            if (plain && (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter)) {
                if (returnTakenByFocus(event)) return true;
                if (btnOK && btnOK->isVisible() && btnOK->isEnabled()) btnOK->click();
                // Consumed even when OK is hidden or disabled, as with fewer than two photographs
                // ticked.
                return true;
            }
            if (plain && k->key() == Qt::Key_Escape) {
                close();
                return true;
            }
        }
        if (event->type() == QEvent::DragEnter) {
            auto* e = static_cast<QDragEnterEvent*>(event);
            if (allListed(droppedLocalPaths(e->mimeData()), types4OpenPanel)) {
                e->setDropAction(offeredDropAction(e));
                e->accept();
            } else {
                e->ignore();
            }
            return true;
        }
        if (event->type() == QEvent::Drop) {
            auto* e = static_cast<QDropEvent*>(event);
            const QStringList paths = droppedLocalPaths(e->mimeData());
            // The same test as on entering the window, since the drop brings its own data. A
            // refused drop is swallowed and the present set stays.
            if (!allListed(paths, types4OpenPanel)) return true;
            e->acceptProposedAction();
            // A drop replaces the whole set and goes through the full inspection, so the page may
            // change with it.
            inputFiles = paths;
            selectDialogTab();
            return true;
        }
    }
    // Space on a photograph's row ticks or unticks it, so that a photograph
    // can be left out of the merge by keyboard.
    if (watched && watched == checkTable_ && event->type() == QEvent::KeyPress) {
        const auto* k = static_cast<QKeyEvent*>(event);
        // currentRow() is -1 without a current cell; photoForRow passes that through and the test
        // on `photo` below rejects it.
        const int row = checkTable_->currentRow();
        const int photo = photoForRow(row);
        if (k->key() == Qt::Key_Space && k->modifiers() == Qt::NoModifier && photo >= 0 &&
            photo < checkboxArr.size()) {
            checkboxArr[photo]->toggle();
            return true;
        }
    }
    // Not consumed: the box itself still needs its enter and leave events.
    if (watched == chkRealEstateView && boxHelpRealEstateView) {
        if (event->type() == QEvent::Enter) boxHelpRealEstateView->show();
        if (event->type() == QEvent::Leave) boxHelpRealEstateView->hide();
    }
    return ILoadPhotosController::eventFilter(watched, event);
}

bool LoadPhotosController::colourSchemeDark() const {
    return UserDefaults::standard().stringForKey("ColorScheme") == "ColorSchemeDark";
}

// ---------------------------------------------------------------- pages

void LoadPhotosController::fillThumbnails(const QString& tab) {
    // Makes one entry per input file in every list, even when a file has no record, picture or
    // histogram, so that a photograph's index is valid in all of them. For a set without usable
    // exposures it then estimates the exposure values from the brightness of the thumbnails.
    thumbArr.clear();
    filenameArr.clear();
    exifFormattedInfoArr.clear();
    histoArr.clear();
    histoTotals.clear();
    hasHisto.clear();
    const int n = int(inputFiles.size());
    // -1 marks a photograph whose brightness is not known; it is replaced below, before the levels
    // are judged.
    std::vector<int32_t> levels(size_t(n), -1);
    const bool raw = isRaw();
    lensCorrectionInfo.clear();
    for (int i = 0; i < n; ++i) {
        const QString& path = inputFiles[i];
        filenameArr << QFileInfo(path).fileName();
        std::vector<int32_t> histo;
        bool gotHisto = false;
        int64_t total = 0;
        QImage shown;
        if (i < info.exifArr.size()) {
            const QByteArray& record = info.exifArr[i];
            // The file's own thumbnail comes first; decoding the photograph is the fallback for
            // JPG, TIF and PSD. For other types a missing thumbnail leaves the cell without a
            // picture.
            auto thumb =
                FileUtils::getThumbnailBitmapFor(path, record, raw ? info.flip : info.orientation);
            if (!thumb && (fileType == "JPG" || fileType == "TIF" || fileType == "PSD")) {
                // A JPEG's thumbnail comes from the screening's small
                // picture, or one made the same way: an eighth of the size
                // is all a thumbnail needs.
                std::shared_ptr<const WQBitmap> source;
                // PSD and TIFF have no reduced reader here: they are decoded whole and then
                // brought down by reducedCopy.
                if (fileType == "PSD")
                    source = FileUtils::getBitmapFromPSD(path);
                else if (fileType == "JPG")
                    source = screenedReduced_.value(path)
                                 ? screenedReduced_.value(path)
                                 : std::shared_ptr<const WQBitmap>(ImageDecode::readJpegReduced(
                                       path, 8, JpegScreen::kThumbnailSide));
                else
                    source = ImageDecode::readTiff(path);
                if (source) thumb = reducedCopy(*source);
            }
            if (thumb && thumb->bitsPerSample == 8) {
                // The level is needed only where exposures must be estimated.
                if (info.needsEvInput) {
                    int32_t level = 0;
                    average_images(1, thumb->width, thumb->height, int(thumb->rowBytes),
                                   thumb->samplesPerPixel, 8, thumb->pixels.data(), &level);
                    levels[size_t(i)] = level;
                }
                // Only the standard page offers the exposure report, and its histograms are made
                // here. The total is the pixel count of the thumbnail, not of the photograph, to
                // match the counts in the histogram.
                if (tab == "TabBracketedStandard") {
                    histo = lumaHistogram(thumb->pixels.data(), thumb->width, thumb->height,
                                          thumb->samplesPerPixel, int(thumb->rowBytes));
                    total = int64_t(thumb->width) * thumb->height;
                    gotHisto = true;
                }
                shown = toImage(*thumb);
            }
            exifFormattedInfoArr << captureLine(record);
            // The raw options and the lens lookup follow the first photograph.
            if (raw && i == 0 && rawOptions) {
                rawOptions->prepareForRaw(path, info.rawInfoData, record);
                lensCorrectionInfo = rawOptions->lensCorrectionInfo();
            }
        } else {
            exifFormattedInfoArr << QString();
        }
        // Appended for each file whichever path was taken, with a null image, zero total or false
        // flag where nothing was found.
        thumbArr << shown;
        histoArr.push_back(histo);
        histoTotals.push_back(total);
        hasHisto.push_back(gotHisto);
    }
    // The small pictures have served; a later fill makes its own.
    screenedReduced_.clear();
    if (info.needsEvInput && n >= 2) {
        // A photograph without a thumbnail has no level of its own: it takes
        // the mean of the others.
        int64_t sum = 0;
        int known = 0;
        for (int32_t l : levels)
            if (l >= 0) {
                sum += l;
                ++known;
            }
        // `sum` and `known` are complete before this loop, so a filled level does not alter the
        // mean: 40, -1, 81 gives 121 / 2 = 60 for the middle one. If no photograph has a level,
        // all become 0.
        for (int i = 0; i < n; ++i)
            if (levels[size_t(i)] < 0) {
                levels[size_t(i)] = known ? int32_t(sum / known) : 0;
                AppPaths::logLine(QString("no thumbnail of %1: its level for the exposure "
                                          "estimate is the mean of the others")
                                      .arg(filenameArr[i]));
            }
        // The estimates also become the starting values, so the first item of the spacing menu
        // returns to them and not to the metadata. The display order is replaced in the same step,
        // as it belongs to the values.
        if (levelsReplaceMetadata(levels, info.cntPhotosWithSameExpo)) {
            const EvValues v = evsFromAverages(levels);
            evArr = v.evs;
            initialEvArr = v.evs;
            indexDisplayedObjectInInputList = v.display;
        }
    }
}

// Fills the page named `tab` for the present inputFiles without making it current. The lists come
// first, then the check boxes, then the page's own controls, and the tables last, because
// reloadTable reads all of these. With no files only the browse page gets past the start.
void LoadPhotosController::initializeDialogFor(const QString& tab) {
    const bool browse = tab == "TabBrowse";
    if (btnOK) {
        btnOK->setVisible(!browse);
        btnOK->setEnabled(!browse);
        btnCancel->setVisible(!browse);
        btnCancel->setEnabled(!browse);
    }
    if (!browse && inputFiles.isEmpty()) return;
    if (tab == "TabSinglePhoto" || tab == "TabBracketedNoExif" || tab == "TabBracketedStandard")
        fillThumbnails(tab);
    if (tab == "TabBracketedNoExif" || tab == "TabBracketedStandard") {
        // New check boxes, all on; the tables drop (and delete) the old ones.
        checkboxArr.clear();
        for (QTableWidget* t : {tblBracketedStandard, tblBracketedNoExif})
            if (t) t->setRowCount(0);
        QTableWidget* table =
            tab == "TabBracketedStandard" ? tblBracketedStandard : tblBracketedNoExif;
        // Tells reloadTable which table receives the boxes, and eventFilter in which table Space
        // ticks them.
        checkTable_ = table;
        for (int i = 0; table && i < inputFiles.size(); ++i) {
            auto* box = new QCheckBox(table);
            // The table is the one stop of the Tab chain; Space on a row
            // ticks and unticks its box.
            box->setFocusPolicy(Qt::NoFocus);
            // Ticked before the signal is connected, so the count is not taken again for each new
            // box while the list is still growing.
            box->setChecked(true);
            box->setStyleSheet("margin-left: 8px;");
            connect(box, &QCheckBox::toggled, this, [this] { changeNumberOfCheckedFiles(); });
            checkboxArr << box;
        }
        if (tab == "TabBracketedNoExif") prepareNoExifDialog();
        if (tab == "TabBracketedStandard" && chkRealEstateView) {
            chkRealEstateView->setChecked(UserDefaults::standard().stringForKey("DefaultFilter") ==
                                          "RealEstate");
            // The report needs a histogram of each photograph, so one missing thumbnail takes the
            // button away.
            const bool complete =
                hasHisto.size() == size_t(inputFiles.size()) &&
                std::all_of(hasHisto.begin(), hasHisto.end(), [](bool b) { return b; });
            btnRecommendations->setEnabled(complete);
            btnRecommendations->setVisible(complete);
            // Puts away a report that still shows the previous set.
            showRecommendations(false);
        }
        reloadTables();
        // Sets the OK button and the notes for the new boxes, whose first ticks sent no signal.
        changeNumberOfCheckedFiles();
    }
    if (tab == "TabSinglePhoto") {
        reloadTables();
        const QVariantMap opts =
            UserDefaults::standard().objectForKey("SingleFileProcessingOptions").toMap();
        bool more = false;
        // With nothing stored, the boxes and the slider keep their present state. A stored map
        // without a strength leaves the slider where it is, instead of reading the missing value
        // as 0.
        if (!opts.isEmpty() && chkNR) {
            more = opts.value("ShowMoreOptions").toInt() == 1;
            chkCA->setChecked(opts.value("NeedCAReduction").toInt() == 1);
            chkNR->setChecked(opts.value("NeedNoiseReduction").toInt() == 1);
            if (opts.contains("NoiseReductionStrength"))
                sldNR->setValue(int(opts.value("NoiseReductionStrength").toFloat()));
        }
        // showMoreOptions below changes the raw box for raw files only, so it is here that it gets
        // hidden for the others. For a raw file that call has the last word, and the box shows
        // only with the further options.
        if (chkEnableFusion) {
            chkEnableFusion->setVisible(isRaw());
            chkEnableFusion->setEnabled(isRaw());
            boxRawOptions->setVisible(isRaw());
        }
        showMoreOptions(more);
        changeNR();
        if (rawOptions && isRaw()) rawOptions->changeLensCorrection();
    }
    if (isWindowLoaded()) {
        QString title = tab == "TabSinglePhoto" ? tr("Selected Photo") : tr("Selected Photos");
        if (!composedFileName.isEmpty()) title += " - " + composedFileName;
        window()->setWindowTitle(title);
    }
}

// Names the two buttons after what they will do, then fits the window to the page. `tab` must
// already be the current page for the measuring to be right, as layOut takes the height of the tab
// view's current widget.
void LoadPhotosController::resizeDialog(const QString& tab, const QString& type) {
    if (!btnOK) return;
    const bool raw = type == "RAW";
    const UserDefaults& d = UserDefaults::standard();
    const bool bypassBoth =
        d.isYes("BypassLoadDialog") && d.integerForKey("BypassBothLoadAndMergeDialog") == 1;
    btnCancel->setMinimumWidth(90);
    if (tab == "TabSinglePhoto") {
        // For a single photograph that is not raw, kiesCancel opens the file without adjustment,
        // hence the other text. The German, Japanese and French texts get a wider button.
        btnCancel->setText(raw ? tr("Cancel") : tr("Open Only"));
        btnOK->setText(tr("Next: Adjust"));
        if (!raw) {
            const QString lang = StringUtils::getPreferredLanguageSupported();
            btnCancel->setMinimumWidth(lang == "de"                     ? 114
                                       : (lang == "ja" || lang == "fr") ? 124
                                                                        : 96);
        }
    } else if (tab == "TabSingleHDR" ||
               (tab == "TabBracketedNoExif" && (isExportedFromLr || bypassBoth))) {
        btnCancel->setText(tr("Cancel"));
        btnOK->setText(tr("OK"));
    } else {
        btnCancel->setText(tr("Cancel"));
        btnOK->setText(tr("Next: Choose Merge Options"));
    }
    // The window keeps its top edge and takes the height its page needs:
    // the other pages do not count.
    if (tabView)
        for (int i = 0; i < tabView->count(); ++i) {
            QWidget* page = tabView->widget(i);
            const bool current = page->objectName() == tab;
            page->setSizePolicy(current ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                                current ? QSizePolicy::Preferred : QSizePolicy::Ignored);
        }
    // A bracket's list shows all its photographs, as far as the screen
    // allows: past that it gives back whole rows, down to its usual height,
    // and scrolls.
    QTableWidget* list = tab == "TabBracketedStandard" ? tblBracketedStandard
                         : tab == "TabBracketedNoExif" ? tblBracketedNoExif
                                                       : nullptr;
    int rows = 0, rowHeight = 0, listFrame = 0;
    if (list && list->rowCount() > 0) {
        rows = list->rowCount();
        // At least 1, because the room left is divided by it further down.
        rowHeight = std::max(1, list->rowHeight(0));
        listFrame = list->horizontalHeader()->sizeHint().height() + 2 * list->frameWidth();
        // With eight photographs reloadTable makes rows of 45, so the rows take 360 and the list
        // grows past its usual 300 by that and the header. Three rows of 70 need only 210, and the
        // list stays at 300 as long as the header and frame fit in the rest.
        list->setFixedHeight(std::max(kListHeight, listFrame + rows * rowHeight));
    }
    // Remembered before the height changes and put back at the end.
    const int top = window()->y();
    // The page's layout is activated first, so that its size hint already counts the boxes just
    // shown or hidden. Only after the tab view has its fixed height can the window shrink or grow
    // to it. It is called a second time if the list has to be cut.
    const auto layOut = [this] {
        if (tabView && tabView->currentWidget()) {
            QWidget* page = tabView->currentWidget();
            if (page->layout()) page->layout()->activate();
            tabView->setFixedHeight(page->sizeHint().height() + 8);
        }
        if (window()->layout()) window()->layout()->activate();
        window()->adjustSize();
    };
    layOut();
    const QScreen* screen =
        window()->screen() ? window()->screen() : QGuiApplication::primaryScreen();
    if (list && rows > 0 && screen) {
        // The title bar and borders count against the screen as well, and the widget's own height
        // leaves them out.
        const int frame = OwnerWindow::frameNow(window()).height() - window()->height();
        const int over = window()->height() + frame - screen->availableGeometry().height();
        if (over > 0 && list->height() > kListHeight) {
            // Takes the excess off and cuts to whole rows: 20 rows of 45 with 30 for header and
            // frame make 930; 200 too many leaves 700 for rows, which is 15 rows, so the list
            // becomes 30 + 675 = 705.
            const int shown = std::max(0, (list->height() - over - listFrame) / rowHeight);
            list->setFixedHeight(std::max(kListHeight, listFrame + shown * rowHeight));
            layOut();
        }
    }
    window()->move(window()->x(), top);
}

// Translates a table row to a photograph's index in inputFiles. Without an entry for the row the
// two are taken as equal; a negative row comes back negative, so callers that can get one must
// test for it.
int LoadPhotosController::photoForRow(int row) const {
    if (row >= 0 && row < indexDisplayedObjectInInputList.size())
        return indexDisplayedObjectInInputList[row];
    return row;
}

QString LoadPhotosController::objectValue(const QString& column, int row) const {
    const int photo = photoForRow(row);
    // The whole name: the name column takes the room the window gives it,
    // and the table elides a name only where that room is too small.
    if (column == "colFilename") return photo < filenameArr.size() ? filenameArr[photo] : QString();
    if (column == "colExif")
        return photo < exifFormattedInfoArr.size() ? exifFormattedInfoArr[photo] : QString();
    if (column == "colEV") {
        if (photo >= evArr.size()) return QString();
        const float ev = evArr[photo];
        // Rounded to hundredths before formatting: 1.6667 gives 167 / 100 and prints as 1.67, and
        // 2 prints without decimals. evArr keeps the exact value.
        return QString::number(double(std::lround(double(ev) * 100)) / 100, 'g', 4);
    }
    return QString();
}

void LoadPhotosController::reloadTables() {
    reloadTable(tblSinglePhoto);
    reloadTable(tblBracketedStandard);
    reloadTable(tblBracketedNoExif);
}

// Rebuilds all the rows of one table from the lists. It is also called for tables whose page is
// not shown; only checkTable_ receives the check boxes. reloading_ stays set for the whole run, so
// that filling the EV cells is not mistaken for typing.
void LoadPhotosController::reloadTable(QTableWidget* t) {
    if (!t) return;
    reloading_ = true;
    const int n = int(inputFiles.size());
    // Rows share the table's height: three to five rows in view.
    const int shown = std::clamp(n, 3, 5);
    // Five rows stand closer together than three or four.
    const int spacing = shown == 5 ? 8 : 16;
    const int height = t == tblSinglePhoto ? t->minimumHeight() : kListHeight;
    // Header and gaps come off first: three photographs give (300 - 24 - 64) / 3 = 70, four give
    // 49, five or more give 45. The single photograph's table of 140 would give 17 and is raised
    // to 24, before its row takes the height of its thumbnail below.
    const int rowHeight = std::max(24, (height - 24 - (shown + 1) * spacing) / shown);
    t->setRowCount(n);
    for (int r = 0; r < n; ++r) {
        const int photo = photoForRow(r);
        t->setRowHeight(r, rowHeight);
        for (int c = 0; c < t->columnCount(); ++c) {
            const QString col = columnOf(t, c);
            if (col == "colCheckbox") {
                // The table owns the check boxes from the first reload on.
                if (t == checkTable_ && photo < checkboxArr.size() &&
                    t->cellWidget(r, c) != checkboxArr[photo])
                    t->setCellWidget(r, c, checkboxArr[photo]);
            } else if (col == "colThumb") {
                auto* item = new QTableWidgetItem;
                item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
                if (photo < thumbArr.size() && !thumbArr[photo].isNull()) {
                    const QImage& img = thumbArr[photo];
                    // In a set the thumbnails are scaled to the row; a single photograph is shown
                    // at the size its thumbnail has. The column only ever widens here, so it ends
                    // up fitting the widest picture.
                    const QImage scaled =
                        n >= 2 ? img.scaledToHeight(rowHeight - 4, Qt::SmoothTransformation) : img;
                    item->setData(Qt::DecorationRole, QPixmap::fromImage(scaled));
                    t->setColumnWidth(c, std::max(t->columnWidth(c), scaled.width() + 8));
                }
                t->setItem(r, c, item);
            } else {
                auto* item = new QTableWidgetItem(objectValue(col, r));
                Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
                // The EV cell alone can be edited; its changes arrive through the itemChanged
                // connection made in loadWindow.
                if (col == "colEV") flags |= Qt::ItemIsEditable;
                item->setFlags(flags);
                if (col == "colFilename" && photo < filenameArr.size())
                    item->setToolTip(filenameArr[photo]);
                t->setItem(r, c, item);
            }
        }
    }
    if (n >= 1 && t == tblSinglePhoto && !thumbArr.isEmpty() && !thumbArr[0].isNull())
        t->setRowHeight(0, thumbArr[0].height() + 4);
    reloading_ = false;
}

int LoadPhotosController::getNumberOfSelectedPhotos() const {
    int n = 0;
    for (const QCheckBox* b : checkboxArr)
        if (isOn(b)) ++n;
    return n;
}

// Counts again on its own as well, since a box that already had this state sends no signal.
void LoadPhotosController::setChecked(int row, bool on) {
    const int photo = photoForRow(row);
    if (photo >= 0 && photo < checkboxArr.size()) checkboxArr[photo]->setChecked(on);
    changeNumberOfCheckedFiles();
}

// Keeps the OK button, the Real Estate box and the notes in step with the number of ticks; a merge
// needs at least two. It returns at once for a single photograph, whose page has no boxes and
// whose OK button must stay enabled.
void LoadPhotosController::changeNumberOfCheckedFiles() {
    if (inputFiles.size() <= 1) return;
    const bool enough = getNumberOfSelectedPhotos() >= 2;
    if (btnOK) btnOK->setEnabled(enough);
    if (chkRealEstateView) chkRealEstateView->setEnabled(enough);
    // The notes of both pages are made together in loadWindow, so testing one covers the other
    // three.
    if (!lblInfoMergeStandard) return;
    if (enough) {
        const QString merge = tr("Tonvantara will load the above photos, then merge them to HDR.");
        const QString select =
            tr("If you want to remove a photo from the merge, uncheck the box of its thumbnail.");
        lblInfoMergeStandard->setText(merge);
        lblInfoMergeNoExif->setText(merge);
        lblInfoSelectionStandard->setText(select);
        lblInfoSelectionNoExif->setText(select);
    } else {
        const QString merge = tr("Note: Merging to HDR requires at least two photos.");
        lblInfoMergeStandard->setText(merge);
        lblInfoMergeNoExif->setText(merge);
        lblInfoSelectionStandard->setText(
            tr("If you prefer to render only one photo, click on "
               "the 'Cancel' button and then load the photo."));
        lblInfoSelectionNoExif->setText(QString());
    }
    MiscUtils misc;
    misc.adjustTextColor(lblInfoMergeNoExif, enough);
    misc.adjustTextColor(lblInfoSelectionNoExif, enough);
}

// Changes the working value only; initialEvArr keeps the estimate, so the spacing menu can still
// bring it back.
void LoadPhotosController::setEvForRow(int row, float ev) {
    const int photo = photoForRow(row);
    if (photo >= 0 && photo < evArr.size()) evArr[photo] = ev;
}

// The first item (0) restores the starting values. Any other item replaces all the values, typed
// ones included, with an even series laid out in display order rather than load order.
void LoadPhotosController::changeEVSpacing(int item) {
    if (item <= 0)
        evArr = initialEvArr;
    else
        evArr = evenlySpaced(indexDisplayedObjectInInputList, int(inputFiles.size()),
                             spacingForItem(item));
    reloadTable(tblBracketedNoExif);
}

void LoadPhotosController::prepareNoExifDialog() {
    if (!info.needsEvInput || !tblBracketedNoExif) return;
    // Finds a column by its identifier, so the order given to makeTable can change without
    // touching this method.
    auto col = [&](const char* name) {
        for (int c = 0; c < tblBracketedNoExif->columnCount(); ++c)
            if (columnOf(tblBracketedNoExif, c) == name) return c;
        return -1;
    };
    const int exif = col("colExif"), file = col("colFilename"), ev = col("colEV");
    const int fileWidth = 130, evWidth = 60;
    // With fewer than two photographs sharing an exposure the capture column has nothing to tell
    // and is hidden. Its 120 less 2 is shared about two to one: 78 goes to the name (130 + 78) and
    // 39 to the EV column (60 + 39).
    if (info.cntPhotosWithSameExpo < 2) {
        tblBracketedNoExif->setColumnHidden(exif, true);
        tblBracketedNoExif->setColumnWidth(exif, 2);
        tblBracketedNoExif->setColumnWidth(file,
                                           fileWidth + int(0.666 * (initialExifColumnWidth_ - 2)));
        tblBracketedNoExif->setColumnWidth(ev,
                                           evWidth + int(0.333 * (initialExifColumnWidth_ - 2)));
        txtIntro->setText(
            tr("Tonvantara could not find exposure information in the metadata of your images."));
        txtInstructions->setText(
            tr("Please check in the column on the right the Exposure Values (EV) that Tonvantara "
               "estimated. If the estimated values aren't correct, either:"));
    } else {
        tblBracketedNoExif->setColumnHidden(exif, false);
        tblBracketedNoExif->setColumnWidth(exif, initialExifColumnWidth_);
        tblBracketedNoExif->setColumnWidth(file, fileWidth);
        tblBracketedNoExif->setColumnWidth(ev, evWidth);
        static const char* words[] = {"Two", "Three", "Four",  "Five",
                                      "Six", "Seven", "Eight", "Nine"};
        // This branch has k of at least 2, so k - 2 is a valid index: 3 gives words[1], "Three".
        // From 10 on the number itself is shown.
        const int k = info.cntPhotosWithSameExpo;
        const QString count = k <= 9 ? tr(words[k - 2]) : QString::number(k);
        txtIntro->setText(tr("%1 of your images have the same exposure information according to "
                             "their EXIF metadata.")
                              .arg(count));
        txtInstructions->setText(
            tr("If the exposures do differ, please adjust the Exposure Values (EV) listed in the "
               "right column. To do this, either:"));
    }
    // Filled anew so that the menu stands on its first item, which matches the starting values of
    // a new set.
    cmbEV->clear();
    cmbEV->addItems(spacingMenuItems());
    cmbEV->setCurrentIndex(0);
}

// Called both by the check box and by initializeDialogFor. When called from the code, setting the
// box sends toggled and so runs this method once more with the same value, and it stops there.
void LoadPhotosController::showMoreOptions(bool show) {
    if (!btnMoreOptions) return;
    btnMoreOptions->setChecked(show);
    boxMoreOptionsSinglePhoto->setVisible(show);
    if (isRaw()) boxRawOptions->setVisible(show);
    // The boxes need their room: the page grows and shrinks with them.
    if (isWindowLoaded() && selectedTab() == "TabSinglePhoto")
        resizeDialog("TabSinglePhoto", fileType);
}

void LoadPhotosController::changeNR() {
    if (!chkNR) return;
    MiscUtils::enableWithTick(chkNR, {sldNR, txtNR, lblNR});
    txtNR->setText(QString("%1%").arg(sldNR->value()));
}

void LoadPhotosController::setChooseRender(bool on) {
    if (optOpen) optOpen->setChecked(!on);
}

void LoadPhotosController::setChooseOpen(bool on) {
    if (optRender) optRender->setChecked(!on);
}

// ---------------------------------------------------------------- report

void LoadPhotosController::clickRecommendations() {
    if (getNumberOfSelectedPhotos() >= 2) {
        showRecommendations(true);
        return;
    }
    if (wbvReport) wbvReport->setHtml(fewPhotosPage(colourSchemeDark()));
}

// The analysis is made anew each time the report is opened, so it follows the ticks of that
// moment. While initializeDialogFor prepares a page that is not yet current, the resizing is
// skipped here and left to selectDialogTab.
void LoadPhotosController::showRecommendations(bool show) {
    if (!wbvReport) return;
    wbvReport->setVisible(show);
    btnHideReport->setVisible(show);
    btnHideReport->setEnabled(show);
    if (show) analyseSourcePhotos(false);
    if (isWindowLoaded() && selectedTab() == "TabBracketedStandard")
        resizeDialog("TabBracketedStandard", fileType);
}

void LoadPhotosController::analyseSourcePhotos(bool exclusionMode) {
    // Empty when fillThumbnails has not run; neither the report nor the exclusions are touched
    // then.
    if (histoArr.empty()) return;
    QList<ReportPhoto> photos;
    for (int j = 0; j < inputFiles.size(); ++j) {
        ReportPhoto p;
        // A photograph without a check box counts as ticked, which is the case when no page was
        // filled.
        p.checked = j >= checkboxArr.size() || isOn(checkboxArr[j]);
        p.hasHisto = size_t(j) < hasHisto.size() && hasHisto[size_t(j)];
        if (p.hasHisto) {
            p.histo = histoArr[size_t(j)];
            p.total = histoTotals[size_t(j)];
        }
        if (j < info.exifArr.size()) p.record = info.exifArr[j];
        photos << p;
    }
    const Analysis a = LoadPhotosModel::analyseSourcePhotos(photos);
    // An incomplete analysis leaves lastReport and isExcludedPhotoArr as they were, which is why
    // handOverToMerge clears the exclusions before it asks for new ones.
    if (!a.complete) return;
    lastReport = a.report;
    // In this mode the result goes into isExcludedPhotoArr for the merge, and the page on display
    // stays as it is.
    if (exclusionMode) {
        isExcludedPhotoArr = a.exclusion;
        return;
    }
    const QString page = reportPage(a.report, colourSchemeDark());
    if (!page.isEmpty() && wbvReport) wbvReport->setHtml(page);
}

// ---------------------------------------------------------------- confirming

void LoadPhotosController::stuurOK() {
    processLoadPhotos(selectedTab(), false);
}

// For a single photograph that is neither raw nor on the HDR page, the button reads "Open Only"
// and the file is opened unprocessed. In the other cases it only closes.
void LoadPhotosController::kiesCancel() {
    if (inputFiles.size() == 1 && selectedTab() != "TabSingleHDR" && !isRaw())
        DocumentController::sharedDocumentController().openDocumentWithContentsOfURL(
            inputFiles.first(), true);
    finish(false);
}

// Closes the window if there is one. A direct run has no window to close, so the controller
// deletes itself; deleteLater waits for the event loop, which lets the calling method return
// first.
void LoadPhotosController::finish(bool isDirect) {
    if (isWindowLoaded())
        close();
    else if (isDirect)
        deleteLater();
}

void LoadPhotosController::saveOptionsInPrefs(const QString& type) {
    // The options belong to a single photograph; a set has none to keep.
    if (inputFiles.size() > 1) return;
    const QVariantMap common = {
        {"ShowMoreOptions", isOn(btnMoreOptions) ? 1 : 0},
        {"NeedNoiseReduction", isOn(chkNR) ? 1 : 0},
        {"NoiseReductionStrength", sldNR ? float(sldNR->value()) : 0.0f},
        {"NeedCAReduction", isOn(chkCA) ? 1 : 0},
    };
    if (type != "RAW") {
        UserDefaults::standard().setObject("SingleFileProcessingOptions", common);
        return;
    }
    // Starts from the stored map, so keys that neither this dialog nor the raw page writes are
    // kept. Later writes win: the common options, then the page's, and last EnableFusion from the
    // dialog's own box, which therefore overrides whatever the hidden box on the page says.
    QVariantMap raw = UserDefaults::standard().objectForKey("SingleRawProcessingOptions").toMap();
    for (auto it = common.begin(); it != common.end(); ++it) raw[it.key()] = it.value();
    if (rawOptions) {
        // The page renews the lens index from its menu; a lens answer of an
        // earlier photograph must not reach this one's conversion.
        const QVariantMap page = rawOptions->singleRawProcessingOptions();
        for (auto it = page.begin(); it != page.end(); ++it) raw[it.key()] = it.value();
        lensCorrectionInfo = page.value("LensCorrectionInfo").toMap();
        // Without this an older entry would survive from the stored map.
        if (lensCorrectionInfo.isEmpty()) raw.remove("LensCorrectionInfo");
    } else if (!lensCorrectionInfo.isEmpty()) {
        raw["LensCorrectionInfo"] = lensCorrectionInfo;
    }
    raw["EnableFusion"] = isOn(chkEnableFusion) ? 1 : 0;
    UserDefaults::standard().setObject("SingleRawProcessingOptions", raw);
}

// For a raw file opened directly, without the dialog. The whole stored map is replaced, so nothing
// of an earlier photograph's choices remains under this key.
void LoadPhotosController::setDefaultRawProcessingOptionsInPrefs() {
    UserDefaults::standard().setObject(
        "SingleRawProcessingOptions",
        QVariantMap{{"EnableFusion", 0},
                    {"ShowMoreOptions", 0},
                    {"NeedNoiseReduction", 0},
                    {"NoiseReductionStrength", 100.0f},
                    {"NeedCAReduction", 0},
                    {"RawConversionSettings",
                     QVariantMap{{"OutputColorSpace", 0}, {"ApplyLensCorrection", 0}}}});
}

// Makes the empty document that is to receive the merge, set up as 32-bit HDR. It returns null if
// the document is not a MyDocument, and processLoadPhotos then reports the failure.
MyDocument* LoadPhotosController::makeMergeDocument() {
    auto* doc = qobject_cast<MyDocument*>(
        DocumentController::sharedDocumentController().makeUntitledDocumentOfType("Radiance RGBE"));
    if (!doc) return nullptr;
    doc->makeWindowControllers();
    doc->setIsResult(2);
    doc->setBps(32);
    doc->setIsHdrType(1);
    doc->setFileType("Radiance RGBE");
    doc->setDocType("Radiance RGBE");
    return doc;
}

// iMax and jMax come from checkDimensionsForFiles, so call this after it.
QByteArray LoadPhotosController::imageInfosData() const {
    return imageInfoRecord(iMax, jMax, info.spp, info.bps);
}

// Settles the size of the merge in iMax and jMax, asking the user where the photographs differ.
// False means the merge is to be abandoned, whether for unusable sizes or because the user
// declined; iMax and jMax are then left alone.
bool LoadPhotosController::checkDimensionsForFiles(const QStringList& paths,
                                                   const QList<QSize>& dims) {
    // Cleared first, so a treatment chosen for an earlier set is not applied to this one.
    multipleOrientationTreatment.clear();
    if (paths.isEmpty() || dims.size() != paths.size()) return false;
    const SizeCheck c = analyseSizes(dims);
    switch (c.kind) {
        case SizeCheck::Invalid:
            return false;
        case SizeCheck::Same:
            iMax = c.first.width();
            jMax = c.first.height();
            return true;
        case SizeCheck::Differ: {
            AlertRequest q;
            q.title =
                tr("The source photos do not have the same width and height. Do you want "
                   "to continue?");
            q.message = c.message + "\n" +
                        tr("If you choose to continue, your photos will be cropped to the "
                           "smallest width and height.");
            q.buttons = {tr("OK"), tr("Cancel")};
            if (AlertPresenter::runModal(q) != kAlertFirstButtonReturn) return false;
            iMax = c.smallest.width();
            jMax = c.smallest.height();
            return true;
        }
        case SizeCheck::Rotated: {
            PromptMultipleDim prompt;
            prompt.setDicoMultipleDim(dicoMultipleDim(c));
            const int answer = prompt.runModal();
            // Read before the prompt is closed.
            const int option = prompt.multipleDimTreatment();
            prompt.close();
            if (answer != 1) return false;
            // Options 0 and 1 treat the photographs of the rarer orientation one by one, and the
            // merge takes the size of the others. Any other option gives no such treatment and
            // uses the smallest size.
            if (option == 0 || option == 1) {
                multipleOrientationTreatment = orientationTreatment(dims, c.minority, option);
                iMax = c.majority.width();
                jMax = c.majority.height();
            } else {
                iMax = c.smallest.width();
                jMax = c.smallest.height();
            }
            return true;
        }
    }
    return false;
}

// Carries out the confirmed choice. `isDirect` means the dialog was passed over: no options are
// read from the page to be saved, the HDR page's buttons are ignored and no photograph of a set is
// left out for lack of a tick. The paths that have files end in finish().
void LoadPhotosController::processLoadPhotos(const QString& tab, bool isDirect) {
    if (tab.isEmpty()) {
        finish(isDirect);
        return;
    }
    if (inputFiles.isEmpty()) return;
    fileType = FileUtils::getFileTypeForExtension(QFileInfo(inputFiles.first()).suffix());
    UserDefaults& defaults = UserDefaults::standard();
    // Remembered as the starting state of the Real Estate box for the next set; a single
    // photograph resets it.
    defaults.setObject("DefaultFilter",
                       inputFiles.size() >= 2 && isOn(chkRealEstateView) ? "RealEstate" : "None");
    DocumentController& dc = DocumentController::sharedDocumentController();
    MyDocument* doc = nullptr;
    const bool single = inputFiles.size() == 1;
    if (single) {
        // The options are stored before the document is opened, not after.
        if (tab != "TabSingleHDR") {
            if (!isDirect)
                saveOptionsInPrefs(fileType);
            else if (isRaw())
                setDefaultRawProcessingOptionsInPrefs();
        }
        doc = qobject_cast<MyDocument*>(dc.openDocumentWithContentsOfURL(inputFiles.first(), true));
        // Only one process is started here. With both boxes ticked, noise reduction is told to go
        // on to ReduceCA; otherwise the process started leads straight to GoToAdjustAndPreview.
        if (doc && !isRaw()) {
            const float strength = sldNR ? float(sldNR->value()) : 0.0f;
            if (isOn(chkNR))
                DocumentCommands::reduceNoise(
                    *doc,
                    {{"NextProcessToLaunch", isOn(chkCA) ? "ReduceCA" : "GoToAdjustAndPreview"},
                     {"NoiseReductionStrength", strength}});
            else if (isOn(chkCA))
                DocumentCommands::reduceCA(*doc, {{"NextProcessToLaunch", "GoToAdjustAndPreview"}});
        }
    } else {
        doc = makeMergeDocument();
    }
    if (!doc) {
        AppPaths::logLine(QString("*** Could not open file %1").arg(inputFiles.first()));
        AlertPresenter::runModal(
            {tr("Error"), tr("Could not open file %1").arg(inputFiles.first()), {tr("OK")}});
        finish(isDirect);
        return;
    }
    // Passes on the profile, resolution and metadata gathered by the inspection. A file from the
    // HDR page and a single raw file are left as the opening made them.
    if (tab != "TabSingleHDR" && !(single && isRaw())) {
        doc->setProfileData(info.profileData);
        doc->setIccLength(info.iccLength);
        doc->setDPI(info.dpi);
        doc->setOrientation(info.orientation);
        doc->setExifInfo(info.exifInfo);
        doc->setGpsData(info.gpsData);
        doc->setIptcLength(info.iptcLen);
        doc->setIptcData(info.iptcData);
        doc->setXmpOrigLength(info.xmpLen);
        doc->setXmpOrigData(info.xmpData);
    }
    if (single) {
        // Tone mapping starts here only if neither reduction is ticked, as those go on by
        // themselves. On the HDR page "Only open" stops it, except in a direct run.
        if (!isRaw() && !isOn(chkNR) && !isOn(chkCA) &&
            (tab != "TabSingleHDR" || isDirect || !isOn(optOpen)))
            DocumentCommands::procToneMapping(*doc);
    } else {
        handOverToMerge(doc, isDirect);
    }
    // Comes after the hand-over, which still reads the check boxes and the current page.
    finish(isDirect);
}

// Collects the photographs to be merged, with their sizes and records, settles the common size and
// starts the merge options or the merge itself. The document passes to the merge on success and is
// closed when the merge is abandoned.
void LoadPhotosController::handOverToMerge(MyDocument* doc, bool isDirect) {
    DocumentController& dc = DocumentController::sharedDocumentController();
    // The automatic exclusion needs at least three files, so the filter has some choice.
    const bool filter = inputFiles.size() >= 3 && isOn(chkRealEstateView);
    if (filter) {
        isExcludedPhotoArr.clear();
        analyseSourcePhotos(true);
    }
    // Owned here until it is released below, so leaving early deletes it.
    auto options = std::make_unique<PreprocessingController>();
    QStringList keptPaths;
    QList<QSize> keptDims;
    QVariantList keptSources;
    int taking = 0;
    for (int j = 0; j < inputFiles.size(); ++j) {
        if (!isDirect && !(j < checkboxArr.size() && isOn(checkboxArr[j]))) continue;
        // The exclusion list counts only the photographs taken, not all the files: with the second
        // of four unticked, the third file has j = 2 but k = 1. `taking` therefore also advances
        // for a photograph the filter then drops. An entry of -1 means keep it.
        const int k = taking++;
        if (filter && k < isExcludedPhotoArr.size() && isExcludedPhotoArr[k] != -1) continue;
        keptPaths << inputFiles[j];
        keptDims << (j < info.imageDimensionArr.size() ? info.imageDimensionArr[j] : QSize());
        // filePathsAndMeta alternates path and record, so the record of file 3 is at index 7. A
        // missing one becomes an empty record, which keeps keptSources in pairs.
        QByteArray record = 2 * j + 1 < info.filePathsAndMeta.size()
                                ? info.filePathsAndMeta[2 * j + 1].toByteArray()
                                : QByteArray();
        // Only this page lets the user set exposure values, and this is where they enter the
        // merge. The record is a copy, so `info` keeps the original.
        if (selectedTab() == "TabBracketedNoExif" && j < evArr.size())
            record = recordWithEv(record, evArr[j]);
        keptSources << inputFiles[j] << record;
    }
    // Composed again from the photographs that are left, as the earlier name covered the whole
    // set.
    composedFileName = combinedFileName(
        keptPaths, UserDefaults::standard().integerForKey("DocumentNameRoot") == 1);
    doc->setFileName(QFileInfo(inputFiles.first()).absoluteDir().filePath(composedFileName));
    const bool sized = checkDimensionsForFiles(keptPaths, keptDims);
    options->setImageDims(imageInfosData());
    if (!sized || keptPaths.size() < 2) {
        // The merge is abandoned: its untitled document goes too.
        dc.closeDocument(doc);
        return;
    }
    options->setMultipleOrientationTreatment(multipleOrientationTreatment);
    options->setIsPanoLoaded(isPossiblePanorama(iMax, jMax));
    if (isRaw()) {
        options->setIsRaw(true);
        options->setLensCorrectionInfo(lensCorrectionInfo);
    } else {
        options->setIsRaw(false);
    }
    // 2.2 stands unless there is a profile to read the curve from.
    float trc = 2.2f;
    if (!info.profileData.isEmpty() && info.iccLength >= 1)
        trc_from_profile(reinterpret_cast<const uint8_t*>(info.profileData.constData()),
                         int(info.profileData.size()), &trc);
    options->setTrc(trc);
    // From here on the pointer is used without being owned by this method: the controller is
    // registered with the document first, then given its sources as alternating paths and records.
    PreprocessingController* c = options.release();
    doc->addWindowController(c);
    c->separateSrc(keptSources);
    const UserDefaults& d = UserDefaults::standard();
    // The same condition makes resizeDialog label the button "OK" on the page without exposure
    // data. Here the merge is computed at once with no options window; otherwise that window is
    // shown and remembered as the last one in use.
    if (isExportedFromLr ||
        (d.isYes("BypassLoadDialog") && d.integerForKey("BypassBothLoadAndMergeDialog") == 1)) {
        c->computeRadiance();
    } else {
        c->showWindow();
        UserDefaults::standard().setObject("LastKeyWindow", c->windowNibName());
    }
}
