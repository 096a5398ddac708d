#include "base/replacement_file.h"

#include "base/fit_error.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ReplacementFile::ReplacementFile(const QString& target)
    : targetName(target), targetPath(QFile::encodeName(QFileInfo(target).absoluteFilePath())) {}

ReplacementFile::~ReplacementFile() {
    if (fd >= 0)
        ::close(fd);
    if (!renamed && !tempPath.isEmpty())
        ::unlink(tempPath.constData());
}

bool ReplacementFile::fail(int err) {
    lastErrno = err;
    return false;
}

bool ReplacementFile::open() {
    const QFileInfo info(QFile::decodeName(targetPath));
    if (info.isDir() && !info.isSymLink())
        return fail(EISDIR);
    // Hidden beside the target: the same file system, so the rename is one step.
    QByteArray pattern =
        QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
    const int made = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (made < 0)
        return fail(errno);
    fd = made;
    tempPath = pattern;
    return true;
}

bool ReplacementFile::write(const QByteArray& data) {
    if (fd < 0)
        return fail(EBADF);
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        if (n == 0) // nothing taken and no error: a disk that cannot grow
            return fail(ENOSPC);
        p += n;
        left -= n;
    }
    return true;
}

bool ReplacementFile::syncAndClose() {
    if (fd < 0)
        return true;
    const int f = fd;
    fd = -1;
    if (::fsync(f) != 0 && errno != EINVAL && errno != EROFS) {
        const int e = errno;
        ::close(f);
        return fail(e);
    }
    if (::close(f) != 0 && errno != EINTR)
        return fail(errno);
    return true;
}

bool ReplacementFile::commit() {
    if (tempPath.isEmpty())
        return fail(EBADF);
    // An existing plain file keeps its permissions; otherwise those of a new
    // file (the temporary file is private to its owner, a protocol is not).
    struct stat st;
    mode_t mode;
    if (::lstat(targetPath.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::chmod(tempPath.constData(), mode);
    if (::rename(tempPath.constData(), targetPath.constData()) != 0)
        return fail(errno);
    renamed = true;
    return true;
}

int ReplacementFile::release() {
    const int f = fd;
    fd = -1;
    return f;
}

QString ReplacementFile::errorText() const {
    return QString::fromLocal8Bit(std::strerror(lastErrno));
}

QString ReplacementFile::failureText(const QString& what) const {
    const QString head = QStringLiteral("Cannot write %1 '%2': ").arg(what, targetName);
    if (isNoSpaceErrno(lastErrno))
        return head + noSpaceForFile(QFileInfo(targetName).absolutePath()) + QLatin1Char('\n') +
               errorText();
    return head + errorText();
}
