// Settings read from a preset file or from a packet embedded in a picture
// are checked before anything renders with them: a value no control of its
// method can give (not a finite number, or a slider's value beyond the
// slider's range) refuses the whole block, named, instead of reaching the
// operators. QtCore only, for the program and batchrunner alike.
#pragma once

#include <QByteArray>
#include <QString>

namespace adj {

// The name of the first setting of `block` (240 bytes, method `method`)
// that is not a finite number or lies outside its control's range; empty
// when every value is one the controls give, and for a method outside the
// tables or a shorter block.
QString settingOutOfRange(const QByteArray& block, int method);

// The message that refuses a preset: "The preset <preset> cannot be used:
// its setting <setting> holds a value outside its range."
QString presetRefusal(const QString& preset, const QString& setting);

}  // namespace adj
