// Stand-ins of the workflow windows until their subsystem has them: a
// Selected Photos dialog that opens a single photograph as a document, and a
// small workflow shortcuts window with a Load Photos button that also takes
// dropped files.
//
// Documents open through the shared document controller: installStandIns
// makes it create MyDocument for every document type and points the
// delegate's document opener at it.
#pragma once

#include "MyDocument.h"
#include "WorkflowInterfaces.h"

#include <QPointer>

class AppDelegate;

// Makes the shared document controller create a MyDocument for every type.
void installDocumentFactory();
// The application's document opener: the file through the shared document
// controller, displayed (an already open file comes to the front). Installs
// the document factory first when none is.
Document* openApplicationDocument(const QString& path);

class StandInLoadPhotosController : public ILoadPhotosController {
    Q_OBJECT
  public:
    explicit StandInLoadPhotosController(AppDelegate* delegate) : delegate_(delegate) {}
    QString getTabDialog() override;
    void processLoadPhotos(const QString& tab, bool isDirect) override;
    void selectDialogTab() override {}
    void setInputFiles(const QStringList& paths) override { paths_ = paths; }
    void setIsExportedFromLr(bool) override {}
    // One photograph opens as a document instead of showing the dialog.
    void showWindow() override;

  protected:
    QWidget* loadWindow() override;

  private:
    AppDelegate* delegate_;
    QStringList paths_;
};

class StandInOverviewController : public IOverviewController {
    Q_OBJECT
  public:
    explicit StandInOverviewController(AppDelegate* delegate) : delegate_(delegate) {}
    QWidget* accessoryOpenView() override { return nullptr; }
    void hideWQRInterfaceFor(const QString& mode) override;

  protected:
    QWidget* loadWindow() override;

  private:
    AppDelegate* delegate_;
};

// Installs the stand-in makers (Selected Photos dialog, workflow shortcuts
// window), the document factory, the delegate's document
// opener, and the application hooks the document's close uses (the
// delegate's plug-in state and its quit).
void installStandIns(AppDelegate* delegate);
