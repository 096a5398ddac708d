#include "base/disk_space.h"

#include <QFileInfo>
#include <sys/statvfs.h>

QString fullDiskNote(const QStringList& folders) {
    for (const QString& given : folders) {
        if (given.isEmpty())
            continue;
        const QFileInfo info(given);
        const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
        struct statvfs fs {};
        if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
            continue;
        const long long free =
            static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
        if (free >= kFullDiskBytes)
            continue;
        return QStringLiteral("the disk is full: the file system that holds '%1' has %2 bytes "
                              "free")
            .arg(folder)
            .arg(free);
    }
    return {};
}
