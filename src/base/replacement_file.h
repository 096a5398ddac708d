#pragma once
// A file that takes the place of whatever bears its name only once it is whole:
// it is written as a temporary file in the same folder and then renamed over
// the name. A failed or short write so leaves the earlier file as it was, and
// a symbolic link placed at the name is replaced itself, never written through
// (its target stays untouched). Protocols, the workbook and model.log are
// written this way.
#include <QByteArray>
#include <QString>

class ReplacementFile {
  public:
    explicit ReplacementFile(const QString& target);
    // Removes the temporary file unless it has been renamed over the target.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Makes the temporary file beside the target, open for writing. false
    // when it cannot be made (error() says why).
    bool open();
    // All of `data` at the end of the temporary file; false for a failed or
    // short write (a full disk), error() then set.
    bool write(const QByteArray& data);
    // Flushes what was written to the disk and closes the temporary file:
    // some file systems report a full disk only here.
    bool syncAndClose();
    // Renames the temporary file over the target, with the permissions the
    // target had (those of a new file when there was none, or a link). The
    // descriptor, when still open, stays valid and now writes to the target.
    bool commit();
    // The descriptor of the temporary file, given to the caller, who closes
    // it (for a child's output: the file is renamed first, then written).
    int release();

    const QString& target() const { return targetName; }
    QByteArray temporaryPath() const { return tempPath; }
    // errno of the last failure, 0 when none.
    int error() const { return lastErrno; }
    // The system's words for it.
    QString errorText() const;
    // "Cannot write <what> '<target>': <why>", with the full-disk advice for
    // a disk without space; for a FitError of the caller.
    QString failureText(const QString& what) const;

  private:
    bool fail(int err);

    QString targetName;
    QByteArray targetPath;
    QByteArray tempPath;
    int fd = -1;
    bool renamed = false;
    int lastErrno = 0;
};
