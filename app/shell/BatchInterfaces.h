// What the application delegate uses of the batch windows (subsystem 12).
#pragma once

#include "WindowController.h"

// Batch window for bracketed sets (nib "Batch").
class IBatchController : public WindowController {
    Q_OBJECT
  public:
    explicit IBatchController(QObject* parent = nullptr) : WindowController("Batch", parent) {}
    // Whether a batch is under way in the window (files handed to the
    // program meanwhile wait for its end).
    virtual bool isRunning() const = 0;
};

// Single-photo batch window (nib "BatchConvert").
class IConvertController : public WindowController {
    Q_OBJECT
  public:
    explicit IConvertController(QObject* parent = nullptr)
        : WindowController("BatchConvert", parent) {}
    // Whether a batch is under way in the window.
    virtual bool isRunning() const = 0;
};
