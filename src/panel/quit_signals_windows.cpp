#include "panel/quit_signals.h"

// A window program gets no console signals on Windows: the end of the session reaches the panel
// through Qt (aboutToQuit), and nothing else asks it to end from outside.
QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {}

QuitSignals::~QuitSignals() = default;
