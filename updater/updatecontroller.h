#pragma once

class QMainWindow;

// Creates the update controller and its menu on the main window.
void installUpdateController(QMainWindow* window);
