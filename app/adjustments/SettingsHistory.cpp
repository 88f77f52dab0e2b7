/*
 * Steps through an adjustments history in two parts, answering a target entry first and moving it
 * between the done and undone lists only when the caller commits.
 */
#include "SettingsHistory.h"

void SettingsHistory::addDone(SettingsHistoryEntry entry) {
    if (!done_.empty() && done_.back().method == entry.method &&
        done_.back().settings == entry.settings)
        return;
    done_.push_back(std::move(entry));
}

std::optional<SettingsHistoryEntry> SettingsHistory::undoTarget() const {
    if (done_.size() < 2) return std::nullopt;
    // With entries A, B, C done, this answers B; C stays last until commitUndo.
    return done_[done_.size() - 2];
}

void SettingsHistory::commitUndo() {
    if (done_.empty()) return;
    undone_.push_back(done_.back());
    done_.pop_back();
}

std::optional<SettingsHistoryEntry> SettingsHistory::redoTarget() const {
    if (undone_.empty()) return std::nullopt;
    return undone_.back();
}

void SettingsHistory::commitRedo() {
    if (undone_.empty()) return;
    done_.push_back(undone_.back());
    undone_.pop_back();
}
