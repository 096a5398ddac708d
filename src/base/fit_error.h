#pragma once
// The one error type of the program: a readable message, the engine's text included.
#include <QString>
#include <cerrno>
#include <stdexcept>

class FitError : public std::runtime_error {
  public:
    explicit FitError(const QString& message)
        : std::runtime_error(message.toStdString()), msg(message) {}
    const QString& message() const { return msg; }
    // The message's first line, for a list of problems where the engine's
    // further lines (the statement, the position) would drown the others.
    QString firstLine() const { return msg.section(QLatin1Char('\n'), 0, 0).trimmed(); }

  private:
    QString msg;
};

// A write failed because the disk (or the quota) has no space left.
inline bool isNoSpaceErrno(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// For a file that could not be written for want of space: the disk it names,
// that the file is as it was (files are written to a temporary file and renamed),
// and what to do.
inline QString noSpaceForFile(const QString& folder) {
    return QStringLiteral("the disk is full: no space is left on the disk that holds its folder "
                          "'%1' (or on the one of temporary files). The file is as it was before "
                          "(it is written to a temporary file first). Free space on that disk, "
                          "then start again; RESUME takes up a calibration from its run journal.")
        .arg(folder);
}
