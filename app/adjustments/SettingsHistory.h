// The done and undone history of the adjustments window's settings. An
// entry is one method's whole settings block with the preset name it came
// from; the last done entry is the state shown. Undo moves the last done
// entry to the undone list and answers the one before it; Redo answers the
// last undone entry and moves it back. A new change adds a done entry and
// leaves the undone list as it is, so Redo stays available after it. A
// change that leaves the shown settings as they were (a reset with nothing
// to reset) is no step: Undo would take back nothing.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

struct SettingsHistoryEntry {
    int method = 0;
    QByteArray settings;
    QString presetName;
};

class SettingsHistory {
  public:
    void addDone(SettingsHistoryEntry entry);
    // The entry to apply for an undo, or none with fewer than two entries.
    // The caller applies it, then calls `commitUndo`.
    std::optional<SettingsHistoryEntry> undoTarget() const;
    void commitUndo();
    // The entry to apply for a redo, or none; then `commitRedo`.
    std::optional<SettingsHistoryEntry> redoTarget() const;
    void commitRedo();

    bool canUndo() const { return done_.size() > 1; }
    bool canRedo() const { return !undone_.empty(); }
    const std::vector<SettingsHistoryEntry>& done() const { return done_; }
    const std::vector<SettingsHistoryEntry>& undone() const { return undone_; }

  private:
    std::vector<SettingsHistoryEntry> done_;
    std::vector<SettingsHistoryEntry> undone_;
};
