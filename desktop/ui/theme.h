// The window layer's look: icons and colours by the names the widgets use,
// so that the widgets never pick a colour or draw an icon themselves.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace desktop::ui::theme {

// "contentCopy", "confirm" and "mediaReplay", drawn in the foreground
// colour from the program's own pictures, sharp at any size and pixel
// density; a null icon for other names.
QIcon Icon(const QString& name);

// "inputBackground" (behind text the user reads or types), "foreground"
// (text and icons) and the state marks "success", "warning" and "error",
// all from the application's palette (light or dark); an invalid colour for
// other names.
QColor Color(const QString& name);

// The program's own icon for its windows.
QIcon ApplicationIcon();

// The style's standard gap between elements of a layout.
int Padding();

}  // namespace desktop::ui::theme
