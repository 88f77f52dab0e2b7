// A small stand-in for a host plug-in: sends one frame to the program's
// socket and reads the reply, as a host would.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

namespace hostclient {

// Sends {id, length, bytes} (with `declaredLength` in place of the real
// length when given) and returns the reply text; nullopt when the server
// closed the connection without a reply, or nothing came within
// `timeoutMs`. `connected` receives whether the connection was made.
std::optional<std::string> send(const QString& socketPath, int32_t id, const QByteArray& block,
                                int timeoutMs = 20000, std::optional<int32_t> declaredLength = {},
                                bool* connected = nullptr);

// A connection to the program's socket left open for the caller to drive
// (send part of a frame, stay silent, hang up); -1 when it cannot be made.
int connectTo(const QString& socketPath);
// The bytes of one request frame.
QByteArray frame(int32_t id, const QByteArray& block);

}  // namespace hostclient
