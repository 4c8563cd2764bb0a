#pragma once

#include <QString>

namespace vesk {

// Puts Qt's own catalogue ("qtbase_<language>" from Qt's translations folder, else from "translations" beside
// the program) in force for `language`, so
// that the toolkit's standard texts (context menus of text fields, file dialogs, message box buttons) follow
// the app's language. Replaces the catalogue of the previous language; a language Qt has no catalogue for
// (or English) leaves the toolkit's English texts. Returns whether a catalogue was loaded. Needs the
// application object; GUI thread only.
bool installToolkitTranslations(const QString &language);

} // namespace vesk
