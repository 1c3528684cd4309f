#pragma once
// Qt's own texts (the standard buttons of the dialogs) in the user's language.
#include <QLocale>

class QCoreApplication;
class QTranslator;

// Installs Qt's translations for locale from the folder Qt was built with; the translator
// belongs to application. Null when Qt has none for that language (its English stays).
QTranslator* LoadQtTranslations(QCoreApplication& application, const QLocale& locale);
