#pragma once
// Whether the disk under a folder has run full: a model run that left no
// result there is then no fault of the model, and the message must say so.
#include <QString>
#include <QStringList>

// Below this many free bytes a disk counts as full: too little for a model to
// write its results, or for SQLite to grow a journal.
constexpr long long kFullDiskBytes = 1024 * 1024;

// The first of `folders` (files are taken as their folders) whose file system
// has less than kFullDiskBytes free for this program, as a sentence naming the
// folder and what is free; empty when none is full or none can be asked.
QString fullDiskNote(const QStringList& folders);
