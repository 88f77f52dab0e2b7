/*
 * Fits a stored window frame onto the present screen and decides at close whether the stored value
 * or the new frame is kept; placed() must follow put(), which clears the noted frame.
 */
#include "WindowPlace.h"

#include <algorithm>

namespace WindowPlace {

QRect wholeOn(QRect frame, const QRect& area) {
    if (!area.isValid()) return frame;
    frame.setWidth(std::min(frame.width(), area.width()));
    frame.setHeight(std::min(frame.height(), area.height()));
    // With the size cut first, at most one move per axis applies.
    if (frame.right() > area.right()) frame.moveRight(area.right());
    if (frame.bottom() > area.bottom()) frame.moveBottom(area.bottom());
    if (frame.left() < area.left()) frame.moveLeft(area.left());
    if (frame.top() < area.top()) frame.moveTop(area.top());
    return frame;
}

double topUpOn(double topUp, double storedScreenHeight, double screenHeight) {
    if (storedScreenHeight <= 0 || screenHeight <= 0) return topUp;
    // Stored 900 on a screen 1000 high is 100 below its top, so a screen 800 high gives 700.
    return screenHeight - (storedScreenHeight - topUp);
}

}  // namespace WindowPlace

void KeptPlace::put(const QVariant& stored, const QSize& storedScreen, const QSize& screen) {
    put(stored, storedScreen.isValid() && !storedScreen.isEmpty() && storedScreen != screen);
}

void KeptPlace::put(const QVariant& stored, bool fitted) {
    stored_ = stored;
    fitted_ = fitted;
    noted_ = false;
    shown_ = QRect();
}

void KeptPlace::placed(const QRect& frame) {
    noted_ = true;
    shown_ = frame;
}

QVariant KeptPlace::keep(const QRect& frame) const {
    if (!fitted_ || !noted_ || frame != shown_) return {};
    return stored_;
}
