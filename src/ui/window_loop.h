#pragma once
// The program with its window: the main window on a session, in the event loop
// of the application made by the caller, until the window closes or a batch
// run ends. Returns the exit status.
class QApplication;
class Session;

int runWindowLoop(QApplication& app, Session& session, bool batch);
