#pragma once
// The facts' colours (red + 256 * green + 65536 * blue) as Qt's.
#include <QColor>
#include <cstdint>

inline QColor ToQColor(int32_t color) {
  return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}
