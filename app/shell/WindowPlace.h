// Where a window that keeps its place comes back: where it was, on a screen
// of the size it was stored on, and whole on any other. Every window that
// stores its place goes through these rules, whatever the form its stored
// value has.
#pragma once

#include <QRect>
#include <QSize>
#include <QVariant>

namespace WindowPlace {

// `frame` made whole on `area`: no larger than the area, then moved onto it
// by the least distance. A frame already whole on it stays as it is.
QRect wholeOn(QRect frame, const QRect& area);

// A top edge stored counted up from the bottom of a screen
// `storedScreenHeight` high, as counted up on a screen `screenHeight` high:
// the same distance below the top of the screen, where windows hang from.
// With the stored screen unknown (0 or less) it stays as stored.
double topUpOn(double topUp, double storedScreenHeight, double screenHeight);

}  // namespace WindowPlace

// What a window put at its stored place stores again when it closes. Put on
// a screen of another size, a window is only fitted onto it: while the user
// leaves it where it was put, its close keeps the stored value, so that the
// window comes back to its own place on the screen it was made for (a
// laptop on and off a monitor). Moved or resized by the user, the window
// stores its new place with the size of the screen it is on.
class KeptPlace {
  public:
    // The value read (`stored`, as the window stores it), made on a screen
    // of `storedScreen` (empty: unknown), now put on a screen of `screen`.
    void put(const QVariant& stored, const QSize& storedScreen, const QSize& screen);
    // The same for a value kept in another form (a place beside another
    // window): `fitted` when it could not be used as it is here.
    void put(const QVariant& stored, bool fitted);
    // Where the program last placed the window (put and fitted).
    void placed(const QRect& frame);
    // The value to store again for the window now at `frame`: the one read
    // when the window came from a screen of another size and stays where it
    // was put; invalid when the window's present place is to be stored.
    QVariant keep(const QRect& frame) const;

  private:
    QVariant stored_;
    QRect shown_;
    bool fitted_ = false;  // put on a screen of another size than its value's
    bool noted_ = false;
};
