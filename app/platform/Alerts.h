// Alerts from code without windows. The window layer installs a presenter
// (a modal message box); without one an alert is a line in the system log.
// An alert is always presented on the main thread, the caller waiting until
// it is closed.
#pragma once

#include <QString>

#include <functional>

namespace Alerts {

using Presenter =
    std::function<void(const QString& title, const QString& message, const QString& button)>;
// Replaces the presenter (empty: back to logging).
void setPresenter(Presenter presenter);
// Shows one alert with a single button; returns after it was closed.
void show(const QString& title, const QString& message, const QString& button);

}  // namespace Alerts
