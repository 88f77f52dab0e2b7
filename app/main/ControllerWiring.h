// Where the application wires its window subsystems together: the makers of
// every room (workflow, preview, adjustments, finishing, batch), the
// document factory and opener, and the hooks through which the rooms reach
// the delegate they do not link.
#pragma once

#include <QString>

class AppDelegate;
class Document;

void installApplicationControllers(AppDelegate* delegate);

// Makes the shared document controller create a MyDocument for every type.
void installDocumentFactory();
// The application's document opener: the file through the shared document
// controller, displayed (an already open file comes to the front). Installs
// the document factory first when none is.
Document* openApplicationDocument(const QString& path);
// The document factory, the delegate's document opener, the application
// hooks the document's close uses (the delegate's plug-in state and its
// quit) and those of the workflow windows (the delegate's commands and the
// open routing).
void installApplicationHooks(AppDelegate* delegate);
