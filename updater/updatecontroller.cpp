#include "updater/updatecontroller.h"

// Online checks and the update menu are not built yet.
void installUpdateController(QMainWindow*) {}
